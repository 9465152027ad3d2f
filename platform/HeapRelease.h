// Handing the allocator's free memory back to the system.
//
// A mirroring session passes frames and stream buffers between many threads,
// each allocating from its own heap; what they free stays with those heaps,
// in pieces too scattered for the allocator to return by itself, and the
// process's resident memory creeps up for as long as the session runs.
#pragma once

namespace kst::heap {

// Returns the whole free pages of every heap to the system. Takes a few
// milliseconds per hundred megabytes; safe from any thread.
void releaseFreeMemory();

}  // namespace kst::heap
