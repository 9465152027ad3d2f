/*
 * Turns a Range header value into byte ranges of a body, then into the parts to send. Parsing
 * clamps what the client asked for to the body's length; joining sorts the result and merges
 * neighbours. Both return none instead of an empty list, so a returned list holds at least one
 * range.
 */
#include "KSTNDLNA/Server/HTTPRange.h"

#include <algorithm>
#include <charconv>

#include "KSTNCommon/KSTNStringUtils.h"

namespace kst {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Digits only, and all of them: "12x" stops before the end, and a value past 64 bits sets an
// error, so both give none instead of a partial number.
std::optional<uint64_t> number(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::vector<ByteRange>> parseRangeHeader(std::string_view value,
                                                       uint64_t contentLength) {
  value = trim(value);
  constexpr std::string_view kUnit = "bytes=";
  if (value.size() < kUnit.size() || toLowerASCII(value.substr(0, kUnit.size())) != kUnit)
    return std::nullopt;
  value.remove_prefix(kUnit.size());

  std::vector<ByteRange> ranges;
  size_t rangeSpecs = 0;
  while (true) {
    const size_t comma = value.find(',');
    const std::string_view rangeSpec = trim(value.substr(0, comma));
    // Counted before the spec is judged, so unsatisfiable ones use up the limit too.
    if (++rangeSpecs > kMaxByteRanges) return std::nullopt;
    const size_t dash = rangeSpec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view a = rangeSpec.substr(0, dash), b = rangeSpec.substr(dash + 1);
    if (a.empty()) {  // suffix: the last b bytes
      auto n = number(b);
      if (!n) return std::nullopt;
      // With 200 bytes, "-500" is cut to the whole body, 0-199. "-0" adds nothing but is not an
      // error.
      if (*n > 0 && contentLength > 0)
        ranges.push_back({contentLength - std::min(*n, contentLength), contentLength - 1});
    } else {
      auto first = number(a);
      if (!first) return std::nullopt;
      uint64_t last = contentLength - 1;
      if (!b.empty()) {
        auto l = number(b);
        if (!l || *l < *first) return std::nullopt;
        last = std::min(*l, last);
      }
      // A start past the end drops only this range, while a malformed one rejects the whole
      // header. For an empty body last has wrapped around, but no first is below 0, so it is not
      // used.
      if (*first < contentLength) ranges.push_back({*first, last});
    }
    // Must come before the prefix is removed: npos + 1 wraps to 0 and the last spec would be read
    // again.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  if (ranges.empty()) return std::nullopt;
  return ranges;
}

std::optional<std::vector<ByteRange>> coalesceRanges(std::vector<ByteRange> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
  std::vector<ByteRange> joined;
  for (const auto& r : ranges) {
    // The + 1 joins ranges that merely touch: 0-99 and 100-199 become 0-199, while 101-199 stays
    // apart. The max keeps the longer end when one range lies inside another, as 10-20 in 0-99.
    if (!joined.empty() && r.first <= joined.back().last + 1)
      joined.back().last = std::max(joined.back().last, r.last);
    else
      joined.push_back(r);
  }
  if (joined.empty() || joined.size() > kMaxAnswerParts) return std::nullopt;
  return joined;
}

std::string rangeString(const ByteRange& range) {
  return std::to_string(range.first) + "-" + std::to_string(range.last);
}

}  // namespace kst
