// A copy of the bundled resources with the phone apps' QR codes drawn for two
// test pages, as a build that names KST_IOS_APP_URL and KST_ANDROID_APP_URL
// bundles them (the default build has none, and the menu leaves them out).
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "platform/Paths.h"
#include "support/Commands.h"
#include "support/TestEnvironment.h"

namespace kst::test {

inline constexpr const char* kTestIOSAppURL = "https://kestrovia.app/ios";
inline constexpr const char* kTestAndroidAppURL = "https://kestrovia.app/android";

// A fresh folder below the test home holding every file of the resource
// folder in use but the phone apps' codes (a build tree configured with their
// pages has them).
inline std::filesystem::path resourcesWithoutPhoneAppCodes() {
  namespace fs = std::filesystem;
  const fs::path dir = freshDirectory("resources");
  for (const auto& entry : fs::directory_iterator(paths::resourceDirectory())) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.find("AppQRCode") == std::string::npos)
      fs::copy_file(entry.path(), dir / name);
  }
  return dir;
}

// The same with the two codes drawn; empty when qrencode failed.
inline std::filesystem::path resourcesWithPhoneAppCodes() {
  namespace fs = std::filesystem;
  const fs::path dir = resourcesWithoutPhoneAppCodes();
  for (const auto& [name, url] : {std::pair{"IOSAppQRCode", kTestIOSAppURL},
                                  std::pair{"AndroidAppQRCode", kTestAndroidAppURL}}) {
    // As the build draws them: 8 px per module, a 4-module quiet zone.
    const auto drawn = runCommand({"qrencode", "-s", "8", "-m", "4", "-o",
                                   (dir / (std::string(name) + ".png")).string(), "--", url});
    if (drawn.status != 0) return {};
  }
  return dir;
}

}  // namespace kst::test
