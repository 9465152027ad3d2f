// KST_ASAN is 1 in a build with AddressSanitizer, whichever compiler made it
// (gcc says so with __SANITIZE_ADDRESS__, clang through __has_feature).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define KST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KST_ASAN 1
#endif
#endif
#ifndef KST_ASAN
#define KST_ASAN 0
#endif

#include <cstddef>

#if KST_ASAN
// The sanitizer's own count (its allocator answers mallinfo with nothing).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace kst::test {

// Bytes the allocator has handed out and not had back.
inline size_t heapInUse() {
#if KST_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

}  // namespace kst::test
