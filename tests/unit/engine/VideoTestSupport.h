// What the video pipeline tests read back: the test host, and the video
// elementary stream of its transport stream (with ffmpeg and ffprobe runs from
// the shared transport-stream checker).
#pragma once

#include "tests/unit/engine/TransportStreamChecker.h"
#include "tests/unit/engine/VideoTestHost.h"

namespace kst::test {

// The video carried by the host's transport stream so far, with each frame's PTS.
inline ElementaryStream videoOf(TestHost& host) {
  return elementaryStreamOf(parseTS(host.transportStream()), MPEG2TSEncoder::kVideoPid);
}

}  // namespace kst::test
