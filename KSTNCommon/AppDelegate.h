// The application's folders and registered defaults, as the engine and the
// casting library need them (the Qt application adds the rest).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "KSTNCommon/BundleInfo.h"

namespace kst {

class AppDelegate {
 public:
  // CFBundleName when not empty, else "Kestrovia".
  static std::string applicationName() {
    return *BundleInfo::kName ? BundleInfo::kName : "Kestrovia";
  }
  // $XDG_DATA_HOME/kestrovia/<applicationName>, created when missing; none
  // (logged) when it cannot be made or is not a folder.
  static std::optional<std::filesystem::path> applicationSupportDirectory();
  // The per-run temporary folder (mode 0700); empty when it cannot be made.
  static std::filesystem::path temporaryDirectory();
  // The per-run temporary folder plus "MediaFiles", created when missing;
  // empty (none) without a per-run folder or when it cannot be made.
  static std::filesystem::path httpServerRootDirectory();
  // YES when a directory is at `path` afterwards. Anything else there (a file,
  // a symlink) is removed first, a symlink's target untouched; the parent must exist.
  static bool ensureDirectoryExistsAtPath(const std::filesystem::path& path);
  // The system's name and version, always three numbers ("Debian GNU/Linux
  // 12.0.0"); without /etc/os-release "Linux" and the kernel release.
  static std::string macOSVersion();
  static std::string macOSVersion(const std::optional<std::string>& osRelease,
                                  const std::string& kernelRelease);
  // The application's user defaults, registered before any session.
  static void registerDefaults();
  // The program's download page and the maker's support chat page; settings
  // (same keys) so a packager can point them elsewhere, else the build's
  // (WebLinks); empty when neither names one.
  static std::string applicationMacAppStoreLink();
  static std::string applicationFacebookPageLink();
};

}  // namespace kst
