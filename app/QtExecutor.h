// The main queue bound to Qt's event loop: posted tasks and timers run on the
// thread of the QObject (the GUI thread). Timers read the injected clock, so a
// ManualClock drives them in virtual time: they fire when the clock is
// advanced past their deadline, never by the wall clock.
#pragma once

#include <QObject>
#include <QTimer>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Executor.h"

namespace kst::app {

class QtExecutor final : public QObject, public Executor {
 public:
  explicit QtExecutor(Clock& clock = Clock::system());
  ~QtExecutor() override;

  void post(Task task) override;
  TimerHandle postAfter(int64_t delayNs, Task task) override;
  TimerHandle repeat(int64_t intervalNs, Task task) override;
  void postAtEndOfTurn(Task task) override;
  bool isCurrent() const override;
  Clock& clock() const override { return clock_; }

 private:
  struct Timer {
    int64_t intervalNs = 0;  // 0: one shot
    // Shared by every fire of a repeating timer, so the task's own state
    // (a mutable lambda's captures) carries from one run to the next.
    std::shared_ptr<Task> task;
    std::shared_ptr<TimerState> state;
  };
  TimerHandle addTimer(int64_t delayNs, int64_t intervalNs, Task task);
  // Runs the due timers, then arms the Qt timer for the next deadline (real clocks only).
  void runDueTimers();
  void scheduleCheck();

  Clock& clock_;
  std::thread::id thread_;
  uint64_t subscription_ = 0;
  QTimer wake_;
  std::mutex mutex_;
  std::multimap<int64_t, Timer> timers_;  // deadline → timer
};

}  // namespace kst::app
