// The webOS search's reading of a TV's description: the bounded XML parse,
// the root and device elements, the texts and the service list.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "drivers/lg/SSDPDiscoveryProvider.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)kst::SSDPDiscoveryProvider::readDescription(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
