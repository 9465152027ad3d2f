/*
 * Works out where the application keeps its files, describes the operating system and supplies
 * default settings and links. The folder methods build on one another: the media folder sits
 * inside the per-run temporary folder, and failure travels back as an empty path or std::nullopt,
 * not as an exception from the existence checks. The parameterless macOSVersion() gathers the
 * system's raw text and passes it to the overload, which only parses, so parsing can be exercised
 * with any input. The link getters prefer a stored setting over the value from WebLinks.
 */
#include "KSTNCommon/AppDelegate.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/WebLinks.h"
#include "platform/Paths.h"
#include "platform/Settings.h"
#include "platform/StringFormat.h"

namespace kst {

std::optional<std::filesystem::path> AppDelegate::applicationSupportDirectory() {
  const auto path = paths::applicationSupportBase() / applicationName();
  std::error_code ec;
  // With an error_code the checks don't throw; a path that can't be examined counts as absent and
  // goes on to ensureDirectory, whose result then decides.
  if (std::filesystem::exists(path, ec)) {
    if (std::filesystem::is_directory(path, ec)) return path;
    KSTNLog(nullptr, "ERROR: the application support directory exists, but is not a directory:  " +
                         path.string());
    return std::nullopt;
  }
  if (paths::ensureDirectory(path)) return path;
  KSTNLog(nullptr, "ERROR: failed to create the application support directory:  " + path.string());
  return std::nullopt;
}

std::filesystem::path AppDelegate::temporaryDirectory() { return paths::temporaryDirectory(); }

std::filesystem::path AppDelegate::httpServerRootDirectory() {
  const auto temporary = temporaryDirectory();
  // No private per-run folder: no media folder either, never one in the working folder.
  if (temporary.empty()) return {};
  auto dir = temporary / "MediaFiles";
  return ensureDirectoryExistsAtPath(dir) ? dir : std::filesystem::path();
}

bool AppDelegate::ensureDirectoryExistsAtPath(const std::filesystem::path& path) {
  struct stat info {};
  // lstat: a symlink in the way is removed itself, its target never followed or touched.
  if (::lstat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return true;
    ::unlink(path.c_str());  // a failure shows in the final check
  }
  ::mkdir(path.c_str(), 0777);  // the parent must exist; the umask applies
  // This check alone decides the result, so mkdir failing because another process has just made
  // the directory still counts as success.
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string AppDelegate::macOSVersion() {
  std::string osRelease;
  if (FILE* file = std::fopen("/etc/os-release", "re")) {
    char buffer[4096];
    // One read of at most 4096 bytes; anything beyond that in the file is not seen.
    const size_t n = std::fread(buffer, 1, sizeof buffer, file);
    osRelease.assign(buffer, n);
    std::fclose(file);
  }
  utsname system{};
  ::uname(&system);
  // An unreadable or empty file is passed on as std::nullopt, which selects the kernel release
  // form.
  return macOSVersion(osRelease.empty() ? std::nullopt : std::optional<std::string>(osRelease),
                      system.release);
}

std::string AppDelegate::macOSVersion(const std::optional<std::string>& osRelease,
                                      const std::string& kernelRelease) {
  if (!osRelease) return "Linux " + kernelRelease;
  auto field = [&](const std::string& key) -> std::string {
    size_t at = 0;
    while (at < osRelease->size()) {
      // On a last line without a newline, find gives npos and min turns it into the text's size;
      // at then passes the end and the loop stops.
      const size_t end = std::min(osRelease->find('\n', at), osRelease->size());
      const std::string line = osRelease->substr(at, end - at);
      at = end + 1;
      // The key must start the line and be followed by "=", so NAME does not match PRETTY_NAME,
      // nor VERSION_ID a VERSION line.
      if (line.rfind(key + "=", 0) != 0) continue;
      std::string value = line.substr(key.size() + 1);
      // The length check keeps a value that is a single quote character from being taken for a
      // quoted pair.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      return value;
    }
    return {};
  };
  const std::string name = field("NAME").empty() ? "Linux" : field("NAME");
  // Always three numbers, as "12" → "12.0.0" and "22.04" → "22.4.0".
  long numbers[3] = {0, 0, 0};
  const std::string version = field("VERSION_ID");
  const char* p = version.c_str();
  for (int i = 0; i < 3 && *p; ++i) {
    char* end = nullptr;
    // Base 10 is explicit so that a leading zero is not read as octal: "22.04" gives 22, then 4,
    // and the third number stays 0.
    numbers[i] = std::strtol(p, &end, 10);
    // No digits here, as with a missing or purely textual VERSION_ID: the remaining numbers stay
    // 0.
    if (end == p) break;
    p = *end == '.' ? end + 1 : end;
    if (*end != '.') break;
  }
  return strprintf("%s %ld.%ld.%ld", name.c_str(), numbers[0], numbers[1], numbers[2]);
}

void AppDelegate::registerDefaults() {
  Settings::standard().registerDefaults({
      {"appRunsCount", 0},
      {"videoStreamHeight", 1080},
      {"enableAudio", false},
      {"fillTvScreen", false},
      {"lastUsedMainWindowTab", 0},
      {"SuppressInstallNativePlayerRecommendation", false},
      {"AliasFireTV", false},
      {"deviceType", "MacOS"},
      {"orientation", "landscape"},
  });
}

std::string AppDelegate::applicationMacAppStoreLink() {
  return Settings::standard().getString("applicationMacAppStoreLink", WebLinks::current().store);
}

std::string AppDelegate::applicationFacebookPageLink() {
  return Settings::standard().getString("applicationFacebookPageLink",
                                        WebLinks::current().facebook);
}

}  // namespace kst
