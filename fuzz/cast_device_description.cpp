// A Cast receiver's device description, as its port 8008 serves it, into the
// description reader and the identity rules.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "KSTNDLNA/Tessacast/ChromecastDevice.h"

using namespace kst;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  auto description = CastDeviceDescription::parse(xml);
  if (!description) return 0;
  (void)ChromecastDevice::extractFriendlyName(*description);
  (void)ChromecastDevice::extractModelName(*description);
  (void)ChromecastDevice::extractManufacturer(*description);
  (void)ChromecastDevice::extractUUID(*description);
  return 0;
}
