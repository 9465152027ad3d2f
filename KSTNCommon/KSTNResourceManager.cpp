#include "KSTNCommon/KSTNResourceManager.h"

#include "platform/Paths.h"
#include "platform/PropertyList.h"

namespace kst {

KSTNResourceManager& KSTNResourceManager::sharedResourceManager() {
  static auto* m = new KSTNResourceManager;
  return *m;
}

std::filesystem::path KSTNResourceManager::pathForResourceInLibrary(
    const std::string& name, const std::string& extension) const {
  return paths::libraryDirectory() / (name + "." + extension);
}

std::optional<nlohmann::json> KSTNResourceManager::propertyListWithContentsOfResource(
    const std::string& name) const {
  std::error_code ec;
  const auto inLibrary = pathForResourceInLibrary(name, "plist");
  if (std::filesystem::exists(inLibrary, ec)) return plist::readFile(inLibrary);
  if (auto bundled = paths::resourcePath(name, "plist")) return plist::readFile(*bundled);
  return std::nullopt;
}

void KSTNResourceManager::updateResource(const std::string& name,
                                         const nlohmann::json& propertyList) const {
  paths::ensureDirectory(paths::libraryDirectory());
  plist::writeBinaryFileAtomically(propertyList, pathForResourceInLibrary(name, "plist"));
}

}  // namespace kst
