/*
 * Pins down, with tables of worked cases, how a frame size and a device alias turn into video
 * settings. The first case covers the 16:9 target size for a captured frame. The next ones pass a
 * target size, the alias, the CMAF and window flags and an optional stored Samsung tier to
 * videoSettingsForTargetSize, starting from VideoSettings::initial(). The last ones take settings
 * further, into four adaptive tiers, a starting tier and an average rate. The cases share no
 * state, so each can be changed or run alone.
 */
#include "engine/VideoSettings.h"

#include <gtest/gtest.h>

namespace kst {
namespace {

// A frame is grown to 16:9, not cropped: 2560x1080 keeps its width and gets 2560 * 9 / 16 = 1440
// lines, and 1440x900 keeps its lines and gets 900 * 16 / 9 = 1600 columns. Portrait is not simply
// widened, which would turn 1080x1920 into about 3413x1920. The result is capped at 2160 lines, or
// at 1080 with the software flag, and 1280x720 is not scaled up.
TEST(VideoSettingsTest, TargetResolutionIsLandscape16x9WithinTheEncoderLimit) {
  struct Case {
    FrameSize frame;
    bool software;
    FrameSize expected;
  } cases[] = {
      {{1920, 1080}, false, {1920, 1080}},
      {{2560, 1080}, false, {2560, 1440}},  // wider: height grows to 16:9
      {{1440, 900}, false, {1600, 900}},    // narrower: width grows
      {{1080, 1920}, false, {1920, 1080}},  // portrait comes out landscape
      {{3840, 2160}, false, {3840, 2160}},
      {{3840, 2160}, true, {1920, 1080}},  // x264: at most 1080 lines
      {{5120, 2880}, false, {3840, 2160}},
      {{1280, 720}, true, {1280, 720}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(targetVideoResolutionForFrameSize(c.frame, c.software), c.expected)
        << c.frame.width << "x" << c.frame.height << " software " << c.software;
  }
}

// Builds settings for a 16:9 target of the given height, so 1080 gives a width of 1920. The stored
// Samsung tier is left empty; a test that needs one fills in VideoSettingsInputs itself.
ComputedVideoSettings settingsFor(const std::string& alias, double height = 1080, bool cmaf = false,
                                  bool window = false) {
  VideoSettingsInputs in{alias, cmaf, window, std::nullopt};
  return videoSettingsForTargetSize({height * 16 / 9, height}, in, VideoSettings::initial());
}

// Of the values checked, only the byte rate and the VBV size depend on the height. The 900-line
// case shows where the step lies: it already gets the 1,500,000 and 300 of 1080 lines, not the
// values of 720.
TEST(VideoSettingsTest, DefaultsFollowTheStreamHeight) {
  struct Case {
    double height;
    uint64_t maxBytes;
    uint32_t vbv;
  } cases[] = {
      {720, 500'000, 200}, {1080, 1'500'000, 300}, {2160, 3'000'000, 300}, {900, 1'500'000, 300}};
  for (const auto& c : cases) {
    const VideoSettings s = settingsFor("", c.height).settings;
    EXPECT_EQ(s.dataRateVT.maxBytesPerSecond, c.maxBytes) << c.height;
    EXPECT_EQ(s.dataRateX264.vbvBufferSize, c.vbv) << c.height;
    EXPECT_EQ(s.framesPerSecond, 30u);
    EXPECT_TRUE(s.dataRateX264.intraRefresh);
    EXPECT_FALSE(s.dataRateX264.useCRF);
    EXPECT_EQ(s.dataRateX264.bitrateFactor, 1u);
    EXPECT_DOUBLE_EQ(s.playbackAccelerationMargin, 1.5);
    EXPECT_DOUBLE_EQ(s.bufferDurationAccelerationMargin, -1);
    EXPECT_EQ(s.maxPlaybackAccelerationSec, 4u);
  }
}

// SomeTV comes out with the plain 1080-line defaults, against which the other rows can be read.
// The place of OON in the alias matters: OONRoku gets a max of 500,000 and none of ROKU's minimum,
// while FireTVOON keeps 1,500,000. LGTVNative appears twice because CMAF drops its idle minimum
// from 1,000,000 to 0 and sets a key frame interval of 15.
TEST(VideoSettingsTest, AliasRowsAdjustTheDefaults) {
  struct Case {
    const char* alias;
    bool cmaf;
    uint64_t max, min, minIdle;
    double margin;
    uint32_t fps;
    bool intraRefresh, crf;
    uint32_t bitrateFactor, keyInterval;
    uint64_t maxAccel;
  } cases[] = {
      {"SomeTV", false, 1'500'000, 0, 0, 1.5, 30, true, false, 1, 0, 4},
      {"SamsungTV", false, 1'500'000, 0, 500'000, 3.0, 30, true, true, 1, 0, 4},
      {"LGDLNATV", false, 1'500'000, 1'000'000, 1'000'000, 4.0, 30, true, false, 1, 0, 4},
      {"LGTVNative", false, 1'500'000, 0, 1'000'000, 2.5, 30, true, false, 1, 0, 4},
      {"LGTVNative", true, 1'500'000, 0, 0, 2.5, 30, true, false, 1, 15, 4},
      {"OONCMAFLG", true, 500'000, 0, 0, 2.5, 30, true, false, 1, 15, 4},
      {"SonyTV", false, 1'500'000, 500'000, 500'000, -1, 25, true, false, 1, 0, 4},
      {"PhilipsTV", false, 2'000'000, 1'500'000, 1'500'000, -1, 30, true, false, 2, 0, 4},
      {"ROKU", false, 1'500'000, 1'200'000, 1'200'000, 2.2, 30, false, true, 1, 0, 4},
      {"ROKU_Manual", false, 1'500'000, 1'200'000, 1'200'000, 2.2, 30, false, true, 1, 0, 4},
      {"CAST", false, 1'500'000, 0, 0, 2.5, 30, false, true, 1, 0, 15},
      {"CASTGoogle", true, 1'500'000, 0, 0, -1, 30, false, true, 1, 0, 15},
      {"PanasonicTV", false, 1'500'000, 0, 2'000'000, 1.0, 30, true, false, 1, 0, 4},
      {"ANDROIDTV", false, 1'500'000, 0, 0, 1.5, 30, true, true, 1, 0, 15},
      {"FireTV", false, 1'500'000, 0, 0, 1.5, 30, true, true, 1, 0, 4},
      {"FireTVOON", false, 1'500'000, 0, 0, 1.5, 30, true, true, 1, 0, 4},
      {"HisenseTV", false, 1'500'000, 500'000, 500'000, 2.5, 30, true, false, 1, 0, 4},
      {"TCLTV", false, 750'000, 0, 0, 3.5, 30, true, false, 1, 0, 4},
      {"OONRoku", false, 500'000, 0, 0, 1.5, 30, true, false, 1, 0, 4},
  };
  for (const auto& c : cases) {
    const VideoSettings s = settingsFor(c.alias, 1080, c.cmaf).settings;
    // The transport is part of the trace because the alias alone does not identify a row.
    SCOPED_TRACE(std::string(c.alias) + (c.cmaf ? " CMAF" : ""));
    EXPECT_EQ(s.dataRateVT.maxBytesPerSecond, c.max);
    EXPECT_EQ(s.dataRateVT.minBytesPerSecond, c.min);
    EXPECT_EQ(s.dataRateVT.minBytesPerSecondWhenNotPlaying, c.minIdle);
    EXPECT_NEAR(s.playbackAccelerationMargin, c.margin, 1e-9);
    EXPECT_EQ(s.framesPerSecond, c.fps);
    EXPECT_EQ(s.dataRateX264.intraRefresh, c.intraRefresh);
    EXPECT_EQ(s.dataRateX264.useCRF, c.crf);
    EXPECT_EQ(s.dataRateX264.bitrateFactor, c.bitrateFactor);
    EXPECT_EQ(s.maxKeyFrameInterval, c.keyInterval);
    EXPECT_EQ(s.maxPlaybackAccelerationSec, c.maxAccel);
  }
}

// Window capture shortens the interval that the same alias gets over CMAF from 15 frames to 10.
TEST(VideoSettingsTest, LGCMAFWindowCaptureUsesTenFrameKeyInterval) {
  EXPECT_EQ(settingsFor("LGTVNative", 1080, true, true).settings.maxKeyFrameInterval, 10u);
}

TEST(VideoSettingsTest, SamsungReceiverAppTakesItsQualityTierThenTheOONRow) {
  // OONSamsung over a transport stream: tier 2, then the "OON" row lowers max.
  ComputedVideoSettings oon = settingsFor("OONSamsung", 720);
  // The target was 1280x720, yet the size comes out as 1920x1080: the tier's own size replaces the
  // target's.
  EXPECT_EQ(oon.appliedSamsungQualityTier, 2);
  EXPECT_EQ(oon.settings.width, 1920u);
  EXPECT_EQ(oon.settings.height, 1080u);
  EXPECT_EQ(oon.settings.framesPerSecond, 25u);
  EXPECT_EQ(oon.settings.dataRateVT.maxBytesPerSecond, 500'000u);
  EXPECT_DOUBLE_EQ(oon.settings.playbackAccelerationMargin, -1);
  EXPECT_DOUBLE_EQ(oon.settings.bufferDurationAccelerationMargin, 0.5);

  // A stored tier takes the place of the default one, and it can shrink the picture too: tier 4
  // turns a 1920x1080 target into one 1280 wide.
  VideoSettingsInputs in{"SamsungTVNative", false, false, 4};
  const ComputedVideoSettings stored =
      videoSettingsForTargetSize({1920, 1080}, in, VideoSettings::initial());
  EXPECT_EQ(stored.appliedSamsungQualityTier, 4);
  EXPECT_EQ(stored.settings.width, 1280u);
  EXPECT_EQ(stored.settings.dataRateVT.maxBytesPerSecond, 500'000u);

  // Over CMAF the width is still 1920 from a 720-line target, but the rate stays at 30 fps where
  // the transport stream above had 25.
  const ComputedVideoSettings cmaf = settingsFor("SamsungTVNative_Manual", 720, true);
  EXPECT_EQ(cmaf.settings.width, 1920u);
  EXPECT_EQ(cmaf.settings.framesPerSecond, 30u);
  EXPECT_EQ(cmaf.settings.maxKeyFrameInterval, 15u);
  EXPECT_EQ(cmaf.settings.dataRateVT.maxBytesPerSecond, 1'000'000u);
}

// Tiers run from 1 to 4; the values just outside, 0 and 5, give no settings at all instead of
// being clamped to the nearest tier.
TEST(VideoSettingsTest, SamsungQualityTierTable) {
  struct Case {
    int32_t q;
    bool valid;
    uint32_t w, h;
    uint64_t max;
    uint32_t fps;
  } cases[] = {{1, true, 1920, 1080, 1'500'000, 30},
               {2, true, 1920, 1080, 1'000'000, 25},
               {3, true, 1280, 720, 750'000, 25},
               {4, true, 1280, 720, 500'000, 25},
               {0, false, 0, 0, 0, 0},
               {5, false, 0, 0, 0, 0}};
  for (const auto& c : cases) {
    const auto s = settingsForSamsungNativeQualityTier(VideoSettings::initial(), c.q, false);
    ASSERT_EQ(s.has_value(), c.valid) << c.q;
    // The zeros in the invalid rows are fillers, and there is nothing to dereference for them.
    if (!s) continue;
    EXPECT_EQ(s->width, c.w);
    EXPECT_EQ(s->height, c.h);
    EXPECT_EQ(s->dataRateVT.maxBytesPerSecond, c.max);
    EXPECT_EQ(s->framesPerSecond, c.fps);
  }
}

TEST(VideoSettingsTest, MaxIsRaisedToMin) {
  // 720 lines: max 500,000 below ROKU's min 1,200,000.
  EXPECT_EQ(settingsFor("ROKU", 720).settings.dataRateVT.maxBytesPerSecond, 1'200'000u);
}

// Each tier goes down by a third of the way, in whole bytes. The max heads for 50,000: (1,500,000
// - 50,000) / 3 is 483,333 after truncation, and three such steps leave 50,001. Both minima head
// for 0, and the margin rises towards 6.5 by 5 / 3 a tier.
TEST(VideoSettingsTest, TiersStepDownTheRatesAndUpTheMargin) {
  VideoSettings s = settingsFor("", 1080).settings;
  // The defaults have minima of 0, which would hide the stepping, so both are set by hand.
  s.dataRateVT.minBytesPerSecond = 1'200'000;
  s.dataRateVT.minBytesPerSecondWhenNotPlaying = 900'000;
  const AdaptiveSettingsTiers tiers = adaptiveSettingsTiersFor(s);
  const uint64_t maxima[] = {1'500'000, 1'016'667, 533'334, 50'001};
  const uint64_t minima[] = {1'200'000, 800'000, 400'000, 0};
  const uint64_t idle[] = {900'000, 600'000, 300'000, 0};
  const double margins[] = {1.5, 1.5 + 5.0 / 3, 1.5 + 10.0 / 3, 6.5};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(tiers[i].dataRate.maxBytesPerSecond, maxima[i]) << i;
    EXPECT_EQ(tiers[i].dataRate.minBytesPerSecond, minima[i]) << i;
    EXPECT_EQ(tiers[i].dataRate.minBytesPerSecondWhenNotPlaying, idle[i]) << i;
    EXPECT_NEAR(tiers[i].playbackAccelerationMargin, margins[i], 1e-9) << i;
  }
  // A disabled margin stays disabled on every tier.
  s.playbackAccelerationMargin = -1;
  // Plain stepping from -1 to 6.5 would give 1.5 on the second tier and so switch the margin on.
  for (const auto& t : adaptiveSettingsTiersFor(s))
    EXPECT_DOUBLE_EQ(t.playbackAccelerationMargin, -1);
}

// Tier 0 is the one with the full rates. OONSamsung starts at 2 although SamsungTVNative starts at
// 0, so the two aliases must not be treated alike here.
TEST(VideoSettingsTest, InitialTierAndAverageRate) {
  for (const char* alias :
       {"SonyTV", "PhilipsTV", "CAST", "CASTGoogle", "SamsungTVNative", "SamsungTVNative_Manual"}) {
    EXPECT_EQ(initialAdaptiveSettingsTier(alias), 0u) << alias;
  }
  for (const char* alias : {"", "ROKU", "OONSamsung", "LGTVNative"})
    EXPECT_EQ(initialAdaptiveSettingsTier(alias), 2u);

  // With every rate at zero the answer is 750,000, not zero. Two different rates give their
  // midpoint, (2,000,000 + 500,000) / 2 = 1,250,000, but equal ones give half their value: 500,000
  // for 1,000,000.
  struct Case {
    DataRateSettings rates;
    uint64_t average;
  } cases[] = {{{0, 0, 0}, 750'000},
               {{2'000'000, 500'000, 0}, 1'250'000},
               {{2'000'000, 0, 0}, 1'000'000},
               {{1'000'000, 1'000'000, 0}, 500'000}};
  for (const auto& c : cases) EXPECT_EQ(averageBytesPerSecond(c.rates), c.average);
}

}  // namespace
}  // namespace kst
