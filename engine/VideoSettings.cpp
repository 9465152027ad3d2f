#include "engine/VideoSettings.h"

#include <algorithm>
#include <cmath>

namespace kst {

namespace {

constexpr double kAspect16x9 = 16.0 / 9.0;

bool isOneOf(const std::string& alias, std::initializer_list<const char*> names) {
  return std::any_of(names.begin(), names.end(), [&](const char* n) { return alias == n; });
}

// 4:2:0 encoders take even sizes only.
uint32_t evenDown(double v) { return static_cast<uint32_t>(v) & ~1u; }

}  // namespace

VideoSettings VideoSettings::initial() {
  VideoSettings s;
  s.framesPerSecond = 30;
  s.playbackAccelerationMargin = -1;
  s.bufferDurationAccelerationMargin = -1;
  s.maxPlaybackAccelerationSec = 4;
  return s;
}

FrameSize targetVideoResolutionForFrameSize(FrameSize frame, bool softwareEncoder) {
  double l = std::max(frame.width, frame.height);
  double s = std::min(frame.width, frame.height);
  if (s <= 0) return {};
  if (l / s < kAspect16x9) {
    l = s * kAspect16x9;
  } else if (l / s > kAspect16x9) {
    s = l / kAspect16x9;
  }
  const FrameSize limit = softwareEncoder ? FrameSize{1920, 1080} : FrameSize{3840, 2160};
  if (s > limit.height || l > limit.width) return limit;
  return {l, s};
}

bool isSamsungNativeAlias(const std::string& alias) {
  return isOneOf(alias, {"SamsungTVNative", "SamsungTVNative_Manual", "OONSamsung"});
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
  if (q < 1 || q > 4) return std::nullopt;
  const Row& row = kRows[q - 1];
  s.width = row.width;
  s.height = row.height;
  s.dataRateVT.maxBytesPerSecond = row.maxBytes;
  s.framesPerSecond = row.fps;
  if (deviceTakesCMAF) {
    s.dataRateVT.maxBytesPerSecond = 1'000'000;
    s.width = 1920;
    s.height = 1080;
    s.framesPerSecond = 30;
    s.maxKeyFrameInterval = 15;
  }
  return s;
}

ComputedVideoSettings videoSettingsForTargetSize(FrameSize target, const VideoSettingsInputs& in,
                                                 const VideoSettings& previous) {
  ComputedVideoSettings out;
  VideoSettings& s = out.settings;
  s.width = evenDown(target.width);
  s.height = evenDown(target.height);
  s.framesPerSecond = 30;
  s.maxKeyFrameInterval = 0;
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

  DataRateSettings& rate = s.dataRateVT;
  X264RateSettings& x264 = s.dataRateX264;
  double& margin = s.playbackAccelerationMargin;
  const std::string& alias = in.alias;

  if (alias == "SamsungTV") {
    rate.minBytesPerSecondWhenNotPlaying = 500'000;
    x264.useCRF = true;
    margin += 1.5;
  }
  if (isSamsungNativeAlias(alias)) {
    margin = -1;
    s.bufferDurationAccelerationMargin = 0.5;
    const int32_t q = in.samsungQualityTier.value_or(2);
    if (auto tiered = settingsForSamsungNativeQualityTier(s, q, in.deviceTakesCMAF)) {
      s = *tiered;
      out.appliedSamsungQualityTier = q;
    }
  }
  if (alias.starts_with("OON")) rate.maxBytesPerSecond = 500'000;
  if (alias == "LGDLNATV") {
    rate.minBytesPerSecond = 1'000'000;
    rate.minBytesPerSecondWhenNotPlaying = 1'000'000;
    margin += 2.5;
  }
  if (isOneOf(alias, {"LGTVNative", "OONCMAFLG"})) {
    margin += 1;
    if (in.deviceTakesCMAF) {
      s.maxKeyFrameInterval = in.windowCaptured ? 10 : 15;
    } else {
      rate.minBytesPerSecondWhenNotPlaying = 1'000'000;
    }
  }
  if (alias == "SonyTV") {
    rate.minBytesPerSecond = 500'000;
    rate.minBytesPerSecondWhenNotPlaying = 500'000;
    margin = -1;
    s.framesPerSecond = std::min(s.framesPerSecond, 25u);
  }
  if (alias == "PhilipsTV") {
    margin = -1;
    x264.bitrateFactor = 2;
    rate.maxBytesPerSecond += rate.maxBytesPerSecond / 3;
    rate.minBytesPerSecond = 1'500'000;
    rate.minBytesPerSecondWhenNotPlaying = 1'500'000;
  }
  if (isOneOf(alias, {"ROKU", "ROKU_Manual"})) {
    rate.minBytesPerSecond = 1'200'000;
    rate.minBytesPerSecondWhenNotPlaying = 1'200'000;
    x264.intraRefresh = false;
    x264.useCRF = true;
    margin += 0.7;
  }
  if (isOneOf(alias, {"CAST", "CASTGoogle"})) {
    margin = in.deviceTakesCMAF ? -1 : margin + 1;
    x264.intraRefresh = false;
    x264.useCRF = true;
    s.maxPlaybackAccelerationSec = 15;
  }
  if (alias == "PanasonicTV") {
    rate.minBytesPerSecondWhenNotPlaying = 2'000'000;
    margin -= 0.5;
  }
  if (alias == "ANDROIDTV") {
    x264.useCRF = true;
    s.maxPlaybackAccelerationSec = 15;
  }
  if (isOneOf(alias, {"FireTV", "FireTVOON"})) x264.useCRF = true;
  if (alias == "HisenseTV") {
    margin += 1;
    rate.minBytesPerSecond = 500'000;
    rate.minBytesPerSecondWhenNotPlaying = 500'000;
  }
  if (alias == "TCLTV") {
    rate.maxBytesPerSecond /= 2;
    margin += 2;
  }

  if (rate.maxBytesPerSecond < rate.minBytesPerSecond)
    rate.maxBytesPerSecond = rate.minBytesPerSecond;
  return out;
}

AdaptiveSettingsTiers adaptiveSettingsTiersFor(const VideoSettings& s) {
  AdaptiveSettingsTiers tiers;
  const DataRateSettings& r = s.dataRateVT;
  const uint64_t maxStep = (r.maxBytesPerSecond - r.maxBytesPerSecond / 30) / 3;
  const double m = s.playbackAccelerationMargin;
  for (uint64_t i = 0; i < tiers.size(); ++i) {
    tiers[i].dataRate.maxBytesPerSecond = r.maxBytesPerSecond - i * maxStep;
    tiers[i].dataRate.minBytesPerSecond = r.minBytesPerSecond - i * (r.minBytesPerSecond / 3);
    tiers[i].dataRate.minBytesPerSecondWhenNotPlaying =
        r.minBytesPerSecondWhenNotPlaying - i * (r.minBytesPerSecondWhenNotPlaying / 3);
    tiers[i].playbackAccelerationMargin = m > 0 ? m + static_cast<double>(i) * 5.0 / 3.0 : m;
  }
  return tiers;
}

uint32_t initialAdaptiveSettingsTier(const std::string& alias) {
  return isOneOf(alias, {"SonyTV", "PhilipsTV", "CAST", "CASTGoogle", "SamsungTVNative",
                         "SamsungTVNative_Manual"})
             ? 0
             : 2;
}

uint64_t averageBytesPerSecond(const DataRateSettings& r) {
  if (r.maxBytesPerSecond == 0) return 750'000;
  if (r.minBytesPerSecond != 0 && r.minBytesPerSecond < r.maxBytesPerSecond) {
    return r.minBytesPerSecond + (r.maxBytesPerSecond - r.minBytesPerSecond) / 2;
  }
  return r.maxBytesPerSecond / 2;
}

}  // namespace kst
