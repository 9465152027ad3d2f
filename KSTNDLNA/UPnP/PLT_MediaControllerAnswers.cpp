/*
 * Turns the output arguments of an answered action into the controller's records. Each reader
 * wraps the action in a local Outputs, assigns its fields one after another through it, and
 * returns ok() last. A failed read does not stop the reader: Outputs remembers the failure while
 * the remaining fields are still assigned. A record can therefore be partly filled when the result
 * is false, and is complete only when it is true.
 */
#include "KSTNDLNA/UPnP/PLT_MediaControllerAnswers.h"

#include "KSTNDLNA/UPnP/PltReaders.h"

namespace kst::upnp {
namespace {

// Reads the output arguments of one answer; `ok` turns false at the first
// argument that is missing or unreadable, and stays so.
class Outputs {
 public:
  explicit Outputs(const PLT_Action& action) : action_(action) {}

  bool ok() const { return ok_; }

  // A failed look-up only clears ok_ and the value is returned regardless, so ok() means something
  // only after the last read.
  std::string text(const char* argument) {
    std::string value;
    if (NPT_FAILED(action_.GetArgumentValue(argument, value))) ok_ = false;
    return value;
  }
  // A missing argument fails the answer through text(); what ParseCSV makes of the text has no
  // influence on ok_.
  PLT_StringList list(const char* argument) {
    PLT_StringList values;
    PLT_MediaController::ParseCSV(text(argument), values);
    return values;
  }
  uint32_t unsignedValue(const char* argument) {
    uint32_t value = 0;
    if (NPT_FAILED(action_.GetArgumentValue(argument, value))) ok_ = false;
    return value;
  }
  int32_t signedValue(const char* argument) {
    int32_t value = 0;
    if (NPT_FAILED(action_.GetArgumentValue(argument, value))) ok_ = false;
    return value;
  }
  // `strict` fails the answer when the stamp is unreadable; otherwise an
  // unreadable one gives `fallback`, and "NOT_IMPLEMENTED" gives 0.
  int64_t timeStamp(const char* argument, bool strict, int64_t fallback) {
    int64_t seconds = 0;
    // text() clears ok_ for a missing argument before `strict` is looked at, so even a lenient
    // stamp must be present; only its content may be unreadable.
    const std::string value = text(argument);
    if (NPT_SUCCEEDED(PLT_Didl::ParseTimeStamp(value, seconds))) return seconds;
    if (strict) ok_ = false;
    if (!strict && value == "NOT_IMPLEMENTED") return 0;
    return fallback;
  }

 private:
  // Held by reference: the action must outlive this object, which the readers ensure by keeping it
  // as a local.
  const PLT_Action& action_;
  bool ok_ = true;
};

}  // namespace

bool ReadTransportActions(const PLT_Action& action, PLT_StringList& actions) {
  Outputs out(action);
  actions = out.list("Actions");
  return out.ok();
}

bool ReadDeviceCapabilities(const PLT_Action& action, PLT_DeviceCapabilities& caps) {
  Outputs out(action);
  caps.play_media = out.list("PlayMedia");
  caps.rec_media = out.list("RecMedia");
  caps.rec_quality_modes = out.list("RecQualityModes");
  return out.ok();
}

bool ReadMediaInfo(const PLT_Action& action, PLT_MediaInfo& info) {
  Outputs out(action);
  info.num_tracks = out.unsignedValue("NrTracks");
  // The one strict stamp: an unreadable duration makes the result false, though the fields after
  // it are still read.
  info.media_duration = out.timeStamp("MediaDuration", true, 0);
  info.cur_uri = out.text("CurrentURI");
  info.cur_metadata = out.text("CurrentURIMetaData");
  info.next_uri = out.text("NextURI");
  info.next_metadata = out.text("NextURIMetaData");
  info.play_medium = out.text("PlayMedium");
  info.rec_medium = out.text("RecordMedium");
  info.write_status = out.text("WriteStatus");
  return out.ok();
}

bool ReadPositionInfo(const PLT_Action& action, PLT_PositionInfo& info) {
  Outputs out(action);
  info.track = out.unsignedValue("Track");
  info.track_duration = out.timeStamp("TrackDuration", false, 0);
  info.track_metadata = out.text("TrackMetaData");
  info.track_uri = out.text("TrackURI");
  // The fallback -1 keeps an unreadable position apart from 0, the start of the track;
  // "NOT_IMPLEMENTED" still ends up as 0.
  info.rel_time = out.timeStamp("RelTime", false, -1);
  info.abs_time = out.timeStamp("AbsTime", false, -1);
  info.rel_count = out.signedValue("RelCount");
  info.abs_count = out.signedValue("AbsCount");
  return out.ok();
}

bool ReadTransportInfo(const PLT_Action& action, PLT_TransportInfo& info) {
  Outputs out(action);
  info.cur_transport_state = out.text("CurrentTransportState");
  info.cur_transport_status = out.text("CurrentTransportStatus");
  info.cur_speed = out.text("CurrentSpeed");
  return out.ok();
}

bool ReadTransportSettings(const PLT_Action& action, PLT_TransportSettings& settings) {
  Outputs out(action);
  settings.play_mode = out.text("PlayMode");
  settings.rec_quality_mode = out.text("RecQualityMode");
  return out.ok();
}

bool ReadConnectionIDs(const PLT_Action& action, PLT_StringList& ids) {
  Outputs out(action);
  ids = out.list("ConnectionIDs");
  return out.ok();
}

bool ReadConnectionInfo(const PLT_Action& action, PLT_ConnectionInfo& info) {
  Outputs out(action);
  info.rcs_id = out.unsignedValue("RcsID");
  info.avtransport_id = out.unsignedValue("AVTransportID");
  info.protocol_info = out.text("ProtocolInfo");
  info.peer_connection_mgr = out.text("PeerConnectionManager");
  // Read as unsigned and then cast, which keeps the bits: 4294967295 becomes -1.
  info.peer_connection_id = static_cast<int32_t>(out.unsignedValue("PeerConnectionID"));
  info.direction = out.text("Direction");
  info.status = out.text("Status");
  return out.ok();
}

bool ReadProtocolInfo(const PLT_Action& action, PLT_StringList& sources, PLT_StringList& sinks) {
  Outputs out(action);
  sources = out.list("Source");
  sinks = out.list("Sink");
  return out.ok();
}

bool ReadMute(const PLT_Action& action, std::string& channel, bool& mute) {
  Outputs out(action);
  channel = out.text("Channel");
  // Text that IsTrue does not know counts as not muted and leaves the answer valid; a missing
  // argument fails it.
  mute = PLT_Service::IsTrue(out.text("CurrentMute"));
  return out.ok();
}

bool ReadVolume(const PLT_Action& action, std::string& channel, uint32_t& volume) {
  Outputs out(action);
  channel = out.text("Channel");
  volume = out.unsignedValue("CurrentVolume");
  return out.ok();
}

}  // namespace kst::upnp
