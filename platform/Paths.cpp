#include "platform/Paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#ifndef KST_RESOURCE_INSTALL_DIR
#define KST_RESOURCE_INSTALL_DIR "/usr/local/share/kestrovia"
#endif
// The data folder relative to the installed bin folder.
#ifndef KST_RESOURCE_RELATIVE_DIR
#define KST_RESOURCE_RELATIVE_DIR "../share/kestrovia"
#endif

namespace kst::paths {
namespace {

fs::path fromEnv(const char* var, const fs::path& fallback) {
  const char* v = std::getenv(var);
  // The XDG rules ignore relative paths.
  if (v && *v && v[0] == '/') return fs::path(v);
  return fallback;
}

}  // namespace

fs::path homeDirectory() {
  const char* h = std::getenv("HOME");
  return fs::path(h && *h ? h : "/tmp");
}

fs::path configHome() { return fromEnv("XDG_CONFIG_HOME", homeDirectory() / ".config"); }
fs::path dataHome() { return fromEnv("XDG_DATA_HOME", homeDirectory() / ".local/share"); }
fs::path stateHome() { return fromEnv("XDG_STATE_HOME", homeDirectory() / ".local/state"); }
fs::path cacheHome() { return fromEnv("XDG_CACHE_HOME", homeDirectory() / ".cache"); }

fs::path documentsDirectory() {
  // user-dirs.dirs holds lines such as XDG_DOCUMENTS_DIR="$HOME/Documents".
  std::ifstream in(configHome() / "user-dirs.dirs");
  std::string line;
  const std::string key = "XDG_DOCUMENTS_DIR=\"";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0) continue;
    std::string v = line.substr(key.size());
    if (!v.empty() && v.back() == '"') v.pop_back();
    if (v.rfind("$HOME", 0) == 0)
      return homeDirectory() / v.substr(v.size() > 5 && v[5] == '/' ? 6 : 5);
    if (!v.empty() && v[0] == '/') return fs::path(v);
  }
  return homeDirectory() / "Documents";
}

fs::path settingsDirectory() { return configHome() / "kestrovia"; }
fs::path logDirectory() { return stateHome() / "kestrovia"; }
fs::path libraryDirectory() { return dataHome() / "kestrovia"; }
fs::path capabilityCacheDirectory() { return cacheHome() / "kestrovia" / "KSTNDLNA"; }
fs::path applicationSupportBase() { return dataHome() / "kestrovia"; }

namespace {

// Each run holds an exclusive lock on this file in its folder for as long as
// it lives; the kernel lets go when the process ends, however it ends.
constexpr const char* kOwnerFile = ".owner";
constexpr const char* kRunFolderPrefix = "kestrovia-";
// A folder without the lock file this old was left by a run that died while
// making it (a newer one may be a run that is making it now).
constexpr auto kUnownedFolderAge = std::chrono::minutes(1);

fs::path gRunFolder;
pid_t gRunFolderOwner = 0;

void removeRunFolderAtExit() {
  // A forked child that exits leaves its parent's folder alone.
  if (getpid() != gRunFolderOwner || gRunFolder.empty()) return;
  std::error_code ec;
  fs::remove_all(gRunFolder, ec);
}

// Removes the run folders in `base` that no live process owns.
void removeStaleRunFolders(const fs::path& base, const fs::path& own) {
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    const std::string name = dir.filename().string();
    if (dir == own || name.size() != std::string(kRunFolderPrefix).size() + 6 ||
        name.rfind(kRunFolderPrefix, 0) != 0)
      continue;
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) continue;
    std::error_code removeError;
    const int fd = ::open((dir / kOwnerFile).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      const auto age =
          std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime);
      if (errno == ENOENT && age > kUnownedFolderAge) fs::remove_all(dir, removeError);
      continue;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) fs::remove_all(dir, removeError);
    ::close(fd);
  }
}

}  // namespace

fs::path temporaryDirectory() {
  static std::once_flag once;
  std::call_once(once, [] {
    fs::path base = fromEnv("XDG_RUNTIME_DIR", fs::path());
    std::error_code ec;
    if (base.empty() || !fs::is_directory(base, ec)) base = fromEnv("TMPDIR", "/tmp");
    std::string tmpl = (base / (std::string(kRunFolderPrefix) + "XXXXXX")).string();
    char* made = mkdtemp(tmpl.data());
    if (!made) return;
    chmod(made, 0700);
    const fs::path dir = made;
    // Kept open, and locked, until the process ends.
    const int owner = ::open((dir / kOwnerFile).c_str(),
                             O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (owner >= 0) flock(owner, LOCK_EX | LOCK_NB);
    gRunFolder = dir;
    gRunFolderOwner = getpid();
    std::atexit(removeRunFolderAtExit);
    removeStaleRunFolders(base, dir);
  });
  return gRunFolder;
}

std::vector<fs::path> resourceDirectoriesFor(const fs::path& executable, const char* variable) {
  // As with the XDG variables, a relative path is ignored.
  if (variable && variable[0] == '/') return {fs::path(variable)};
  std::vector<fs::path> dirs;
  std::error_code ec;
  const fs::path bin = executable.parent_path();
  if (!bin.empty()) {
    dirs.push_back((bin / KST_RESOURCE_RELATIVE_DIR).lexically_normal());
    // Test and tool binaries sit some folders deep in the build tree.
    for (fs::path dir = bin; !dir.empty(); dir = dir.parent_path()) {
      if (fs::is_regular_file(dir / "CMakeCache.txt", ec)) {
        dirs.push_back(dir / "resources");
        break;
      }
      if (dir == dir.root_path()) break;
    }
  }
  const fs::path configured = KST_RESOURCE_INSTALL_DIR;
  if (std::find(dirs.begin(), dirs.end(), configured) == dirs.end()) dirs.push_back(configured);
  return dirs;
}

std::vector<fs::path> resourceDirectories() {
  std::error_code ec;
  // The link's target: a symlink in a bin folder still finds the tree it points into.
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  return resourceDirectoriesFor(ec ? fs::path() : executable,
                                std::getenv("KESTROVIA_RESOURCE_DIR"));
}

fs::path resourceDirectory() {
  const std::vector<fs::path> dirs = resourceDirectories();
  std::error_code ec;
  for (const fs::path& dir : dirs)
    if (fs::is_directory(dir, ec)) return dir;
  return dirs.back();
}

std::optional<fs::path> resourcePath(const std::string& name, const std::string& ext) {
  std::string file = name;
  if (!ext.empty()) file.append(".").append(ext);
  std::error_code ec;
  for (const fs::path& dir : resourceDirectories()) {
    fs::path p = dir / file;
    if (fs::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

bool ensureDirectory(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  return fs::is_directory(dir, ec);
}

bool writeFileAtomically(const fs::path& file, std::string_view bytes) {
  std::string tmpl = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return false;
  bool ok = true;
  for (size_t off = 0; ok && off < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) off += static_cast<size_t>(n);
  }
  ok = ok && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(tmpl.c_str(), file.c_str()) == 0) return true;
  ::unlink(tmpl.c_str());
  return false;
}

static_assert(kCurrentDirectory == AT_FDCWD);

int openRegularFile(const fs::path& file, int flags, int dir) {
  const int fd = ::openat(dir, file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  // O_NONBLOCK only kept open() from waiting; reads of the file block as usual.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::optional<std::string> readFile(const fs::path& file, size_t maxBytes) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    out.append(buf, static_cast<size_t>(in.gcount()));
    if (out.size() > maxBytes) return std::nullopt;
  }
  return out;
}

}  // namespace kst::paths
