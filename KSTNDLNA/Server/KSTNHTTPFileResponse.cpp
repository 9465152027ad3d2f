#include "KSTNDLNA/Server/KSTNHTTPFileResponse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/Paths.h"

namespace kst {
namespace {

struct FD {
  int fd = -1;
  explicit FD(int f = -1) : fd(f) {}
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
  FD(FD&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  FD& operator=(FD&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
};

// Opens one component below `dir`, never through a symbolic link.
int openComponent(int dir, const std::string& name, int flags) {
  return ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

int openFileBeneath(const std::filesystem::path& root, const std::string& relativePath) {
  if (root.empty() || relativePath.find('\0') != std::string::npos) return -1;

  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= relativePath.size()) {
    const size_t slash = std::min(relativePath.find('/', start), relativePath.size());
    std::string part = relativePath.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return -1;  // above the root
      parts.pop_back();
      continue;
    }
    parts.push_back(std::move(part));
  }

  // The root itself may be reached through links (a temporary folder under a
  // linked /tmp); only what lies below it is held to the rules.
  std::vector<FD> chain;
  chain.emplace_back(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (chain.back().fd < 0) return -1;
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    // The last one may be a folder (its index is served) or a file: only a
    // regular file is served, and a FIFO must not hold the connection's
    // thread in open() until someone writes to it.
    if (last) {
      const int file = paths::openRegularFile(parts[i], O_NOFOLLOW, chain.back().fd);
      if (file >= 0) return file;
      if (errno != EINVAL) return -1;
    }
    FD next(openComponent(chain.back().fd, parts[i], O_RDONLY | O_DIRECTORY));
    if (next.fd < 0) return -1;
    chain.push_back(std::move(next));
  }
  // The path names a folder: its index, when it has one.
  for (const char* index : {"index.html", "index.htm"}) {
    const int file = paths::openRegularFile(index, O_NOFOLLOW, chain.back().fd);
    if (file >= 0) return file;
  }
  return -1;
}

std::shared_ptr<HTTPFileResponse> HTTPFileResponse::withDescriptor(int fd) {
  struct stat st {};
  if (fd < 0) return nullptr;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return std::shared_ptr<HTTPFileResponse>(
      new HTTPFileResponse(fd, static_cast<uint64_t>(st.st_size)));
}

std::shared_ptr<HTTPFileResponse> HTTPFileResponse::withPath(const std::filesystem::path& path) {
  return withDescriptor(paths::openRegularFile(path));
}

HTTPFileResponse::~HTTPFileResponse() { ::close(fd_); }

std::optional<SharedBytes> HTTPFileResponse::readDataOfLength(size_t length) {
  const uint64_t want = std::min<uint64_t>(length, fileLength_ - offset_);
  std::vector<uint8_t> out(want);
  size_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(fd_, out.data() + got, want - got, static_cast<off_t>(offset_ + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The file shrank under us: what is left of the promised length cannot come.
      fileLength_ = offset_ + got;
      break;
    }
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  offset_ += got;
  return SharedBytes::adopt(std::move(out));
}

KSTNHTTPFileResponse::KSTNHTTPFileResponse(std::shared_ptr<HTTPFileResponse> file,
                                           uint64_t initialFileOffset)
    : file_(std::move(file)), initialFileOffset_(initialFileOffset) {
  file_->setOffset(initialFileOffset_);
}

uint64_t KSTNHTTPFileResponse::contentLength() {
  const uint64_t length = file_->contentLength();
  return length > initialFileOffset_ ? length - initialFileOffset_ : 0;
}

uint64_t KSTNHTTPFileResponse::offset() {
  const uint64_t at = file_->offset();
  return at > initialFileOffset_ ? at - initialFileOffset_ : 0;
}

void KSTNHTTPFileResponse::setOffset(uint64_t offset) {
  file_->setOffset(initialFileOffset_ + offset);
}

}  // namespace kst
