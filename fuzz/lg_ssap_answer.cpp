// The LG device's reading of the TV's SSAP answers: the size and depth bounds,
// the id, type and payload fields, the version reading and the app-id search.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "drivers/lg/LGSSAPMessages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto answer = kst::ssap::readAnswer(text)) {
    (void)kst::ssap::containsNoCase(text, "com.kestrovia.receiver");
    (void)kst::ssap::readVersion(answer->payload);
  }
  return 0;
}
