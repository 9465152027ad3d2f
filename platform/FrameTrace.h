// A time-stamp trail of video frames from grab to socket, for latency work.
//
// Off unless the environment names a file prefix in KST_FRAME_TRACE; then each
// process appends "<host ns> <thread> <stage> <frame ns> <value>" lines to
// "<prefix>.<pid>". Never a log: one short line per stage and frame, written
// under one lock and flushed when the process ends.
#pragma once

#include <cstdint>

namespace kst {
namespace frame_trace_detail {
// Whether the trace file is open; set once, before main.
extern const bool enabled;
void write(const char* stage, int64_t frameNs, int64_t value);
}  // namespace frame_trace_detail

// `frameNs` names the frame (its capture or paced time); `value` is free (a size, a time).
// Off, it is one load and a branch on the hot paths that call it.
inline void frameTrace(const char* stage, int64_t frameNs, int64_t value = 0) {
  if (frame_trace_detail::enabled) [[unlikely]]
    frame_trace_detail::write(stage, frameNs, value);
}

}  // namespace kst
