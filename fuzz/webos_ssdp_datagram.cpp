// The webOS search's reading of an SSDP datagram: the message parser, the
// service type, the UUID taken from the USN, and the Location rule.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "drivers/lg/SSDPDiscoveryProvider.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  (void)kst::SSDPDiscoveryProvider::uuidFromUSN(datagram);
  if (const auto notice = kst::SSDPDiscoveryProvider::readNotice(datagram)) {
    if (notice->location)
      (void)kst::SSDPDiscoveryProvider::locationAllowed(*notice->location, "10.0.0.2");
  }
  return 0;
}
