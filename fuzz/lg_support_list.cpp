// The LG receiver app's support list: a JSON array of webOS releases, numbers
// or strings holding decimal numbers; anything else leaves no list.
#include <cstddef>
#include <cstdint>
#include <string>

#include "drivers/lg/LGTVWSFinder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)kst::LGTVWSFinder::readSupportList(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
