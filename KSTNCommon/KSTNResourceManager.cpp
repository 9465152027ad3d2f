/*
 * Locates, reads and writes named resource files. A read tries the Library folder first and then
 * the bundled copy, while a write goes to the Library folder, so a saved file hides the bundled
 * one from then on. Property lists take the same route as raw bytes, parsed after the read and
 * serialised before the write.
 */
#include "KSTNCommon/KSTNResourceManager.h"

#include "KSTNCommon/KSTNLog.h"
#include "platform/Paths.h"
#include "platform/PropertyList.h"

namespace kst {

KSTNResourceManager& KSTNResourceManager::sharedResourceManager() {
  // Initialisation of the static runs once even when threads race here, and the leaked object
  // stays usable during program exit.
  static auto* m = new KSTNResourceManager;  // never destroyed
  return *m;
}

std::filesystem::path KSTNResourceManager::pathForResourceInLibrary(
    const std::string& name, const std::string& extension) const {
  return paths::libraryDirectory() / (name + "." + extension);
}

std::filesystem::path KSTNResourceManager::pathForResourceInDocuments(
    const std::string& name, const std::string& extension) const {
  return paths::documentsDirectory() / (name + "." + extension);
}

std::optional<std::string> KSTNResourceManager::dataFromResource(
    const std::string& name, const std::string& extension) const {
  std::error_code ec;
  // A Library file that exists settles the result: the bundled copy is not tried even if reading
  // fails. An error in the existence check counts as absent, because the error_code overload does
  // not throw.
  const auto inLibrary = pathForResourceInLibrary(name, extension);
  if (std::filesystem::exists(inLibrary, ec)) return paths::readFile(inLibrary);
  if (auto bundled = paths::resourcePath(name, extension)) return paths::readFile(*bundled);
  return std::nullopt;
}

bool KSTNResourceManager::updateResource(const std::string& name, const std::string& extension,
                                         const std::optional<std::string>& data) const {
  // An empty string is still data and gets written; none returns before touching the disk.
  if (!data) return false;
  paths::ensureDirectory(paths::libraryDirectory());
  return paths::writeFileAtomically(pathForResourceInLibrary(name, extension), *data);
}

std::optional<nlohmann::json> KSTNResourceManager::propertyListWithContentsOfResource(
    const std::string& name) const {
  auto data = dataFromResource(name, "plist");
  if (!data) return std::nullopt;
  return plist::parse(*data);
}

bool KSTNResourceManager::updateResource(const std::string& name,
                                         const nlohmann::json& propertyList) const {
  const std::string binary = plist::toBinary(propertyList);
  if (binary.empty()) return false;  // cannot be serialised: the old file stays
  return updateResource(name, "plist", binary);
}

std::optional<std::filesystem::path> KSTNResourceManager::requiredBundledResource(
    const std::string& name, const std::string& extension) {
  // Looks among the bundled resources alone, so a Library copy does not satisfy this check.
  if (auto path = paths::resourcePath(name, extension)) return path;
  std::string folders;
  for (const auto& dir : paths::resourceDirectories())
    folders += (folders.empty() ? "" : ", ") + dir.string();
  KSTNLog(LogSender::forClass("KSTNResourceManager"),
          "ERROR: the bundled file \"" + name + (extension.empty() ? "" : "." + extension) +
              "\" is missing; looked in: " + folders);
  return std::nullopt;
}

}  // namespace kst
