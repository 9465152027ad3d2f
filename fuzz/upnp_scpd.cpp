// Service descriptions (SCPD) into the service model, then a request built
// from every declared action.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "FuzzUPnPDevice.h"
#include "KSTNDLNA/UPnP/PLT_Action.h"
#include "KSTNDLNA/UPnP/PLT_DeviceData.h"

using namespace kst::upnp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Starts as a failure, so the input counts as rejected unless the call reports success.
  NPT_Result parsed = NPT_FAILURE;
  // Built anew for each input, because here the description itself is the input.
  auto device = fuzz::DeviceWithAVTransport(text, &parsed);
  if (parsed != NPT_SUCCESS) return 0;
  PLT_Service* s = device->GetServices()[0].get();
  for (const auto& desc : s->GetActionDescs()) {
    PLT_Action action(*desc, device);
    for (const auto& argument : desc->GetArgumentDescs())
      (void)action.SetArgumentValue(argument.GetName(), "1");
    // A fresh request for each action keeps one action's headers and body out of the next.
    NPT_HttpRequest request;
    (void)action.FormatControlRequest(request);
  }
  (void)s->IsSubscribable();
  return 0;
}
