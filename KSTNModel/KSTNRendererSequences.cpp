/*
 * Finds the UPnP steps for a change of item by two lookups: the state and the media types select a
 * sequence name, and sequenceNamed turns that name into steps. A transition that cannot be
 * resolved falls back to the "Default" name, then to no sequence. Entries of an unexpected JSON
 * type count as missing, so a malformed table does not throw here.
 */
#include "KSTNModel/KSTNRendererSequences.h"

#include "KSTNCommon/KSTNLog.h"

namespace kst {
namespace {

constexpr int32_t kTransportStatePausedPlayback = 1;

const char* typeName(int32_t mediaType) {
  switch (mediaType) {
    case 1:    // video
    case 257:  // video stream
      return "Video";
    case 2:    // audio
    case 258:  // audio stream
      return "Audio";
    case 4:  // photo
      return "Image";
    default:
      return "";
  }
}

// The pointer refers into `object`, so it is usable only while that JSON value lives unchanged.
const nlohmann::json* member(const nlohmann::json& object, const std::string& key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

KSTNRendererSequences::KSTNRendererSequences(nlohmann::json sequences,
                                             nlohmann::json sequenceDescriptions)
    : sequences_(std::move(sequences)), sequenceDescriptions_(std::move(sequenceDescriptions)) {}

// Steps that are not text are skipped, so an array without any text gives an empty sequence, which
// still counts as found.
std::optional<KSTNRendererSequences::Sequence> KSTNRendererSequences::sequenceNamed(
    const nlohmann::json& name) const {
  if (!name.is_string()) return std::nullopt;
  const nlohmann::json* steps = member(sequenceDescriptions_, name.get<std::string>());
  if (!steps || !steps->is_array()) return std::nullopt;
  Sequence out;
  for (const auto& step : *steps)
    if (step.is_string()) out.push_back(step.get<std::string>());
  return out;
}

std::optional<KSTNRendererSequences::Sequence>
KSTNRendererSequences::sequenceForTransitionFromMediaItem(int32_t currentMediaType,
                                                          int32_t transportState,
                                                          int32_t requestedMediaType) const {
  // State 1 with type 257 gives "PausedVideo"; every other state counts as playing, and type 0
  // leaves just "Playing".
  const std::string currentKey =
      std::string(transportState == kTransportStatePausedPlayback ? "Paused" : "Playing") +
      typeName(currentMediaType);
  const std::string requestedKey = typeName(requestedMediaType);
  KSTNLog(this,
          "Current MediaItem type: " + currentKey + ", Requested MediaItem type: " + requestedKey);
  if (const nlohmann::json* transitions = member(sequences_, currentKey)) {
    if (const nlohmann::json* name = member(*transitions, requestedKey)) {
      if (auto sequence = sequenceNamed(*name)) return sequence;
    }
  }
  return defaultSequence();
}

std::optional<KSTNRendererSequences::Sequence> KSTNRendererSequences::defaultSequence() const {
  const nlohmann::json* name = member(sequences_, "Default");
  return name ? sequenceNamed(*name) : std::nullopt;
}

// The default applies only when "Reset" is absent; a "Reset" name without a step list gives none.
std::optional<KSTNRendererSequences::Sequence> KSTNRendererSequences::resetSequence() const {
  if (const nlohmann::json* name = member(sequences_, "Reset")) return sequenceNamed(*name);
  return defaultSequence();
}

}  // namespace kst
