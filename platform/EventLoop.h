// A serial event loop: FIFO tasks, timers on an injectable clock, and "turns".
//
// A turn takes every task that is ready when it starts (due timers first, then
// posted tasks in order), runs them, then runs what was posted for the end of
// the turn. The loop either owns a thread (start) or is driven by the caller
// (run, runUntilIdle), which is how tests run the main queue in virtual time.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Executor.h"

namespace kst {

class EventLoop : public Executor {
 public:
  explicit EventLoop(std::string label, Clock& clock = Clock::system());
  ~EventLoop() override;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs the loop on a thread of its own, named after the label (cut to 15 chars).
  void start();
  // Ends run() or the owned thread after the current task; waits for the
  // owned thread. Tasks still pending are dropped.
  void stop();

  // Runs on the calling thread until stop().
  void run();
  // Runs turns on the calling thread while anything is ready or due; returns
  // the number of tasks run. Never waits.
  size_t runUntilIdle();
  // The calling thread counts as this loop's thread (for isCurrent and sync).
  void bindToCurrentThread();

  void post(Task task) override;
  TimerHandle postAfter(int64_t delayNs, Task task) override;
  TimerHandle repeat(int64_t intervalNs, Task task) override;
  void postAtEndOfTurn(Task task) override;
  bool isCurrent() const override;
  Clock& clock() const override;

  const std::string& label() const;

 private:
  struct Core;
  // The state lives apart from the object: a task may drop the last owner of
  // whatever owns this loop while the loop's own thread is still inside it.
  std::shared_ptr<Core> core_;
  std::thread thread_;
  std::mutex threadMutex_;
};

// A named serial queue with a thread of its own.
class SerialQueue : public EventLoop {
 public:
  explicit SerialQueue(std::string label, Clock& clock = Clock::system())
      : EventLoop(std::move(label), clock) {
    start();
  }
};

}  // namespace kst
