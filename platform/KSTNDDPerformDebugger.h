// Debugging aid for deferred calls: with the environment variable
// "DDPerformDebug" set to "1" or "YES", every task posted to an EventLoop
// carries the stack of the code that posted it, and while it runs its
// description (with that stack) is readable process-wide.
#pragma once

#include <string>

#include "platform/Executor.h"

namespace kst {

class KSTNDDPerformDebugger {
 public:
  static bool enabled();
  // The task unchanged when disabled; else a task that records the caller's
  // stack now and publishes its description while it runs.
  static Task wrap(Task task);
  // The description of the deferred call running now, empty when none.
  static const char* currentDescription();

  explicit KSTNDDPerformDebugger(Task task);
  void perform();
  std::string backtrace() const;
  std::string description() const;

 private:
  Task task_;
  void* callstack_[128];
  int frames_ = 0;
};

}  // namespace kst
