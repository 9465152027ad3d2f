// An update feed as any server may send it: read, then the winning build
// chosen against a few of ours.
#include <strings.h>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/feeds/Appcast.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto appcast = kst::feeds::parseAppcast(body);
  if (!appcast) return 0;
  for (const char* ours : {"0", "1", "2.10.3"}) {
    auto best = kst::feeds::bestUpdate(*appcast, ours);
    if (best && kst::feeds::compareBuilds(best->build, ours).value_or(0) <= 0) __builtin_trap();
    // Schemes compare without case ("HTTPS:" is https).
    if (best && strncasecmp(best->link.c_str(), "https://", 8) != 0) __builtin_trap();
  }
  return 0;
}
