// A serial event loop: FIFO tasks, timers on an injectable clock, and "turns".
//
// A turn takes every task that is ready when it starts (due timers first, then
// posted tasks in order), runs them, then runs what was posted for the end of
// the turn. The loop either owns a thread (start) or is driven by the caller
// (run, runUntilIdle), which is how tests run the main queue in virtual time.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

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
  Clock& clock() const override { return clock_; }

  const std::string& label() const { return label_; }

 private:
  struct Timer {
    int64_t dueNs;
    uint64_t seq;
    int64_t intervalNs;  // 0: once
    std::shared_ptr<std::atomic<bool>> cancelled;
    std::shared_ptr<Task> task;
    bool operator>(const Timer& o) const { return dueNs != o.dueNs ? dueNs > o.dueNs : seq > o.seq; }
  };

  TimerHandle addTimer(int64_t delayNs, int64_t intervalNs, Task task);
  // Collects one turn's work under the lock; false when nothing is ready.
  bool takeTurn(std::vector<Task>& batch);
  size_t runTurn(std::vector<Task>& batch);
  void waitForWork();

  const std::string label_;
  Clock& clock_;
  uint64_t clockSubscription_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  std::vector<Task> endOfTurn_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  uint64_t nextSeq_ = 0;
  bool stopRequested_ = false;
  std::atomic<std::thread::id> threadId_{};
  std::thread thread_;
};

// A named serial queue with a thread of its own.
class SerialQueue : public EventLoop {
 public:
  explicit SerialQueue(std::string label, Clock& clock = Clock::system()) : EventLoop(std::move(label), clock) {
    start();
  }
};

}  // namespace kst
