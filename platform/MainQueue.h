// The library's main thread: where notifications are delivered, renderer
// control runs and observed state is republished.
//
// The application binds it to Qt's event loop; headless tools get an
// EventLoop on a thread of its own; tests install a loop they drive themselves.
#pragma once

#include <memory>

#include "platform/Executor.h"

namespace kst {

class MainQueue {
 public:
  // The installed main executor; the first call without one starts a
  // headless EventLoop thread ("kst-main").
  static Executor& get();
  // Installs the main executor. Call before anything posts to it.
  static void install(std::shared_ptr<Executor> executor);
  // Drops the installed executor (tests); the next get() starts a new default one.
  static void reset();

  // These hold the executor while they use it, so a thread posting while a
  // test drops its queue finds it alive (the task is then never run).
  static void post(Task task) { current()->post(std::move(task)); }
  static TimerHandle postAfter(int64_t delayNs, Task task) {
    return current()->postAfter(delayNs, std::move(task));
  }
  static void sync(const Task& task) { current()->sync(task); }
  static bool isMainThread() { return current()->isCurrent(); }

 private:
  static std::shared_ptr<Executor> current();
};

// Stands in for the system's concurrent queues: a few worker threads for work
// that may block (HTTP requests, file reads) so that it never runs on the main queue.
class WorkerPool {
 public:
  static void post(Task task);
};

}  // namespace kst
