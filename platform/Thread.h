// Thread names and numbers.
#pragma once

#include <cstdint>
#include <string_view>

namespace kst {

// Linux limits thread names to 15 characters; longer labels are cut.
void setCurrentThreadName(std::string_view name);
// The kernel's number of the calling thread (gettid).
uint64_t currentThreadNumber();

}  // namespace kst
