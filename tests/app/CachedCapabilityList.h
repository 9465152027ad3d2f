// The built-in capability list written as the cached one, with gmediarender's
// model mapped to `alias`, so a test's renderers are TVs the panel offers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "KSTNModel/KSTNRendererCapabilitiesManager.h"
#include "platform/Paths.h"

namespace kst::test {

inline void cacheCapabilityListWithGmediarenderAs(const std::string& alias) {
  setenv("KESTROVIA_RESOURCE_DIR", KST_BUILD_RESOURCE_DIR, 0);
  std::string list = KSTNRendererCapabilitiesManager::standardCapabilities();
  EXPECT_FALSE(list.empty()) << "no built-in capability list in " KST_BUILD_RESOURCE_DIR;
  const std::string anchor = "<key>Aliases</key>\n\t<dict>\n";
  const size_t at = list.find(anchor);
  if (at != std::string::npos)
    list.insert(at + anchor.size(),
                "\t\t<key>gmediarender</key>\n\t\t<string>" + alias + "</string>\n");
  const std::filesystem::path cache = paths::capabilityCacheDirectory();
  std::filesystem::create_directories(cache);
  std::ofstream(cache / "capabilities.plist") << list;
}

}  // namespace kst::test
