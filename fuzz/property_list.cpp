// Property lists, binary and XML, as the capability list and the codec cache
// are read (libplist behind our bounds and checks), then written back and
// read again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto value = kst::plist::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  (void)kst::plist::parse(kst::plist::toBinary(*value));
  (void)kst::plist::toXml(*value);
  return 0;
}
