// SOAP answers read all the way into the media controller's records: the
// envelope and fault checks, the output values, and the lenient number and
// time-stamp readers. The first byte picks the action.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "KSTNDLNA/UPnP/PLT_Action.h"
#include "KSTNDLNA/UPnP/PLT_MediaController.h"

using namespace kst::upnp;

namespace {

// Ties each argument to state variable A, the only one Scpd() declares, so a renamed variable must
// change in both places.
std::string Argument(const char* name, const char* direction) {
  return std::string("<argument><name>") + name + "</name><direction>" + direction +
         "</direction><relatedStateVariable>A</relatedStateVariable></argument>";
}

// Puts the single input, InstanceID, first and then the outputs in the order given. Names go in
// unescaped, so they must hold no XML markup.
std::string Action(const char* name, std::initializer_list<const char*> outputs) {
  std::string xml =
      std::string("<action><name>") + name + "</name><argumentList>" + Argument("InstanceID", "in");
  for (const char* o : outputs) xml += Argument(o, "out");
  return xml + "</argumentList></action>";
}

// Each name must match an action in Scpd(), or the lookup by name finds nothing and the input is
// dropped. Reordering the list changes which action a saved input picks.
constexpr const char* kActions[] = {"GetPositionInfo", "GetMediaInfo", "GetTransportInfo",
                                    "GetCurrentTransportActions"};

std::string Scpd() {
  return "<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"><actionList>" +
         Action("GetPositionInfo", {"Track", "TrackDuration", "TrackMetaData", "TrackURI",
                                    "RelTime", "AbsTime", "RelCount", "AbsCount"}) +
         Action("GetMediaInfo",
                {"NrTracks", "MediaDuration", "CurrentURI", "CurrentURIMetaData", "NextURI",
                 "NextURIMetaData", "PlayMedium", "RecordMedium", "WriteStatus"}) +
         Action("GetTransportInfo",
                {"CurrentTransportState", "CurrentTransportStatus", "CurrentSpeed"}) +
         Action("GetCurrentTransportActions", {"Actions"}) +
         "</actionList><serviceStateTable><stateVariable sendEvents=\"no\"><name>A</name>"
         "<dataType>string</dataType></stateVariable></serviceStateTable></scpd>";
}

// Members are built in declaration order and destroyed in reverse: cp and delegate come before mc
// because mc is constructed from both.
struct Harness {
  std::shared_ptr<PLT_CtrlPoint> cp = PLT_CtrlPoint::Create();
  PLT_MediaControllerDelegate delegate;  // reads everything, keeps nothing
  PLT_MediaController mc{cp, &delegate};
  PLT_DeviceDataReference device;

  Harness() {
    device =
        std::make_shared<PLT_DeviceData>(NPT_HttpUrl("http://192.168.1.20:49152/desc.xml"), "fuzz",
                                         1800, "urn:schemas-upnp-org:device:MediaRenderer:1");
    // AVTransport must stay first, since the entry point looks for its actions in service 0.
    for (const char* name : {"AVTransport", "ConnectionManager", "RenderingControl"}) {
      auto service = std::make_unique<PLT_Service>(
          device.get(), std::string("urn:schemas-upnp-org:service:") + name + ":1", name);
      service->SetSCPDURL(std::string("/") + name);
      service->SetControlURL(std::string("/c/") + name);
      service->SetEventSubURL(std::string("/e/") + name);
      // Only AVTransport gets an action list, as the actions picked from kActions are all declared
      // there.
      if (std::string_view(name) == "AVTransport") (void)service->SetSCPDXML(Scpd());
      (void)device->AddService(std::move(service));
    }
    (void)mc.OnDeviceAdded(device);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and kept, so controller state can carry over from one input to the
  // next.
  static Harness harness;
  if (size == 0) return 0;
  // With four names, a first byte of 6 gives index 2, GetTransportInfo.
  const char* name = kActions[data[0] % std::size(kActions)];
  PLT_ActionDesc* desc = harness.device->GetServices()[0]->FindActionDesc(name);
  if (!desc) return 0;
  // A new action per input keeps output values of an earlier answer out of this one.
  auto action = std::make_shared<PLT_Action>(*desc, harness.device);
  // The result is passed on unchecked, so failed answers reach the controller's handler too. A
  // one-byte input gives an empty answer.
  const NPT_Result result = action->ProcessSoapResponse(
      std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  (void)harness.mc.OnActionResponse(result, action, nullptr);
  return 0;
}
