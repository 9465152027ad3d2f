#include "platform/EventLoop.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <vector>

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

struct EventLoop::Core : std::enable_shared_from_this<Core> {
  // Due time, then the order of arming: timers due together run in that order.
  using TimerKey = std::pair<int64_t, uint64_t>;
  struct Timer {
    int64_t intervalNs;  // 0: once
    std::shared_ptr<TimerState> state;
    // Under the mutex from here on: its place in `timers`, and the task,
    // shared by every fire of a repeating timer and let go of at cancel.
    TimerKey key;
    std::shared_ptr<Task> task;
  };

  Core(std::string label, Clock& clock) : label(std::move(label)), clock(clock) {}

  const std::string label;
  Clock& clock;
  uint64_t clockSubscription = 0;

  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Task> tasks;
  std::vector<Task> endOfTurn;
  std::map<TimerKey, std::shared_ptr<Timer>> timers;
  uint64_t nextSeq = 0;
  bool stopRequested = false;
  std::atomic<std::thread::id> threadId{};

  void run() {
    threadId = std::this_thread::get_id();
    std::vector<Task> batch;
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (stopRequested) break;
      }
      if (takeTurn(batch))
        runTurn(batch);
      else
        waitForWork();
    }
    std::lock_guard lock(mutex);
    stopRequested = false;
  }

  TimerHandle addTimer(int64_t delayNs, int64_t intervalNs, Task task) {
    auto state = std::make_shared<TimerState>();
    auto timer = std::make_shared<Timer>(
        Timer{intervalNs, state, {}, std::make_shared<Task>(std::move(task))});
    // A cancelled timer leaves the queue at once with its task, and with
    // whatever the task holds (weakly held owners share their allocation).
    state->release = [core = weak_from_this(), weakTimer = std::weak_ptr<Timer>(timer)] {
      auto self = core.lock();
      auto cancelled = weakTimer.lock();
      if (self && cancelled) self->drop(*cancelled);
    };
    std::lock_guard lock(mutex);
    timer->key = {clock.nowNs() + std::max<int64_t>(delayNs, 0), nextSeq++};
    timers.emplace(timer->key, timer);
    cv.notify_all();
    return TimerHandle(state);
  }

  void drop(Timer& timer) {
    // Destroyed once the lock is let go: what the task holds may post to, or
    // cancel a timer of, this loop as it goes. A task taken into a turn is
    // also held there, so it is never destroyed while it runs.
    std::shared_ptr<Task> task;
    std::lock_guard lock(mutex);
    timers.erase(timer.key);
    task = std::move(timer.task);
  }

  // Collects one turn's work under the lock; false when nothing is ready.
  bool takeTurn(std::vector<Task>& batch) {
    std::vector<std::shared_ptr<Timer>> dropped;  // destroyed after the lock, as in drop()
    std::lock_guard lock(mutex);
    batch.clear();
    const int64_t now = clock.nowNs();
    while (!timers.empty() && timers.begin()->first.first <= now) {
      auto node = timers.extract(timers.begin());
      std::shared_ptr<Timer> t = node.mapped();
      // Cancelled, its release still on the way (it finds the timer gone).
      if (t->state->cancelled.load()) {
        dropped.push_back(std::move(t));
        continue;
      }
      std::shared_ptr<Task> task = t->task;
      if (t->intervalNs > 0) {
        // Next fire on the original cadence, skipping the ones already missed.
        int64_t due = node.key().first + t->intervalNs;
        if (due <= now) due += ((now - due) / t->intervalNs + 1) * t->intervalNs;
        t->key = {due, nextSeq++};
        node.key() = t->key;
        timers.insert(std::move(node));
      } else {
        t->task.reset();  // the turn holds it now
      }
      batch.emplace_back([task = std::move(task), state = t->state] {
        if (!state->cancelled.load()) (*task)();
      });
    }
    while (!tasks.empty()) {
      batch.push_back(std::move(tasks.front()));
      tasks.pop_front();
    }
    if (batch.empty() && !endOfTurn.empty()) batch.swap(endOfTurn);
    return !batch.empty();
  }

  size_t runTurn(std::vector<Task>& batch) {
    size_t n = 0;
    for (auto& t : batch) {
      t();
      ++n;
    }
    batch.clear();
    // What was posted for the end of this turn runs before the next turn starts.
    std::vector<Task> tail;
    {
      std::lock_guard lock(mutex);
      tail.swap(endOfTurn);
    }
    for (auto& t : tail) {
      t();
      ++n;
    }
    return n;
  }

  void waitForWork() {
    std::unique_lock lock(mutex);
    auto ready = [this] {
      return stopRequested || !tasks.empty() || !endOfTurn.empty() ||
             (!timers.empty() && timers.begin()->first.first <= clock.nowNs());
    };
    if (ready()) return;
    if (!timers.empty() && !clock.isManual()) {
      cv.wait_for(lock, std::chrono::nanoseconds(timers.begin()->first.first - clock.nowNs()));
    } else {
      // A manual clock wakes us through its subscription.
      cv.wait(lock);
    }
  }
};

EventLoop::EventLoop(std::string label, Clock& clock)
    : core_(std::make_shared<Core>(std::move(label), clock)) {
  if (clock.isManual()) {
    std::weak_ptr<Core> weak = core_;
    core_->clockSubscription = clock.subscribe([weak] {
      if (auto core = weak.lock()) {
        std::lock_guard lock(core->mutex);
        core->cv.notify_all();
      }
    });
  }
}

EventLoop::~EventLoop() {
  stop();
  if (core_->clockSubscription) core_->clock.unsubscribe(core_->clockSubscription);
}

Clock& EventLoop::clock() const { return core_->clock; }
const std::string& EventLoop::label() const { return core_->label; }

void EventLoop::start() {
  std::lock_guard threadLock(threadMutex_);
  if (thread_.joinable()) return;
  {
    std::lock_guard lock(core_->mutex);
    core_->stopRequested = false;
  }
  // The thread keeps the state alive for as long as it runs.
  thread_ = std::thread([core = core_] {
    setCurrentThreadName(core->label);
    core->run();
  });
}

void EventLoop::stop() {
  {
    std::lock_guard lock(core_->mutex);
    core_->stopRequested = true;
    core_->cv.notify_all();
  }
  std::lock_guard threadLock(threadMutex_);
  if (!thread_.joinable()) return;
  // Stopped from its own thread (a task dropped the loop's owner): the thread
  // ends by itself once that task returns.
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

void EventLoop::run() { core_->run(); }

size_t EventLoop::runUntilIdle() {
  if (core_->threadId.load() == std::thread::id{}) core_->threadId = std::this_thread::get_id();
  size_t n = 0;
  std::vector<Task> batch;
  while (core_->takeTurn(batch)) n += core_->runTurn(batch);
  return n;
}

void EventLoop::bindToCurrentThread() { core_->threadId = std::this_thread::get_id(); }

bool EventLoop::isCurrent() const { return core_->threadId.load() == std::this_thread::get_id(); }

void EventLoop::post(Task task) {
  Task wrapped = KSTNDDPerformDebugger::wrap(std::move(task));
  std::lock_guard lock(core_->mutex);
  core_->tasks.push_back(std::move(wrapped));
  core_->cv.notify_all();
}

void EventLoop::postAtEndOfTurn(Task task) {
  std::lock_guard lock(core_->mutex);
  core_->endOfTurn.push_back(std::move(task));
  core_->cv.notify_all();
}

TimerHandle EventLoop::postAfter(int64_t delayNs, Task task) {
  return core_->addTimer(delayNs, 0, KSTNDDPerformDebugger::wrap(std::move(task)));
}

TimerHandle EventLoop::repeat(int64_t intervalNs, Task task) {
  return core_->addTimer(intervalNs, intervalNs > 0 ? intervalNs : 1, std::move(task));
}

}  // namespace kst
