#include "KSTNDLNA/Server/FileStreamSource.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kst {
namespace {
constexpr size_t kPacketSize = 188;
// Without inotify (or should an event ever be missed) the wait still ends this often.
constexpr int kFallbackWaitMs = 1;
constexpr int kWatchedWaitMs = 1000;
}  // namespace

FileStreamSource::FileStreamSource(const std::filesystem::path& path)
    : handle_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)),
      changes_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      stopEvent_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  // Watched from the start, so a write between a read and the wait still wakes it.
  if (changes_ >= 0 &&
      ::inotify_add_watch(changes_, path.c_str(), IN_MODIFY | IN_CLOSE_WRITE) < 0) {
    ::close(changes_);
    changes_ = -1;
  }
}

FileStreamSource::~FileStreamSource() {
  for (const int fd : {handle_, changes_, stopEvent_})
    if (fd >= 0) ::close(fd);
}

void FileStreamSource::stop() {
  stopped_ = true;
  if (stopEvent_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stopEvent_, &one, sizeof one);
  }
}

bool FileStreamSource::readAvailable() {
  char chunk[64 * 1024];
  while (true) {
    const ssize_t n = ::read(handle_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

void FileStreamSource::waitForChange() {
  pollfd fds[2] = {{changes_, POLLIN, 0}, {stopEvent_, POLLIN, 0}};
  const int timeoutMs = changes_ >= 0 && stopEvent_ >= 0 ? kWatchedWaitMs : kFallbackWaitMs;
  if (::poll(fds, 2, timeoutMs) <= 0 || !(fds[0].revents & POLLIN)) return;
  // The events only say that something was written; the reads find out what.
  char events[4096];
  while (::read(changes_, events, sizeof events) > 0) {
  }
}

std::optional<std::string> FileStreamSource::nextTsPackets(uint64_t count) {
  if (handle_ < 0) return std::nullopt;
  if (firstTime_) {
    // Start at the live end: only the packet being written now is kept.
    if (!readAvailable()) return std::nullopt;
    buffer_.erase(0, buffer_.size() - buffer_.size() % kPacketSize);
    firstTime_ = false;
  }
  if (count > SIZE_MAX / kPacketSize) return std::nullopt;
  const size_t wanted = static_cast<size_t>(count) * kPacketSize;
  while (buffer_.size() < wanted) {
    if (stopped_) return std::nullopt;
    waitForChange();
    if (stopped_ || !readAvailable()) return std::nullopt;
  }
  std::string out = buffer_.substr(0, wanted);
  buffer_.erase(0, wanted);
  return out;
}

}  // namespace kst
