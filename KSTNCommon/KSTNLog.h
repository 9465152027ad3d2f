// The one logging call of the casting library and the engine.
//
//   KSTNLog(this, "Server started on port " + std::to_string(port));
//   KSTNLogf(nullptr, "ERROR: cannot open %s", path.c_str());
//
// With a sender the line reads "[ClassName:0x…] message"; without, the message
// unchanged. Callable from any thread; never waits for the log file.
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

void KSTNLog(const LogSender& sender, std::string_view message, bool forceStderr = false);
void KSTNLogf(const LogSender& sender, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// KSTNLog, then the line (without the sender prefix) to the remote log collector.
void KSTNLogRemote(const LogSender& sender, std::string_view message, bool forceStderr,
                   std::string_view eventType);

}  // namespace kst
