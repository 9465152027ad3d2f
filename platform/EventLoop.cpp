#include "platform/EventLoop.h"

#include <future>

#include "platform/KSTNDDPerformDebugger.h"
#include "platform/Thread.h"

namespace kst {

void Executor::sync(const Task& task) {
  if (isCurrent()) {
    task();
    return;
  }
  std::promise<void> done;
  post([&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

EventLoop::EventLoop(std::string label, Clock& clock) : label_(std::move(label)), clock_(clock) {
  if (clock_.isManual()) {
    clockSubscription_ = clock_.subscribe([this] {
      std::lock_guard lock(mutex_);
      cv_.notify_all();
    });
  }
}

EventLoop::~EventLoop() {
  stop();
  if (clockSubscription_) clock_.unsubscribe(clockSubscription_);
}

void EventLoop::start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return;
  stopRequested_ = false;
  thread_ = std::thread([this] {
    setCurrentThreadName(label_);
    run();
  });
}

void EventLoop::stop() {
  {
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
    cv_.notify_all();
  }
  // Joining from the loop's own thread would deadlock; the thread then ends by itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  else if (thread_.joinable()) thread_.detach();
}

void EventLoop::run() {
  threadId_ = std::this_thread::get_id();
  std::vector<Task> batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (stopRequested_) break;
    }
    if (takeTurn(batch)) {
      runTurn(batch);
    } else {
      waitForWork();
    }
  }
  std::lock_guard lock(mutex_);
  stopRequested_ = false;
}

size_t EventLoop::runUntilIdle() {
  if (threadId_.load() == std::thread::id{}) threadId_ = std::this_thread::get_id();
  size_t n = 0;
  std::vector<Task> batch;
  while (takeTurn(batch)) n += runTurn(batch);
  return n;
}

void EventLoop::bindToCurrentThread() { threadId_ = std::this_thread::get_id(); }

bool EventLoop::isCurrent() const { return threadId_.load() == std::this_thread::get_id(); }

void EventLoop::post(Task task) {
  Task wrapped = KSTNDDPerformDebugger::wrap(std::move(task));
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(wrapped));
  cv_.notify_all();
}

void EventLoop::postAtEndOfTurn(Task task) {
  std::lock_guard lock(mutex_);
  endOfTurn_.push_back(std::move(task));
  cv_.notify_all();
}

TimerHandle EventLoop::postAfter(int64_t delayNs, Task task) {
  return addTimer(delayNs, 0, KSTNDDPerformDebugger::wrap(std::move(task)));
}

TimerHandle EventLoop::repeat(int64_t intervalNs, Task task) {
  return addTimer(intervalNs, intervalNs > 0 ? intervalNs : 1, std::move(task));
}

TimerHandle EventLoop::addTimer(int64_t delayNs, int64_t intervalNs, Task task) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  timers_.push(Timer{clock_.nowNs() + std::max<int64_t>(delayNs, 0), nextSeq_++, intervalNs, cancelled,
                     std::make_shared<Task>(std::move(task))});
  cv_.notify_all();
  return TimerHandle(cancelled);
}

bool EventLoop::takeTurn(std::vector<Task>& batch) {
  std::lock_guard lock(mutex_);
  batch.clear();
  const int64_t now = clock_.nowNs();
  while (!timers_.empty() && timers_.top().dueNs <= now) {
    Timer t = timers_.top();
    timers_.pop();
    if (t.cancelled->load()) continue;
    if (t.intervalNs > 0) {
      // Next fire on the original cadence, skipping the ones already missed.
      Timer next = t;
      next.dueNs = t.dueNs + t.intervalNs;
      if (next.dueNs <= now) next.dueNs += ((now - next.dueNs) / t.intervalNs + 1) * t.intervalNs;
      next.seq = nextSeq_++;
      timers_.push(next);
    }
    batch.push_back([task = t.task, cancelled = t.cancelled] {
      if (!cancelled->load()) (*task)();
    });
  }
  while (!tasks_.empty()) {
    batch.push_back(std::move(tasks_.front()));
    tasks_.pop_front();
  }
  if (batch.empty() && !endOfTurn_.empty()) {
    batch.swap(endOfTurn_);
  }
  return !batch.empty();
}

size_t EventLoop::runTurn(std::vector<Task>& batch) {
  size_t n = 0;
  for (auto& t : batch) {
    t();
    ++n;
  }
  batch.clear();
  // What was posted for the end of this turn runs before the next turn starts.
  std::vector<Task> tail;
  {
    std::lock_guard lock(mutex_);
    tail.swap(endOfTurn_);
  }
  for (auto& t : tail) {
    t();
    ++n;
  }
  return n;
}

void EventLoop::waitForWork() {
  std::unique_lock lock(mutex_);
  auto ready = [this] {
    return stopRequested_ || !tasks_.empty() || !endOfTurn_.empty() ||
           (!timers_.empty() && timers_.top().dueNs <= clock_.nowNs());
  };
  if (ready()) return;
  if (!timers_.empty() && !clock_.isManual()) {
    const int64_t waitNs = timers_.top().dueNs - clock_.nowNs();
    cv_.wait_for(lock, std::chrono::nanoseconds(waitNs));
  } else {
    // A manual clock wakes us through its subscription.
    cv_.wait(lock);
  }
}

}  // namespace kst
