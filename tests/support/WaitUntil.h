// The one way a test waits for work of another thread, a server or a child
// process: check a condition until it holds, with a deadline in real time.
// A check that something did NOT happen does not belong here: drain the
// queue or advance the virtual clock, then check once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "platform/Clock.h"

namespace kst::test {

inline constexpr int64_t kDefaultWaitNs = 10 * kNsPerSec;
inline constexpr int64_t kDefaultPollNs = 2 * kNsPerMs;
// How long a peer program (a receiver, a relay, a renderer) may take to start
// listening: the bound costs time only when the peer failed, and a loaded
// machine can take many seconds to start one.
inline constexpr int64_t kPeerStartNs = 60 * kNsPerSec;

// Checks `pred` until it holds (true) or `timeoutNs` of real time passed
// (false), napping `pollNs` between checks. Give a check that talks to a
// starting peer a longer nap, so it does not hammer it.
inline bool waitUntil(const std::function<bool()>& pred, int64_t timeoutNs = kDefaultWaitNs,
                      int64_t pollNs = kDefaultPollNs) {
  const int64_t deadline = hostTimeNs() + timeoutNs;
  while (!pred()) {
    if (hostTimeNs() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::nanoseconds(pollNs));
  }
  return true;
}

// The same, running `step` between checks (drain a queue, advance a virtual
// clock …); it naps only when `step` answers that it did no work.
inline bool waitUntil(const std::function<bool()>& pred, const std::function<size_t()>& step,
                      int64_t timeoutNs = kDefaultWaitNs) {
  const int64_t deadline = hostTimeNs() + timeoutNs;
  while (!pred()) {
    if (hostTimeNs() > deadline) return false;
    if (step() == 0) std::this_thread::sleep_for(std::chrono::nanoseconds(kDefaultPollNs));
  }
  return true;
}

// Until `owner` holds the last reference: other threads' copies (a
// completion that locked a weak pointer) are gone, so dropping it destroys
// the object here, while what it borrows (a test's ManualClock) still lives.
template <class T>
bool waitUntilSoleOwner(const std::shared_ptr<T>& owner, int64_t timeoutNs = kDefaultWaitNs) {
  return waitUntil([&] { return owner.use_count() == 1; }, timeoutNs);
}

}  // namespace kst::test
