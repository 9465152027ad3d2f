// Which UPnP action sequence one renderer family uses to go from the item it
// plays to the requested one. Immutable once built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kst {

class KSTNRendererSequences {
 public:
  using Sequence = std::vector<std::string>;  // step names: "Stop", "Reset", "SetURI", "Play"

  // The family's sequence table and the list's "SequenceDescriptions".
  KSTNRendererSequences(nlohmann::json sequences, nlohmann::json sequenceDescriptions);

  // The media types are `KSTNMediaType` values of the current and the requested
  // item (0 when there is no current item); transportState is the renderer
  // controller's numbering (1 paused playback). Falls back to `defaultSequence`.
  std::optional<Sequence> sequenceForTransitionFromMediaItem(int32_t currentMediaType,
                                                             int32_t transportState,
                                                             int32_t requestedMediaType) const;
  std::optional<Sequence> defaultSequence() const;
  std::optional<Sequence> resetSequence() const;

  const nlohmann::json& sequences() const { return sequences_; }
  const nlohmann::json& sequenceDescriptions() const { return sequenceDescriptions_; }

 private:
  std::optional<Sequence> sequenceNamed(const nlohmann::json& name) const;

  nlohmann::json sequences_;
  nlohmann::json sequenceDescriptions_;
};

}  // namespace kst
