// A Roku player's channel list: the search for our channel's line and id.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "drivers/roku/RokuDevice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto device = [] {
    auto record = std::make_shared<kst::KSTNRendererDevice>();
    record->setLocation(std::string("http://10.0.0.5:8060/"));
    return kst::RokuDevice::initWithDevice(record, {}, "kestrovia.receiver");
  }();
  (void)device->appIDFoundInData(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)device->appID();
  return 0;
}
