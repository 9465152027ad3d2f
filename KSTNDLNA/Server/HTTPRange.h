// The "Range" request header against a body of known length.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kst {

struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
  uint64_t length() const { return last - first + 1; }
  bool operator==(const ByteRange&) const = default;
};

// At most this many ranges in one request.
inline constexpr size_t kMaxByteRanges = 32;

// The satisfiable ranges of a "bytes=" value, in request order; none when the
// value does not parse, names no satisfiable range, or names too many.
std::optional<std::vector<ByteRange>> parseRangeHeader(std::string_view value,
                                                       uint64_t contentLength);

// "first-last", as in "Content-Range: bytes first-last/total".
std::string rangeString(const ByteRange& range);

}  // namespace kst
