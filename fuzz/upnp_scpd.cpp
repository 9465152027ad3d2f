// Service descriptions (SCPD) into the service model, then a request built
// from every declared action.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "KSTNDLNA/UPnP/PLT_Action.h"
#include "KSTNDLNA/UPnP/PLT_DeviceData.h"

using namespace kst::upnp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto device =
      std::make_shared<PLT_DeviceData>(NPT_HttpUrl("http://192.168.1.20:49152/desc.xml"), "fuzz");
  auto service = std::make_unique<PLT_Service>(device.get(),
                                               "urn:schemas-upnp-org:service:AVTransport:1", "avt");
  service->SetSCPDURL("/scpd.xml");
  service->SetControlURL("/control");
  service->SetEventSubURL("/event");
  PLT_Service* s = service.get();
  if (device->AddService(std::move(service)) != NPT_SUCCESS) return 0;
  if (s->SetSCPDXML(text) != NPT_SUCCESS) return 0;
  for (const auto& desc : s->GetActionDescs()) {
    PLT_Action action(*desc, device);
    for (const auto& argument : desc->GetArgumentDescs())
      (void)action.SetArgumentValue(argument.GetName(), "1");
    NPT_HttpRequest request;
    (void)action.FormatControlRequest(request);
  }
  (void)s->IsSubscribable();
  return 0;
}
