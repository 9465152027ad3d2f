#include "KSTNCommon/AppDelegate.h"

#include "KSTNCommon/KSTNLog.h"
#include "platform/Paths.h"
#include "platform/Settings.h"

namespace kst {

std::optional<std::filesystem::path> AppDelegate::applicationSupportDirectory() {
  const auto path = paths::applicationSupportBase() / applicationName();
  std::error_code ec;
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
  auto dir = temporaryDirectory() / "MediaFiles";
  ensureDirectoryExistsAtPath(dir);
  return dir;
}

bool AppDelegate::ensureDirectoryExistsAtPath(const std::filesystem::path& path) {
  return paths::ensureDirectory(path);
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
  return Settings::standard().getString("applicationMacAppStoreLink", kDefaultStoreLink);
}

std::string AppDelegate::applicationFacebookPageLink() {
  return Settings::standard().getString("applicationFacebookPageLink", kDefaultFacebookLink);
}

}  // namespace kst
