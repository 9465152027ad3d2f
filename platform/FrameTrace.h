// A time-stamp trail of video frames from grab to socket, for latency work.
//
// Off unless the environment names a file prefix in KST_FRAME_TRACE; then each
// process appends "<host ns> <thread> <stage> <frame ns> <value>" lines to
// "<prefix>.<pid>". Never a log: one short line per stage and frame, written
// under one lock and flushed when the process ends.
#pragma once

#include <cstdint>

namespace kst {

bool frameTraceEnabled();
// `frameNs` names the frame (its capture or paced time); `value` is free (a size, a time).
void frameTrace(const char* stage, int64_t frameNs, int64_t value = 0);

}  // namespace kst
