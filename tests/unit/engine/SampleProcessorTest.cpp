#include "engine/SampleProcessor.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/FrameProcessing.h"
#include "engine/H264AnnexB.h"
#include "engine/H264EncoderX264.h"
#include "platform/Settings.h"
#include "tests/support/TestEnvironment.h"
#include "tests/unit/engine/VideoTestSupport.h"

namespace kst {
namespace {

using test::movingFrame;
using test::TestHost;

constexpr int64_t kFrame = kNsPerSec / 30;  // 33,333,333 ns

// The pacing and analysis queues are the test's main loop on its manual clock.
class SampleProcessorTest : public test::MainQueueTest {
 protected:
  void SetUp() override {
    MainQueueTest::SetUp();
    test::logText();
  }
  void TearDown() override {
    if (processor) processor->stopOperation();
    processor.reset();
    MainQueueTest::TearDown();
  }
  std::shared_ptr<SampleProcessor> make() {
    const auto config = test::virtualTimeConfig(clock_, loop_);
    processor = SampleProcessor::create(host, config);
    return processor;
  }
  // Starts delivery and runs the first pacing step.
  void start() {
    processor->updateCurrentVideoFrame(frame);
    processor->setIsDeliveringMediaData(true);
    drain();
  }
  // The PTS of every video frame in the transport stream so far.
  std::vector<int64_t> pts() { return test::videoOf(host).pts; }
  size_t frameCount() { return test::videoOf(host).pts.size(); }
  // Moves the clock without running the loop: the next step runs late.
  void stall(int64_t ns) {
    clock_.advance(ns);
    drain();
  }

  TestHost host;
  PixelBufferRef frame = movingFrame(640, 360, 0);
  std::shared_ptr<SampleProcessor> processor;
};

TEST_F(SampleProcessorTest, NothingIsEncodedBeforeTheTVAsks) {
  make();
  processor->updateCurrentVideoFrame(frame);
  advance(kNsPerSec);
  EXPECT_EQ(frameCount(), 0u);
  EXPECT_EQ(processor->startPlaybackTime(), 0);
  EXPECT_EQ(host.muxer->startPlaybackTime(), 0);
}

TEST_F(SampleProcessorTest, FirstPullStartsPacingOnTheFrameGrid) {
  make();
  const int64_t t0 = clock_.nowNs();
  start();
  // The first frame fixes the session clock: presentation time 0.
  ASSERT_EQ(frameCount(), 1u);
  EXPECT_EQ(pts()[0], test::pts90kFor(0));
  EXPECT_EQ(processor->startPlaybackTime(), t0);
  EXPECT_EQ(host.muxer->startPlaybackTime(), t0);  // the muxer's clock follows

  advance(kNsPerSec);
  const auto times = pts();
  ASSERT_EQ(times.size(), 31u);
  // Each step is one interval (whole ns) after the previous frame.
  for (size_t i = 0; i < times.size(); ++i)
    EXPECT_EQ(times[i], test::pts90kFor(int64_t(i) * kFrame)) << i;
  // A second YES changes nothing.
  processor->setIsDeliveringMediaData(true);
  EXPECT_EQ(drain(), 0u);
}

TEST_F(SampleProcessorTest, LateStepsJumpToTheNearestGridPointAndFillLongGaps) {
  struct Case {
    const char* name;
    int64_t sincePrevious;  // time since the previous frame when the step runs
    int64_t n;              // grid intervals the step jumps
    int64_t injected;       // repeated frames at E, E + G div k, ...
  } cases[] = {
      {"95 ms late", kFrame + 95 * kNsPerMs, 4, 0},     // the 100 ms gap is not filled
      {"700 ms late", kFrame + 700 * kNsPerMs, 22, 3},  // G = 700 ms: 3 frames
      {"on time", kFrame, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.resetMuxer(0);
    processor.reset();
    make();
    start();  // the previous frame: presentation time 0
    stall(c.sincePrevious);
    const int64_t e = std::llround(1e9 / 30), t = std::llround(c.n * 1e9 / 30);
    std::vector<int64_t> expected;
    for (int64_t i = 0; i < c.injected; ++i) expected.push_back(e + i * ((t - e) / c.injected));
    expected.push_back(t);
    for (auto& e : expected) e = test::pts90kFor(e);
    const auto made = pts();
    EXPECT_EQ(std::vector<int64_t>(made.begin() + 1, made.end()), expected);
  }
}

TEST_F(SampleProcessorTest, LongStallInjectsABoundedNumberOfFrames) {
  make();
  start();
  stall(60 * kNsPerSec);
  // At most kMaxInjectedFrames repeats, spread over the gap, then the frame itself.
  const auto times = pts();
  ASSERT_EQ(times.size(), 1 + SampleProcessor::kMaxInjectedFrames + 1);
  const int64_t e = std::llround(1e9 / 30), t = std::llround(1800 * 1e9 / 30);
  EXPECT_EQ(times.back(), test::pts90kFor(t));
  for (size_t i = 1; i <= SampleProcessor::kMaxInjectedFrames; ++i) {
    EXPECT_EQ(times[i], test::pts90kFor(e + static_cast<int64_t>(i - 1) * ((t - e) / 10)));
  }
  EXPECT_NE(test::logText().find("Inject 10 extra frames."), std::string::npos);
  // Pacing goes on normally afterwards.
  const size_t before = frameCount();
  advance(kNsPerSec);
  EXPECT_EQ(frameCount(), before + 30);
}

TEST_F(SampleProcessorTest, WindowCaptureTakesScreenshotsWithoutAnalysis) {
  host.windowNumber = 7;
  host.windowFrame = movingFrame(480, 360, 3);
  make();
  Settings::standard().remove("aspectRatio");
  processor->setIsDeliveringMediaData(true);
  drain();
  advance(100 * kNsPerMs);
  EXPECT_EQ(frameCount(), 4u);
  EXPECT_FALSE(Settings::standard().hasStoredValue("aspectRatio"));
  host.windowFrame = nullptr;  // a failed snapshot makes no frame
  advance(100 * kNsPerMs);
  EXPECT_EQ(frameCount(), 4u);
}

TEST_F(SampleProcessorTest, AspectRatioIsStoredForDisplayFrames) {
  make();
  start();
  EXPECT_EQ(Settings::standard().getString("aspectRatio"), "0.5625");
}

// 2560 x 1080 with 320-pixel black stripes left and right.
std::shared_ptr<PixelBuffer> pillarboxed(int w, int h, int bar, bool texturedBars = false) {
  auto f = movingFrame(w, h, 1);
  f->fill(0, 0, bar, h, 16, 128, 128);
  f->fill(w - bar, 0, bar, h, 16, 128, 128);
  if (texturedBars) {
    for (int y = 0; y < h; y += 8) f->fill(0, y, bar, 4, 235, 128, 128);
  }
  return f;
}

std::shared_ptr<PixelBuffer> letterboxed(int w, int h, int bar) {
  auto f = movingFrame(w, h, 1);
  f->fill(0, 0, w, bar, 16, 128, 128);
  f->fill(0, h - bar, w, bar, 16, 128, 128);
  return f;
}

TEST(FrameProcessingTest, BorderBandsAndVerdict) {
  PixelRect first, second;
  ASSERT_TRUE(borderBandsForFrame(2560, 1080, 1, first, second));
  EXPECT_EQ(first, (PixelRect{0, 0, 314, 1080}));
  EXPECT_EQ(second, (PixelRect{2560 - 314, 0, 314, 1080}));
  EXPECT_FALSE(borderBandsForFrame(1920, 1080, 1, first, second));  // already 16:9

  struct Case {
    const char* name;
    std::shared_ptr<PixelBuffer> frame;
    uint32_t orientation;
    int verdict;
  } cases[] = {
      {"black stripes", pillarboxed(2560, 1080, 320), 1, 1},
      {"textured stripes", pillarboxed(2560, 1080, 320, true), 1, 0},
      {"16:9", movingFrame(1920, 1080, 0), 1, -1},
      {"portrait, upright", movingFrame(1080, 1920, 0), 1, -1},
      {"4:3, bands above and below are picture", movingFrame(1440, 1080, 0), 1, 0},
      {"4:3 with black bands above and below", letterboxed(1440, 1080, 135), 1, 1},
      {"thin stripes", pillarboxed(1940, 1080, 10), 1, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shouldCropFrameTo16x9(*c.frame, c.orientation, nullptr), c.verdict) << c.name;
  }
  EXPECT_EQ(cropAspectRatioForFrame(1080, 1920, 6), -1);  // turned and already 9:16
  EXPECT_DOUBLE_EQ(cropAspectRatioForFrame(1080, 2560, 6), 9.0 / 16.0);
  auto f = movingFrame(64, 64, 0);
  EXPECT_EQ(isRectSolid({0, 0, 0, 10}, f.get()), -1);    // empty
  EXPECT_EQ(isRectSolid({60, 0, 10, 10}, f.get()), -1);  // outside the frame
  EXPECT_EQ(isRectSolid({0, 0, 10, 10}, nullptr), -1);
  f->fill(0, 0, 16, 16, 16, 128, 128);
  EXPECT_EQ(isRectDark({0, 0, 16, 16}, f.get()), 1);
  EXPECT_EQ(isRectDark({32, 32, 16, 16}, f.get()), 0);
}

TEST(FrameProcessingTest, CropKeepsTheCentred16x9Picture) {
  auto f = pillarboxed(2560, 1080, 320);
  f->fill(320, 0, 2, 1080, 235, 128, 128);  // the picture's first columns
  const PixelBufferRef cropped = createProcessedVideoFrame(f, true);
  ASSERT_EQ(cropped->width(), 1920);
  ASSERT_EQ(cropped->height(), 1080);
  EXPECT_EQ(cropped->plane(0)[0], 235);
  EXPECT_EQ(createProcessedVideoFrame(f, false), f);
  const PixelBufferRef sixteenNine = movingFrame(1280, 720, 0);
  EXPECT_EQ(createProcessedVideoFrame(sixteenNine, true), sixteenNine);
  // Narrower than 16:9: the height is cut.
  const PixelBufferRef tall = createProcessedVideoFrame(movingFrame(1440, 1080, 0), true);
  EXPECT_EQ(tall->width(), 1440);
  EXPECT_EQ(tall->height(), 810);
}

TEST_F(SampleProcessorTest, PillarboxedScreenIsCroppedToTheStreamSize) {
  host.rawSize = host.rawSizeX264 = {1280, 540};
  make();
  ASSERT_EQ(processor->videoSettings().width, 1280u);
  ASSERT_EQ(processor->videoSettings().height, 720u);
  auto picture = pillarboxed(1280, 540, 160);
  picture->fill(160, 0, 960, 540, 180, 128, 128);
  frame = picture;
  start();
  advance(500 * kNsPerMs);
  EXPECT_TRUE(processor->shouldCropFrameTo16x9());

  const auto file = test::saved("cropped.ts", host.transportStream());
  const std::string streams =
      test::run("ffprobe -v error -show_streams -of default=noprint_wrappers=1 '" + file.string() +
                "'")
          .output;
  EXPECT_NE(streams.find("width=1280"), std::string::npos) << streams;
  EXPECT_NE(streams.find("height=720"), std::string::npos);
  // The last frame fills the stream: no bars left, right, above or below.
  const std::string luma =
      test::run("ffmpeg -v error -i '" + file.string() + "' -f rawvideo -pix_fmt gray -").output;
  ASSERT_GE(luma.size(), 1280u * 720u);
  const char* last = luma.data() + luma.size() - 1280 * 720;
  auto at = [&](int x, int y) {
    return static_cast<uint8_t>(last[static_cast<size_t>(y) * 1280 + x]);
  };
  for (auto [x, y] : {std::pair{4, 360}, {1275, 360}, {640, 4}, {640, 715}})
    EXPECT_GT(at(x, y), 100) << x << "," << y;
  std::filesystem::remove(file);
}

TEST_F(SampleProcessorTest, SixteenByNineScreenIsNeverAnalysed) {
  make();
  start();
  advance(3 * kNsPerSec);
  EXPECT_FALSE(processor->shouldCropFrameTo16x9());
  EXPECT_EQ(test::logText().find("dark borders"), std::string::npos);
}

TEST_F(SampleProcessorTest, SoftwareFallbackTellsTheDeviceAndCapsAt1080) {
  host.rawSize = {3840, 2160};
  host.rawSizeX264 = {1920, 1080};
  make();
  EXPECT_TRUE(processor->isUsingX264Encoder());
  const VideoSettings s = processor->videoSettings();
  EXPECT_EQ(s.width, 1920u);
  EXPECT_EQ(s.height, 1080u);
  EXPECT_EQ(host.device->playbackURLs,
            std::vector<std::string>{"mirror://OurScreen?noHWEncoder=true"});
  EXPECT_EQ(Settings::standard().getInt("videoStreamHeight"), 1080);
  EXPECT_DOUBLE_EQ(s.playbackAccelerationMargin, 1.5 + 3.0);
  const std::string log = test::logText();
  for (const char* line :
       {"Failed to create a HW H264 encoder, creating a SW encoder instead",
        "Using a SW H264 encoder with 4K, reduce video stream resolution to 1080p",
        "Using a SW H264 encoder, increase the acceleration margin"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  // Most TVs start at the third tier.
  EXPECT_EQ(processor->currentAdaptiveSettingsTier(), 2u);
}

TEST_F(SampleProcessorTest, SettingsFollowTheAliasAndTheCapturedSource) {
  struct Case {
    const char* alias;
    int64_t window;
    double settingsMargin;
    double marginGiven;  // to the device, before the window capture raises it
    uint32_t initialTier;
  } cases[] = {
      // window +3 and software encoder +3 on top of 1.5 + 1.5
      {"SamsungTV", 4, 9.0, 3.0, 2},
      {"SonyTV", -1, -1, -1, 0},  // disabled margins stay disabled
      {"TCLTV", -1, 6.5, 3.5, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alias);
    host.alias = c.alias;
    host.windowNumber = c.window;
    processor.reset();
    make();
    EXPECT_DOUBLE_EQ(processor->videoSettings().playbackAccelerationMargin, c.settingsMargin);
    EXPECT_DOUBLE_EQ(host.device->playbackAccelerationMarginSec(), c.marginGiven);
    EXPECT_EQ(processor->currentAdaptiveSettingsTier(), c.initialTier);
  }
}

TEST_F(SampleProcessorTest, TierSwitchingNeedsASustainedBacklog) {
  make();
  // 360 lines: max 1,500,000; tier 2 max 533,334; floor(533,334 / 1.5) = 355,556.
  ASSERT_EQ(processor->currentAdaptiveSettingsTier(), 2u);
  struct Step {
    int64_t afterMs;
    uint64_t backlog;
    uint32_t tier;
  } steps[] = {
      {0, 600'000, 2},     // above max: indication +1 starts
      {2000, 600'000, 2},  // exactly 2.0 s: not yet
      {10, 600'000, 3},    // 2.01 s: one tier down the data rate
      {0, 50'000'000, 3},  // tier 3 with a large backlog stays
      {5000, 50'000'000, 3},
  };
  for (const auto& s : steps) {
    clock_.advance(s.afterMs * kNsPerMs);
    processor->adaptStreamSettingsForTSBufferSize(s.backlog);
    EXPECT_EQ(processor->currentAdaptiveSettingsTier(), s.tier) << s.afterMs << " " << s.backlog;
  }
}

TEST_F(SampleProcessorTest, LowBacklogClimbsAfterThreeSecondsButNotAtTheBoundary) {
  make();
  processor->resetStatistics();
  // A mean of exactly floor(M / 1.5) does not count as low.
  processor->adaptStreamSettingsForTSBufferSize(355'556);
  clock_.advance(4 * kNsPerSec);
  processor->adaptStreamSettingsForTSBufferSize(355'556);
  EXPECT_EQ(processor->currentAdaptiveSettingsTier(), 2u);

  processor->resetStatistics();
  processor->adaptStreamSettingsForTSBufferSize(0);  // mean 0: indication -1
  clock_.advance(3 * kNsPerSec);
  processor->adaptStreamSettingsForTSBufferSize(0);
  EXPECT_EQ(processor->currentAdaptiveSettingsTier(), 2u);
  clock_.advance(10 * kNsPerMs);
  processor->adaptStreamSettingsForTSBufferSize(0);
  EXPECT_EQ(processor->currentAdaptiveSettingsTier(), 1u);
  // The first minute's tier change also moves the margin.
  EXPECT_EQ(
      processor->currentPlaybackAccelerationMargin(),
      static_cast<int64_t>(processor->adaptiveSettingsTiers()[1].playbackAccelerationMargin * 1e9));
  // After it the margin is kept.
  host.duration = 61;
  const int64_t kept = processor->currentPlaybackAccelerationMargin();
  processor->updateStreamSettingsForTier(3, false);
  EXPECT_EQ(processor->currentAdaptiveSettingsTier(), 3u);
  EXPECT_EQ(processor->currentPlaybackAccelerationMargin(), kept);
  processor->updateStreamSettingsForTier(4, true);  // no such tier
  EXPECT_EQ(processor->currentAdaptiveSettingsTier(), 3u);
}

TEST_F(SampleProcessorTest, PhilipsNeverSwitchesTiers) {
  host.alias = "PhilipsTV";
  make();
  ASSERT_EQ(processor->currentAdaptiveSettingsTier(), 0u);
  for (int i = 0; i < 10; ++i) {
    processor->adaptStreamSettingsForTSBufferSize(100'000'000);
    clock_.advance(kNsPerSec);
  }
  EXPECT_EQ(processor->currentAdaptiveSettingsTier(), 0u);
}

TEST_F(SampleProcessorTest, TVLagAcceleratesPastTheMarginAndRaisesIt) {
  make();
  processor->updateStreamSettingsForTier(0, true);
  processor->increaseAccelerationMarginBy(-3.0);  // back to the 1.5 s default
  ASSERT_EQ(processor->currentPlaybackAccelerationMargin(), 1'500'000'000);
  start();

  struct Step {
    int64_t lagMs;
    bool accelerates;
    int64_t skipMs;
    int64_t marginMs;
  } steps[] = {
      {1000, false, 0, 1500},    // below the margin: stored only
      {1800, false, 0, 1500},    // 1.8 > 1.5 but neither 1.0 + 1 nor 1.5 + 1 is passed
      {2600, true, 1100, 1750},  // 2.6 > 2.5: skip min(1.1, 4) s, margin + 0.25 s
  };
  for (const auto& s : steps) {
    processor->acceleratePlaybackForDelay(s.lagMs * kNsPerMs);
    EXPECT_EQ(processor->lastPlaybackDelay(), s.lagMs * kNsPerMs);
    EXPECT_EQ(processor->currentPlaybackAccelerationStartTime() != 0, s.accelerates) << s.lagMs;
    EXPECT_EQ(processor->currentPlaybackAccelerationMargin(), s.marginMs * kNsPerMs);
  }
  const int64_t startT = processor->currentPlaybackAccelerationStartTime();
  EXPECT_EQ(processor->currentPlaybackAccelerationEndTime() - startT, 1100 * kNsPerMs);
  EXPECT_NE(
      test::logText().find(
          "TV playback is 2.6000 sec late, accelerating by 1.1000 sec. Increasing acceleration "
          "margin to 1.75"),
      std::string::npos);

  // Frames inside the window are not made; the first after it ends the window
  // and the stream clock absorbs the skipped time, so presentation times run on.
  ASSERT_EQ(frameCount(), 1u);
  advance(1200 * kNsPerMs);
  const auto times = pts();
  ASSERT_GE(times.size(), 2u);
  EXPECT_EQ(processor->currentPlaybackAccelerationStartTime(), 0);
  // The window opened on the last frame's own time: the skip is trimmed so the
  // next frame follows it by one interval, having skipped whole frames.
  const int64_t skipped = processor->playbackAccelerationAccumulatedTime();
  EXPECT_GE(skipped, 1100 * kNsPerMs - 2 * kFrame);
  EXPECT_LE(skipped, 1100 * kNsPerMs);
  EXPECT_EQ(skipped % kFrame, 0);
  EXPECT_EQ(host.muxer->playbackAccelerationAccumulatedTime(), skipped);
  EXPECT_EQ(times[1], test::pts90kFor(kFrame));
  EXPECT_EQ(times[2], test::pts90kFor(2 * kFrame));
  EXPECT_NE(test::logText().find("Finished acceleration"), std::string::npos);

  // Reports within a second of the end are ignored, and not stored.
  processor->acceleratePlaybackForDelay(9 * kNsPerSec);
  EXPECT_EQ(processor->currentPlaybackAccelerationStartTime(), 0);
  EXPECT_EQ(processor->lastPlaybackDelay(), 2600 * kNsPerMs);
}

TEST_F(SampleProcessorTest, SkipOfOneFrameOrLessStartsNothing) {
  make();
  processor->updateStreamSettingsForTier(0, true);
  processor->increaseAccelerationMarginBy(-3.0);
  start();
  processor->acceleratePlaybackForDelay(1530 * kNsPerMs);  // 30 ms over the margin
  EXPECT_EQ(processor->currentPlaybackAccelerationStartTime(), 0);
  EXPECT_EQ(processor->lastPlaybackDelay(), 1530 * kNsPerMs);
}

TEST_F(SampleProcessorTest, LGCMAFAsksTheDeviceHowFarToSkip) {
  host.alias = "LGTVNative";
  host.cmaf = true;
  host.device->skip = 250'000'000;
  make();
  processor->setIsDeliveringMediaData(true);
  processor->acceleratePlaybackForDelay(0);  // LG CMAF acts on every report
  EXPECT_EQ(processor->currentPlaybackAccelerationEndTime() -
                processor->currentPlaybackAccelerationStartTime(),
            250'000'000);
}

TEST_F(SampleProcessorTest, PositionReportsOnlyCountWhileDeliveringWithAMargin) {
  host.alias = "SonyTV";  // margin -1: disabled
  make();
  start();
  processor->updateCurrentTrackPosition(-100);
  EXPECT_EQ(processor->currentPlaybackAccelerationStartTime(), 0);
  processor->increaseAccelerationMarginBy(0);  // still disabled
  processor->increaseAccelerationMarginBy(3.0);
  EXPECT_DOUBLE_EQ(processor->videoSettings().playbackAccelerationMargin, -1);
  EXPECT_NE(test::logText().find("Acceleration is disabled, keep the margin of"),
            std::string::npos);
}

TEST_F(SampleProcessorTest, TVPositionReportsDecideOnTheLagBehindLive) {
  make();
  processor->updateStreamSettingsForTier(0, true);
  processor->increaseAccelerationMarginBy(-3.0);  // 1.5 s
  start();
  // The TV takes the stream as it comes, so no backlog moves the tier (and the margin).
  for (int i = 0; i < 10; ++i) {
    advance(kNsPerSec);
    host.transportStream();
  }
  ASSERT_EQ(processor->currentAdaptiveSettingsTier(), 0u);
  struct Case {
    double position;  // seconds of stream the TV reports playing
    bool accelerates;
  } cases[] = {
      {std::nan(""), false}, {1e300, false},
      {-1e300, false},       {12.0, false},  // ahead of live: logged only
      {9.0, false},                          // 1 s behind: inside the margin
      {5.0, true},                           // 5 s behind: skip up to the margin
  };
  for (const auto& c : cases) {
    processor->updateCurrentTrackPosition(c.position);
    EXPECT_EQ(processor->currentPlaybackAccelerationStartTime() != 0, c.accelerates) << c.position;
  }
  // Live is 10 s in; 5 s played: a lag of 5 s, 3.5 s over the margin (at most 4 s).
  EXPECT_EQ(processor->currentPlaybackAccelerationEndTime() -
                processor->currentPlaybackAccelerationStartTime(),
            3'500 * kNsPerMs);
  EXPECT_NE(test::logText().find("TV playback reported to be 2.000000 sec ahead!"),
            std::string::npos);
}

TEST_F(SampleProcessorTest, SenderSideAccelerationIsNotForTheSoftwareEncoder) {
  host.alias = "SamsungTVNative";
  make();
  start();
  const int64_t earliest = clock_.nowNs();
  clock_.advance(3 * kNsPerSec);
  EXPECT_FALSE(processor->accelerateForSenderBuffer(5'000'000, earliest));
  EXPECT_EQ(processor->currentPlaybackAccelerationStartTime(), 0);
}

TEST_F(SampleProcessorTest, SamsungQualityTierChangesReplaceTheEncoderAtTheNextFrame) {
  host.alias = "SamsungTVNative";
  make();
  EXPECT_EQ(processor->videoSettings().framesPerSecond, 25u);  // quality tier 2 by default
  start();
  const size_t before = frameCount();
  processor->setSamsungNativeQualityTier(3, false);
  VideoSettings s = processor->videoSettings();
  EXPECT_EQ(s.width, 1280u);
  EXPECT_EQ(s.height, 720u);
  EXPECT_EQ(processor->currentAdaptiveSettingsTier(), 0u);
  processor->setSamsungNativeQualityTier(7, false);
  EXPECT_EQ(processor->videoSettings(), s);
  advance(100 * kNsPerMs);
  const auto frames = test::splitAccessUnits(test::videoOf(host).bytes);
  ASSERT_GT(frames.size(), before);
  const auto file = test::saved("samsung-tier.h264", frames[before].bytes);
  EXPECT_NE(
      test::run("ffprobe -v error -show_streams '" + file.string() + "'").output.find("width=1280"),
      std::string::npos);
  std::filesystem::remove(file);
  const std::string log = test::logText();
  EXPECT_NE(log.find("Change the stream resolution/keyframeInterval to 1280 x 720, 0"),
            std::string::npos);
  EXPECT_NE(log.find("ERROR: Unexpected Samsung native app quality tier 7"), std::string::npos);

  host.alias = "ROKU";
  processor->setSamsungNativeQualityTier(1, true);
  EXPECT_NE(test::logText().find("for a wrong device type \"ROKU\""), std::string::npos);
}

TEST_F(SampleProcessorTest, HLSSegmentsStartWithAKeyFrameAboutEverySecond) {
  host.hls = true;
  make();
  start();
  advance(2100 * kNsPerMs);
  // HLS frames wait in the muxer's queue for the segment pulls.
  std::vector<int> segments, keys;
  int index = 0;
  while (auto chunk = host.muxer->frameManager().popVideoFrame()) {
    if (chunk->isNewHLSSegment) segments.push_back(index);
    for (auto nal : splitAnnexB(chunk->data.span())) {
      if (nalUnitType(nal) == kNalSliceIdr) {
        keys.push_back(index);
        break;
      }
    }
    ++index;
  }
  EXPECT_EQ(index, 64);
  // A segment starts once more than a second has passed: 31 frames of 1/30 s.
  EXPECT_EQ(segments, (std::vector<int>{0, 31, 62}));
  EXPECT_EQ(keys, segments);
}

// Stands in for the CMAF muxer (built elsewhere): keeps what the encoder hands it.
class RecordingCMAFSink : public CMAFVideoSink {
 public:
  struct Frame {
    SharedBytes data;
    SharedBytes extradata;
    bool isKeyframe;
  };
  bool takeForceKeyFrameOnce() override { return forceKeyFrame.exchange(false); }
  void pushVideoFrame(SharedBytes data, int64_t, int64_t, SharedBytes extradata,
                      bool isKeyframe) override {
    frames.push_back({std::move(data), std::move(extradata), isKeyframe});
  }
  std::atomic<bool> forceKeyFrame{false};
  std::vector<Frame> frames;
};

class CMAFHost : public TestHost {
 public:
  CMAFVideoSink* ffmpegMuxer() override { return muxerMade ? &cmafSink : nullptr; }
  void createFFmpegMuxer(const VideoSettings&) override {
    ++created;
    muxerMade = true;
  }
  RecordingCMAFSink cmafSink;
  bool muxerMade = false;
  int created = 0;
};

TEST_F(SampleProcessorTest, CMAFDevicesGetFramesWithParameterSetsAndForcedKeyFrames) {
  CMAFHost cmafHost;
  cmafHost.cmaf = true;
  cmafHost.alias = "LGTVNative";
  const auto config = test::virtualTimeConfig(clock_, loop_);
  processor = SampleProcessor::create(cmafHost, config);
  processor->updateCurrentVideoFrame(frame);
  processor->setIsDeliveringMediaData(true);
  drain();
  advance(200 * kNsPerMs);
  cmafHost.cmafSink.forceKeyFrame = true;  // the muxer asks for a key frame once
  advance(100 * kNsPerMs);

  EXPECT_EQ(cmafHost.created, 1);
  const auto& frames = cmafHost.cmafSink.frames;
  ASSERT_EQ(frames.size(), 10u);
  EXPECT_FALSE(cmafHost.cmafSink.forceKeyFrame);
  std::vector<int> keys;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].isKeyframe) keys.push_back(static_cast<int>(i));
    // The extradata is the encoder's SPS and PPS behind start codes.
    const auto headers = splitAnnexB(frames[i].extradata.span());
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(nalUnitType(headers[0]), kNalSPS);
    EXPECT_EQ(nalUnitType(headers[1]), kNalPPS);
    // The data is the frame's own picture; parameter sets come in it only
    // ahead of a key frame (never the encoder's headers written over it).
    const auto units = splitAnnexB(frames[i].data.span());
    auto holds = [&](int type) {
      return std::any_of(units.begin(), units.end(),
                         [&](const auto& u) { return nalUnitType(u) == type; });
    };
    EXPECT_TRUE(holds(frames[i].isKeyframe ? kNalSliceIdr : kNalSliceNonIdr)) << i;
    EXPECT_EQ(holds(kNalSPS), frames[i].isKeyframe) << i;
  }
  EXPECT_EQ(keys, (std::vector<int>{0, 7}));
  EXPECT_TRUE(test::videoOf(cmafHost).pts.empty());  // nothing went to the transport stream
}

// x264 standing in for the hardware encoder, which cannot run here, so that the
// rules only the hardware encoder meets (tier rates, sender-side catch-up) run.
class HardwareStandIn : public H264EncoderX264 {
 public:
  HardwareStandIn(const VideoSettings& s, H264EncoderSession session,
                  std::vector<DataRateSettings>& rates)
      : H264EncoderX264(s, std::move(session)), rates_(rates) {}
  bool isHWAccelerated() const override { return true; }
  bool isX264Encoder() const override { return false; }
  void setDataRateSettings(const DataRateSettings& r) override { rates_.push_back(r); }

 private:
  std::vector<DataRateSettings>& rates_;
};

class HardwareEncoderTest : public SampleProcessorTest {
 protected:
  std::shared_ptr<SampleProcessor> makeWithHardware() {
    auto config = test::virtualTimeConfig(clock_, loop_);
    config.makeHardwareEncoder = [this](const VideoSettings& s, H264EncoderSession session) {
      return std::make_unique<HardwareStandIn>(s, std::move(session), rates);
    };
    processor = SampleProcessor::create(host, config);
    return processor;
  }
  std::vector<DataRateSettings> rates;
};

TEST_F(HardwareEncoderTest, TiersSetTheHardwareEncodersRates) {
  makeWithHardware();
  EXPECT_FALSE(processor->isUsingX264Encoder());
  EXPECT_TRUE(host.device->playbackURLs.empty());  // no "?noHWEncoder=true"
  EXPECT_DOUBLE_EQ(processor->videoSettings().playbackAccelerationMargin, 1.5);  // no software +3
  const AdaptiveSettingsTiers tiers = processor->adaptiveSettingsTiers();
  ASSERT_FALSE(rates.empty());
  EXPECT_EQ(rates.back(), tiers[2].dataRate);  // the initial tier
  processor->updateStreamSettingsForTier(3, false);
  EXPECT_EQ(rates.back(), tiers[3].dataRate);
  const size_t given = rates.size();
  processor->updateStreamSettingsForTier(3, false);  // the same tier again: nothing
  EXPECT_EQ(rates.size(), given);
}

TEST_F(HardwareEncoderTest, SenderSideCatchUpWhenTheTVStopsReading) {
  host.alias = "SamsungTVNative";
  makeWithHardware();
  processor->setSamsungNativeQualityTier(4,
                                         true);  // 1280 x 720 at 25 frames/s keeps the test quick
  start();
  // Nobody pulls: after half a second of stream waits in the muxer, the
  // processor skips what is buffered (less 0.1 s) and drops that frame.
  advance(600 * kNsPerMs);
  const int64_t start = processor->currentPlaybackAccelerationStartTime();
  ASSERT_NE(start, 0);
  const int64_t skip = processor->currentPlaybackAccelerationEndTime() - start;
  EXPECT_GT(skip, 400 * kNsPerMs);
  EXPECT_LT(skip, 500 * kNsPerMs);
  EXPECT_NE(test::logText().find(
                "sec of stream data is buffered on the sender, will try accelerating by"),
            std::string::npos);
  advance(600 * kNsPerMs);
  EXPECT_EQ(processor->currentPlaybackAccelerationStartTime(), 0);
  EXPECT_GT(processor->playbackAccelerationAccumulatedTime(), 300 * kNsPerMs);
  // The next catch-up waits until two seconds after this one ended.
  const int64_t ended = processor->lastPlaybackAccelerationEndTime();
  advance(ended + 1900 * kNsPerMs - clock_.nowNs());
  EXPECT_EQ(processor->currentPlaybackAccelerationStartTime(), 0);
  advance(300 * kNsPerMs);
  EXPECT_GT(processor->currentPlaybackAccelerationStartTime() - ended, 2 * kNsPerSec);
}

TEST_F(SampleProcessorTest, StopEndsPacing) {
  make();
  start();
  processor->stopOperation();
  const size_t before = frameCount();
  advance(kNsPerSec);
  EXPECT_EQ(frameCount(), before);
  EXPECT_FALSE(processor->isDeliveringMediaData());
}

}  // namespace
}  // namespace kst
