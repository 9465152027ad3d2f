/*
 * Runs posted tasks and timers on the thread that built the executor, by way of Qt's queued calls.
 * Timers wait in a map ordered by deadline. Adding one, moving a manual clock or a timeout of
 * wake_ leads to runDueTimers, which runs what is due and, on a real clock, arms wake_ for the
 * earliest deadline left.
 */
#include "app/QtExecutor.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace kst::app {

QtExecutor::QtExecutor(Clock& clock) : clock_(clock), thread_(std::this_thread::get_id()) {
  wake_.setSingleShot(true);
  wake_.setTimerType(Qt::PreciseTimer);
  QObject::connect(&wake_, &QTimer::timeout, this, [this] { runDueTimers(); });
  // A manual clock moves from any thread: check the deadlines on ours.
  if (clock_.isManual()) subscription_ = clock_.subscribe([this] { scheduleCheck(); });
}

QtExecutor::~QtExecutor() {
  if (subscription_) clock_.unsubscribe(subscription_);
}

void QtExecutor::post(Task task) {
  QMetaObject::invokeMethod(
      this, [task = std::move(task)] { task(); }, Qt::QueuedConnection);
}

void QtExecutor::postAtEndOfTurn(Task task) {
  // Qt's queue runs posted events in order, so the end of the present turn is
  // the next queued event.
  post(std::move(task));
}

bool QtExecutor::isCurrent() const { return std::this_thread::get_id() == thread_; }

TimerHandle QtExecutor::postAfter(int64_t delayNs, Task task) {
  return addTimer(delayNs, 0, std::move(task));
}

TimerHandle QtExecutor::repeat(int64_t intervalNs, Task task) {
  // An interval of 0 marks a one shot, so 0 or less becomes 1 ns to keep repeating.
  return addTimer(intervalNs, intervalNs > 0 ? intervalNs : 1, std::move(task));
}

TimerHandle QtExecutor::addTimer(int64_t delayNs, int64_t intervalNs, Task task) {
  auto state = std::make_shared<TimerState>();
  {
    std::lock_guard lock(mutex_);
    timers_.emplace(clock_.nowNs() + std::max<int64_t>(delayNs, 0),
                    Timer{intervalNs, std::make_shared<Task>(std::move(task)), state});
  }
  scheduleCheck();
  return TimerHandle(state);
}

// A QTimer must be started on its own thread, so the check is queued there instead of run by the
// caller.
void QtExecutor::scheduleCheck() {
  QMetaObject::invokeMethod(
      this, [this] { runDueTimers(); }, Qt::QueuedConnection);
}

void QtExecutor::runDueTimers() {
  const int64_t now = clock_.nowNs();
  std::vector<Timer> due;
  int64_t next = -1;
  {
    std::lock_guard lock(mutex_);
    while (!timers_.empty() && timers_.begin()->first <= now) {
      auto node = timers_.extract(timers_.begin());
      Timer& timer = node.mapped();
      if (timer.state->cancelled.load()) continue;
      if (timer.intervalNs > 0) {
        // Keep the cadence; skip the fires that were missed.
        int64_t deadline = node.key() + timer.intervalNs;
        // With a key of 100, an interval of 30 and now at 175, 130 becomes 190. The result lies
        // past now, so this loop cannot take the same timer twice.
        if (deadline <= now)
          deadline += ((now - deadline) / timer.intervalNs + 1) * timer.intervalNs;
        timers_.emplace(deadline, timer);
      }
      due.push_back(std::move(timer));
    }
  }
  // Tasks run with the mutex free, so they may add timers. The second test catches a timer
  // cancelled by an earlier task of this batch.
  for (auto& timer : due)
    if (!timer.state->cancelled.load()) (*timer.task)();
  {
    std::lock_guard lock(mutex_);
    if (!timers_.empty()) next = timers_.begin()->first;
  }
  if (next < 0 || clock_.isManual()) return;
  // Rounded up: 1.2 ms left becomes 2, as waking before the deadline would find nothing due.
  const int64_t waitMs = std::max<int64_t>((next - clock_.nowNs() + kNsPerMs - 1) / kNsPerMs, 0);
  // The cap fits an int; a wake that comes before the deadline just arms the timer again.
  wake_.start(static_cast<int>(std::min<int64_t>(waitMs, 1'000'000'000)));
}

}  // namespace kst::app
