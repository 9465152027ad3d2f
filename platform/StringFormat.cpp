/*
 * Formats into a small stack buffer first and allocates a string of the exact length only when the
 * text does not fit.
 */
#include "platform/StringFormat.h"

#include <cstdio>

namespace kst {

std::string vstrprintf(const char* format, va_list args) {
  va_list copy;
  // The first pass uses up its argument list, so it works on a copy and leaves args for the
  // second.
  va_copy(copy, args);
  char small[256];
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  // 255 characters still fit beside the terminator; 256 take the second pass.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, format, args);
  return out;
}

std::string strprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string s = vstrprintf(format, args);
  va_end(args);
  return s;
}

}  // namespace kst
