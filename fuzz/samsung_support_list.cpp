// The downloaded Samsung support list: the bounded parse and the match of
// each entry against a product capability. No network.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "drivers/samsung/SamsungSupportList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kst::samsung;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto list = parseSupportList(text)) {
    (void)supportListMatches(list->entries, "Resolution:3840X2160,TIZEN,Y2019,WebURIPlayable");
    (void)supportListMatches(list->entries, std::string(text.substr(0, 256)));
  }
  (void)isTizen(std::string(text.substr(0, 256)));
  return 0;
}
