/*
 * Turns a captured frame size and a renderer alias into encoder settings, in steps that callers
 * chain. The frame size is first fitted to a 16:9 target, then defaults for that target are
 * adjusted by each alias row that matches, and the resulting rates and margin are spread over four
 * tiers. Tier 0 holds the full rates and higher tiers hold lower ones; a tier's limits finally
 * reduce to one average rate. Nothing is stored between calls, so a value that must survive a
 * recomputation has to be passed back in.
 */
#include "engine/VideoSettings.h"

#include <algorithm>
#include <cmath>

#include "KSTNModel/KSTNRendererAliases.h"

namespace kst {

namespace {

constexpr double kAspect16x9 = 16.0 / 9.0;

// 4:2:0 encoders take even sizes only.
uint32_t evenDown(double v) { return static_cast<uint32_t>(v) & ~1u; }

}  // namespace

// The margins of -1 keep acceleration off until real settings are computed. The 4 seconds matter
// longer: videoSettingsForTargetSize copies them from the previous record unless an alias row sets
// its own value.
VideoSettings VideoSettings::initial() {
  VideoSettings s;
  s.framesPerSecond = 30;
  s.playbackAccelerationMargin = -1;
  s.bufferDurationAccelerationMargin = -1;
  s.maxPlaybackAccelerationSec = 4;
  return s;
}

FrameSize targetVideoResolutionForFrameSize(FrameSize frame, bool softwareEncoder) {
  // Taking the longer side as the width makes a portrait frame yield the same landscape size as
  // its rotated twin.
  double l = std::max(frame.width, frame.height);
  double s = std::min(frame.width, frame.height);
  // An empty frame gives a zero size, which also keeps the divisions below from dividing by zero.
  if (s <= 0) return {};
  // Only the side that is too short grows, so the whole picture fits inside the result: 1440x900
  // becomes 1600x900, and 2560x1080 becomes 2560x1440. The result may be fractional; rounding to
  // even happens later, in videoSettingsForTargetSize.
  if (l / s < kAspect16x9) {
    l = s * kAspect16x9;
  } else if (l / s > kAspect16x9) {
    s = l / kAspect16x9;
  }
  const FrameSize limit = softwareEncoder ? FrameSize{1920, 1080} : FrameSize{3840, 2160};
  // The limits are 16:9 themselves, so returning one whole keeps the shape. 2560x1440 passes for
  // hardware but becomes 1920x1080 for software.
  if (s > limit.height || l > limit.width) return limit;
  return {l, s};
}

std::optional<VideoSettings> settingsForSamsungNativeQualityTier(VideoSettings s, int32_t q,
                                                                 bool deviceTakesCMAF) {
  struct Row {
    uint32_t width, height;
    uint64_t maxBytes;
    uint32_t fps;
  };
  static constexpr Row kRows[] = {{1920, 1080, 1'500'000, 30},
                                  {1920, 1080, 1'000'000, 25},
                                  {1280, 720, 750'000, 25},
                                  {1280, 720, 500'000, 25}};
  // Checked before the table is indexed, because q counts from 1 and the rows from 0.
  if (q < 1 || q > 4) return std::nullopt;
  const Row& row = kRows[q - 1];
  s.width = row.width;
  s.height = row.height;
  s.dataRateVT.maxBytesPerSecond = row.maxBytes;
  s.framesPerSecond = row.fps;
  // With CMAF every field taken from the row is overwritten, so tiers 1 to 4 all give the same
  // settings and q only has to be in range.
  if (deviceTakesCMAF) {
    s.dataRateVT.maxBytesPerSecond = 1'000'000;
    s.width = 1920;
    s.height = 1080;
    s.framesPerSecond = 30;
    s.maxKeyFrameInterval = 15;
  }
  return s;
}

namespace {

// One row per renderer family: every row whose alias matches adjusts the
// defaults, in this order (a relay alias such as "OONSamsung" meets two rows).
struct AliasRule {
  // Plain function pointers let the table be constexpr. The lambdas therefore cannot capture, and
  // session facts reach a row only through its inputs argument.
  bool (*matches)(std::string_view alias);
  void (*adjust)(ComputedVideoSettings& out, const VideoSettingsInputs& in);
};

using namespace aliases;

// Rows that add to the margin build on what earlier rows left, starting from 1.5. Take care when a
// new row can match together with one that sets -1: adding 1.5 afterwards gives 0.5 and switches
// acceleration back on.
constexpr AliasRule kAliasRules[] = {
    {[](std::string_view a) { return a == kSamsungTV; },
     [](ComputedVideoSettings& out, const VideoSettingsInputs&) {
       out.settings.dataRateVT.minBytesPerSecondWhenNotPlaying = 500'000;
       out.settings.dataRateX264.useCRF = true;
       out.settings.playbackAccelerationMargin += 1.5;
     }},
    {&isSamsungNative,
     [](ComputedVideoSettings& out, const VideoSettingsInputs& in) {
       VideoSettings& s = out.settings;
       s.playbackAccelerationMargin = -1;
       s.bufferDurationAccelerationMargin = 0.5;
       // Without an earlier choice tier 2 applies: 1920x1080 at 25 frames and 1,000,000 bytes per
       // second, replacing the target size. A value outside 1 to 4 leaves the defaults and reports
       // no applied tier.
       const int32_t q = in.samsungQualityTier.value_or(2);
       if (auto tiered = settingsForSamsungNativeQualityTier(s, q, in.deviceTakesCMAF)) {
         s = *tiered;
         out.appliedSamsungQualityTier = q;
       }
     }},
    // Everything through the relay.
    {[](std::string_view a) { return a.starts_with("OON"); },
     [](ComputedVideoSettings& out, const VideoSettingsInputs&) {
       out.settings.dataRateVT.maxBytesPerSecond = 500'000;
     }},
    {[](std::string_view a) { return a == kLGDLNATV; },
     [](ComputedVideoSettings& out, const VideoSettingsInputs&) {
       out.settings.dataRateVT.minBytesPerSecond = 1'000'000;
       out.settings.dataRateVT.minBytesPerSecondWhenNotPlaying = 1'000'000;
       out.settings.playbackAccelerationMargin += 2.5;
     }},
    {&isLGCMAF,
     [](ComputedVideoSettings& out, const VideoSettingsInputs& in) {
       out.settings.playbackAccelerationMargin += 1;
       if (in.deviceTakesCMAF) {
         out.settings.maxKeyFrameInterval = in.windowCaptured ? 10 : 15;
       } else {
         out.settings.dataRateVT.minBytesPerSecondWhenNotPlaying = 1'000'000;
       }
     }},
    {[](std::string_view a) { return a == kSonyTV; },
     [](ComputedVideoSettings& out, const VideoSettingsInputs&) {
       VideoSettings& s = out.settings;
       s.dataRateVT.minBytesPerSecond = 500'000;
       s.dataRateVT.minBytesPerSecondWhenNotPlaying = 500'000;
       s.playbackAccelerationMargin = -1;
       s.framesPerSecond = std::min(s.framesPerSecond, 25u);
     }},
    {[](std::string_view a) { return a == kPhilipsTV; },
     [](ComputedVideoSettings& out, const VideoSettingsInputs&) {
       VideoSettings& s = out.settings;
       s.playbackAccelerationMargin = -1;
       s.dataRateX264.bitrateFactor = 2;
       // At 1080 lines the maximum goes from 1,500,000 to 2,000,000. At 720 lines it only reaches
       // 666,666, and the closing check in videoSettingsForTargetSize then lifts it to the
       // 1,500,000 minimum.
       s.dataRateVT.maxBytesPerSecond += s.dataRateVT.maxBytesPerSecond / 3;
       s.dataRateVT.minBytesPerSecond = 1'500'000;
       s.dataRateVT.minBytesPerSecondWhenNotPlaying = 1'500'000;
     }},
    {[](std::string_view a) {
       return isOneOf(a, {kRoku, kRokuManual});
     },
     [](ComputedVideoSettings& out, const VideoSettingsInputs&) {
       VideoSettings& s = out.settings;
       s.dataRateVT.minBytesPerSecond = 1'200'000;
       s.dataRateVT.minBytesPerSecondWhenNotPlaying = 1'200'000;
       s.dataRateX264.intraRefresh = false;
       s.dataRateX264.useCRF = true;
       s.playbackAccelerationMargin += 0.7;
     }},
    {[](std::string_view a) {
       return isOneOf(a, {kCast, kCastGoogle});
     },
     [](ComputedVideoSettings& out, const VideoSettingsInputs& in) {
       VideoSettings& s = out.settings;
       s.playbackAccelerationMargin = in.deviceTakesCMAF ? -1 : s.playbackAccelerationMargin + 1;
       s.dataRateX264.intraRefresh = false;
       s.dataRateX264.useCRF = true;
       s.maxPlaybackAccelerationSec = 15;
     }},
    {[](std::string_view a) { return a == kPanasonicTV; },
     [](ComputedVideoSettings& out, const VideoSettingsInputs&) {
       out.settings.dataRateVT.minBytesPerSecondWhenNotPlaying = 2'000'000;
       out.settings.playbackAccelerationMargin -= 0.5;
     }},
    {[](std::string_view a) { return a == kAndroidTV; },
     [](ComputedVideoSettings& out, const VideoSettingsInputs&) {
       out.settings.dataRateX264.useCRF = true;
       out.settings.maxPlaybackAccelerationSec = 15;
     }},
    {[](std::string_view a) {
       return isOneOf(a, {kFireTV, kFireTVOON});
     },
     [](ComputedVideoSettings& out, const VideoSettingsInputs&) {
       out.settings.dataRateX264.useCRF = true;
     }},
    {[](std::string_view a) { return a == kHisenseTV; },
     [](ComputedVideoSettings& out, const VideoSettingsInputs&) {
       out.settings.playbackAccelerationMargin += 1;
       out.settings.dataRateVT.minBytesPerSecond = 500'000;
       out.settings.dataRateVT.minBytesPerSecondWhenNotPlaying = 500'000;
     }},
    {[](std::string_view a) { return a == kTCLTV; },
     [](ComputedVideoSettings& out, const VideoSettingsInputs&) {
       out.settings.dataRateVT.maxBytesPerSecond /= 2;
       out.settings.playbackAccelerationMargin += 2;
     }},
};

}  // namespace

ComputedVideoSettings videoSettingsForTargetSize(FrameSize target, const VideoSettingsInputs& in,
                                                 const VideoSettings& previous) {
  ComputedVideoSettings out;
  VideoSettings& s = out.settings;
  s.width = evenDown(target.width);
  s.height = evenDown(target.height);
  s.framesPerSecond = 30;
  s.maxKeyFrameInterval = 0;
  // Only exact heights get their own rate; anything else, such as 900 or 1440 lines, takes
  // 1,500,000.
  s.dataRateVT.maxBytesPerSecond = s.height == 2160  ? 3'000'000
                                   : s.height == 720 ? 500'000
                                                     : 1'500'000;
  s.dataRateX264 = {.intraRefresh = true,
                    .useCRF = false,
                    .vbvBufferSize = s.height <= 720 ? 200u : 300u,
                    .bitrateFactor = 1};
  s.playbackAccelerationMargin = 1.5;
  s.bufferDurationAccelerationMargin = -1;
  s.maxPlaybackAccelerationSec = previous.maxPlaybackAccelerationSec;

  // Runs after all the defaults are set, since rows add to, halve or replace them, and there is no
  // early exit after a match.
  for (const AliasRule& rule : kAliasRules)
    if (rule.matches(in.alias)) rule.adjust(out, in);

  DataRateSettings& rate = s.dataRateVT;
  // Rows set minimums without looking at the target size, so a 1,000,000 minimum can meet the
  // 500,000 maximum of 720 lines; the minimum wins. The not-playing minimum takes no part in this.
  if (rate.maxBytesPerSecond < rate.minBytesPerSecond)
    rate.maxBytesPerSecond = rate.minBytesPerSecond;
  return out;
}

AdaptiveSettingsTiers adaptiveSettingsTiersFor(const VideoSettings& s) {
  AdaptiveSettingsTiers tiers;
  const DataRateSettings& r = s.dataRateVT;
  // Three steps lead from the full maximum down to about a thirtieth of it. For 1,500,000 the step
  // is 483,333, giving 1,500,000, 1,016,667, 533,334 and 50,001.
  const uint64_t maxStep = (r.maxBytesPerSecond - r.maxBytesPerSecond / 30) / 3;
  const double m = s.playbackAccelerationMargin;
  for (uint64_t i = 0; i < tiers.size(); ++i) {
    tiers[i].dataRate.maxBytesPerSecond = r.maxBytesPerSecond - i * maxStep;
    // The division rounds down, so three steps never exceed the minimum and the unsigned
    // subtraction cannot wrap: 1,000,000 ends at 1, and 0 stays 0.
    tiers[i].dataRate.minBytesPerSecond = r.minBytesPerSecond - i * (r.minBytesPerSecond / 3);
    tiers[i].dataRate.minBytesPerSecondWhenNotPlaying =
        r.minBytesPerSecondWhenNotPlaying - i * (r.minBytesPerSecondWhenNotPlaying / 3);
    // Lower rates come with a wider margin, up to 5 seconds more at tier 3: 1.5 grows to 6.5. A
    // margin that is zero or negative is kept as it is, so no tier turns acceleration on.
    tiers[i].playbackAccelerationMargin = m > 0 ? m + static_cast<double>(i) * 5.0 / 3.0 : m;
  }
  return tiers;
}

uint32_t initialAdaptiveSettingsTier(const std::string& alias) {
  using namespace aliases;
  // The listed aliases begin at the full rates. Others begin at tier 2, which for a 1,500,000
  // maximum means 533,334.
  return isOneOf(alias, {kSonyTV, kPhilipsTV, kCast, kCastGoogle, kSamsungTVNative,
                         kSamsungTVNativeManual})
             ? 0
             : 2;
}

uint64_t averageBytesPerSecond(const DataRateSettings& r) {
  // A maximum of zero means no limit is set, so a fixed rate stands in for an average of 0.
  if (r.maxBytesPerSecond == 0) return 750'000;
  // A minimum below the maximum gives the midpoint, 1,250,000 for 1,000,000 and 1,500,000. Adding
  // half the difference avoids overflowing the sum. A minimum that is zero, or not below the
  // maximum, is ignored and half the maximum is used.
  if (r.minBytesPerSecond != 0 && r.minBytesPerSecond < r.maxBytesPerSecond) {
    return r.minBytesPerSecond + (r.maxBytesPerSecond - r.minBytesPerSecond) / 2;
  }
  return r.maxBytesPerSecond / 2;
}

}  // namespace kst
