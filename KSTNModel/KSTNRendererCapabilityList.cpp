/*
 * Turns a JSON object of comma-separated capability names into one bit set per media type. The
 * constructor looks up the known keys, runs each text through the name parser and stores the
 * result; later lookups only read that map.
 */
#include "KSTNModel/KSTNRendererCapabilityList.h"

#include <string_view>
#include <utility>

namespace kst {
namespace {

constexpr std::pair<std::string_view, int32_t> kMediaTypes[] = {
    {"Video", 1}, {"Audio", 2}, {"Photo", 4}, {"VideoStream", 257}, {"AudioStream", 258}};

constexpr std::pair<std::string_view, uint32_t> kCapabilities[] = {
    {"VOLUME", KSTNRendererCapabilityVolume},
    {"SEEK_TRANS", KSTNRendererCapabilitySeekTrans},
    {"SEEK_PAUSED", KSTNRendererCapabilitySeekPaused},
    {"SEEK_PLAYING", KSTNRendererCapabilitySeekPlaying},
    {"SEEK", KSTNRendererCapabilitySeek},
    {"PAUSE", KSTNRendererCapabilityPause},
    {"SHOW_POSITION", KSTNRendererCapabilityShowPosition},
    {"MUTE", KSTNRendererCapabilityMute},
};

}  // namespace

// "SEEK,PAUSE" gives 14 | 16 = 30. Names must match exactly: case counts and blanks are not
// trimmed, so "VOLUME, MUTE" yields just 1. Unknown or empty names add nothing.
uint32_t KSTNRendererCapabilityList::bitsForCapabilityString(const std::string& names) {
  uint32_t bits = 0;
  std::string_view rest = names;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view name = rest.substr(0, comma);
    for (const auto& [capability, bit] : kCapabilities)
      if (name == capability) bits |= bit;
    // Leaving here is required after the last name: npos + 1 wraps to 0, so nothing would be
    // removed and the loop would not end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return bits;
}

KSTNRendererCapabilityList::KSTNRendererCapabilityList(const nlohmann::json& actionsList) {
  if (!actionsList.is_object()) return;
  for (const auto& [key, mediaType] : kMediaTypes) {
    auto it = actionsList.find(key);
    if (it == actionsList.end()) continue;
    // A key whose value is not a string still gets an entry, with no bits.
    actionsList_[mediaType] = it->is_string() ? bitsForCapabilityString(it->get<std::string>()) : 0;
  }
}

uint32_t KSTNRendererCapabilityList::getCapabilitiesForMediaType(int32_t mediaType) const {
  auto it = actionsList_.find(mediaType);
  return it == actionsList_.end() ? 0 : it->second;
}

}  // namespace kst
