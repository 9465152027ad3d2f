// gmediarender as a real renderer: when it may be spoken to.
//
// gmediarender serves its description and takes SOAP actions as soon as its
// UPnP device is registered, but sets up the event bookkeeping of AVTransport
// and RenderingControl only afterwards, outside the services' lock. An action
// that starts before that set-up and ends after it fails the renderer's own
// assertion "UPnPLastChangeCollector_finish: open_transactions >= 1" and the
// renderer exits; a busy machine widens that window. The renderer prints
// "Ready for rendering." on its standard error (and in its --logfile) once
// both services are set up: no control point may act before that line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/Paths.h"
#include "support/WaitUntil.h"

namespace kst::test {

inline constexpr const char* kGmediarenderReadyLine = "Ready for rendering.";

// Waits (real time) until the renderer's output file `log` holds the ready line.
inline bool WaitUntilGmediarenderReady(const std::filesystem::path& log,
                                       int64_t timeoutNs = 30 * kNsPerSec) {
  return waitUntil(
      [&] {
        return paths::readFile(log).value_or("").find(kGmediarenderReadyLine) != std::string::npos;
      },
      timeoutNs, 20 * kNsPerMs);
}

}  // namespace kst::test
