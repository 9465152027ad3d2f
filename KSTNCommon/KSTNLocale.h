// Localized strings (always English here) and the build's revision text.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kst {

class KSTNLocale {
 public:
  static std::string GetCurrentLanguage() { return "en"; }
  static std::string GetCurrentLocale() { return "en"; }
  static std::string GetString(const std::string& key);
  // From the bundled table "Localizable.<language>.json"; the key itself when absent.
  static std::string GetStringForLanguage(const std::string& key, const std::string& language);
  // Replacements in order (the dictionary's order).
  using Replacements = std::vector<std::pair<std::string, std::string>>;
  static std::string GetFormattedString(const std::string& key, const Replacements& replacements);
  // Cuts the value of the limit-phrase key so the text fits `limit` characters.
  static std::string GetFormattedString(const std::string& key, const Replacements& replacements,
                                        int32_t limit,
                                        const std::optional<std::string>& limitPhraseKey);
};

class KSTNVersionInfo {
 public:
  // The bundled "RevisionNumber.txt", cached once found; none while missing.
  static std::optional<std::string> revision();
};

class KSTNTagsList {
 public:
  explicit KSTNTagsList(std::vector<std::string> tags) : tags_(std::move(tags)) {}
  const std::vector<std::string>& getTags() const { return tags_; }

 private:
  std::vector<std::string> tags_;
};

}  // namespace kst
