// Lenient number and time-stamp readers of the UPnP layer: what descriptions,
// SOAP answers and events from renderers are read with. Our own implementation.
#pragma once

#include <strings.h>

#include <cstdint>
#include <string_view>

#include "KSTNDLNA/UPnP/PltResult.h"

namespace kst::upnp {

// ASCII case-insensitive comparisons of protocol tokens (header names,
// service types, element names); no locale, no Unicode folding.
inline bool NPT_EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
inline bool NPT_StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

// Decimal readers: leading blanks and tabs skipped, a signed number may start
// with "-" or "+" (an unsigned one may not), reading stops at the first
// non-digit, at least one digit is needed, and a value beyond the 32-bit range
// fails. `relaxed` false also refuses anything after the digits.
// Results: 0, NPT_ERROR_INVALID_SYNTAX, NPT_ERROR_OUT_OF_RANGE.
NPT_Result NPT_ParseInteger32(std::string_view text, int32_t& value, bool relaxed = true);
NPT_Result NPT_ParseUInteger32(std::string_view text, uint32_t& value, bool relaxed = true);
NPT_Result NPT_ParseInteger64(std::string_view text, int64_t& value, bool relaxed = true);

struct PLT_Didl {
  // "H+:MM:SS[.fraction]" in seconds: the text is cut at its last ".", the
  // number after the last ":" gives the seconds, the one before it the
  // minutes, what is left the hours. A missing ":", a part without a
  // number or a negative part fails (NPT_ERROR_INVALID_SYNTAX), a total
  // beyond the 32-bit range too (NPT_ERROR_OUT_OF_RANGE).
  static NPT_Result ParseTimeStamp(std::string_view text, int64_t& seconds);
};

}  // namespace kst::upnp
