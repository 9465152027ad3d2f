/*
 * Appends one line per traced stage to a file of this process. Initialising `enabled` opens the
 * file, which stays null if the variable is unset or empty or the open fails. write() does not
 * test for null, so callers must check `enabled` first, as frameTrace() does.
 */
#include "platform/FrameTrace.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/Clock.h"
#include "platform/Thread.h"

namespace kst {
namespace {

struct TraceFile {
  std::mutex mutex;
  FILE* file = nullptr;

  TraceFile() {
    const char* prefix = std::getenv("KST_FRAME_TRACE");
    if (!prefix || !*prefix) return;
    const std::string path = std::string(prefix) + "." + std::to_string(getpid());
    file = std::fopen(path.c_str(), "a");
  }
  ~TraceFile() {
    if (file) std::fclose(file);
  }
};

TraceFile& traceFile() {
  static TraceFile trace;
  return trace;
}

}  // namespace

namespace frame_trace_detail {

const bool enabled = traceFile().file != nullptr;

void write(const char* stage, int64_t frameNs, int64_t value) {
  TraceFile& trace = traceFile();
  // Taken before the lock, so waiting for another thread does not shift the time; lines may
  // therefore stand slightly out of time order.
  const int64_t now = hostTimeNs();
  const auto thread = static_cast<unsigned long long>(currentThreadNumber());
  std::lock_guard lock(trace.mutex);
  std::fprintf(trace.file, "%lld %llu %s %lld %lld\n", static_cast<long long>(now), thread, stage,
               static_cast<long long>(frameNs), static_cast<long long>(value));
}

}  // namespace frame_trace_detail
}  // namespace kst
