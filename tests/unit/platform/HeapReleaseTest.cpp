#include "platform/HeapRelease.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "support/Sanitizers.h"

namespace kst {
namespace {

// The sanitizer's allocator keeps its own free memory: the check exists only
// in a build with the system's allocator (release), never as a skip.
#if !KST_ASAN
constexpr size_t kMiB = 1024 * 1024;

uint64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// What a session leaves: a thread's heap full of holes between buffers still
// held, which the allocator keeps resident until asked to give it back.
TEST(HeapRelease, GivesBackTheFreeMemoryOfAnotherThreadsHeap) {
  constexpr size_t kBlock = 64 * 1024;  // below the size the allocator maps of its own
  constexpr size_t kBlocks = 1024;      // 64 MiB
  std::vector<char*> kept;
  uint64_t holding = 0;
  std::thread worker([&] {
    std::vector<char*> blocks;
    for (size_t i = 0; i < kBlocks; ++i) {
      char* b = static_cast<char*>(std::malloc(kBlock));
      std::memset(b, 1, kBlock);
      blocks.push_back(b);
    }
    // Every eighth block stays, so the free space lies in holes, not at the heap's end.
    for (size_t i = 0; i < kBlocks; ++i) {
      if (i % 8 == 7)
        kept.push_back(blocks[i]);
      else
        std::free(blocks[i]);
    }
    holding = residentBytes();
  });
  worker.join();

  heap::releaseFreeMemory();
  const uint64_t after = residentBytes();
  for (char* b : kept) std::free(b);
  // 56 MiB were free; most of it goes back.
  EXPECT_LE(after + 40 * kMiB, holding)
      << "resident " << holding / kMiB << " MiB, then " << after / kMiB << " MiB";
}
#endif

}  // namespace
}  // namespace kst
