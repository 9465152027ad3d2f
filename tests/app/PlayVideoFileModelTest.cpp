// The play-file model over a device manager with TV records made here, the
// real converter reading clips ffmpeg made, and a façade whose renderer
// control records what it was asked. The main queue runs on a manual clock,
// so the waits (Cast 4.0 s, hand-over 0.1 s, seek 1.0 s, resume 0.5 s) are
// checked to the tenth of a second without waiting.
#include "app/PlayVideoFileModel.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QRegularExpression>
#include <algorithm>

#include "KSTNCommon/FeatureFlags.h"
#include "KSTNDLNA/Control/KSTNFamilyDriver.h"
#include "KSTNDLNA/Control/Kestrovia_DevicesAndMedia.h"
#include "KSTNModel/KSTNFamilyTraits.h"
#include "app/AppTestSupport.h"
#include "app/PlayFileClips.h"
#include "app/QtExecutor.h"
#include "engine/DMRManager.h"
#include "engine/MediaConverter.h"
#include "platform/MainQueue.h"
#include "support/RecordingBackend.h"
#include "support/WaitUntil.h"
#include "unit/KSTNModel/LogCapture.h"

namespace kst::app {
namespace {

using Facade = Kestrovia_DevicesAndMedia;
using Model = PlayVideoFileModel;

// A TV record whose family and receiver-app answers the test chooses.
struct TestDevice : KSTNRendererDevice {
  // The defaults describe a plain DLNA set: the optionals start empty, which is "no answer yet"
  // and differs from an explicit false.
  int32_t type = KSTNMediaRendererTypeDLNA;
  std::optional<bool> nativeExists, nativeRequired, nativeReady, installed;
  bool launches = true;
  int32_t mrType() const override { return type; }
  std::optional<bool> doesSupportNativePlayerForDevice() const override { return nativeExists; }
  std::optional<bool> isNativePlayerRequiredForDevice() const override { return nativeRequired; }
  std::optional<bool> isNativePlayerReady() const override { return nativeReady; }
  // With `installed` unset this returns false and the block does not run. With it set, the block
  // runs before the return, so the answer has arrived by the time the caller goes on.
  bool isNativePlayerInstalled(BoolBlock block) override {
    if (!installed) return false;
    block(*installed);
    return true;
  }
  // Returns true even for a failed launch, because the return value says that the block was called
  // and the failure itself travels as the block's argument.
  bool launchNativePlayerIfRequired(BoolBlock block) override {
    block(launches);
    return true;
  }
};

// The uuid is built from the alias, so two records with one alias share an identity: "SonyTV"
// gives "uuid-SonyTV". Use different aliases where a test needs two distinct TVs.
std::shared_ptr<TestDevice> tv(const std::string& alias, const std::string& name = "Den",
                               int32_t type = KSTNMediaRendererTypeDLNA) {
  auto d = std::make_shared<TestDevice>();
  d->setFriendlyName(name);
  d->setUuid("uuid-" + alias);
  d->setHost("127.0.0.1");
  d->setAlias(alias);
  d->type = type;
  return d;
}

// Renderer control as the façade drives it: plays with their folder and
// duration, stops, pauses and seeks.
struct Recorder : test::RecordingBackend {
  // Kept as a replaceable pointer so that a test can switch on a family before it builds its
  // model; see the Roku rows below.
  std::shared_ptr<FeatureProtocol> flags = std::make_shared<FeatureFlags>();
  std::shared_ptr<FeatureProtocol> features() override { return flags; }
  // The cast drops the fraction of a second, so a clip slightly longer than 2 s is still recorded
  // as "for 2". Tests compare this text exactly.
  void transferPlaybackToCurrentRenderer(const KSTNPlayRequest& request) override {
    calls.push_back("play " + request.url + " in " + request.location() + " for " +
                    std::to_string(static_cast<int>(request.duration)));
  }
  void togglePause() override { calls.emplace_back("pause"); }
  // Recorded in whole tenths, which keeps the expected text free of floating-point formatting:
  // 15.0 s becomes "seek 150/10".
  void seek(double seconds) override {
    calls.push_back("seek " + std::to_string(static_cast<int>(seconds * 10)) + "/10");
  }
  // Counts calls that begin with the prefix; rfind with position 0 can match only at the start. A
  // word inside a URL or folder name is therefore not counted.
  size_t count(const std::string& prefix) const {
    return std::count_if(calls.begin(), calls.end(),
                         [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
  }
};

// Answers the limited-access question for a Roku. The test keeps a pointer to the installed driver
// and flips `limited` between rows.
struct RokuDouble : KSTNFamilyDriver {
  bool limited = false;
  bool isLimitedAccess(const DevicePtr&) override { return limited; }
};

class PlayVideoFileModelTest : public ::testing::Test {
 protected:
  // The order matters: the Qt application comes first, then the main queue on the manual clock,
  // and only then the manager, converter and model, so that waits they schedule run on that clock.
  // The façade is a shared instance, so its state, duration and position are put back to zero
  // values before the model looks at them.
  void SetUp() override {
    test::testApplication();
    executor_ = std::make_shared<QtExecutor>(clock_);
    MainQueue::install(executor_);
    Facade::setBackend(recorder_);
    facade().transportState.set(KSTNDeviceTransportStateStopped);
    facade().duration.set(0);
    facade().trackPosition.set(0);
    // The empty weak pointer means there is no mirroring engine behind the manager in these tests.
    manager_ = std::make_unique<DMRManager>(std::weak_ptr<MirroringEngine>{}, false);
    converter_ = std::make_unique<MediaConverter>(manager_.get());
    mediaFolder_ = test::freshDirectory("media-files");
    makeModel();
  }
  // Taken down in the reverse order of use: the model holds references to the manager, façade and
  // converter, and the converter holds a raw pointer to the manager. The pump after the model's
  // end runs what is still queued while those objects exist, and the main queue goes last because
  // the second pump comes before it.
  void TearDown() override {
    model_.reset();
    pump();
    converter_.reset();
    manager_.reset();
    Facade::setBackend(nullptr);
    // Drivers are registered outside the fixture, so the Roku double of one test would otherwise
    // still answer in the next.
    KSTNFamilyDrivers::install(family::keys::kRoku, nullptr);
    facade().transportState.set(KSTNDeviceTransportStateStopped);
    pump();
    MainQueue::reset();
  }
  // The old model is destroyed before the new one is built, so two models never follow the shared
  // façade at once. The folder is given as a function that reads `mediaFolder_` when called, so a
  // test can change the path later.
  void makeModel() {
    model_.reset();
    Model::Options options;
    options.mediaFolder = [this] { return mediaFolder_; };
    model_ = std::make_unique<Model>(*manager_, &facade(), *converter_, options);
  }
  static Facade& facade() { return Facade::sharedInstance(); }
  // The second pass gives events posted by handlers of the first pass their turn, such as a change
  // that leads the model to post further work.
  static void pump() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
  // Adding 0.5 before the cast rounds to the nearest nanosecond. Without it a product just below a
  // whole number would lose a nanosecond, and steps such as 3.9 s and 0.1 s might add up to
  // slightly less than the 4.0 s wait they must reach.
  void seconds(double s) {
    clock_.advance(static_cast<int64_t>(s * kNsPerSec + 0.5));
    pump();
  }
  // Plays the part of a TV reporting a new state; the pump lets the model react before the test
  // looks at it.
  void transport(int32_t state) {
    facade().transportState.set(state);
    pump();
  }
  std::shared_ptr<TestDevice> use(std::shared_ptr<TestDevice> d) {
    manager_->setCurrentDevice(d);
    pump();
    return d;
  }
  // Runs the main queue until `done` holds (the worker answers in real time).
  bool until(const std::function<bool()>& done, int64_t timeoutNs = 30 * kNsPerSec) {
    // The manual clock stands still while this runs, so a wait such as the 0.1 s hand-over cannot
    // elapse here. Follow it with seconds() to let such waits end.
    return test::waitUntil(
        done,
        [] {
          pump();
          return size_t{0};
        },
        timeoutNs);
  }
  static QUrl url(const std::filesystem::path& p) {
    return QUrl::fromLocalFile(QString::fromStdString(p.string()));
  }
  // A 60 s 1080p MKV being remuxed for a Sony TV; its path.
  std::filesystem::path remuxing(const std::string& name) {
    test::PlayFileClips big(name, 60, 1920, 1080);
    // MKV is not among the formats a Sony TV plays directly, so this file has to go through the
    // converter, and its length keeps the converter busy while the test acts.
    const auto slow = big.clip("slow.mkv");
    use(tv("SonyTV"));
    model_->playFile(url(slow));
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void and
    // this one returns the path.
    EXPECT_TRUE(until([&] { return converter_->isConvertingMedia(); }));
    return slow;
  }
  // Chooses a file and runs it to the hand-over to the TV.
  void playToTheTV(const std::filesystem::path& file) {
    // Remembering the earlier number of plays lets one test call this repeatedly; a second file
    // must raise the count from 1 to 2, not to 1.
    const size_t plays = recorder_->count("play ");
    model_->playFile(url(file));
    // The wait ends on success or on refusal, so a refused file fails at once with its message
    // instead of running into the 30 s timeout. The next ASSERT tells the two outcomes apart. A
    // failed ASSERT returns from this helper, not from the test that called it.
    ASSERT_TRUE(until([&] {
      return !model_->dlnaFileURL().isEmpty() || !model_->isPreparingFile();
    })) << model_->errorMessage().toStdString();
    ASSERT_FALSE(model_->dlnaFileURL().isEmpty()) << model_->errorMessage().toStdString();
    // The address is known before the TV is told to play; the play call follows after the 0.1 s
    // hand-over, which needs the clock to move.
    seconds(0.1);
    ASSERT_EQ(recorder_->count("play "), plays + 1);
    ASSERT_TRUE(model_->isPlayingFile());
  }

  // Members are destroyed in reverse order of declaration, so the clock outlives the executor
  // built on it, and the model, declared last, goes first.
  ManualClock clock_;
  std::shared_ptr<QtExecutor> executor_;
  // Shared with the façade through setBackend, so the calls the model causes there can be read
  // here.
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::unique_ptr<DMRManager> manager_;
  std::unique_ptr<MediaConverter> converter_;
  std::filesystem::path mediaFolder_;
  std::unique_ptr<Model> model_;
};

TEST_F(PlayVideoFileModelTest, ExtensionsPlayDirectlyByTheTVsFamily) {
  // The rows mix upper and lower case because the match ignores case. "MPG" and "MPEG" are told
  // apart: the first plays directly on Samsung and LG, the second on none of the TVs listed.
  const struct {
    const char* extension;
    bool samsung, lg, other;
  } rows[] = {
      {"MP4", true, true, true},     {"mp4", true, true, true},  {"3GP", true, true, false},
      {"FLV", true, true, false},    {"AVI", true, true, false}, {"M2V", true, true, false},
      {"M4V", true, true, false},    {"MKV", true, true, false}, {"mov", true, true, false},
      {"TS", true, true, false},     {"VOB", true, true, false}, {"WEBM", true, true, false},
      {"WMV", true, true, false},    {"MPG", true, true, false}, {"DIVX", false, true, false},
      {"RMVB", false, true, false},  {"tp", false, true, false}, {"MPEG", false, false, false},
      {"M3U8", false, false, false}, {"", false, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.extension);
    for (const char* alias : {"SamsungTV", "SamsungTVNative", "SamsungTVNative_Manual"})
      EXPECT_EQ(Model::canPlayWithoutRemux(r.extension, alias), r.samsung) << alias;
    for (const char* alias : {"LGDLNATV", "LGTVNative"})
      EXPECT_EQ(Model::canPlayWithoutRemux(r.extension, alias), r.lg) << alias;
    // "LGTVNativeX" shows that an alias must match whole, not by its beginning. It and the empty
    // alias fall under the strict rule, where only MP4 plays directly.
    for (const char* alias : {"CAST", "SonyTV", "LGTVNativeX", ""})
      EXPECT_EQ(Model::canPlayWithoutRemux(r.extension, alias), r.other) << alias;
  }
}

TEST_F(PlayVideoFileModelTest, TimesAndTheStatusLine) {
  // Fractions are cut, not rounded: 3725.9 s is 1 h 2 min 5 s. 360000 s is 100 h, which the screen
  // shows in full and the status line wraps to 00. Negative times count as zero, while NaN,
  // infinity and 1e19, which is beyond a 64-bit integer, give dashes.
  const struct {
    double seconds;
    const char* screen;  // hours not wrapped
    const char* status;  // hours modulo 100
  } rows[] = {
      {3725.9, "01:02:05", "01:02:05"},   {59.9, "00:00:59", "00:00:59"},
      {360000, "100:00:00", "00:00:00"},  {0, "00:00:00", "00:00:00"},
      {-5, "00:00:00", "00:00:00"},       {std::nan(""), "--:--:--", "--:--:--"},
      {INFINITY, "--:--:--", "--:--:--"}, {1e19, "--:--:--", "--:--:--"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.seconds);
    EXPECT_EQ(Model::formatTime(r.seconds).toStdString(), r.screen);
    EXPECT_EQ(Model::formatClock(r.seconds, true).toStdString(), r.status);
  }
  // The first argument is the transport state: 1 gives "Playing", 2 "Paused" and 4 "Starting".
  // With an empty name the "at" part is dropped, but the spaces on both sides of it stay, hence
  // two spaces before the bracket.
  EXPECT_EQ(Model::statusLine(1, 3725.9, "Living Room").toStdString(),
            "Playing file at Living Room (01:02:05)");
  EXPECT_EQ(Model::statusLine(2, 59.9, "Den").toStdString(), "Paused file at Den (00:00:59)");
  EXPECT_EQ(Model::statusLine(4, 360000, "Den").toStdString(), "Starting file at Den (00:00:00)");
  EXPECT_EQ(Model::statusLine(1, 5, "").toStdString(), "Playing file  (00:00:05)");
  // Durations come in millionths of a second and are cut toward zero: 59'999'999 gives 59, and
  // -1'500'000 gives -1, where rounding down would give -2.
  EXPECT_EQ(Model::secondsOfDuration(59'999'999), 59.0);
  EXPECT_EQ(Model::secondsOfDuration(-1'500'000), -1.0);
}

TEST_F(PlayVideoFileModelTest, ReceiverAppAnswersDecideWhatFollows) {
  test::PlayFileClips clips("receiver-app");
  const auto file = clips.clip("clip.mp4");
  auto finders = std::make_shared<RokuDouble>();
  KSTNFamilyDrivers::install(family::keys::kRoku, finders);
  // The Roku family is switched on here, before the loop builds the models that will meet a Roku
  // record.
  recorder_->flags = std::make_shared<FeatureFlags>(FeatureFamilies{.roku = true});

  // The questions are asked in order. If the app is not installed, the install page is shown, or
  // the instructions page on a Roku with limited access. If it is installed and ready, the file
  // opens at once. If it is installed but not ready, it is launched, and the file opens only when
  // the launch succeeds; after a failed launch neither page appears.
  const struct {
    const char* what;
    const char* alias;
    int32_t type;
    std::optional<bool> installed, ready;
    bool launches, limitedRoku;
    bool opened, installPage, rokuPage;
    const char* logLine;
  } rows[] = {
      {"launch fails", "SamsungTVNative", KSTNMediaRendererTypeReceiverApp, true, false, false,
       false, false, false, false, "ERROR: Failed to launch the native player"},
      {"launched", "SamsungTVNative", KSTNMediaRendererTypeReceiverApp, true, false, true, false,
       true, false, false, "The native player has been launched, start file playback"},
      {"ready", "SamsungTVNative", KSTNMediaRendererTypeReceiverApp, true, true, true, false, true,
       false, false, "The native player is installed and ready, start file playback"},
      {"missing", "SamsungTVNative", KSTNMediaRendererTypeReceiverApp, false, true, true, false,
       false, true, false, "The native player is NOT installed, prompt the user"},
      {"missing on a limited Roku", "ROKU", KSTNMediaRendererTypeRoku, false, true, true, true,
       false, false, true, "The native player is NOT installed, prompt the user"},
      {"missing on a Roku with full access", "ROKU", KSTNMediaRendererTypeRoku, false, true, true,
       false, false, true, false, "The native player is NOT installed, prompt the user"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // A fresh model per row, so that a page or file address left by the row before cannot satisfy
    // this one.
    makeModel();
    test::LogCapture log;
    auto d = tv(r.alias, "Den", r.type);
    d->nativeExists = true;
    d->nativeRequired = true;
    d->installed = r.installed;
    d->nativeReady = r.ready;
    d->launches = r.launches;
    finders->limited = r.limitedRoku;
    use(d);
    model_->playFile(url(file));
    // One pump is enough because the test device answers inside the call. Whether the file was
    // opened is read from mediaFileURL, which does not depend on the file's check having finished.
    pump();
    EXPECT_EQ(!model_->mediaFileURL().isEmpty(), r.opened);
    EXPECT_EQ(model_->showInstallNativePlayer(), r.installPage);
    EXPECT_EQ(model_->showRokuLimitedInstructions(), r.rokuPage);
    EXPECT_TRUE(log.contains(r.logLine)) << log.text();
  }
}

TEST_F(PlayVideoFileModelTest, OnACastTVTheNextFileIsCheckedFourSecondsAfterTheStop) {
  test::PlayFileClips clips("cast-wait");
  const auto first = clips.clip("first.mp4");
  const auto second = clips.clip("second.mp4");
  use(tv("CAST"));
  playToTheTV(first);
  transport(KSTNDeviceTransportStatePlaying);

  // Choosing a file during playback first stops the TV. The new file is held back, and
  // mediaFileURL keeps naming the old one for now.
  model_->playFile(url(second));
  pump();
  EXPECT_EQ(recorder_->count("stop"), 1u);
  EXPECT_FALSE(model_->isPlayingFile());
  seconds(10);  // the TV has not reported stopped: nothing goes on
  EXPECT_EQ(model_->mediaFileURL(), url(first));

  // The 4.0 s run from the TV's stopped report, not from the stop request, so the 10 s above do
  // not count toward them.
  transport(KSTNDeviceTransportStateStopped);
  seconds(3.9);
  EXPECT_EQ(model_->mediaFileURL(), url(first));
  seconds(0.1);
  EXPECT_EQ(model_->mediaFileURL(), url(second));
  // The wait leads to the check of the file, not straight to playback, so the model is still
  // preparing at this point.
  EXPECT_TRUE(model_->isPreparingFile());
}

TEST_F(PlayVideoFileModelTest, TheSameFileAgainPlaysATenthOfASecondLaterUnchecked) {
  // Lines logged before any log file opened would be written into the first one.
  test::LogCapture opened;
  test::PlayFileClips clips("same-path");
  const auto file = clips.clip("clip.mp4");
  use(tv("SonyTV"));
  playToTheTV(file);
  // An MP4 this TV plays directly is served from its own folder; a remuxed copy would name the
  // media folder instead. The 2 is the clip's length in whole seconds.
  EXPECT_EQ(recorder_->calls.back(), "play " + url(file).toString().toStdString() + " in " +
                                         clips.dir().string() + " for 2");
  transport(KSTNDeviceTransportStatePlaying);
  EXPECT_FALSE(model_->isPreparingFile());
  model_->stopPlayback();
  transport(KSTNDeviceTransportStateStopped);

  // Started after the first playback, so the check line of that first run cannot appear in this
  // capture.
  test::LogCapture log;
  model_->playFile(url(file));
  pump();
  // The two steps bracket the wait: nothing at 0.09 s, the play call at 0.10 s.
  seconds(0.09);
  EXPECT_EQ(recorder_->count("play "), 1u);
  seconds(0.01);
  EXPECT_EQ(recorder_->count("play "), 2u);
  EXPECT_FALSE(log.contains("Check video file")) << log.text();
}

TEST_F(PlayVideoFileModelTest, ReleasesInQuickSuccessionSendOneSeek) {
  test::PlayFileClips clips("seek");
  use(tv("SonyTV"));
  playToTheTV(clips.clip("clip.mp4"));
  // The TV's reported duration, not the clip's real length, is what fractions are applied to: 0.5
  // of 30 s is 15 s.
  facade().duration.set(30);
  facade().trackPosition.set(2);
  transport(KSTNDeviceTransportStatePlaying);
  EXPECT_EQ(model_->trackPosition(), 2);
  EXPECT_TRUE(model_->isSeekAllowed());

  // Each release restarts the 1.0 s wait. The loop takes 1.2 s in total, so a wait counted from
  // the first release would already have sent a seek inside it. The positions reported meanwhile,
  // 3.1 to 3.5, are held back, and the shown position stays at 2 so that the slider does not jump.
  for (double fraction : {0.1, 0.2, 0.3, 0.5}) {
    model_->seek(fraction);
    facade().trackPosition.set(3 + fraction);  // the TV's reports meanwhile
    seconds(0.3);
  }
  EXPECT_EQ(model_->trackPosition(), 2);
  seconds(0.69);  // 0.99 s after the last release
  EXPECT_EQ(recorder_->count("seek"), 0u);
  seconds(0.01);
  EXPECT_EQ(recorder_->count("seek"), 1u);
  EXPECT_EQ(recorder_->calls.back(), "seek 150/10");
  // Once the seek has been sent, the TV's reports reach the position again.
  facade().trackPosition.set(15.5);
  pump();
  EXPECT_EQ(model_->trackPosition(), 15.5);

  model_->seek(7);  // beyond the end: the last second of the file at most
  seconds(1);
  // The fraction is limited to 1, which gives the full 30 s and not 7 times 30.
  EXPECT_EQ(recorder_->calls.back(), "seek 300/10");
}

TEST_F(PlayVideoFileModelTest, APausedTVIsResumedAndSoughtHalfASecondLater) {
  test::PlayFileClips clips("paused-seek");
  use(tv("SonyTV"));
  playToTheTV(clips.clip("clip.mp4"));
  facade().duration.set(30);
  transport(KSTNDeviceTransportStatePaused);
  test::LogCapture log;
  model_->seek(0.5);
  seconds(1);
  // The call is a toggle, so on a paused TV it resumes playback.
  EXPECT_EQ(recorder_->calls.back(), "pause");
  EXPECT_TRUE(log.contains("Resuming playback before seek (was paused)"));
  // The façade still says paused here, so the seek follows from the 0.5 s alone and does not wait
  // for a playing report.
  seconds(0.49);
  EXPECT_EQ(recorder_->count("seek"), 0u);
  seconds(0.01);
  EXPECT_EQ(recorder_->calls.back(), "seek 150/10");
}

TEST_F(PlayVideoFileModelTest, FamilyRulesForSeekingAndMessages) {
  test::PlayFileClips clips("families");
  const auto file = clips.clip("clip.mp4");
  // Enabled and allowed are separate answers: on a Philips TV seeking is enabled but not allowed,
  // on TCL and Toshiba it is neither, on Sony both. Only the TCL row expects a message for the
  // user.
  const struct {
    const char* alias;
    bool seekingPlaying, seekingPaused, allowed;
    const char* information;
  } rows[] = {
      {"TCLTV", false, false, false, "Use your Remote Control to Stop the video playback"},
      {"ToshibaTV", false, false, false, ""},
      {"PhilipsTV", true, true, false, ""},
      {"SonyTV", true, true, true, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.alias);
    // The previous row leaves the shared façade paused; it is set to stopped first so that the new
    // model does not start from that state.
    transport(KSTNDeviceTransportStateStopped);
    makeModel();
    use(tv(r.alias));
    playToTheTV(file);
    transport(KSTNDeviceTransportStatePlaying);
    EXPECT_EQ(model_->isSeekingEnabled(), r.seekingPlaying);
    EXPECT_EQ(model_->isSeekAllowed(), r.allowed && r.seekingPlaying);
    EXPECT_EQ(model_->informationMessage().toStdString(), r.information);
    EXPECT_FALSE(model_->isPreparingFile());
    transport(KSTNDeviceTransportStatePaused);
    EXPECT_EQ(model_->isSeekingEnabled(), r.seekingPaused);
    EXPECT_EQ(model_->isSeekAllowed(), r.allowed && r.seekingPaused);
  }
}

TEST_F(PlayVideoFileModelTest, BadInputIsRefusedWithItsReasonAndTheNextGoodFilePlays) {
  test::PlayFileClips clips("bad-input");
  const auto good = clips.clip("good.mp4");
  // The faststart flag puts the MP4 index at the front, so the cut copy below still has a readable
  // index and gets past the check. Lacking sound, it must be remuxed, and that is where the
  // missing media shows. The cut copy of good.mp4 loses its index and fails earlier, with another
  // reason.
  const auto videoOnly = clips.clip("video-only.mp4", true, "-movflags +faststart");
  const struct {
    const char* what;
    std::filesystem::path file;
    const char* reason;
  } rows[] = {
      {"missing", clips.path("missing.mp4"), "The file cannot be read."},
      {"a folder", clips.folder("folder.mp4"), "The file cannot be read."},
      {"a FIFO", clips.fifo("fifo.mp4"), "The file cannot be read."},
      {"random bytes", clips.randomBytes("random.mp4"), "The file is damaged or is not a video."},
      {"cut before its index", clips.cut(good, "cut.mp4", 0.5),
       "The file is damaged or is not a video."},
      {"an HLS playlist",
       clips.text("list.m3u8", "#EXTM3U\n#EXTINF:2,\ngood.mp4\n#EXT-X-ENDLIST\n"),
       "The file is damaged or is not a video."},
      {"an ffconcat list", clips.text("list.ffconcat", "ffconcat version 1.0\nfile good.mp4\n"),
       "The file is damaged or is not a video."},
      {"audio only", clips.audioOnly("sound.m4a"), "The file has no picture."},
      {"VP9 in WebM", clips.vp9WebM("vp9.webm"), "This TV cannot play the file's video or sound."},
      {"2160 lines", clips.uhd("uhd.mp4"), "This TV cannot play 4K video."},
      {"a video-only MP4 cut inside its media", clips.cut(videoOnly, "cut-video.mp4", 0.6),
       "The file could not be converted."},
  };
  use(tv("SonyTV"));
  // One model takes the whole list, so a refusal must leave it ready for the next file. The play
  // count stays at 0 throughout, which shows that none of these reached the TV.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    model_->playFile(url(r.file));
    ASSERT_TRUE(until([&] { return !model_->isPreparingFile(); }));
    EXPECT_EQ(model_->errorMessage().toStdString(),
              std::string("Sorry, this file is not supported\n") + r.reason);
    EXPECT_EQ(recorder_->count("play "), 0u);
    // The last row gets as far as the converter, so this also checks that a failed remux clears
    // its progress.
    EXPECT_EQ(model_->remuxProgress(), std::nullopt);
  }
  playToTheTV(good);
  EXPECT_TRUE(model_->errorMessage().isEmpty());
  // No remux left a copy behind.
  EXPECT_TRUE(std::filesystem::is_empty(mediaFolder_));
}

TEST_F(PlayVideoFileModelTest, RemuxedCopiesLiveUntilTheNextFile) {
  test::PlayFileClips clips("remux", 4);
  const auto mkv = clips.clip("clip.mkv");
  const auto videoOnly = clips.clip("video-only.mp4", true);
  use(tv("SonyTV"));
  std::vector<double> progress;
  // A change to "no progress" is skipped, so the list holds real figures only and can be checked
  // for order below.
  QObject::connect(model_.get(), &Model::remuxProgressChanged, [&] {
    if (model_->remuxProgress()) progress.push_back(*model_->remuxProgress());
  });

  playToTheTV(mkv);
  ASSERT_EQ(model_->temporaryRemuxedFiles().size(), 1u);
  const auto firstCopy = model_->dlnaFileURL().toLocalFile().toStdString();
  EXPECT_EQ(std::filesystem::path(firstCopy).parent_path(), mediaFolder_);
  EXPECT_TRUE(QString::fromStdString(std::filesystem::path(firstCopy).filename().string())
                  .contains(QRegularExpression("^media[0-9]+\\.mp4$")));
  EXPECT_TRUE(std::filesystem::exists(firstCopy));
  EXPECT_GE(progress.size(), 2u);
  // is_sorted accepts equal neighbours: progress may repeat a figure but must not go back.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(recorder_->calls.back(), "play " + model_->dlnaFileURL().toString().toStdString() +
                                         " in " + mediaFolder_.string() + " for 4");

  model_->stopPlayback();
  transport(KSTNDeviceTransportStateStopped);
  playToTheTV(videoOnly);  // no sound: remuxed although MP4 plays directly
  // The first copy outlives the stop, when the same file could be chosen again, and is gone once
  // the next file has been handed over.
  EXPECT_FALSE(std::filesystem::exists(firstCopy));
  const auto secondCopy = model_->dlnaFileURL().toLocalFile().toStdString();
  EXPECT_NE(secondCopy, firstCopy);
  EXPECT_TRUE(std::filesystem::exists(secondCopy));

  // With no next file to replace it, the last copy is removed by the shutdown.
  model_->shutdown();
  EXPECT_FALSE(std::filesystem::exists(secondCopy));
}

TEST_F(PlayVideoFileModelTest, ANewFileAbortsTheRunningRemuxAndOnlyItPlays) {
  test::PlayFileClips clips("abort");
  const auto quick = clips.clip("quick.mp4");
  remuxing("abort-big");
  // Waiting for a first progress figure makes sure that the abort hits a remux already under way,
  // not one about to start.
  ASSERT_TRUE(until([&] { return model_->remuxProgress().has_value(); }));
  model_->playFile(url(quick));
  ASSERT_TRUE(until([&] { return !model_->dlnaFileURL().isEmpty(); }));
  seconds(0.1);
  ASSERT_EQ(recorder_->count("play "), 1u);
  EXPECT_EQ(model_->dlnaFileURL(), url(quick));
  // The aborted remux leaves nothing, late or not.
  ASSERT_TRUE(until([&] { return !converter_->isConvertingMedia(); }));
  pump();
  EXPECT_TRUE(std::filesystem::is_empty(mediaFolder_));
  EXPECT_EQ(model_->dlnaFileURL(), url(quick));
  EXPECT_EQ(recorder_->count("play "), 1u);
}

TEST_F(PlayVideoFileModelTest, StopWhilePreparingAbandonsTheRemuxQuietly) {
  remuxing("stop-big");
  model_->stopPlayback();
  // Preparing ends inside the stop call, without waiting for the worker, which is given its time
  // further down.
  EXPECT_FALSE(model_->isPreparingFile());
  EXPECT_TRUE(model_->errorMessage().isEmpty());
  ASSERT_TRUE(until([&] { return !converter_->isConvertingMedia(); }));
  pump();
  // Longer than the 0.1 s hand-over, so a play wrongly scheduled by the abandoned remux would show
  // up in the count.
  seconds(1);
  EXPECT_FALSE(model_->isPreparingFile());
  EXPECT_TRUE(model_->errorMessage().isEmpty());
  EXPECT_EQ(recorder_->count("play "), 0u);
}

TEST_F(PlayVideoFileModelTest, QuitAbortsARunningRemuxAndJoinsTheWorker) {
  remuxing("quit-big");
  model_->shutdown();  // returns once the worker has ended
  // Checked without a wait, since the worker must have ended before shutdown returned. The pump
  // after it delivers anything the worker posted on its way out.
  EXPECT_FALSE(converter_->isConvertingMedia());
  pump();
  EXPECT_TRUE(std::filesystem::is_empty(mediaFolder_));
  EXPECT_EQ(recorder_->count("play "), 0u);
}

TEST_F(PlayVideoFileModelTest, AnUnavailableMediaFolderEndsPreparingWithTheRemuxFailure) {
  test::PlayFileClips clips("no-folder");
  const auto mkv = clips.clip("clip.mkv");
  // An empty path stands for a folder that cannot be had. The file is an MKV because a Sony TV
  // needs a copy of it, whereas a directly playable MP4 is served from its own folder.
  mediaFolder_.clear();
  makeModel();
  use(tv("SonyTV"));
  model_->playFile(url(mkv));
  ASSERT_TRUE(until([&] { return !model_->isPreparingFile(); }));
  EXPECT_EQ(model_->errorMessage().toStdString(),
            "Sorry, this file is not supported\nThe file could not be converted.");
}

TEST_F(PlayVideoFileModelTest, WebAddressesAreNotPlayed) {
  use(tv("SonyTV"));
  // The address ends in .mp4, so it is turned down for not being a local file and not for its
  // extension. The model stays as if nothing had been chosen.
  model_->playFile(QUrl("http://example.invalid/clip.mp4"));
  pump();
  EXPECT_TRUE(model_->mediaFileURL().isEmpty());
  EXPECT_FALSE(model_->isPreparingFile());
}

}  // namespace
}  // namespace kst::app
