#include "KSTNDLNA/Server/FileStreamSource.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace kst {
namespace {
constexpr size_t kPacketSize = 188;
}

FileStreamSource::FileStreamSource(const std::filesystem::path& path)
    : handle_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}

FileStreamSource::~FileStreamSource() {
  if (handle_ >= 0) ::close(handle_);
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

std::optional<std::string> FileStreamSource::nextTsPackets(uint64_t count) {
  if (handle_ < 0) return std::nullopt;
  if (firstTime_) {
    // Start at the live end: only the packet being written now is kept.
    if (!readAvailable()) return std::nullopt;
    buffer_.erase(0, buffer_.size() - buffer_.size() % kPacketSize);
    firstTime_ = false;
  }
  std::string out;
  out.reserve(count * kPacketSize);
  for (uint64_t i = 0; i < count; ++i) {
    while (buffer_.size() < kPacketSize) {
      if (stopped_ || !readAvailable()) return std::nullopt;
      if (buffer_.size() < kPacketSize) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    out.append(buffer_, 0, kPacketSize);
    buffer_.erase(0, kPacketSize);
  }
  return out;
}

}  // namespace kst
