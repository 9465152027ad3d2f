// Answers of web-method calls: the element-parser tree of a pair answer and
// of a plain answer over the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "KSTNCommon/KSTNElementParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  kst::KSTNPairResponseParser pairs("DeviceDirectory/addDeviceSDK");
  pairs.parseResponseData(input);
  (void)pairs.parsedResponseObject();
  kst::WebMethodResponseParser plain("UserDirectory/getPlistByVersion");
  plain.parseResponseData(input);
  (void)plain.parsedResponseObject();
  return 0;
}
