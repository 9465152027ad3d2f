// printf-style formatting into std::string: the log lines and texts of the
// system are given as printf formats, and this keeps them recognisable.
#pragma once

#include <cstdarg>
#include <string>

namespace kst {

std::string strprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string vstrprintf(const char* format, va_list args);

}  // namespace kst
