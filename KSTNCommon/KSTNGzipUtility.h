// gzip (RFC 1952) of a whole buffer: the diagnostics upload's body.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kst {

class KSTNGzipUtility {
 public:
  // The complete gzip stream, or none (logged) for empty input or a zlib error.
  static std::optional<std::string> gzipData(std::string_view data);
};

}  // namespace kst
