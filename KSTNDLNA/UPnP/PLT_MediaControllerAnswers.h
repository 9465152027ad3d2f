// Readers of the media controller's action answers: each fills one record
// from the output arguments of an answered action and says whether every
// argument it needs was there and readable. They touch nothing else, so the
// answer table of PLT_MediaController (and its tests) call them directly.
#pragma once

#include <cstdint>
#include <string>

#include "KSTNDLNA/UPnP/PLT_Action.h"
#include "KSTNDLNA/UPnP/PLT_MediaController.h"

namespace kst::upnp {

bool ReadTransportActions(const PLT_Action& action, PLT_StringList& actions);
bool ReadDeviceCapabilities(const PLT_Action& action, PLT_DeviceCapabilities& caps);
// MediaDuration must be a time stamp ("NOT_IMPLEMENTED" fails the answer).
bool ReadMediaInfo(const PLT_Action& action, PLT_MediaInfo& info);
// Unreadable time stamps do not fail the answer: TrackDuration gives 0, RelTime
// and AbsTime -1, and "NOT_IMPLEMENTED" gives 0.
bool ReadPositionInfo(const PLT_Action& action, PLT_PositionInfo& info);
bool ReadTransportInfo(const PLT_Action& action, PLT_TransportInfo& info);
bool ReadTransportSettings(const PLT_Action& action, PLT_TransportSettings& settings);
bool ReadConnectionIDs(const PLT_Action& action, PLT_StringList& ids);
bool ReadConnectionInfo(const PLT_Action& action, PLT_ConnectionInfo& info);
bool ReadProtocolInfo(const PLT_Action& action, PLT_StringList& sources, PLT_StringList& sinks);
bool ReadMute(const PLT_Action& action, std::string& channel, bool& mute);
bool ReadVolume(const PLT_Action& action, std::string& channel, uint32_t& volume);

}  // namespace kst::upnp
