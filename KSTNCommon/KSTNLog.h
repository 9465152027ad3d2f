// The one logging call of the casting library and the engine.
//
//   KSTNLog(this, "Server started on port " + std::to_string(port));
//   KSTNLogf(nullptr, "ERROR: cannot open %s", path.c_str());
//
// With a sender the line reads "[ClassName:0x…] message"; without, the message
// unchanged. Callable from any thread; never waits for the log file.
//
// A warning or an error (which the log keeps past its bound, from a reserve)
// is one by the logger's own level, given with the line, or by the level tag
// the code puts at the line's very start ("WARNING: ", "ERROR: ",
// "FFmpeg ERROR: ", …; KSTNLogger::levelOf lists them); for KSTNLogf, at the
// start of its format. Text a peer sent never makes a line one: a line that
// may begin with such text is logged with a level of its own.
#pragma once

#include <string>
#include <string_view>
#include <typeinfo>

namespace kst {

class LogSender {
 public:
  LogSender(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  template <class T>
  LogSender(const T* object) : address_(object) {  // NOLINT(google-explicit-constructor)
    if (object) name_ = classNameOf(typeid(*object));
  }
  // A class (static method) as sender: its own class name.
  static LogSender forClass(std::string_view className);

  bool empty() const { return name_.empty(); }
  // "[Name:0x…] message", or the message unchanged without a sender.
  std::string decorate(std::string_view message) const;

 private:
  static std::string classNameOf(const std::type_info& type);
  std::string name_;
  const void* address_ = nullptr;
};

// How much a line matters: warnings and errors take the log's reserve.
enum class LogLevel { kInfo, kWarning, kError };

// The level from the message's leading level tag.
void KSTNLog(const LogSender& sender, std::string_view message, bool forceStderr = false);
// The level given: the message's text is not looked at.
void KSTNLog(const LogSender& sender, LogLevel level, std::string_view message,
             bool forceStderr = false);
// The level from the format's leading level tag, never from the arguments.
void KSTNLogf(const LogSender& sender, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// KSTNLog, then the line (without the sender prefix) to the remote log collector.
void KSTNLogRemote(const LogSender& sender, std::string_view message, bool forceStderr,
                   std::string_view eventType);

}  // namespace kst
