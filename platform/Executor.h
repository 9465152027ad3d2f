// The queue abstraction that stands in for dispatch queues and run loops.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/Clock.h"

namespace kst {

using Task = std::function<void()>;

// One timer's state, shared by its handles and the executor that runs it.
struct TimerState {
  std::atomic<bool> cancelled{false};
  // The executor's way to let go of the task when it is cancelled; set before
  // the first handle is handed out and never changed after. Empty: the task
  // is dropped when the executor next comes to it.
  std::function<void()> release;
};

// Cancels a delayed or repeating task. Copies share the timer; dropping the
// handle does not cancel it. cancel() may come from any thread; an EventLoop
// then destroys the task (and what it captures) at once, on the calling
// thread, unless the task is running: then on the loop's thread once it returns.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<TimerState> state) : state_(std::move(state)) {}

  void cancel() {
    // A copy: the task let go of here may own the object that holds this handle.
    const std::shared_ptr<TimerState> state = state_;
    if (state && !state->cancelled.exchange(true) && state->release) state->release();
  }
  bool valid() const { return state_ != nullptr; }
  bool cancelled() const { return state_ && state_->cancelled.load(); }

 private:
  std::shared_ptr<TimerState> state_;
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
