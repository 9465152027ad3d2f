/*
 * Turns decimal text and clock-style stamps into integers, with one digit loop behind all three
 * number readers. Each reader hands that loop its own range and sign rule, and the stamp reader
 * calls the signed 32-bit one for its three fields. An output argument is written only on success,
 * so a caller's earlier value survives a failed read.
 */
#include "KSTNDLNA/UPnP/PltReaders.h"

#include <limits>

namespace kst::upnp {
namespace {

// Reads [blanks][sign]digits[...]; `allowSign` false refuses any sign.
NPT_Result parseDecimal(std::string_view text, bool allowSign, bool relaxed, int64_t minValue,
                        int64_t maxValue, int64_t& out) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    if (!allowSign) return NPT_ERROR_INVALID_SYNTAX;
    negative = text[i] == '-';
    ++i;
  }
  const size_t firstDigit = i;
  // Accumulate as a negative number so that INT64_MIN fits.
  int64_t value = 0;
  bool overflow = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    // The division rounds toward zero, which gives the exact last value that still has room for
    // this digit: at -922337203685477580 a further 8 lands on INT64_MIN, while a further 9
    // overflows.
    if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) overflow = true;
    // After an overflow the digits are still consumed, so a strict read can tell junk behind a
    // huge number (a syntax error) from the number alone (a range error).
    if (!overflow) value = value * 10 - digit;
  }
  if (i == firstDigit) return NPT_ERROR_INVALID_SYNTAX;
  if (!relaxed && i != text.size()) return NPT_ERROR_INVALID_SYNTAX;
  if (overflow) return NPT_ERROR_OUT_OF_RANGE;
  if (!negative) {
    // INT64_MIN has no positive counterpart, so negating it would be undefined;
    // "9223372036854775808" without a minus ends here.
    if (value == std::numeric_limits<int64_t>::min()) return NPT_ERROR_OUT_OF_RANGE;
    value = -value;
  }
  if (value < minValue || value > maxValue) return NPT_ERROR_OUT_OF_RANGE;
  out = value;
  return NPT_SUCCESS;
}

}  // namespace

NPT_Result NPT_ParseInteger32(std::string_view text, int32_t& value, bool relaxed) {
  int64_t v = 0;
  NPT_Result r = parseDecimal(text, true, relaxed, std::numeric_limits<int32_t>::min(),
                              std::numeric_limits<int32_t>::max(), v);
  if (r == NPT_SUCCESS) value = static_cast<int32_t>(v);
  return r;
}

NPT_Result NPT_ParseUInteger32(std::string_view text, uint32_t& value, bool relaxed) {
  int64_t v = 0;
  NPT_Result r = parseDecimal(text, false, relaxed, 0, std::numeric_limits<uint32_t>::max(), v);
  if (r == NPT_SUCCESS) value = static_cast<uint32_t>(v);
  return r;
}

NPT_Result NPT_ParseInteger64(std::string_view text, int64_t& value, bool relaxed) {
  return parseDecimal(text, true, relaxed, std::numeric_limits<int64_t>::min(),
                      std::numeric_limits<int64_t>::max(), value);
}

NPT_Result PLT_Didl::ParseTimeStamp(std::string_view text, int64_t& seconds) {
  std::string_view rest = text;
  if (auto dot = rest.rfind('.'); dot != std::string_view::npos) rest = rest.substr(0, dot);
  auto last = rest.rfind(':');
  if (last == std::string_view::npos) return NPT_ERROR_INVALID_SYNTAX;
  int32_t secs = 0;
  // The relaxed read lets blanks lead and text trail the digits. A field too big for 32 bits is
  // reported as a syntax error too, not as a range error.
  if (NPT_ParseInteger32(rest.substr(last + 1), secs) != NPT_SUCCESS)
    return NPT_ERROR_INVALID_SYNTAX;
  rest = rest.substr(0, last);
  auto prev = rest.rfind(':');
  if (prev == std::string_view::npos) return NPT_ERROR_INVALID_SYNTAX;
  int32_t minutes = 0;
  if (NPT_ParseInteger32(rest.substr(prev + 1), minutes) != NPT_SUCCESS)
    return NPT_ERROR_INVALID_SYNTAX;
  int32_t hours = 0;
  if (NPT_ParseInteger32(rest.substr(0, prev), hours) != NPT_SUCCESS)
    return NPT_ERROR_INVALID_SYNTAX;
  // No renderer's clock runs backwards or for 68 years: such a stamp is as
  // unreadable as text.
  if (hours < 0 || minutes < 0 || secs < 0) return NPT_ERROR_INVALID_SYNTAX;
  // Minutes and seconds are not held below 60: "0:90:00" gives 5400, and "1:02:03.5" gives 3600 +
  // 120 + 3 = 3723. The sum is made in 64 bits because large hours times 3600 would overflow 32.
  const int64_t total = int64_t{hours} * 3600 + int64_t{minutes} * 60 + int64_t{secs};
  if (total > std::numeric_limits<int32_t>::max()) return NPT_ERROR_OUT_OF_RANGE;
  seconds = total;
  return NPT_SUCCESS;
}

}  // namespace kst::upnp
