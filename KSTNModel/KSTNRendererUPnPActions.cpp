/*
 * Turns action codes into names and default time-outs, with the name table read at code + 1
 * because the codes start at -1.
 */
#include "KSTNModel/KSTNRendererUPnPActions.h"

namespace kst {
namespace {

// Kept in the order of the codes: a name out of place would answer for another action.
constexpr const char* kNames[] = {
    "ActionUnknown",
    "ActionSetAVTransportURI",
    "ActionPlay",
    "ActionStop",
    "ActionPause",
    "ActionSeek",
    "ActionGetCurrentTransportActions",
    "ActionGetTransportInfo",
    "ActionGetPositionInfo",
    "ActionGetMediaInfo",
    "ActionSetVolume",
    "ActionSetMute",
    "ActionGetVolume",
    "ActionGetMute",
    "ActionGetProtocolInfo",
};

}  // namespace

std::optional<std::string> KSTNRendererUPnPActions::nameForAction(
    int32_t action, const std::optional<std::string>& info) {
  // Keeps the index within 0 to 14, the bounds of kNames.
  if (action < ActionUnknown || action > kLastAction) return std::nullopt;
  std::string name = kNames[action + 1];
  if (info) name += ":" + *info;
  return name;
}

double KSTNRendererUPnPActions::defaultTimeoutForAction(int32_t action) {
  switch (action) {
    case ActionUnknown:
    case ActionSetAVTransportURI:
    case ActionSeek:
      return 15;
    default:
      return 10;
  }
}

}  // namespace kst
