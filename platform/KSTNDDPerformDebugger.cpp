/*
 * Records the stack at the point where a task is posted and shows it as text while the task runs.
 * wrap() captures raw return addresses at once; perform() turns them into symbols only when the
 * task starts. The text sits in a thread-local string, so currentDescription() reads the calling
 * thread's own.
 */
#include "platform/KSTNDDPerformDebugger.h"

#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/StringFormat.h"

namespace kst {
namespace {

// For a debugger or a crash report to read: the running deferred call.
thread_local std::string tCurrentDescription;

}  // namespace

bool KSTNDDPerformDebugger::enabled() {
  // Read once: changing the variable after the first call has no effect.
  static const bool on = [] {
    const char* v = std::getenv("DDPerformDebug");
    return v && (std::strcmp(v, "1") == 0 || std::strcmp(v, "YES") == 0);
  }();
  return on;
}

Task KSTNDDPerformDebugger::wrap(Task task) {
  if (!enabled()) return task;
  auto debugger = std::make_shared<KSTNDDPerformDebugger>(std::move(task));
  return [debugger] { debugger->perform(); };
}

const char* KSTNDDPerformDebugger::currentDescription() { return tCurrentDescription.c_str(); }

KSTNDDPerformDebugger::KSTNDDPerformDebugger(Task task) : task_(std::move(task)) {
  // Keeps at most 128 frames; a deeper stack loses its outermost callers.
  frames_ = ::backtrace(callstack_, 128);
}

void KSTNDDPerformDebugger::perform() {
  tCurrentDescription = description();
  task_();
  tCurrentDescription.clear();
}

std::string KSTNDDPerformDebugger::backtrace() const {
  std::string out;
  char** symbols = ::backtrace_symbols(callstack_, frames_);
  if (!symbols) return out;
  for (int i = 0; i < frames_; ++i) out += strprintf("%s\n", symbols[i]);
  // The strings live inside this one malloc'd block, so they are not freed singly.
  std::free(symbols);
  return out;
}

std::string KSTNDDPerformDebugger::description() const {
  return strprintf(
             "<KSTNDDPerformDebugger %p: target: <Task %p>, selector: <perform>, argument: <(null) "
             "0x0>\n",
             static_cast<const void*>(this), static_cast<const void*>(&task_)) +
         backtrace();
}

}  // namespace kst
