// The "Range" request header against a body of known length.
#pragma once

#include <cstddef>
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

// At most this many parts in one answer, once overlapping and adjacent
// ranges are joined; more are answered with the whole body.
inline constexpr size_t kMaxAnswerParts = 8;

// The ranges to answer (RFC 7233 lets a server join ranges or send the whole
// body): in ascending order, those that overlap or touch joined, so the parts
// never carry a byte twice; none (the whole body) past kMaxAnswerParts.
std::optional<std::vector<ByteRange>> coalesceRanges(std::vector<ByteRange> ranges);

// "first-last", as in "Content-Range: bytes first-last/total".
std::string rangeString(const ByteRange& range);

}  // namespace kst
