// Hexadecimal digests of a string's UTF-8 bytes.
#pragma once

#include <string>
#include <string_view>

namespace kst {

class KSTNSecurityUtils {
 public:
  static std::string stringToSha1(std::string_view s);  // 40 lower-case hex digits
  static std::string stringToMD5(std::string_view s);   // 32 lower-case hex digits
};

}  // namespace kst
