// The Roku channel's reports: the bytes are cut into two reads at a point
// the first byte chooses, then each report becomes a notification's user info.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "drivers/roku/RokuDevice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t cut = text.empty() ? 0 : data[0] % (text.size() + 1);
  std::string tail;
  for (auto read : {text.substr(0, cut), text.substr(cut)})
    for (const auto& report : kst::RokuDevice::reportsFromData(tail, read))
      (void)kst::RokuDevice::userInfoForReport(report);
  return 0;
}
