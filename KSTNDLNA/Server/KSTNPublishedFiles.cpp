#include "KSTNDLNA/Server/KSTNPublishedFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "KSTNCommon/KSTNStringUtils.h"
#include "platform/Paths.h"
#include "platform/SecureRandom.h"

namespace kst {

namespace {

constexpr size_t kIDChars = 40;

// O_NOFOLLOW only guards the last component: every folder on the way is
// checked too, so a folder swapped for a link cannot steer the file elsewhere.
bool reachedWithoutLinks(const std::filesystem::path& path) {
  std::filesystem::path walked = path.root_path();
  for (const auto& part : path.relative_path()) {
    walked /= part;
    struct stat st {};
    if (::lstat(walked.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  }
  return true;
}

// Never waits in open(): a FIFO would hold the caller (the main queue, a
// connection thread) until someone writes to it.
int openRegular(const std::filesystem::path& file) {
  return paths::openRegularFile(file, O_NOFOLLOW);
}

std::string withoutQuery(const std::string& uri) { return uri.substr(0, uri.find_first_of("?#")); }

}  // namespace

KSTNPublishedFiles& KSTNPublishedFiles::shared() {
  static auto* files = new KSTNPublishedFiles;  // lives for the process
  return *files;
}

Result<std::string> KSTNPublishedFiles::publish(const std::filesystem::path& path,
                                                const std::string& host) {
  if (!path.is_absolute() || path.filename().empty() || path.lexically_normal() != path)
    return Error{kErrorDomain, 1, "Only a file given by its full path can be played"};
  if (host.empty()) return Error{kErrorDomain, 2, "The TV has no address to publish the file to"};
  // The folders the user's choice went through are resolved once, now; from
  // then on the file is opened only along that resolved path, link-free.
  std::error_code ec;
  const auto folder = std::filesystem::canonical(path.parent_path(), ec);
  if (ec) return Error{kErrorDomain, 3, "The file's folder cannot be read"};
  const auto file = folder / path.filename();
  const int fd = openRegular(file);
  if (fd < 0 && errno == EINVAL)
    return Error{kErrorDomain, 5,
                 "Only a regular file can be played (not a folder, a pipe or a device)"};
  if (fd < 0) return Error{kErrorDomain, 4, "The file cannot be opened"};
  ::close(fd);
  Entry entry{
      "/" + secureRandomHex(kIDChars) + "/" + percentEncodePathSegment(path.filename().string()),
      file, host};
  std::lock_guard lock(mutex_);
  entry_ = std::move(entry);
  return entry_->path;
}

void KSTNPublishedFiles::withdraw() {
  std::lock_guard lock(mutex_);
  entry_.reset();
}

int KSTNPublishedFiles::open(const std::string& uriPath, const std::string& peerHost) const {
  std::filesystem::path file;
  {
    std::lock_guard lock(mutex_);
    if (!entry_ || peerHost.empty() || peerHost != entry_->host ||
        withoutQuery(uriPath) != entry_->path)
      return -1;
    file = entry_->file;
  }
  return reachedWithoutLinks(file) ? openRegular(file) : -1;
}

std::optional<std::string> KSTNPublishedFiles::host() const {
  std::lock_guard lock(mutex_);
  if (!entry_) return std::nullopt;
  return entry_->host;
}

}  // namespace kst
