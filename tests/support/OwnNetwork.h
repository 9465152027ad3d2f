// Moves the whole test process, at its start, into a network namespace of its
// own with only loopback up. The app test binaries show screens, and a screen
// starts the casting library, whose searches and announcements go out on every
// interface it finds; in here there is none but loopback, so nothing reaches
// the machine's own network. Tests that need peers still make their private
// networks from here (ip netns works from any namespace).
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kst::test {

namespace own_network_detail {

inline bool writeFile(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
  close(fd);
  return ok;
}

}  // namespace own_network_detail

// Call first in main, while the process has no threads of its own: a new
// namespace holds only the calling thread and the threads it starts later.
// A test re-run inside a private network (RunInPrivateNetwork) stays there.
// False, with the reason in `why`, when no namespace can be made here.
inline bool enterOwnNetwork(std::string* why) {
  if (const char* role = std::getenv("KST_NETNS_ROLE"); role && *role) return true;
  if (unshare(CLONE_NEWNET) != 0) {
    // Without the privilege: a user namespace of our own that maps us to ourselves.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      if (why) *why = std::string("unshare: ") + std::strerror(errno);
      return false;
    }
    using own_network_detail::writeFile;
    writeFile("/proc/self/setgroups", "deny");
    if (!writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
      if (why) *why = "cannot map our user into the new user namespace";
      return false;
    }
  }
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = short(request.ifr_flags | IFF_UP);
    up = ioctl(s, SIOCSIFFLAGS, &request) == 0;
  }
  if (s >= 0) close(s);
  if (!up && why) *why = std::string("cannot bring loopback up: ") + std::strerror(errno);
  return up;
}

}  // namespace kst::test
