// The queue abstraction that stands in for dispatch queues and run loops.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/Clock.h"

namespace kst {

using Task = std::function<void()>;

// Cancels a delayed or repeating task. Copies share the timer; dropping the
// handle does not cancel it.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<std::atomic<bool>> cancelled)
      : cancelled_(std::move(cancelled)) {}

  void cancel() {
    if (cancelled_) cancelled_->store(true);
  }
  bool valid() const { return cancelled_ != nullptr; }
  bool cancelled() const { return cancelled_ && cancelled_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

class Executor {
 public:
  virtual ~Executor() = default;

  virtual void post(Task task) = 0;
  // Runs task once, delayNs after now on this executor's clock.
  virtual TimerHandle postAfter(int64_t delayNs, Task task) = 0;
  // Runs task every intervalNs, first after one interval. Keeps its cadence:
  // a late fire does not shift the next one, missed fires are skipped.
  virtual TimerHandle repeat(int64_t intervalNs, Task task) = 0;
  // Runs task once the current turn (the batch of tasks in progress) has ended.
  virtual void postAtEndOfTurn(Task task) = 0;
  // True on the thread that runs this executor's tasks.
  virtual bool isCurrent() const = 0;
  virtual Clock& clock() const = 0;

  // Runs task and waits for it; inline when already on this executor, so it
  // never deadlocks on itself.
  void sync(const Task& task);
};

}  // namespace kst
