/*
 * Reads the monotonic host clock and moves the manual one. advance() and set() change the time
 * before they call the subscribers, so a woken loop already reads the new time. The time is
 * atomic, while the mutex guards the subscriber list and its ids.
 */
#include "platform/Clock.h"

#include <time.h>

namespace kst {

int64_t hostTimeNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNsPerSec + ts.tv_nsec;
}

Clock& Clock::system() {
  // Never destroyed: queues that live for the process still read it during exit.
  static auto* clock = new SystemClock;
  return *clock;
}

void ManualClock::advance(int64_t ns) {
  now_.fetch_add(ns, std::memory_order_acq_rel);
  wakeAll();
}

void ManualClock::set(int64_t ns) {
  now_.store(ns, std::memory_order_release);
  wakeAll();
}

uint64_t ManualClock::subscribe(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  subscribers_.emplace_back(nextId_, std::move(wake));
  return nextId_++;
}

void ManualClock::unsubscribe(uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(subscribers_, [id](const auto& s) { return s.first == id; });
}

void ManualClock::wakeAll() {
  // Copied so that the callbacks run without the mutex and may themselves subscribe or
  // unsubscribe. One removed after the copy can still be called once.
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mutex_);
    for (auto& s : subscribers_) wakes.push_back(s.second);
  }
  for (auto& w : wakes) w();
}

}  // namespace kst
