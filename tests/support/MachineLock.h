// A lock shared by every test process on this machine, whatever namespaces
// they run in: an exclusive lock (flock) on a file in /tmp, held from the
// constructor, which waits for it, to the destructor. For what is one per
// machine rather than one per process: the kernel's neighbour table, the X
// display numbers under /tmp.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace kst::test {

class MachineLock {
 public:
  explicit MachineLock(const char* path) {
    fd_ = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~MachineLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace kst::test
