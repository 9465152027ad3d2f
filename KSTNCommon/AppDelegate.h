// The application's folders and registered defaults, as the engine and the
// casting library need them (the Qt application adds the rest).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kst {

class AppDelegate {
 public:
  static std::string applicationName() { return "Kestrovia"; }
  // $XDG_DATA_HOME/kestrovia/<applicationName>, created when missing; none
  // (logged) when it cannot be made or is not a folder.
  static std::optional<std::filesystem::path> applicationSupportDirectory();
  // The per-run temporary folder (mode 0700).
  static std::filesystem::path temporaryDirectory();
  // The per-run temporary folder plus "MediaFiles", created when missing.
  static std::filesystem::path httpServerRootDirectory();
  static bool ensureDirectoryExistsAtPath(const std::filesystem::path& path);
  // The application's user defaults, registered before any session.
  static void registerDefaults();
  // The program's download page and the maker's support chat page; settings
  // (same keys) so a packager can point them elsewhere.
  static std::string applicationMacAppStoreLink();
  static std::string applicationFacebookPageLink();
  static constexpr const char* kDefaultStoreLink = "https://kestrovia.app/download";
  static constexpr const char* kDefaultFacebookLink = "https://m.me/kestrovia.app";
};

}  // namespace kst
