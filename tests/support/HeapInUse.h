// The bytes the allocator has handed out and not had back: the sanitizer's
// own count under ASan (its allocator answers mallinfo with nothing), glibc's
// otherwise. Under ASan the resident set also holds the quarantine of freed
// blocks, so what a program keeps is read here.
#pragma once

#include <malloc.h>

#include <cstddef>

#include "support/Sanitizers.h"

#if KST_ASAN
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace kst::test {

inline size_t heapInUse() {
#if KST_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

}  // namespace kst::test
