// SOAP answers and faults, read into an action of a described service.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "FuzzUPnPDevice.h"
#include "KSTNDLNA/UPnP/PLT_Action.h"
#include "KSTNDLNA/UPnP/PLT_DeviceData.h"

using namespace kst::upnp;

namespace {

// One action with an input and two outputs. Each argument's relatedStateVariable has its entry in
// the state table, and the output name CurrentTransportState is the one read back after the
// answer, so the names must change together.
constexpr std::string_view kScpd =
    "<scpd "
    "xmlns=\"urn:schemas-upnp-org:service-1-0\"><actionList><action><name>GetTransportInfo</name>"
    "<argumentList><argument><name>InstanceID</name><direction>in</direction>"
    "<relatedStateVariable>A_ARG_TYPE_InstanceID</relatedStateVariable></argument>"
    "<argument><name>CurrentTransportState</name><direction>out</direction>"
    "<relatedStateVariable>TransportState</relatedStateVariable></argument>"
    "<argument><name>CurrentSpeed</name><direction>out</direction>"
    "<relatedStateVariable>TransportPlaySpeed</relatedStateVariable></argument></argumentList></"
    "action></actionList>"
    "<serviceStateTable><stateVariable "
    "sendEvents=\"no\"><name>A_ARG_TYPE_InstanceID</name><dataType>ui4</dataType>"
    "</stateVariable><stateVariable "
    "sendEvents=\"no\"><name>TransportState</name><dataType>string</dataType>"
    "</stateVariable><stateVariable "
    "sendEvents=\"no\"><name>TransportPlaySpeed</name><dataType>string</dataType>"
    "</stateVariable></serviceStateTable></scpd>";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The description is fixed, so it is parsed on the first run and the device kept for the later
  // ones.
  static std::shared_ptr<PLT_DeviceData> device = fuzz::DeviceWithAVTransport(kScpd);
  // Index 0 is valid because kScpd declares an action. The action is made anew for each input, so
  // output values and an error code from one answer do not show up in the next.
  PLT_Action action(*device->GetServices()[0]->GetActionDescs()[0], device);
  (void)action.ProcessSoapResponse(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string value;
  (void)action.GetArgumentValue("CurrentTransportState", value);
  (void)action.GetErrorCode();
  return 0;
}
