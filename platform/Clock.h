// Host clock and the injectable clock behind every timer and time-out.
//
// Time is CLOCK_MONOTONIC in nanoseconds, signed 64-bit. Queues and timers take
// a Clock&, so tests advance a ManualClock instead of sleeping.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace kst {

constexpr int64_t kNsPerMs = 1'000'000;
constexpr int64_t kNsPerSec = 1'000'000'000;

// CLOCK_MONOTONIC in nanoseconds: the host clock of capture times and the stream clock.
int64_t hostTimeNs();

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t nowNs() const = 0;
  virtual bool isManual() const { return false; }

  // Tells `wake` whenever time jumps (manual clocks only). Returns an id for unsubscribe.
  virtual uint64_t subscribe(std::function<void()> wake) {
    (void)wake;
    return 0;
  }
  virtual void unsubscribe(uint64_t id) { (void)id; }

  // The process-wide host clock.
  static Clock& system();
};

class SystemClock final : public Clock {
 public:
  int64_t nowNs() const override { return hostTimeNs(); }
};

// A clock that moves only when told; loops waiting on it wake on every advance.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t startNs = 1'000 * kNsPerSec) : now_(startNs) {}

  int64_t nowNs() const override { return now_.load(std::memory_order_acquire); }
  bool isManual() const override { return true; }
  void advance(int64_t ns);
  void set(int64_t ns);

  uint64_t subscribe(std::function<void()> wake) override;
  void unsubscribe(uint64_t id) override;

 private:
  void wakeAll();

  std::atomic<int64_t> now_;
  std::mutex mutex_;
  uint64_t nextId_ = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> subscribers_;
};

}  // namespace kst
