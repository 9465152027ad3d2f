/*
 * Asks glibc to trim its free memory; elsewhere does nothing.
 */
#include "platform/HeapRelease.h"

#include <malloc.h>

namespace kst::heap {

void releaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace kst::heap
