// The file preparer over the real converter, reading clips ffmpeg made and
// writing copies ffprobe then reads; callbacks arrive on a test main queue.
#include "engine/FilePreparer.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "KSTNDLNA/Control/Kestrovia_DevicesAndMedia.h"
#include "app/PlayFileClips.h"
#include "engine/DMRManager.h"
#include "engine/MediaConverter.h"
#include "support/Commands.h"
#include "support/RecordingBackend.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"
#include "unit/KSTNModel/LogCapture.h"

namespace kst {
namespace {

namespace fs = std::filesystem;
using Facade = Kestrovia_DevicesAndMedia;
using Status = FilePreparer::Result::Status;
using Failure = FilePreparer::Failure;

// The codec types of a file's streams, as ffprobe reads them; empty when it cannot.
std::multiset<std::string> streamTypes(const std::string& path) {
  const auto r = test::runCommand(
      {"ffprobe", "-v", "error", "-of", "json", "-show_entries", "stream=codec_type", path},
      test::Stderr::kDiscard);
  // A multiset keeps duplicates, so a copy with two audio streams does not compare equal to one
  // audio and one video.
  std::multiset<std::string> types;
  if (r.status != 0) return types;
  const auto probed = nlohmann::json::parse(r.output);
  for (const auto& s : probed["streams"]) types.insert(s["codec_type"].get<std::string>());
  return types;
}

// The callbacks run only while a test pumps the main queue, through runUntil or drain. Between
// those calls a test can act on the preparer and know that nothing in its Seen changes.
class FilePreparerTest : public test::MainQueueTest {
 protected:
  void SetUp() override {
    MainQueueTest::SetUp();
    Facade::setBackend(std::make_shared<test::RecordingBackend>());
    av_log_set_level(AV_LOG_ERROR);
    auto sony = std::make_shared<KSTNRendererDevice>();
    sony->setFriendlyName("Den");
    sony->setHost("127.0.0.1");
    sony->setAlias("SonyTV");
    manager_.setCurrentDevice(sony);
    mediaFolder_ = test::freshDirectory("prepared-files");
  }
  void TearDown() override {
    // Stopping comes first: it waits for the worker, which must be done before the backend and the
    // main queue go away. Tests that have already stopped the preparer come through here too, so a
    // second stop must be harmless.
    preparer_.stop();
    Facade::setBackend(nullptr);
    MainQueueTest::TearDown();
  }

  // What the callbacks reported. An empty optional means that the callback never ran, which
  // several tests check for.
  struct Seen {
    std::optional<FilePreparer::Check> check;
    std::optional<std::string> remuxing;
    std::vector<double> progress;
    std::optional<FilePreparer::Result> result;
  };
  FilePreparer::Request request(const fs::path& file,
                                family::Containers containers = family::Containers::kMP4) {
    FilePreparer::Request r;
    r.path = file.string();
    r.containers = containers;
    // Passed as a function, so the folder is looked up when the preparer asks for it and a test
    // can swap in another answer.
    r.mediaFolder = [this] { return mediaFolder_; };
    return r;
  }
  // The callbacks hold a reference to seen, so it must outlive the job or the preparer's stop.
  // Most tests drop the returned handle at once and still expect a result: destroying a handle
  // must not cancel its job.
  FilePreparer::Handle start(FilePreparer::Request r, Seen& seen) {
    FilePreparer::Callbacks c;
    c.checked = [&seen](const FilePreparer::Check& check) { seen.check = check; };
    c.remuxing = [&seen](const std::string& output) { seen.remuxing = output; };
    c.progress = [&seen](double value) { seen.progress.push_back(value); };
    c.done = [&seen](const FilePreparer::Result& result) {
      EXPECT_FALSE(seen.result) << "done twice";
      seen.result = result;
    };
    return preparer_.prepare(std::move(r), std::move(c));
  }
  bool finished(const Seen& seen) {
    // Pumps the main queue, without which done would never arrive. Callers assert the return value
    // because seen.result is still empty if the time runs out.
    return runUntil([&] { return seen.result.has_value(); }, 60'000);
  }
  bool folderIsEmpty() const { return fs::is_empty(mediaFolder_); }

  // The order of these members matters: the converter points to the manager and the preparer uses
  // the converter, so they are built in this order and destroyed in reverse.
  DMRManager manager_{{}, true};
  MediaConverter converter_{&manager_};
  FilePreparer preparer_{converter_};
  fs::path mediaFolder_;
};

TEST_F(FilePreparerTest, PlayableFilesComeBackAsTheyAreAndOthersAsAPlayableCopy) {
  test::PlayFileClips clips("prepare", 3);
  // Two rows share this file and differ only in the containers the TV opens, so that alone decides
  // whether it is remuxed.
  const auto mkv = clips.clip("clip.mkv");
  const struct {
    const char* what;
    fs::path file;
    family::Containers containers;
    bool remuxed;
  } rows[] = {
      {"an MP4 with sound", clips.clip("clip.mp4"), family::Containers::kMP4, false},
      {"an MKV on a TV that opens it", mkv, family::Containers::kSamsung, false},
      {"an MKV on an MP4-only TV", mkv, family::Containers::kMP4, true},
      {"a soundless MP4 (a silent track is added)", clips.clip("silent.mp4", true),
       family::Containers::kMP4, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Seen seen;
    start(request(r.file, r.containers), seen);
    ASSERT_TRUE(finished(seen));
    ASSERT_EQ(seen.result->status, Status::kReady);
    ASSERT_TRUE(seen.check);
    // Integer division drops the fraction: 3,040,000 us gives 3 and passes, while 2,990,000 us
    // gives 2 and fails.
    EXPECT_EQ(seen.check->durationUs / 1'000'000, 3);
    EXPECT_EQ(seen.result->remuxed, r.remuxed);
    if (!r.remuxed) {
      EXPECT_EQ(seen.result->path, r.file.string());
      EXPECT_FALSE(seen.remuxing);
      EXPECT_TRUE(seen.progress.empty());
      continue;
    }
    const fs::path copy = seen.result->path;
    EXPECT_EQ(copy.parent_path(), mediaFolder_);
    // Comparing the optional with a string also fails when the remuxing callback never ran.
    EXPECT_EQ(seen.remuxing, copy.string());
    EXPECT_EQ(copy.extension(), ".mp4");
    EXPECT_GE(seen.progress.size(), 2u);
    // Equal neighbours count as sorted, so progress may repeat a value but must not go back.
    EXPECT_TRUE(std::is_sorted(seen.progress.begin(), seen.progress.end()));
    EXPECT_EQ(seen.progress.back(), 1.0);
    // For the soundless MP4 the audio stream can only be the silent track added during the remux.
    EXPECT_EQ(streamTypes(copy.string()), (std::multiset<std::string>{"audio", "video"}));
    fs::remove(copy);
  }
}

TEST_F(FilePreparerTest, BadFilesEndInTheirFailureAndLeaveNothing) {
  test::PlayFileClips clips("prepare-bad");
  const auto mkv = clips.clip("clip.mkv");
  const struct {
    const char* what;
    fs::path file;
    bool withFolder;
    Failure failure;
  } rows[] = {
      {"missing", clips.path("missing.mp4"), true, Failure::kUnreadable},
      {"a folder", clips.folder("folder.mp4"), true, Failure::kUnreadable},
      {"random bytes", clips.randomBytes("random.mp4"), true, Failure::kNotVideo},
      {"audio only", clips.audioOnly("sound.m4a"), true, Failure::kNoPicture},
      {"VP9 in WebM", clips.vp9WebM("vp9.webm"), true, Failure::kCodec},
      {"2160 lines on a TV without 4K", clips.uhd("uhd.mp4"), true, Failure::k4K},
      {"a remux with no media folder", mkv, false, Failure::kConversion},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Seen seen;
    auto req = request(r.file);
    // An empty path means no media folder. The clip itself is fine and would be remuxed for these
    // containers, so the missing folder is what makes it fail.
    if (!r.withFolder) req.mediaFolder = [] { return fs::path(); };
    start(std::move(req), seen);
    ASSERT_TRUE(finished(seen));
    EXPECT_EQ(seen.result->status, Status::kFailed);
    EXPECT_EQ(seen.result->failure, r.failure);
    EXPECT_TRUE(seen.result->path.empty());
    EXPECT_TRUE(folderIsEmpty());
  }
}

// Quit just after a remux ended, before its result reached the main queue: the
// result is dropped and so is the copy.
TEST_F(FilePreparerTest, StopRightAfterARemuxDeletesTheCopyItWillNotDeliver) {
  test::PlayFileClips clips("prepare-quit");
  // Capturing starts before the job does, so the line that marks the end of the conversion cannot
  // be missed.
  test::LogCapture log;
  Seen seen;
  start(request(clips.clip("clip.mkv")), seen);
  // The main queue does not run: the worker's result waits there.
  ASSERT_TRUE(
      test::waitUntil([&] { return log.contains("Media file conversion took"); }, 60 * kNsPerSec));
  // The folder is checked before the queue is drained, so the copy must be gone when stop returns
  // and not through a callback that runs later.
  preparer_.stop();
  EXPECT_TRUE(folderIsEmpty());
  drain();
  EXPECT_FALSE(seen.result);
}

// A 60 s 1080p MKV being remuxed for an MP4-only TV: long enough to act mid-remux.
class FilePreparerMidRemuxTest : public FilePreparerTest {
 protected:
  void SetUp() override {
    FilePreparerTest::SetUp();
    big_ = clips_.clip("big.mkv");
  }
  // Starts the remux and waits for its first packets.
  FilePreparer::Handle remuxing(Seen& seen) {
    auto handle = start(request(big_), seen);
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and this
    // function returns a handle.
    EXPECT_TRUE(
        runUntil([&] { return !seen.progress.empty() && seen.progress.back() > 0; }, 60'000));
    return handle;
  }
  test::PlayFileClips clips_{"prepare-big", 60, 1920, 1080};
  fs::path big_;
};

TEST_F(FilePreparerMidRemuxTest, CancelEndsCancelledAndLeavesNoPartialFile) {
  Seen seen;
  auto handle = remuxing(seen);
  ASSERT_FALSE(seen.result);
  handle.cancel();
  // Counted before the queue is pumped again, so a progress value already waiting there at the
  // cancel must be dropped as well.
  const size_t progressAtCancel = seen.progress.size();
  ASSERT_TRUE(finished(seen));
  EXPECT_EQ(seen.result->status, Status::kCancelled);
  EXPECT_TRUE(seen.result->path.empty());
  EXPECT_EQ(seen.progress.size(), progressAtCancel);
  EXPECT_FALSE(converter_.isConvertingMedia());
  EXPECT_TRUE(folderIsEmpty());

  // The worker goes on with the next file.
  Seen next;
  start(request(clips_.clip("next.mp4")), next);
  ASSERT_TRUE(finished(next));
  EXPECT_EQ(next.result->status, Status::kReady);
}

TEST_F(FilePreparerMidRemuxTest, StopWaitsForTheWorkerAndDeliversNothingMore) {
  Seen seen;
  remuxing(seen);
  const size_t progressAtStop = seen.progress.size();
  preparer_.stop();
  EXPECT_FALSE(converter_.isConvertingMedia());
  EXPECT_TRUE(folderIsEmpty());
  // Runs whatever was still queued when the preparer stopped; neither a result nor further
  // progress may come out of it.
  drain();
  EXPECT_FALSE(seen.result);
  EXPECT_EQ(seen.progress.size(), progressAtStop);
}

}  // namespace
}  // namespace kst
