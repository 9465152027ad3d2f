// An mDNS daemon for one side of a test network: avahi-daemon on a private
// D-Bus system bus (its own dbus-daemon), inside a mount namespace with a
// private /run (so /run/dbus and /run/avahi-daemon are its own), allowed only
// the given interface. Runs in the control namespace (the calling process's)
// or in the renderer namespace of a RunInPrivateNetwork child; never in the
// machine's own namespace. Ended with the object.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace kst::test {

class PrivateAvahi {
 public:
  enum class Side { kControl, kRenderer };

  // Null, with the reason, when the daemons are missing or do not come up.
  static std::unique_ptr<PrivateAvahi> start(Side side, const std::string& interface,
                                             std::string* error);
  ~PrivateAvahi();
  PrivateAvahi(const PrivateAvahi&) = delete;
  PrivateAvahi& operator=(const PrivateAvahi&) = delete;

  // "unix:path=…": what DBUS_SYSTEM_BUS_ADDRESS must say to reach this daemon.
  const std::string& busAddress() const { return busAddress_; }

  // Runs a shell command on this side with this bus, in the background
  // (ended with the object or by stop); its pid.
  pid_t spawn(const std::string& command);
  void stop(pid_t pid);
  // Runs a shell command on this side with this bus and waits; its status.
  int run(const std::string& command, std::string* output = nullptr);

 private:
  PrivateAvahi() = default;
  std::string onSide(const std::string& command) const;

  Side side_ = Side::kControl;
  std::string busAddress_;
  std::vector<pid_t> pids_;
};

}  // namespace kst::test
