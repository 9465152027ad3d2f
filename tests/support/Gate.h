// Holds a call on whatever thread makes it until the test opens the gate, and
// says whether the call ran on the main thread: how a test shows that slow
// work runs off it while the main queue goes on. A call is held at most
// kMaxHoldNs, so a regression that makes it on the main thread stalls the test
// (and shows in ranOnMainThread) rather than hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/Clock.h"
#include "platform/MainQueue.h"

namespace kst::test {

class Gate {
 public:
  static constexpr int64_t kMaxHoldNs = 30 * kNsPerSec;

  explicit Gate(bool open) : open_(open) {}
  void pass() {
    std::unique_lock lock(mutex_);
    onMainThread_ = onMainThread_ || MainQueue::isMainThread();
    waiting_ = true;
    changed_.wait_for(lock, std::chrono::nanoseconds(kMaxHoldNs), [&] { return open_; });
    waiting_ = false;
  }
  void open() { set(true); }
  void close() { set(false); }
  bool waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  bool ranOnMainThread() const {
    std::lock_guard lock(mutex_);
    return onMainThread_;
  }

 private:
  void set(bool open) {
    {
      std::lock_guard lock(mutex_);
      open_ = open;
    }
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_;
  bool waiting_ = false;
  bool onMainThread_ = false;
};

}  // namespace kst::test
