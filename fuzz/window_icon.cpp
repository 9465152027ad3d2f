// A window's _NET_WM_ICON value, as another program may have written it, into
// the image choice, at the menu's size and at a large one.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/x11/X11Windows.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned long> values(size / sizeof(uint32_t));
  for (size_t i = 0; i < values.size(); ++i) {
    uint32_t v = 0;
    std::memcpy(&v, data + i * sizeof v, sizeof v);
    values[i] = v;
  }
  for (int want : {16, 4096}) {
    auto icon = kst::x11::pickWindowIcon(values.data(), values.size(), want);
    if (icon && icon->argb.size() != size_t(icon->width) * size_t(icon->height)) __builtin_trap();
  }
  return 0;
}
