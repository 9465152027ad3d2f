// GENA event requests: the NOTIFY headers and body, the property set applied
// to a service's state variables and the LastChange document split by
// instance. The input is "SID\nSEQ\n" followed by the body.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "FuzzUPnPDevice.h"
#include "KSTNDLNA/UPnP/PLT_DeviceData.h"
#include "KSTNDLNA/UPnP/PLT_EventNotification.h"

using namespace kst::upnp;

namespace {

// LastChange is the one evented variable here; TransportState and Volume are declared so that the
// names a LastChange document carries can match the service.
constexpr std::string_view kScpd =
    "<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"><actionList><action><name>Stop</name>"
    "</action></actionList><serviceStateTable>"
    "<stateVariable sendEvents=\"yes\"><name>LastChange</name><dataType>string</dataType>"
    "</stateVariable><stateVariable sendEvents=\"no\"><name>TransportState</name>"
    "<dataType>string</dataType></stateVariable><stateVariable sendEvents=\"no\">"
    "<name>Volume</name><dataType>ui2</dataType></stateVariable></serviceStateTable></scpd>";

// Cuts the first line off `input` and returns it without its '\n'. From "a\n5\nxyz" two calls
// return "a" and "5" and leave "xyz" as the body.
std::string_view NextLine(std::string_view& input) {
  const size_t end = input.find('\n');
  std::string_view line = input.substr(0, end);
  // Without a newline the rest is used up whole; npos + 1 would wrap to 0, remove nothing and hand
  // out the same text again.
  input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once and shared by every run in the process, so what one event changes in the service is
  // still there for the next input.
  static std::shared_ptr<PLT_DeviceData> device = fuzz::DeviceWithAVTransport(kScpd);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  NPT_HttpRequest request("NOTIFY", NPT_HttpUrl("http://192.168.1.2:40000/fuzz/avt"));
  request.SetHeader("NT", "upnp:event");
  request.SetHeader("NTS", "upnp:propchange");
  // SID must be read before SEQ: each call moves `input` on, and what is left becomes the body.
  request.SetHeader("SID", NextLine(input));
  request.SetHeader("SEQ", NextLine(input));
  request.body = std::string(input);
  NPT_HttpResponse response;
  response.status = 200;
  auto notification = PLT_EventNotification::Parse(request, response);
  if (!notification) return 0;
  std::vector<PLT_StateVariable*> variables;
  if (PLT_ApplyEventBody(notification->body, *device->GetServices()[0], variables) == NPT_SUCCESS)
    (void)PLT_DecomposeLastChange(variables);
  return 0;
}
