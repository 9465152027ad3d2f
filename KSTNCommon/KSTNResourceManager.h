// Named resource files kept "directly in the user's Library folder"
// ($XDG_DATA_HOME/kestrovia/), with the bundled resources as read fallback.
// Writes are atomic: a reader sees the old file or the new one, never a part.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kst {

class KSTNResourceManager {
 public:
  static KSTNResourceManager& sharedResourceManager();

  std::filesystem::path pathForResourceInLibrary(const std::string& name,
                                                 const std::string& extension) const;
  std::filesystem::path pathForResourceInDocuments(const std::string& name,
                                                   const std::string& extension) const;

  // The Library file when it exists, else the bundled resource; none when
  // neither can be read.
  std::optional<std::string> dataFromResource(const std::string& name,
                                              const std::string& extension) const;
  // Writes the bytes atomically to the Library path; none writes nothing.
  // False when the write failed (the previous file stays).
  bool updateResource(const std::string& name, const std::string& extension,
                      const std::optional<std::string>& data) const;

  // dataFromResource(name, "plist") parsed (any property-list format); none
  // when there is no data or it does not parse.
  std::optional<nlohmann::json> propertyListWithContentsOfResource(const std::string& name) const;
  // As a binary property list through updateResource(name, "plist", …).
  bool updateResource(const std::string& name, const nlohmann::json& propertyList) const;

  // A bundled file the program cannot do without: its path, or none after an
  // error line that names the file and every folder looked in.
  static std::optional<std::filesystem::path> requiredBundledResource(const std::string& name,
                                                                      const std::string& extension);

 private:
  KSTNResourceManager() = default;
};

}  // namespace kst
