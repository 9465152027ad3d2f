// Property lists kept "directly in the user's Library folder"
// ($XDG_DATA_HOME/kestrovia/), falling back to the bundled resources.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kst {

class KSTNResourceManager {
 public:
  static KSTNResourceManager& sharedResourceManager();

  // "<name>.plist" in the Library folder, else the bundled resource; none when
  // there is no file or it does not parse.
  std::optional<nlohmann::json> propertyListWithContentsOfResource(const std::string& name) const;
  // Writes a binary property list atomically to the Library folder; failures are silent.
  void updateResource(const std::string& name, const nlohmann::json& propertyList) const;
  std::filesystem::path pathForResourceInLibrary(const std::string& name,
                                                 const std::string& extension) const;

 private:
  KSTNResourceManager() = default;
};

}  // namespace kst
