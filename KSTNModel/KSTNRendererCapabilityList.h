// One family's capability bits per media type. Immutable once built, so a
// renderer controller may keep it after a newer list replaced the tables.
#pragma once

#include <cstdint>
#include <map>

#include <nlohmann/json.hpp>

namespace kst {

// Capability names of the list and their bits.
enum KSTNRendererCapability : uint32_t {
  KSTNRendererCapabilityVolume = 1,         // "VOLUME"
  KSTNRendererCapabilitySeekTrans = 2,      // "SEEK_TRANS"
  KSTNRendererCapabilitySeekPaused = 4,     // "SEEK_PAUSED"
  KSTNRendererCapabilitySeekPlaying = 8,    // "SEEK_PLAYING"
  KSTNRendererCapabilitySeek = 14,          // "SEEK": the three seek bits
  KSTNRendererCapabilityPause = 16,         // "PAUSE"
  KSTNRendererCapabilityShowPosition = 32,  // "SHOW_POSITION"
  KSTNRendererCapabilityMute = 64,          // "MUTE"
};

class KSTNRendererCapabilityList {
 public:
  // A capability entry: "Video", "Audio", "Photo", "VideoStream" and
  // "AudioStream" hold comma-separated names; other keys carry no bits.
  explicit KSTNRendererCapabilityList(const nlohmann::json& actionsList);

  // The bit set for a media type (1 video, 2 audio, 4 photo, 257 video
  // stream, 258 audio stream); 0 for a type without entry.
  uint32_t getCapabilitiesForMediaType(int32_t mediaType) const;
  // Media type -> bits.
  const std::map<int32_t, uint32_t>& actionsList() const { return actionsList_; }

  static uint32_t bitsForCapabilityString(const std::string& names);

 private:
  std::map<int32_t, uint32_t> actionsList_;
};

}  // namespace kst
