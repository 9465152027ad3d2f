// The media controller on its own: which devices it accepts, how it sends
// actions and how it reads answers into records for its delegate.
#include "KSTNDLNA/UPnP/PLT_MediaController.h"

#include <gtest/gtest.h>

#include "ControlTestRenderer.h"
#include "KSTNDLNA/UPnP/PLT_Action.h"
#include "KSTNDLNA/UPnP/PLT_MediaControllerAnswers.h"
#include "support/WaitUntil.h"

namespace kst::upnp {
namespace {

using test::ScriptedRendererRecord;

// Writes every delegate call as one line.
class LineDelegate : public PLT_MediaControllerDelegate {
 public:
  // Holds the calls in the order they came, so a test can compare the whole list, check just the
  // last line, or compare sizes to show that nothing was called.
  std::vector<std::string> lines;
  bool accept = true;

  bool OnMRAdded(PLT_DeviceDataReference& device) override {
    lines.push_back("+" + device->GetUUID());
    // The answer matters beyond this class: in the send test the SUBSCRIBE requests for the three
    // services follow from this yes.
    return accept;
  }
  void OnMRRemoved(PLT_DeviceDataReference& device) override {
    lines.push_back("-" + device->GetUUID());
  }
  void OnMRStateVariablesChanged(PLT_Service* service,
                                 std::vector<PLT_StateVariable*>* vars) override {
    // Writes the number of variables and not their names, so one changed variable of AVTransport
    // gives "vars AVTransport 1".
    lines.push_back("vars " + service->GetServiceName() + " " + std::to_string(vars->size()));
  }
  void OnGetCurrentTransportActionsResult(NPT_Result res, PLT_DeviceDataReference& device,
                                          PLT_StringList* actions, void*) override {
    // "null" stands for a missing list and "[]" for an empty one, so a failed answer can't be
    // mistaken for a renderer that allows no actions.
    Line("Actions", res, device, actions ? Join(*actions) : "null");
  }
  void OnGetMediaInfoResult(NPT_Result res, PLT_DeviceDataReference& device, PLT_MediaInfo* info,
                            void*) override {
    // The text is the track count, the duration in seconds and the current URI: two tracks of
    // 0:01:00 at "u" give "2 60 u". A failed answer has no record and gives "null".
    Line("MediaInfo", res, device,
         info ? std::to_string(info->num_tracks) + " " + std::to_string(info->media_duration) +
                    " " + info->cur_uri
              : "null");
  }
  void OnGetPositionInfoResult(NPT_Result res, PLT_DeviceDataReference& device,
                               PLT_PositionInfo* info, void*) override {
    // The numbers are track, duration, relative time, absolute time, relative count and absolute
    // count, in that order. With the result code in front, "PositionInfo 0 1 200 0 -1 3 -4" reads
    // as success, track 1, 200 s long, relative time 0, absolute time -1, counts 3 and -4.
    Line("PositionInfo", res, device,
         info ? std::to_string(info->track) + " " + std::to_string(info->track_duration) + " " +
                    std::to_string(info->rel_time) + " " + std::to_string(info->abs_time) + " " +
                    std::to_string(info->rel_count) + " " + std::to_string(info->abs_count)
              : "null");
  }
  void OnGetTransportInfoResult(NPT_Result res, PLT_DeviceDataReference& device,
                                PLT_TransportInfo* info, void*) override {
    Line("TransportInfo", res, device,
         info ? info->cur_transport_state + " " + info->cur_transport_status + " " + info->cur_speed
              : "null");
  }
  void OnGetProtocolInfoResult(NPT_Result res, PLT_DeviceDataReference& device,
                               PLT_StringList* sources, PLT_StringList* sinks, void*) override {
    Line("ProtocolInfo", res, device,
         sources && sinks ? Join(*sources) + " / " + Join(*sinks) : "null");
  }
  void OnGetMuteResult(NPT_Result res, PLT_DeviceDataReference& device, const std::string& channel,
                       bool mute, void*) override {
    Line("Mute", res, device, channel + " " + (mute ? "yes" : "no"));
  }
  void OnGetVolumeResult(NPT_Result res, PLT_DeviceDataReference& device,
                         const std::string& channel, uint32_t volume, void*) override {
    // A failed answer comes with an empty channel and volume 0. The empty channel leaves two
    // spaces in a row, which is why the expected line is "Volume -1  0"; the gap is part of the
    // comparison.
    Line("Volume", res, device, channel + " " + std::to_string(volume));
  }
  void OnPlayResult(NPT_Result res, PLT_DeviceDataReference& device, void*) override {
    // The empty text adds nothing, not even a space, so a successful answer is exactly "Play 0".
    Line("Play", res, device, "");
  }
  void OnSetVolumeResult(NPT_Result res, PLT_DeviceDataReference& device, void*) override {
    Line("SetVolume", res, device, "");
  }

 private:
  // The brackets and bars keep empty items visible: Play, Stop, an empty item and Seek become
  // "[Play|Stop||Seek]", where a plain join could hide the gap.
  static std::string Join(const PLT_StringList& list) {
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) out += (i ? "|" : "") + list[i];
    return out + "]";
  }
  // Builds name, result code, an optional " nodevice" and the text, in that order. The device is
  // tested for null and not read, because an answer can come after its device has left; that case
  // gives "Play -1 nodevice".
  void Line(const char* name, NPT_Result res, PLT_DeviceDataReference& device,
            const std::string& text) {
    std::string line = std::string(name) + " " + std::to_string(res) + (device ? "" : " nodevice");
    if (!text.empty()) line += " " + text;
    lines.push_back(line);
  }
};

// The control point is not started in these tests: they call the controller's listener methods
// directly, so nothing depends on a network or on timing. The member order matters, since the
// controller is built from the two members above it and is destroyed before them.
class MediaControllerTest : public ::testing::Test {
 protected:
  std::shared_ptr<PLT_CtrlPoint> cp_ = PLT_CtrlPoint::Create();
  LineDelegate delegate_;
  PLT_MediaController mc_{cp_, &delegate_};
};

// A MediaRenderer needs RenderingControl and ConnectionManager but may lack AVTransport, while the
// dial, Roku player and tvdevice types pass with no services at all. The device type is compared
// with regard to letter case, the UUID without. The rows run in order and share one controller, so
// "R1" is refused only because "r1" was accepted before it.
TEST_F(MediaControllerTest, AcceptsRenderersAndDirectTypes) {
  struct Row {
    const char* name;
    PLT_DeviceDataReference device;
    NPT_Result result;
  };
  // Passed explicitly because a record made without this argument does carry services, as the
  // first row needs in order to be accepted.
  const std::vector<std::string> noServices;
  Row rows[] = {
      {"renderer", ScriptedRendererRecord("r1"), NPT_SUCCESS},
      {"same UUID in other letter case", ScriptedRendererRecord("R1"), NPT_FAILURE},
      {"renderer without AVTransport",
       ScriptedRendererRecord("r2", "urn:schemas-upnp-org:device:MediaRenderer:1",
                              {"RenderingControl", "ConnectionManager"}),
       NPT_SUCCESS},
      {"renderer without RenderingControl",
       ScriptedRendererRecord("r3", "urn:schemas-upnp-org:device:MediaRenderer:1",
                              {"AVTransport", "ConnectionManager"}),
       NPT_FAILURE},
      {"renderer without ConnectionManager",
       ScriptedRendererRecord("r4", "urn:schemas-upnp-org:device:MediaRenderer:1",
                              {"AVTransport", "RenderingControl"}),
       NPT_FAILURE},
      {"renderer of version 2 with services of version 2",
       ScriptedRendererRecord("r5", "urn:schemas-upnp-org:device:MediaRenderer:2",
                              {"AVTransport", "RenderingControl", "ConnectionManager"}, 2),
       NPT_SUCCESS},
      {"DIAL device without services",
       ScriptedRendererRecord("d1", "urn:dial-multiscreen-org:device:dial:1", noServices),
       NPT_SUCCESS},
      {"Roku player", ScriptedRendererRecord("k1", "urn:roku-com:device:player:1-0", noServices),
       NPT_SUCCESS},
      {"tvdevice",
       ScriptedRendererRecord("t1", "urn:schemas-upnp-org:device:tvdevice:1", noServices),
       NPT_SUCCESS},
      {"media server", ScriptedRendererRecord("s1", "urn:schemas-upnp-org:device:MediaServer:1"),
       NPT_FAILURE},
      {"renderer prefix in other letter case",
       ScriptedRendererRecord("x1", "urn:schemas-upnp-org:device:mediarenderer:1"), NPT_FAILURE},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(row.device);
    EXPECT_EQ(mc_.OnDeviceAdded(row.device), row.result);
  }
  // Refused devices must leave no trace, so eleven rows give six lines. The second row would
  // otherwise show up as "+R1".
  EXPECT_EQ(delegate_.lines, (std::vector<std::string>{"+r1", "+r2", "+r5", "+d1", "+k1", "+t1"}));

  // Services of version 2 are forced to version 1, so the ":1" actions find them.
  PLT_DeviceDataReference r5;
  // The device was added as "r5"; asking for "R5" shows that the lookup ignores letter case, as
  // the duplicate check does.
  ASSERT_EQ(mc_.FindRenderer("R5", r5), NPT_SUCCESS);
  for (const auto& service : r5->GetServices())
    EXPECT_EQ(service->GetServiceType().back(), '1') << service->GetServiceType();
  PLT_ActionDesc* play = nullptr;
  // The lookup names the service by its version 1 type, although the record was made with version
  // 2 services. It would fail here if acceptance had left the types as they were.
  EXPECT_EQ(cp_->FindActionDesc(r5, PLT_MediaController::kAVTransport, "Play", play), NPT_SUCCESS);
  EXPECT_TRUE(mc_.CanSetNextAVTransportURI(r5));
  PLT_DeviceDataReference none;
  // An empty reference is a permitted input and gives no, so a caller need not test for a device
  // first.
  EXPECT_FALSE(mc_.CanSetNextAVTransportURI(none));
  EXPECT_EQ(mc_.FindRenderer("nobody", none), NPT_ERROR_NO_SUCH_ITEM);

  // Removal: the accepted types only, each once; afterwards the UUID is free again.
  EXPECT_EQ(mc_.OnDeviceRemoved(rows[0].device), NPT_SUCCESS);
  // The first removal already took the device out, so repeating it fails. The same goes for row 9,
  // the media server, which was refused when added. Row 6 is the dial device, hence "-d1" below.
  EXPECT_EQ(mc_.OnDeviceRemoved(rows[0].device), NPT_FAILURE);
  EXPECT_EQ(mc_.OnDeviceRemoved(rows[9].device), NPT_FAILURE);
  EXPECT_EQ(mc_.OnDeviceRemoved(rows[6].device), NPT_SUCCESS);
  EXPECT_EQ(delegate_.lines.back(), "-d1");
  EXPECT_EQ(mc_.OnDeviceAdded(rows[0].device), NPT_SUCCESS);
}

// Sets outputs as an answer would, then hands the action to the controller.
std::shared_ptr<PLT_Action> Answered(const PLT_DeviceDataReference& device, std::string_view type,
                                     const char* name,
                                     std::vector<std::pair<const char*, std::string>> outputs) {
  // Returns null when the service or the action is not in the description, or when an output can't
  // be set. Rows that build actions this way assert the pointer first, so a mistake in the test
  // data is told apart from a wrong answer of the controller.
  PLT_Service* service = nullptr;
  if (NPT_FAILED(device->FindServiceByType(type, service))) return nullptr;
  PLT_ActionDesc* desc = service->FindActionDesc(name);
  if (!desc) return nullptr;
  auto action = std::make_shared<PLT_Action>(*desc, device);
  // Only the outputs listed are set. A test leaves some out to play a renderer whose answer lacks
  // them.
  for (const auto& [n, v] : outputs)
    if (NPT_FAILED(action->SetArgumentValue(n, v))) return nullptr;
  return action;
}

TEST_F(MediaControllerTest, AnswersBecomeRecords) {
  auto device = ScriptedRendererRecord("r1");
  // The device has to be accepted before the rows run: the controller looks it up for each answer,
  // and without it every row would end as the late answer at the end does, with -1 and no device.
  ASSERT_EQ(mc_.OnDeviceAdded(device), NPT_SUCCESS);
  const auto avt = PLT_MediaController::kAVTransport;
  const auto rc = PLT_MediaController::kRenderingControl;
  const auto cm = PLT_MediaController::kConnectionManager;
  // Only the four fields that the rows vary are parameters. Track 1 and AbsCount -4 are fixed, so
  // each readable record starts with 1 and ends with -4.
  auto position = [](std::string duration, std::string rel, std::string abs, std::string relCount) {
    return std::vector<std::pair<const char*, std::string>>{
        {"Track", "1"},         {"TrackDuration", duration},
        {"TrackMetaData", ""},  {"TrackURI", "http://x/1"},
        {"RelTime", rel},       {"AbsTime", abs},
        {"RelCount", relCount}, {"AbsCount", "-4"}};
  };
  // Varies the track count and the duration only. The remaining outputs are set, if mostly to
  // empty text, so that a failing row fails because of its duration and not because of a missing
  // output.
  auto mediaInfo = [](std::string tracks, std::string duration) {
    return std::vector<std::pair<const char*, std::string>>{
        {"NrTracks", tracks}, {"MediaDuration", duration},
        {"CurrentURI", "u"},  {"CurrentURIMetaData", ""},
        {"NextURI", ""},      {"NextURIMetaData", ""},
        {"PlayMedium", ""},   {"RecordMedium", ""},
        {"WriteStatus", ""}};
  };
  // "result" and "errorCode" go in, "line" and "returned" are expected. Time stamps become whole
  // seconds: "0:03:20.500" is 3 * 60 + 20 = 200 and "1:02:03.9" is 3600 + 120 + 3 = 3723. In a
  // position answer NOT_IMPLEMENTED gives 0 and an unreadable relative or absolute time -1, but an
  // empty count fails the record. In a media info answer NOT_IMPLEMENTED fails it as well.
  struct Row {
    const char* name;
    std::string_view type;
    const char* action;
    std::vector<std::pair<const char*, std::string>> outputs;
    NPT_Result result;
    int errorCode;
    std::string line;  // empty: no callback
    NPT_Result returned;
  } rows[] = {
      {"time stamps", avt, "GetPositionInfo", position("0:03:20.500", "NOT_IMPLEMENTED", "12", "3"),
       0, 0, "PositionInfo 0 1 200 0 -1 3 -4", 0},
      {"hours and a fraction", avt, "GetPositionInfo",
       position("10:00:01", "1:02:03.9", "00:00:00", "+7"), 0, 0,
       "PositionInfo 0 1 36001 3723 0 7 -4", 0},
      {"unreadable duration gives 0", avt, "GetPositionInfo",
       position("abc", "0:00:05", "x:y", "0"), 0, 0, "PositionInfo 0 1 0 5 -1 0 -4", 0},
      {"empty RelCount", avt, "GetPositionInfo", position("0:00:10", "0:00:05", "0:00:05", ""), 0,
       0, "PositionInfo -1 null", -1},
      {"media duration NOT_IMPLEMENTED", avt, "GetMediaInfo", mediaInfo("1", "NOT_IMPLEMENTED"), 0,
       0, "MediaInfo -1 null", -1},
      {"media info", avt, "GetMediaInfo", mediaInfo(" 2", "0:01:00"), 0, 0, "MediaInfo 0 2 60 u",
       0},
      {"actions list",
       avt,
       "GetCurrentTransportActions",
       {{"Actions", " Play, Stop ,,Seek, "}},
       0,
       0,
       "Actions 0 [Play|Stop||Seek]",
       0},
      {"transport info",
       avt,
       "GetTransportInfo",
       {{"CurrentTransportState", "PLAYING"},
        {"CurrentTransportStatus", "OK"},
        {"CurrentSpeed", "1"}},
       0,
       0,
       "TransportInfo 0 PLAYING OK 1",
       0},
      {"transport info with an output missing",
       avt,
       "GetTransportInfo",
       {{"CurrentTransportState", "PLAYING"}},
       0,
       0,
       "TransportInfo -1 null",
       -1},
      {"transport info after a time-out",
       avt,
       "GetTransportInfo",
       {},
       NPT_ERROR_TIMEOUT,
       0,
       "TransportInfo -1 null",
       -1},
      {"answer carrying a UPnP error",
       rc,
       "GetVolume",
       {{"Channel", "Master"}, {"CurrentVolume", "5"}},
       0,
       402,
       "Volume -1  0",
       -1},
      {"volume",
       rc,
       "GetVolume",
       {{"Channel", "Master"}, {"CurrentVolume", "37"}},
       0,
       0,
       "Volume 0 Master 37",
       0},
      {"unreadable volume",
       rc,
       "GetVolume",
       {{"Channel", "Master"}, {"CurrentVolume", "-1"}},
       0,
       0,
       "Volume -1  0",
       -1},
      {"mute TRUE",
       rc,
       "GetMute",
       {{"Channel", "Master"}, {"CurrentMute", "TRUE"}},
       0,
       0,
       "Mute 0 Master yes",
       0},
      {"mute 0",
       rc,
       "GetMute",
       {{"Channel", "Master"}, {"CurrentMute", "0"}},
       0,
       0,
       "Mute 0 Master no",
       0},
      {"protocol info",
       cm,
       "GetProtocolInfo",
       {{"Source", ""}, {"Sink", "http-get:*:video/mp4:*, http-get:*:audio/mpeg:*"}},
       0,
       0,
       "ProtocolInfo 0 [] / [http-get:*:video/mp4:*|http-get:*:audio/mpeg:*]",
       0},
      {"play passes its code on",
       avt,
       "Play",
       {},
       NPT_ERROR_TIMEOUT,
       0,
       "Play -20014",
       NPT_ERROR_TIMEOUT},
      {"set volume", rc, "SetVolume", {}, 0, 0, "SetVolume 0", 0},
      {"next URI reaches no callback", avt, "SetNextAVTransportURI", {}, 0, 0, "", 0},
  };
  // Answers with a record turn any failure into -1: a time-out of GetTransportInfo is reported as
  // "TransportInfo -1 null". Play has no record to read and hands its code on unchanged, so the
  // same time-out arrives as -20014.
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto action = Answered(device, row.type, row.action, row.outputs);
    ASSERT_TRUE(action);
    // The error is set after the outputs, so the GetVolume row holds both a readable volume of 5
    // and error 402. The error wins: the delegate sees -1 and volume 0, not 5.
    if (row.errorCode) action->SetError(row.errorCode, "Invalid Args");
    // Remembered per row to prove that one answer makes exactly one callback, or none for
    // SetNextAVTransportURI, which still returns success.
    const size_t before = delegate_.lines.size();
    EXPECT_EQ(mc_.OnActionResponse(row.result, action, nullptr), row.returned);
    if (row.line.empty()) {
      EXPECT_EQ(delegate_.lines.size(), before);
    } else {
      ASSERT_EQ(delegate_.lines.size(), before + 1);
      EXPECT_EQ(delegate_.lines.back(), row.line);
    }
  }

  // The device left before its answer: the callback still runs, with -1 and no device.
  auto late = Answered(device, avt, "Play", {});
  ASSERT_EQ(mc_.OnDeviceRemoved(device), NPT_SUCCESS);
  // The action was built while the device was still accepted, and the result handed in is success.
  // The failure comes from the controller's own lookup, which no longer finds the renderer.
  EXPECT_EQ(mc_.OnActionResponse(NPT_SUCCESS, late, nullptr), NPT_FAILURE);
  EXPECT_EQ(delegate_.lines.back(), "Play -1 nodevice");
}

// The readers on their own: what each record holds, and which missing or
// unreadable outputs fail it.
TEST_F(MediaControllerTest, ReadersFillRecordsAndSayWhatWasMissing) {
  // The device is not added to the controller here, because the readers take just the action and
  // its outputs.
  auto device = ScriptedRendererRecord("r1");
  const auto avt = PLT_MediaController::kAVTransport;
  const auto rc = PLT_MediaController::kRenderingControl;
  const auto cm = PLT_MediaController::kConnectionManager;

  // The three numbers 4, 5 and 7 differ, so a reader that mixed up two outputs would be noticed.
  auto info = Answered(device, cm, "GetCurrentConnectionInfo",
                       {{"RcsID", "4"},
                        {"AVTransportID", "5"},
                        {"ProtocolInfo", "http-get:*:video/mp4:*"},
                        {"PeerConnectionManager", "uuid:x/CM"},
                        {"PeerConnectionID", "7"},
                        {"Direction", "Input"},
                        {"Status", "OK"}});
  ASSERT_TRUE(info);
  PLT_ConnectionInfo connection;
  EXPECT_TRUE(ReadConnectionInfo(*info, connection));
  EXPECT_EQ(connection.rcs_id, 4u);
  EXPECT_EQ(connection.avtransport_id, 5u);
  EXPECT_EQ(connection.protocol_info, "http-get:*:video/mp4:*");
  EXPECT_EQ(connection.peer_connection_mgr, "uuid:x/CM");
  EXPECT_EQ(connection.peer_connection_id, 7);
  EXPECT_EQ(connection.direction, "Input");
  EXPECT_EQ(connection.status, "OK");

  // Mixes good and bad values in one answer: the duration falls back to 0 and the unreadable
  // RelTime to -1, while "0:00:09" still gives 9. Counts take a sign, so "-3" and "+8" become -3
  // and 8.
  auto position = Answered(device, avt, "GetPositionInfo",
                           {{"Track", "2"},
                            {"TrackDuration", "NOT_IMPLEMENTED"},
                            {"TrackMetaData", "<DIDL-Lite/>"},
                            {"TrackURI", "http://x/2"},
                            {"RelTime", "bad"},
                            {"AbsTime", "0:00:09"},
                            {"RelCount", "-3"},
                            {"AbsCount", "+8"}});
  ASSERT_TRUE(position);
  PLT_PositionInfo p;
  EXPECT_TRUE(ReadPositionInfo(*position, p)) << "lenient time stamps never fail the answer";
  EXPECT_EQ(p.track, 2u);
  EXPECT_EQ(p.track_duration, 0);
  EXPECT_EQ(p.track_metadata, "<DIDL-Lite/>");
  EXPECT_EQ(p.track_uri, "http://x/2");
  EXPECT_EQ(p.rel_time, -1);
  EXPECT_EQ(p.abs_time, 9);
  EXPECT_EQ(p.rel_count, -3);
  EXPECT_EQ(p.abs_count, 8);

  struct Row {
    const char* name;
    std::shared_ptr<PLT_Action> action;
    // Gives readers with different record types one signature. Each lambda makes its own record
    // and returns whether the reading went as the row describes.
    std::function<bool(const PLT_Action&)> read;
    bool ok;
  } rows[] = {
      {"strict media duration", Answered(device, avt, "GetMediaInfo", {{"MediaDuration", "x"}}),
       [](const PLT_Action& a) {
         PLT_MediaInfo m;
         return ReadMediaInfo(a, m);
       },
       false},
      {"transport info without its outputs", Answered(device, avt, "GetTransportInfo", {}),
       [](const PLT_Action& a) {
         PLT_TransportInfo t;
         return ReadTransportInfo(a, t);
       },
       false},
      {"volume out of range", Answered(device, rc, "GetVolume", {{"CurrentVolume", "-1"}}),
       [](const PLT_Action& a) {
         std::string channel;
         uint32_t volume = 0;
         return ReadVolume(a, channel, volume);
       },
       false},
      {"mute \"on\" is no",
       Answered(device, rc, "GetMute", {{"Channel", "Master"}, {"CurrentMute", "on"}}),
       [](const PLT_Action& a) {
         std::string channel;
         // Starts as true so that the check below proves that the reader wrote false; starting
         // from false, a reader that left it untouched would pass too. "on" counts as a readable
         // no, not as a failure.
         bool mute = true;
         return ReadMute(a, channel, mute) && !mute;
       },
       true},
      {"connection IDs", Answered(device, cm, "GetCurrentConnectionIDs", {{"ConnectionIDs", "0"}}),
       [](const PLT_Action& a) {
         PLT_StringList ids;
         return ReadConnectionIDs(a, ids) && ids == PLT_StringList{"0"};
       },
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(row.action);
    EXPECT_EQ(row.read(*row.action), row.ok);
  }
}

TEST_F(MediaControllerTest, EventsReachTheDelegateForAcceptedRenderersOnly) {
  auto renderer = ScriptedRendererRecord("r1");
  // Made with its services, AVTransport among them, so that the refusal of its event further down
  // is due to the device type and not to a missing service.
  auto dial = ScriptedRendererRecord("d1", "urn:dial-multiscreen-org:device:dial:1");
  ASSERT_TRUE(renderer && dial);
  PLT_Service* avt = nullptr;
  PLT_Service* dialAvt = nullptr;
  ASSERT_EQ(renderer->FindServiceByType(PLT_MediaController::kAVTransport, avt), NPT_SUCCESS);
  ASSERT_EQ(dial->FindServiceByType(PLT_MediaController::kAVTransport, dialAvt), NPT_SUCCESS);
  std::vector<PLT_StateVariable*> vars{avt->FindStateVariable("TransportState")};

  // Two refusals are kept apart: NPT_ERROR_NO_SUCH_ITEM for a device that the controller has not
  // accepted, and NPT_FAILURE for an accepted device that is no renderer.
  EXPECT_EQ(mc_.OnEventNotify(avt, &vars), NPT_ERROR_NO_SUCH_ITEM) << "not accepted yet";
  ASSERT_EQ(mc_.OnDeviceAdded(renderer), NPT_SUCCESS);
  ASSERT_EQ(mc_.OnDeviceAdded(dial), NPT_SUCCESS);
  EXPECT_EQ(mc_.OnEventNotify(avt, &vars), NPT_SUCCESS);
  EXPECT_EQ(mc_.OnEventNotify(dialAvt, &vars), NPT_FAILURE) << "only renderers have events";
  EXPECT_EQ(delegate_.lines, (std::vector<std::string>{"+r1", "+d1", "vars AVTransport 1"}));
  // Without a delegate the event still succeeds but goes nowhere, so the list stays at the three
  // lines compared above.
  mc_.SetDelegate(nullptr);
  EXPECT_EQ(mc_.OnEventNotify(avt, &vars), NPT_SUCCESS);
  EXPECT_EQ(delegate_.lines.size(), 3u);
}

// Spaces around an item are removed, but a tab is kept, as in "\tb". Empty items in the middle
// count, while an empty end after the last comma is dropped: "," gives one empty item and not two,
// and empty text gives none.
TEST_F(MediaControllerTest, ParseCSV) {
  struct Row {
    const char* text;
    PLT_StringList expected;
  } rows[] = {
      {"", {}},    {"Play", {"Play"}},      {" Play, Stop ,,Seek, ", {"Play", "Stop", "", "Seek"}},
      {",", {""}}, {"a,\tb", {"a", "\tb"}},
  };
  for (const auto& row : rows) {
    PLT_StringList values;
    EXPECT_EQ(PLT_MediaController::ParseCSV(row.text, values), NPT_SUCCESS);
    EXPECT_EQ(values, row.expected) << row.text;
  }
}

TEST_F(MediaControllerTest, ProtocolInfoMatchingAndStoredState) {
  // The first sink takes any audio/mpeg through its "*" in the last field; the second takes
  // video/mp4 only with the profile it names.
  const PLT_StringList sinks = {"http-get:*:audio/mpeg:*",
                                "http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC_520"};
  // The MIME type is compared without regard to letter case. A profile followed by further
  // parameters, here DLNA.ORG_OP, still matches a sink that names the profile alone. Another
  // profile, another protocol and text that is no protocol info all give the same
  // NPT_ERROR_NO_SUCH_ITEM.
  struct Row {
    const char* offered;
    NPT_Result result;
  } rows[] = {
      {"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3", NPT_SUCCESS},
      {"http-get:*:AUDIO/MPEG:*", NPT_SUCCESS},
      {"http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC_520;DLNA.ORG_OP=01", NPT_SUCCESS},
      {"http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_MP_HD_720p_AAC", NPT_ERROR_NO_SUCH_ITEM},
      {"rtsp-rtp-udp:*:audio/mpeg:*", NPT_ERROR_NO_SUCH_ITEM},
      {"not protocol info", NPT_ERROR_NO_SUCH_ITEM},
  };
  for (const auto& row : rows)
    EXPECT_EQ(mc_.FindMatchingProtocolInfo(sinks, row.offered), row.result) << row.offered;

  // The stored state that events fill.
  auto device = ScriptedRendererRecord("r1");
  ASSERT_EQ(mc_.OnDeviceAdded(device), NPT_SUCCESS);
  PLT_Service* cm = nullptr;
  ASSERT_EQ(device->FindServiceByType(PLT_MediaController::kConnectionManager, cm), NPT_SUCCESS);
  // Written straight into the service, in place of an event. The controller reads this variable
  // back and splits it at the comma into the two sinks expected below.
  ASSERT_EQ(
      cm->SetStateVariable("SinkProtocolInfo", "http-get:*:audio/mpeg:*,http-get:*:video/mp4:*"),
      NPT_SUCCESS);
  PLT_StringList stored;
  ASSERT_EQ(mc_.GetProtocolInfoSink("R1", stored), NPT_SUCCESS);
  EXPECT_EQ(stored, (PLT_StringList{"http-get:*:audio/mpeg:*", "http-get:*:video/mp4:*"}));
  KSTNDidlObject item;
  // Neither resource has index 9, so the 1 found later must have been written by the call.
  uint32_t index = 9;
  // An item without resources is an invalid input, which differs from an item whose resources
  // don't match; that case is checked last.
  EXPECT_EQ(mc_.FindBestResource(device, item, index), NPT_ERROR_INVALID_PARAMETERS);
  item.resources.resize(2);
  // The stored sinks take audio/mpeg and video/mp4, so the PNG resource is passed over and the MP4
  // one gives index 1. With the MP4 entry removed below, nothing is left that matches.
  item.resources[0].protocolInfo = "http-get:*:image/png:*";
  item.resources[1].protocolInfo = "http-get:*:video/mp4:*";
  EXPECT_EQ(mc_.FindBestResource(device, item, index), NPT_SUCCESS);
  EXPECT_EQ(index, 1u);
  item.resources.pop_back();
  EXPECT_EQ(mc_.FindBestResource(device, item, index), NPT_ERROR_NO_SUCH_ITEM);
  std::string state;
  EXPECT_EQ(mc_.GetTransportState("nobody", state), NPT_ERROR_NO_SUCH_ITEM);
  // With no event received, the transport state can already be read but the volume can't, so a
  // caller must check the result of GetVolumeState before using the number.
  EXPECT_EQ(mc_.GetTransportState("r1", state), NPT_SUCCESS);
  uint32_t volume = 0;
  EXPECT_NE(mc_.GetVolumeState("r1", volume), NPT_SUCCESS) << "no volume event yet";
}

// Sending: inputs are checked against the description before anything goes out.
class MediaControllerSendTest : public test::ControlPointLoopbackTest {};

TEST_F(MediaControllerSendTest, InputsInstanceIdAndRefusals) {
  // Declared before the controller that keeps its address, so it is destroyed after it.
  LineDelegate delegate;
  PLT_MediaController mc(cp_, &delegate);
  // The reply has to be in place before SetMute is sent. It is an empty SetMuteResponse in the
  // RenderingControl namespace, as this action has no outputs.
  renderer_.Script(
      "POST /control/RenderingControl",
      {200,
       {},
       test::SoapEnvelope("<u:SetMuteResponse xmlns:u=\"" +
                          std::string(PLT_MediaController::kRenderingControl) + "\"/>")});
  ASSERT_EQ(mc.OnDeviceAdded(device_), NPT_SUCCESS);
  ASSERT_EQ(mc.SetMute(device_, 3, "Master", true, nullptr), NPT_SUCCESS);
  // SetMute returns before the request has reached the renderer, so the test waits up to 3 s. The
  // count is asserted afterwards, which also ends the test before element 0 of an empty list is
  // read.
  kst::test::waitUntil([&] { return !renderer_.Requests("POST").empty(); }, 3 * kNsPerSec);
  ASSERT_EQ(renderer_.Requests("POST").size(), 1u);
  // The instance ID 3 is the one passed in, and true is sent as "1". The arguments are looked for
  // as one string, so their order counts as well.
  EXPECT_NE(renderer_.Requests("POST")[0].body.find(
                "<InstanceID>3</InstanceID><Channel>Master</Channel><DesiredMute>1</DesiredMute>"),
            std::string::npos)
      << renderer_.Requests("POST")[0].body;

  // The delegate answered yes: each of the three services is subscribed
  // (the requests run on threads of their own, so they may arrive in any order).
  kst::test::waitUntil([&] { return renderer_.Requests("SUBSCRIBE").size() >= 3; }, 3 * kNsPerSec);
  std::vector<std::string> targets;
  for (const auto& r : renderer_.Requests("SUBSCRIBE")) targets.push_back(r.target);
  std::sort(targets.begin(), targets.end());
  // The wait above ends at three or more requests. Comparing the whole list also catches a service
  // that was subscribed twice.
  EXPECT_EQ(targets, (std::vector<std::string>{"/event/AVTransport", "/event/ConnectionManager",
                                               "/event/RenderingControl"}));

  // A volume outside the declared range is refused before sending.
  EXPECT_EQ(mc.SetVolume(device_, 0, "Master", 101, nullptr), NPT_ERROR_INVALID_PARAMETERS);
  // An action the description does not declare.
  auto r2 = ScriptedRendererRecord("r2", "urn:schemas-upnp-org:device:MediaRenderer:1",
                                   {"RenderingControl", "ConnectionManager"});
  // This record has no AVTransport service and therefore no Play. The refusal is NPT_FAILURE,
  // unlike the NPT_ERROR_NO_SUCH_ITEM below, where the device itself is not found.
  EXPECT_EQ(mc.Play(r2, 0, "1", nullptr), NPT_FAILURE);
  // A stopped control point lists no devices: the action cannot be built.
  ASSERT_EQ(cp_->Stop(*listen_), NPT_SUCCESS);
  EXPECT_EQ(mc.GetProtocolInfo(device_, nullptr), NPT_ERROR_NO_SUCH_ITEM)
      << "the stopped control point no longer lists the device";
}

}  // namespace
}  // namespace kst::upnp
