/*
 * Follows AAC audio through the audio manager, from a captured sample or the silent generator to
 * the queue of a muxer. The manager asks its context for the muxers and the stream clock, drops
 * audio outside the stream, puts an ADTS header in front of the payload and stamps it with a time
 * relative to the stream's start. Most tests run the manager's event loop on the test thread under
 * a manual clock, so nothing happens until the clock is moved and the loop is run. The last test
 * uses the manager's own thread instead.
 */
#include "engine/AudioManager.h"

#include <gtest/gtest.h>

#include <mutex>

#include "TransportStreamChecker.h"
#include "engine/MPEG2TSEncoder.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"

namespace kst {
namespace {

// A start other than zero, because a stream clock whose start is 0 counts as not started.
constexpr int64_t kStart = 1'000 * kNsPerSec;
// About 23 ms: 1024 samples at 44,100 Hz, so 43 whole periods fit into one second.
constexpr int64_t D = AudioManager::kAACFramePeriodNs;

// captureTime is on the clock's scale, while pts counts from the stream's start with the skipped
// time taken off.
struct Chunk {
  std::vector<uint8_t> bytes;
  int64_t captureTime;
  int64_t pts;
};

// Copies the bytes out of each chunk and keeps the format pointer itself, so a test can check that
// the very same description was handed on.
struct CmafSink : CMAFAudioInput {
  void pushAudioDataChunk(
      SharedBytes chunk, int64_t captureTime, int64_t pts,
      std::shared_ptr<const AudioFormatDescription> formatDescription) override {
    std::lock_guard lock(mutex);
    chunks.push_back({chunk.toVector(), captureTime, pts});
    lastFormat = std::move(formatDescription);
  }
  std::mutex mutex;
  std::vector<Chunk> chunks;
  std::shared_ptr<const AudioFormatDescription> lastFormat;
};

// Tests change these fields to take a muxer away or to move the stream clock.
struct Context : AudioManagerContext {
  std::shared_ptr<MPEG2TSEncoder> mpeg2tsEncoder() override { return ts; }
  std::shared_ptr<CMAFAudioInput> cmafMuxer() override { return cmaf; }
  std::optional<StreamClock> streamClock() override { return clock; }

  std::shared_ptr<MPEG2TSEncoder> ts;
  std::shared_ptr<CmafSink> cmaf;
  std::optional<StreamClock> clock = StreamClock{kStart, 0};
};

// An audio manager on a queue the test runs in virtual time.
struct Fixture {
  // The clock is declared before the loop that uses it, so it is constructed first. The manager is
  // declared last and thus destroyed first, while its loop and context still exist.
  explicit Fixture(bool silent) : loop(std::make_shared<EventLoop>("audio", clock)) {
    loop->bindToCurrentThread();
    context->ts = std::make_shared<MPEG2TSEncoder>(true, clock);
    manager = std::make_unique<AudioManager>(silent, context, loop);
  }
  // Popping empties the queue, so a second call returns just what was added since the first.
  std::vector<Chunk> queued() {
    std::vector<Chunk> out;
    while (auto c = context->ts->frameManager().popAudioDataChunk())
      out.push_back({c->data.toVector(), c->captureTime, c->pts});
    return out;
  }
  // Setting the clock runs nothing by itself; the loop then runs the work that has become due.
  void advanceTo(int64_t t) {
    clock.set(t);
    loop->runUntilIdle();
  }

  ManualClock clock{kStart};
  std::shared_ptr<EventLoop> loop;
  std::shared_ptr<Context> context = std::make_shared<Context>();
  std::unique_ptr<AudioManager> manager;
};

// The parentheses of this call keep the commas of a byte list from splitting the arguments of a
// test macro.
std::vector<uint8_t> bytes(std::initializer_list<uint8_t> b) { return b; }

TEST(AudioManagerTest, ADTSHeaderCarriesTheFrameLengthAndChannels) {
  struct Row {
    size_t frameLength;
    uint32_t channels;
    std::vector<uint8_t> header;
  };
  // The length is a 13-bit field that includes the 7 header bytes, spread over bytes 3 to 5. For
  // 378, the upper bits are 378 >> 3 = 47, or 0x2F, and the low three are 2, which gives 0x40 |
  // 0x1F = 0x5F. The channel count straddles bytes 2 and 3: 6 is binary 110, so its top bit turns
  // 0x50 into 0x51 and the other two give 0x80. A length of 7 is a header without payload.
  const Row rows[] = {
      {378, 2, bytes({0xFF, 0xF9, 0x50, 0x80, 0x2F, 0x5F, 0xFC})},  // a 371-byte payload
      {261, 2, bytes({0xFF, 0xF9, 0x50, 0x80, 0x20, 0xBF, 0xFC})},  // the silent frame
      {7, 1, bytes({0xFF, 0xF9, 0x50, 0x40, 0x00, 0xFF, 0xFC})},
      {8191, 6, bytes({0xFF, 0xF9, 0x51, 0x83, 0xFF, 0xFF, 0xFC})},  // longest frame, 6 channels
  };
  for (const auto& r : rows) {
    const auto h = AudioManager::adtsHeader(r.frameLength, r.channels);
    EXPECT_EQ(std::vector<uint8_t>(h.begin(), h.end()), r.header) << r.frameLength;
  }
}

TEST(AudioManagerTest, StoredSilentFrameIsWhatFfmpegDecodesAsSilence) {
  const auto& frame = AudioManager::silentAACFrame();
  // The fixed indexes below rely on this size. The header repeats it: 261 >> 3 is 0x20, and the
  // low three bits, 5, give 0xBF.
  ASSERT_EQ(frame.size(), 261u);
  EXPECT_EQ(
      std::vector<uint8_t>(frame.begin(), frame.begin() + 14),
      bytes({0xFF, 0xF9, 0x50, 0x80, 0x20, 0xBF, 0xFC, 0x21, 0x00, 0x03, 0x40, 0x68, 0x1B, 0xFA}));
  for (size_t i = 14; i < 260; ++i) EXPECT_EQ(frame[i], 0) << i;
  EXPECT_EQ(frame[260], 0x38);
  const auto& d = *AudioManager::silentFormatDescription();
  EXPECT_EQ(d.magicCookie.size(), 39u);
  EXPECT_EQ(d.framesPerPacket, 1024u);
  EXPECT_EQ(d.channelsPerFrame, 2u);

  const auto dir = test::freshDirectory("silent-aac");
  std::vector<uint8_t> adts;
  // ADTS frames carry their own headers, so frames laid end to end form a playable file. 43 of
  // them last just under a second.
  for (int i = 0; i < 43; ++i) adts.insert(adts.end(), frame.begin(), frame.end());
  test::writeFile(dir / "silence.aac", adts);
  const auto probe = test::run(
      "ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,channels -of csv=p=0 "
      "'" +
      (dir / "silence.aac").string() + "'");
  EXPECT_EQ(probe.output, "aac,LC,44100,2\n");
  const auto decode =
      test::run("ffmpeg -nostdin -v error -y -i '" + (dir / "silence.aac").string() +
                "' -f s16le '" + (dir / "silence.pcm").string() + "'");
  ASSERT_EQ(decode.status, 0) << decode.output;
  // At this log level ffmpeg prints errors alone, so empty output means that it decoded the frames
  // without complaint.
  EXPECT_EQ(decode.output, "");
  const auto pcm = test::readFile(dir / "silence.pcm");
  EXPECT_EQ(pcm.size(), 43u * 1024 * 2 * 2);  // 1024 samples per frame, 2 channels, 16 bits
  // ASSERT stops at the first byte that is not zero; EXPECT could report up to 176,128 failures.
  for (uint8_t b : pcm) ASSERT_EQ(b, 0);
}

TEST(AudioManagerTest, SilentGeneratorEmitsEveryElapsedFrameExactlyOnePeriodApart) {
  Fixture f(true);
  EXPECT_EQ(f.manager->mode(), AudioManager::kModeSilentAudio);
  f.manager->startAudioAtTime(kStart);
  f.loop->runUntilIdle();
  EXPECT_TRUE(f.queued().empty());

  // Virtual time in uneven steps: nothing is emitted early, nothing twice.
  std::vector<Chunk> all;
  // Steps of 7 ms do not line up with the frame period, so the ticks fall at varying distances
  // from the frame ends.
  for (int64_t t = kStart; t <= kStart + kNsPerSec; t += 7 * kNsPerMs) {
    f.advanceTo(t);
    for (auto& c : f.queued()) {
      EXPECT_LE(c.captureTime + D, t) << "emitted before its period ended";
      all.push_back(std::move(c));
    }
  }
  // The loop's last step is at 994 ms, before the 43rd frame ends at about 998 ms. Moving on to
  // the full second brings that frame in.
  f.advanceTo(kStart + kNsPerSec);
  for (auto& c : f.queued()) all.push_back(std::move(c));
  ASSERT_EQ(all.size(), 43u);
  for (size_t i = 0; i < all.size(); ++i) {
    // Times are checked as multiples of the period from the start, so a late tick must not shift
    // the frames after it.
    EXPECT_EQ(all[i].captureTime, kStart + int64_t(i) * D);
    EXPECT_EQ(all[i].pts, int64_t(i) * D);
    EXPECT_TRUE(AudioManager::silentAACFrame().contentEquals(all[i].bytes));
  }

  // A long stall emits the whole backlog at once, then the cadence resumes.
  f.advanceTo(kStart + 3 * kNsPerSec);
  // Three seconds hold 129 whole periods, and 43 frames were already taken, so 86 arrive in one
  // go.
  EXPECT_EQ(f.queued().size(), size_t(3 * kNsPerSec / D) - 43);

  f.manager->stopOperation();
  f.advanceTo(kStart + 10 * kNsPerSec);
  EXPECT_TRUE(f.queued().empty());
  EXPECT_EQ(f.loop->runUntilIdle(), 0u);  // no tick scheduled any more
}

TEST(AudioManagerTest, DeliveryDropsOutsideTheStreamAndStampsTheRest) {
  const std::vector<uint8_t> payload(371, 0x5A);
  struct Row {
    const char* name;
    int64_t captureTime;
    std::optional<StreamClock> clock;
    bool withMuxer;
    std::optional<int64_t> pts;  // none: dropped
  };
  // With 2 s already skipped, a frame's pts is its capture time minus the start minus 2 s. One
  // captured 1 ns before the skip window gets 7,999,999,999 ns, and one 1 ns after it gets
  // 9,000,000,001 ns. The window includes both of its ends. A capture time that would give a
  // negative pts is dropped.
  const int64_t accel = 2 * kNsPerSec;
  const int64_t skipFrom = kStart + 10 * kNsPerSec, skipTill = kStart + 11 * kNsPerSec;
  const Row rows[] = {
      {"before the start", kStart - 1, StreamClock{kStart, 0}, true, std::nullopt},
      {"at the start", kStart, StreamClock{kStart, 0}, true, 0},
      {"no processor", kStart + 5, std::nullopt, true, std::nullopt},
      {"clock not started", kStart + 5, StreamClock{0, 0}, true, std::nullopt},
      {"no muxer", kStart + 5, StreamClock{kStart, 0}, false, std::nullopt},
      {"within the skipped time", kStart + accel - 1, StreamClock{kStart, accel}, true,
       std::nullopt},
      {"skip window start", skipFrom, StreamClock{kStart, accel}, true, std::nullopt},
      {"skip window end", skipTill, StreamClock{kStart, accel}, true, std::nullopt},
      {"just before the window", skipFrom - 1, StreamClock{kStart, accel}, true,
       skipFrom - 1 - kStart - accel},
      {"just after the window", skipTill + 1, StreamClock{kStart, accel}, true,
       skipTill + 1 - kStart - accel},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Fixture f(false);
    f.context->clock = r.clock;
    if (!r.withMuxer) f.context->ts.reset();
    const auto ts = f.context->ts;
    // The window is set for every row; the rows captured near the start lie well before it, so
    // something else decides them.
    f.manager->skipAudioFromTime(skipFrom, skipTill);
    f.manager->deliverAudioAACData(payload, r.captureTime, true,
                                   AudioManager::silentFormatDescription());
    f.context->ts = ts;
    // In the row without a muxer ts is null and queued() would dereference it, so the result is an
    // empty list.
    const auto got = ts ? f.queued() : std::vector<Chunk>{};
    if (!r.pts) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].pts, *r.pts);
    EXPECT_EQ(got[0].captureTime, r.captureTime);
    EXPECT_EQ(std::vector<uint8_t>(got[0].bytes.begin(), got[0].bytes.begin() + 7),
              bytes({0xFF, 0xF9, 0x50, 0x80, 0x2F, 0x5F, 0xFC}));
    EXPECT_EQ(std::vector<uint8_t>(got[0].bytes.begin() + 7, got[0].bytes.end()), payload);
  }
}

TEST(AudioManagerTest, CMAFMuxerWinsWhenBothMuxersExist) {
  Fixture f(false);
  // The fixture's transport stream encoder stays in place, so the empty queue below shows that a
  // chunk goes to one muxer and not to both.
  f.context->cmaf = std::make_shared<CmafSink>();
  const std::vector<uint8_t> payload(100, 1);
  f.manager->deliverAudioAACData(payload, kStart + 10, true,
                                 AudioManager::silentFormatDescription());
  EXPECT_TRUE(f.queued().empty());
  ASSERT_EQ(f.context->cmaf->chunks.size(), 1u);
  EXPECT_EQ(f.context->cmaf->chunks[0].bytes.size(), 107u);
  EXPECT_EQ(f.context->cmaf->chunks[0].pts, 10);
  EXPECT_EQ(f.context->cmaf->lastFormat, AudioManager::silentFormatDescription());
}

TEST(AudioManagerTest, PassThroughTakesContiguousAACAndDropsEverythingElse) {
  // The formats are copies that differ in formatID alone, so a different outcome comes from that
  // field.
  auto aac = std::make_shared<AudioFormatDescription>();
  aac->formatID = kAudioFormatAAC;
  auto aacf = std::make_shared<AudioFormatDescription>(*aac);
  aacf->formatID = kAudioFormatAACFramed;
  auto pcm = std::make_shared<AudioFormatDescription>(*aac);
  pcm->formatID = kAudioFormatLinearPCM;
  auto other = std::make_shared<AudioFormatDescription>(*aac);
  other->formatID = fourCC("ac-3");
  const SharedBytes block = SharedBytes::adopt(std::vector<uint8_t>(200, 7));

  struct Row {
    const char* name;
    bool silentMode = false;
    bool valid = true;
    bool ready = true;
    std::shared_ptr<const AudioFormatDescription> format;
    std::vector<SharedBytes> blocks;
    bool delivered = false;
  };
  // The "not contiguous" row splits the same 200 bytes in two: such a sample is dropped, not
  // joined. A delivered block grows by the 7-byte header to 207 bytes.
  const Row rows[] = {
      {"aac", false, true, true, aac, {block}, true},
      {"aacf", false, true, true, aacf, {block}, true},
      {"silent mode ignores capture", true, true, true, aac, {block}, false},
      {"invalid", false, false, true, aac, {block}, false},
      {"not ready", false, true, false, aac, {block}, false},
      {"no block buffer", false, true, true, aac, {}, false},
      {"not contiguous", false, true, true, aac, {block.slice(0, 100), block.slice(100)}, false},
      {"empty data", false, true, true, aac, {SharedBytes()}, false},
      {"pcm", false, true, true, pcm, {block}, false},
      {"unsupported", false, true, true, other, {block}, false},
      {"no format", false, true, true, nullptr, {block}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Fixture f(r.silentMode);
    AudioSampleBuffer sample;
    sample.isValid = r.valid;
    sample.dataIsReady = r.ready;
    sample.formatDescription = r.format;
    sample.blocks = r.blocks;
    sample.presentationTimeNs = kStart + kNsPerSec;
    f.manager->deliverAudioSample(sample);
    const auto got = f.queued();
    ASSERT_EQ(got.size(), r.delivered ? 1u : 0u);
    if (r.delivered) {
      EXPECT_EQ(got[0].bytes.size(), 207u);
      EXPECT_EQ(got[0].pts, kNsPerSec);
    }
  }

  // Stopping is final: neither a sample delivered afterwards nor a new start followed by a second
  // of clock time may queue anything.
  Fixture stopped(false);
  stopped.manager->stopOperation();
  AudioSampleBuffer sample;
  sample.formatDescription = aac;
  sample.blocks = {block};
  sample.presentationTimeNs = kStart + 1;
  stopped.manager->deliverAudioSample(sample);
  stopped.manager->startAudioAtTime(kStart);
  stopped.advanceTo(kStart + kNsPerSec);
  EXPECT_TRUE(stopped.queued().empty());
}

TEST(AudioManagerTest, OwnQueueRunsTheGeneratorAndStopsWithTheManager) {
  // The default queue is a thread of its own, here on a manual clock.
  ManualClock clock(kStart);
  auto context = std::make_shared<Context>();
  context->ts = std::make_shared<MPEG2TSEncoder>(true, clock);
  // The test's own context keeps the encoder alive, so this reference stays valid after the
  // manager is destroyed.
  auto& frames = context->ts->frameManager();
  {
    AudioManager manager(true, context, clock);
    manager.startAudioAtTime(kStart);
    // Ten periods end at once, but the manager's thread emits the frames in its own time, hence
    // the wait. The clock then stands still, so an eleventh frame would be an error.
    clock.advance(10 * D);
    test::waitUntil([&] { return frames.audioCount() >= 10; });  // real time, only against a hang
    EXPECT_EQ(frames.audioCount(), 10u);
  }  // destruction stops and joins the queue
  // Ten more periods pass without a manager; a generator that was still running would raise the
  // count.
  clock.advance(10 * D);
  EXPECT_EQ(frames.audioCount(), 10u);
}

}  // namespace
}  // namespace kst
