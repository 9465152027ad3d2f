// The UPnP actions a renderer controller sends, their names and default
// response time-outs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kst {

// Codes cross into the capability list by name ("ActionPlay" …), so they stay plain integers.
enum KSTNRendererAction : int32_t {
  ActionUnknown = -1,
  ActionSetAVTransportURI = 0,
  ActionPlay = 1,
  ActionStop = 2,
  ActionPause = 3,
  ActionSeek = 4,
  ActionGetCurrentTransportActions = 5,
  ActionGetTransportInfo = 6,
  ActionGetPositionInfo = 7,
  ActionGetMediaInfo = 8,
  ActionSetVolume = 9,
  ActionSetMute = 10,
  ActionGetVolume = 11,
  ActionGetMute = 12,
  ActionGetProtocolInfo = 13,
};

class KSTNRendererUPnPActions {
 public:
  static constexpr int32_t kFirstAction = ActionSetAVTransportURI;
  static constexpr int32_t kLastAction = ActionGetProtocolInfo;

  // The action's name, or "name:info" with a text; none for a code outside the table.
  static std::optional<std::string> nameForAction(
      int32_t action, const std::optional<std::string>& info = std::nullopt);
  // Seconds: 15 for ActionUnknown, SetAVTransportURI and Seek, 10 for every other code.
  static double defaultTimeoutForAction(int32_t action);
};

}  // namespace kst
