// Standard base64 (RFC 4648), "=" padding, no line breaks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kst {

class KSTNBase64 {
 public:
  static std::string encode(std::string_view data);
  // None for empty input or a length that is not a multiple of 4. Trailing
  // "=" are stripped; characters outside the alphabet count as 0.
  static std::optional<std::string> decode(std::string_view text);
};

}  // namespace kst
