// Device descriptions as a TV sends them, into the device record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "KSTNDLNA/UPnP/PLT_DeviceData.h"

using namespace kst::upnp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const NPT_HttpUrl kUrl("http://192.168.1.20:49152/dmr/desc.xml");
  NPT_HttpRequestContext context;
  context.remoteAddress = "192.168.1.20";
  context.localAddress = "192.168.1.5";
  PLT_DeviceDataReference device;
  if (PLT_DeviceData::SetDescription(device, 1800, kUrl, text, context) == NPT_SUCCESS) {
    // Walk what was built the way the control point and the bridge do.
    (void)device->GetIconUrl();
    for (const auto& service : device->GetServices()) {
      (void)service->GetAbsoluteSCPDURL();
      (void)service->GetAbsoluteControlURL();
      PLT_Service* found = nullptr;
      (void)device->FindServiceBySCPDURL(service->GetSCPDURL(), found, true);
    }
    PLT_DeviceDataReference embedded;
    (void)device->FindEmbeddedDevice("x", embedded);
    (void)device->serviceTypes();
  }
  return 0;
}
