// The session's video parameters per TV alias, and its data-rate tiers.
//
// Pure values and functions: the sample processor owns the state, these only
// compute. Byte rates are bytes per second; divisions on them are integer ones.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace kst {

struct DataRateSettings {
  uint64_t maxBytesPerSecond = 0;
  uint64_t minBytesPerSecond = 0;
  uint64_t minBytesPerSecondWhenNotPlaying = 0;

  bool operator==(const DataRateSettings&) const = default;
};

struct X264RateSettings {
  bool intraRefresh = false;
  bool useCRF = false;
  uint32_t vbvBufferSize = 0;  // kbit
  uint32_t bitrateFactor = 0;

  bool operator==(const X264RateSettings&) const = default;
};

struct VideoSettings {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t framesPerSecond = 0;
  uint32_t maxKeyFrameInterval = 0;             // 0: the encoder's own default
  double playbackAccelerationMargin = 0;        // seconds; negative: acceleration off
  double bufferDurationAccelerationMargin = 0;  // seconds; 0 or negative: off
  DataRateSettings dataRateVT;
  X264RateSettings dataRateX264;
  uint64_t maxPlaybackAccelerationSec = 0;

  // The record a sample processor starts with.
  static VideoSettings initial();
  bool operator==(const VideoSettings&) const = default;
};

struct AdaptiveSettingsTier {
  DataRateSettings dataRate;
  double playbackAccelerationMargin = 0;  // seconds
};

using AdaptiveSettingsTiers = std::array<AdaptiveSettingsTier, 4>;

struct FrameSize {
  double width = 0;
  double height = 0;
  bool operator==(const FrameSize&) const = default;
};

// Landscape 16:9 stream size for a captured frame, capped at 1080 lines for
// the software encoder and 2160 otherwise.
FrameSize targetVideoResolutionForFrameSize(FrameSize frame, bool softwareEncoder);

// What the alias adjustments need to know of the session.
struct VideoSettingsInputs {
  std::string alias;
  bool deviceTakesCMAF = false;
  bool windowCaptured = false;
  // The Samsung receiver app's last applied quality tier, when any.
  std::optional<int32_t> samsungQualityTier;
};

// The Samsung receiver app's quality tier q (1 to 4) applied to `settings`;
// none for any other q.
std::optional<VideoSettings> settingsForSamsungNativeQualityTier(VideoSettings settings, int32_t q,
                                                                 bool deviceTakesCMAF);

struct ComputedVideoSettings {
  VideoSettings settings;
  // The Samsung quality tier the alias applied (its tiers then start over).
  std::optional<int32_t> appliedSamsungQualityTier;
};

// Defaults for the target size, then the alias rows, then max raised to min.
// `previous` supplies maxPlaybackAccelerationSec, which only some rows set.
// The window-capture margin increase is the caller's (it logs and may be off).
ComputedVideoSettings videoSettingsForTargetSize(FrameSize target,
                                                 const VideoSettingsInputs& inputs,
                                                 const VideoSettings& previous);

AdaptiveSettingsTiers adaptiveSettingsTiersFor(const VideoSettings& settings);

// The tier a session starts at for its alias.
uint32_t initialAdaptiveSettingsTier(const std::string& alias);

// The hardware encoder's average rate for a tier's limits.
uint64_t averageBytesPerSecond(const DataRateSettings& rates);

}  // namespace kst
