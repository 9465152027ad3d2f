// A scripted media renderer for the tests of actions, subscriptions and the
// media controller: its description and service descriptions are served
// over loopback HTTP, and every other request (SOAP, SUBSCRIBE,
// UNSUBSCRIBE) is answered by what the test scripts for "METHOD /path".
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KSTNDLNA/UPnP/PLT_Action.h"
#include "KSTNDLNA/UPnP/PLT_CtrlPoint.h"
#include "KSTNDLNA/UPnP/PLT_DeviceData.h"
#include "support/LoopbackHttpServer.h"

namespace kst::upnp::test {

// One action of a service description, given by argument names alone. ScpdOf writes everything in
// `in` before anything in `out`, because UPnP requires input arguments to come first, and the
// order within each vector is the order in the XML.
struct ScpdAction {
  std::string name;
  std::vector<std::string> in;
  std::vector<std::string> out;
};

// Every argument is related to a string variable "A_ARG_<argument>" unless
// `related` names another; `variables` adds declarations of its own.
inline std::string ScpdOf(const std::vector<ScpdAction>& actions, const std::string& variables,
                          const std::map<std::string, std::string>& related = {}) {
  // The action list grows in `xml` while the variables it needs gather in `generated`, since both
  // are filled in one pass but the state table may only follow the closed action list. They are
  // joined in the return statement.
  std::string xml =
      "<?xml version=\"1.0\"?>\n<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">"
      "<specVersion><major>1</major><minor>0</minor></specVersion><actionList>";
  std::vector<std::string> declared;
  std::string generated;
  // Appends one argument to `xml` and, on the first use of its name, its variable to `generated`.
  // The ten AVTransport actions all take InstanceID, yet A_ARG_InstanceID is declared once.
  auto argument = [&](const std::string& name, const char* direction) {
    auto it = related.find(name);
    const std::string variable = it != related.end() ? it->second : "A_ARG_" + name;
    // A variable named through `related` is not declared here, so the caller has to declare it in
    // `variables`. DesiredVolume, for example, points to Volume, which RenderingControlScpdFull
    // adds itself with its type and range.
    if (it == related.end() &&
        std::find(declared.begin(), declared.end(), variable) == declared.end()) {
      declared.push_back(variable);
      generated += "<stateVariable sendEvents=\"no\"><name>" + variable +
                   "</name><dataType>string</dataType></stateVariable>";
    }
    xml += "<argument><name>" + name + "</name><direction>" + direction +
           "</direction><relatedStateVariable>" + variable + "</relatedStateVariable></argument>";
  };
  for (const auto& action : actions) {
    xml += "<action><name>" + action.name + "</name><argumentList>";
    for (const auto& a : action.in) argument(a, "in");
    for (const auto& a : action.out) argument(a, "out");
    xml += "</argumentList></action>";
  }
  return xml + "</actionList><serviceStateTable>" + generated + variables +
         "</serviceStateTable></scpd>";
}

// The variables ScpdOf generates all carry sendEvents="no", so a service description offers events
// only for what is added through this helper.
inline std::string EventedVariable(const std::string& name, const std::string& type = "string") {
  return "<stateVariable sendEvents=\"yes\"><name>" + name + "</name><dataType>" + type +
         "</dataType></stateVariable>";
}

// LastChange is the only evented variable. CurrentURI is an input of SetAVTransportURI and an
// output of GetMediaInfo, and both share A_ARG_CurrentURI. TransportState and TransportStatus are
// declared without any argument relating to them, as CurrentTransportState gets its own A_ARG_
// variable.
inline std::string AVTransportScpdFull() {
  return ScpdOf(
      {{"SetAVTransportURI", {"InstanceID", "CurrentURI", "CurrentURIMetaData"}, {}},
       {"SetNextAVTransportURI", {"InstanceID", "NextURI", "NextURIMetaData"}, {}},
       {"Play", {"InstanceID", "Speed"}, {}},
       {"Pause", {"InstanceID"}, {}},
       {"Stop", {"InstanceID"}, {}},
       {"Seek", {"InstanceID", "Unit", "Target"}, {}},
       {"GetTransportInfo",
        {"InstanceID"},
        {"CurrentTransportState", "CurrentTransportStatus", "CurrentSpeed"}},
       {"GetPositionInfo",
        {"InstanceID"},
        {"Track", "TrackDuration", "TrackMetaData", "TrackURI", "RelTime", "AbsTime", "RelCount",
         "AbsCount"}},
       {"GetMediaInfo",
        {"InstanceID"},
        {"NrTracks", "MediaDuration", "CurrentURI", "CurrentURIMetaData", "NextURI",
         "NextURIMetaData", "PlayMedium", "RecordMedium", "WriteStatus"}},
       {"GetCurrentTransportActions", {"InstanceID"}, {"Actions"}}},
      EventedVariable("LastChange") +
          "<stateVariable sendEvents=\"no\"><name>TransportState</name><dataType>string</dataType>"
          "</stateVariable><stateVariable sendEvents=\"no\"><name>TransportStatus</name>"
          "<dataType>string</dataType></stateVariable>");
}

// Both volume arguments relate to Volume, a ui2 limited to 0 to 100, so they carry a type and a
// range. The mute arguments are not in the map and stay plain strings (A_ARG_DesiredMute,
// A_ARG_CurrentMute), although a boolean Mute is declared.
inline std::string RenderingControlScpdFull() {
  return ScpdOf({{"SetVolume", {"InstanceID", "Channel", "DesiredVolume"}, {}},
                 {"GetVolume", {"InstanceID", "Channel"}, {"CurrentVolume"}},
                 {"SetMute", {"InstanceID", "Channel", "DesiredMute"}, {}},
                 {"GetMute", {"InstanceID", "Channel"}, {"CurrentMute"}}},
                EventedVariable("LastChange") +
                    "<stateVariable sendEvents=\"no\"><name>Volume</name><dataType>ui2</dataType>"
                    "<allowedValueRange><minimum>0</minimum><maximum>100</maximum>"
                    "</allowedValueRange></stateVariable>"
                    "<stateVariable sendEvents=\"no\"><name>Mute</name><dataType>boolean</dataType>"
                    "</stateVariable>",
                {{"DesiredVolume", "Volume"}, {"CurrentVolume", "Volume"}});
}

// The evented variables have names of their own. The arguments Source and Sink relate to
// A_ARG_Source and A_ARG_Sink, not to SourceProtocolInfo and SinkProtocolInfo.
inline std::string ConnectionManagerScpdFull() {
  return ScpdOf({{"GetProtocolInfo", {}, {"Source", "Sink"}},
                 {"GetCurrentConnectionIDs", {}, {"ConnectionIDs"}},
                 {"GetCurrentConnectionInfo",
                  {"ConnectionID"},
                  {"RcsID", "AVTransportID", "ProtocolInfo", "PeerConnectionManager",
                   "PeerConnectionID", "Direction", "Status"}}},
                EventedVariable("SinkProtocolInfo") + EventedVariable("SourceProtocolInfo"));
}

// The name alone fixes every path: "AVTransport" gives /scpd/AVTransport.xml, /control/AVTransport
// and /event/AVTransport. ScriptedRenderer matches the first literally and tests script the other
// two, so a change here must be made there too. The paths carry no host, which lets them resolve
// against whatever port served the description.
inline std::string RendererServiceXml(const std::string& name, int version = 1) {
  const std::string v = std::to_string(version);
  return "<service><serviceType>urn:schemas-upnp-org:service:" + name + ":" + v +
         "</serviceType><serviceId>urn:upnp-org:serviceId:" + name + "</serviceId><SCPDURL>/scpd/" +
         name + ".xml</SCPDURL><controlURL>/control/" + name + "</controlURL><eventSubURL>/event/" +
         name + "</eventSubURL></service>";
}

// Takes the bare uuid, since the "uuid:" prefix is added here. Arguments go into the XML unescaped
// and must already be valid XML text.
inline std::string RendererDescriptionXml(
    const std::string& uuid,
    const std::string& type = "urn:schemas-upnp-org:device:MediaRenderer:1",
    const std::vector<std::string>& services = {"AVTransport", "RenderingControl",
                                                "ConnectionManager"},
    int serviceVersion = 1) {
  std::string xml =
      "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion>"
      "<major>1</major><minor>0</minor></specVersion><device><deviceType>" +
      type +
      "</deviceType><friendlyName>Scripted TV</friendlyName><manufacturer>Kestrovia Tests"
      "</manufacturer><modelName>Scripted</modelName><UDN>uuid:" +
      uuid + "</UDN>";
  // With no services the serviceList element is left out altogether, not written empty.
  if (!services.empty()) {
    xml += "<serviceList>";
    for (const auto& s : services) xml += RendererServiceXml(s, serviceVersion);
    xml += "</serviceList>";
  }
  return xml + "</device></root>";
}

// A record parsed from the description and SCPDs above, as if read from `host`.
inline PLT_DeviceDataReference ScriptedRendererRecord(
    const std::string& uuid,
    const std::string& type = "urn:schemas-upnp-org:device:MediaRenderer:1",
    const std::vector<std::string>& services = {"AVTransport", "RenderingControl",
                                                "ConnectionManager"},
    int serviceVersion = 1, const std::string& host = "127.0.0.1") {
  PLT_DeviceDataReference device;
  NPT_HttpRequestContext context;
  // Both ends are set to `host`, so that the record's URL and its context agree on where it came
  // from.
  context.remoteAddress = host;
  context.localAddress = host;
  if (PLT_DeviceData::SetDescription(device, 1800, NPT_HttpUrl("http://" + host + ":9/desc.xml"),
                                     RendererDescriptionXml(uuid, type, services, serviceVersion),
                                     context) != NPT_SUCCESS)
    return nullptr;
  for (const auto& service : device->GetServices()) {
    // Keeps what follows the last colon: "urn:upnp-org:serviceId:AVTransport" becomes
    // "AVTransport". Without a colon, npos + 1 wraps to 0 and the whole id is kept.
    const std::string name = service->GetServiceID().substr(service->GetServiceID().rfind(':') + 1);
    // Any name other than the first two gets the ConnectionManager description, including services
    // a test makes up.
    const std::string scpd = name == "AVTransport"        ? AVTransportScpdFull()
                             : name == "RenderingControl" ? RenderingControlScpdFull()
                                                          : ConnectionManagerScpdFull();
    // One rejected service description discards the whole record, so callers get either a complete
    // device or null and should check for null.
    if (service->SetSCPDXML(scpd) != NPT_SUCCESS) return nullptr;
  }
  return device;
}

class ScriptedRenderer {
 public:
  explicit ScriptedRenderer(std::string uuid = "renderer-1")
      : uuid_(std::move(uuid)), server_([this](const kst::test::RecordedRequest& r) {
          // Guards `script_` against a Script call made while a request is being answered.
          std::lock_guard lock(mutex_);
          // The four fixed documents are matched before the script, so scripting "GET /desc.xml"
          // has no effect. A GET for any other path falls through to the script.
          if (r.method == "GET") {
            if (r.target == "/desc.xml") return Xml(RendererDescriptionXml(uuid_));
            if (r.target == "/scpd/AVTransport.xml") return Xml(AVTransportScpdFull());
            if (r.target == "/scpd/RenderingControl.xml") return Xml(RenderingControlScpdFull());
            if (r.target == "/scpd/ConnectionManager.xml") return Xml(ConnectionManagerScpdFull());
          }
          // The key is the method, one space and the exact target, as in "POST
          // /control/AVTransport". A request nobody scripted gets an empty 404.
          auto it = script_.find(r.method + " " + r.target);
          if (it == script_.end()) return kst::test::CannedResponse{404, {}, ""};
          // Returns a copy and leaves the entry in place, so repeated requests get the same answer
          // until Script replaces it.
          return it->second;
        }) {}

  // Answers "METHOD /path" with `response` from now on.
  void Script(const std::string& methodAndPath, kst::test::CannedResponse response) {
    std::lock_guard lock(mutex_);
    script_[methodAndPath] = std::move(response);
  }
  const std::string& Uuid() const { return uuid_; }
  std::string DescriptionUrl() const { return server_.baseURL() + "/desc.xml"; }
  // Compares the method case-sensitively and reads only the server's own record, not `script_`, so
  // it does not take `mutex_`.
  std::vector<kst::test::RecordedRequest> Requests(const std::string& method) const {
    std::vector<kst::test::RecordedRequest> out;
    for (auto& r : server_.requests())
      if (r.method == method) out.push_back(r);
    return out;
  }

 private:
  static kst::test::CannedResponse Xml(std::string body) {
    return {200, {{"Content-Type", "text/xml"}}, std::move(body)};
  }

  std::string uuid_;
  std::mutex mutex_;
  std::map<std::string, kst::test::CannedResponse> script_;
  // Must stay the last member: its handler uses the other three, which are therefore constructed
  // before the server starts and destroyed after it is gone.
  kst::test::LoopbackHttpServer server_;
};

// The body is inserted as it stands, so a test can also build malformed answers.
inline std::string SoapEnvelope(const std::string& body) {
  return "<?xml version=\"1.0\"?>\n<s:Envelope "
         "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
         body + "</s:Body></s:Envelope>";
}

// `detail` is a complete detail element, normally from UPnPErrorDetail. An empty string gives a
// fault without any detail.
inline std::string SoapFault(const std::string& detail) {
  return SoapEnvelope(
      "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>" + detail +
      "</s:Fault>");
}

// `inner` holds the child elements, such as "<errorCode>402</errorCode>", so a test can leave out
// the code or the description.
inline std::string UPnPErrorDetail(const std::string& inner) {
  return "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">" + inner +
         "</UPnPError></detail>";
}

// Records what the control point tells its listeners about actions and events.
class ControlListener : public PLT_CtrlPointListener {
 public:
  // Values are copied out of the action inside the callback, so a test can examine them after the
  // action is gone. `userData` is the caller's pointer, kept only for comparison and never
  // dereferenced or freed here.
  struct ActionOutcome {
    NPT_Result result;
    std::string action;
    int errorCode;
    std::string errorDescription;
    void* userData;
  };
  NPT_Result OnDeviceAdded(PLT_DeviceDataReference& device) override {
    std::lock_guard lock(mutex_);
    added_.push_back(device);
    cv_.notify_all();
    return NPT_SUCCESS;
  }
  NPT_Result OnDeviceRemoved(PLT_DeviceDataReference&) override { return NPT_SUCCESS; }
  NPT_Result OnActionResponse(NPT_Result result, std::shared_ptr<PLT_Action>& action,
                              void* userData) override {
    std::lock_guard lock(mutex_);
    // The action may be null. The outcome is still recorded, with an empty name, code 0 and an
    // empty description, so that waits counting outcomes do not stall.
    outcomes_.push_back({result, action ? action->GetActionDesc().GetName() : "",
                         action ? action->GetErrorCode() : 0,
                         action ? action->GetErrorDescription() : "", userData});
    cv_.notify_all();
    return NPT_SUCCESS;
  }
  NPT_Result OnEventNotify(PLT_Service* service, std::vector<PLT_StateVariable*>* vars) override {
    std::lock_guard lock(mutex_);
    // Flattens one notification into one line, the service name and a colon followed by "
    // name=value" for each variable in the order given. Both pointers are dereferenced unchecked.
    std::string line = service->GetServiceName() + ":";
    for (auto* v : *vars) line += " " + v->GetName() + "=" + v->GetValue();
    events_.push_back(line);
    cv_.notify_all();
    return NPT_SUCCESS;
  }
  // Waits in real time, whatever clock the control point runs on. It returns the first device ever
  // added without consuming it, so later calls return the same one at once. Null means the time
  // ran out.
  PLT_DeviceDataReference WaitForDevice(int ms = 5000) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !added_.empty(); });
    return added_.empty() ? nullptr : added_.front();
  }
  // Counts outcomes since construction, not since the last call: after two finished actions,
  // waiting for a third takes n = 3. Returns false on timeout.
  bool WaitForOutcomes(size_t n, int ms = 5000) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return outcomes_.size() >= n; });
  }
  // Returns a copy, so the caller can go through it without the lock while callbacks keep adding.
  std::vector<ActionOutcome> Outcomes() {
    std::lock_guard lock(mutex_);
    return outcomes_;
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<PLT_DeviceDataReference> added_;
  std::vector<ActionOutcome> outcomes_;
  std::vector<std::string> events_;
};

// A started control point (no SSDP socket) that has found the scripted
// renderer; its delays and leases run on `clock_`.
class ControlPointLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cp_ = PLT_CtrlPoint::Create({}, clock_);
    // Registered before Start and InspectDevice, so that no notification can come too early to be
    // recorded.
    cp_->AddListener(&listener_);
    ASSERT_EQ(cp_->Start(*listen_), NPT_SUCCESS);
    ASSERT_EQ(cp_->InspectDevice(NPT_HttpUrl(renderer_.DescriptionUrl()), renderer_.Uuid()),
              NPT_SUCCESS);
    // The description and service-description fetches wait on the clock.
    for (int i = 0; i < 200 && !device_; ++i) {
      // Each round waits up to 5 ms of real time for other threads to make progress, then moves
      // the manual clock so that delayed work falls due. The 200 rounds allow about 1 s of real
      // waiting and 20 s of clock time.
      device_ = listener_.WaitForDevice(5);
      // Also runs in the round that finds the device, so the clock has already moved when a test
      // body starts. Tests should measure from its current value.
      clock_.advance(100 * kNsPerMs);
    }
    ASSERT_TRUE(device_) << "the scripted renderer was not found";
  }
  void TearDown() override {
    // A test may have stopped the control point itself. GoogleTest also calls TearDown after a
    // failed SetUp, when it may never have started.
    if (cp_->IsStarted()) (void)cp_->Stop(*listen_);
    cp_->RemoveListener(&listener_);
  }

  PLT_Service* Service(const std::string& name) {
    // Starts as null so that a lookup which sets nothing gives the caller null, as the result code
    // is dropped.
    PLT_Service* service = nullptr;
    (void)device_->FindServiceByType("urn:schemas-upnp-org:service:" + name + ":*", service);
    return service;
  }

  // Members are destroyed in reverse order, so the clock, renderer and listener that the control
  // point uses must stay declared before `cp_`.
  ManualClock clock_;
  ScriptedRenderer renderer_;
  ControlListener listener_;
  // The same task goes to both Start and Stop.
  std::shared_ptr<PLT_SsdpListenTask> listen_ = PLT_SsdpListenTask::Create();
  std::shared_ptr<PLT_CtrlPoint> cp_;
  PLT_DeviceDataReference device_;
};

}  // namespace kst::upnp::test
