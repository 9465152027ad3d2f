/*
 * Looks up texts in JSON tables, one per language, and fills in replacements, shortening one of
 * them when the result would be too long. Each table is loaded at its language's first lookup and
 * then kept, under a mutex; a missing table, key or string value gives back the key itself. The
 * revision text is cached separately, behind its own mutex.
 */
#include "KSTNCommon/KSTNLocale.h"

#include <mutex>

#include <unicode/unistr.h>
#include <nlohmann/json.hpp>

#include "KSTNCommon/KSTNResourceManager.h"
#include "KSTNCommon/KSTNStringUtils.h"
#include "platform/Paths.h"

namespace kst {
namespace {

// Lengths count UTF-16 units, as the texts' own length does.
int32_t length(const std::string& s) { return icu::UnicodeString::fromUTF8(s).length(); }

// Cuts in UTF-16 units so that n agrees with length(); a negative n counts as 0.
std::string prefix(const std::string& s, int32_t n) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  std::string out;
  u.tempSubString(0, std::max(n, 0)).toUTF8String(out);
  return out;
}

}  // namespace

std::string KSTNLocale::GetString(const std::string& key) {
  return GetStringForLanguage(key, GetCurrentLanguage());
}

std::string KSTNLocale::GetStringForLanguage(const std::string& key, const std::string& language) {
  static std::mutex m;
  static std::map<std::string, nlohmann::json> tables;
  std::lock_guard lock(m);
  auto it = tables.find(language);
  if (it == tables.end()) {
    // Stays empty when the file is missing or unusable, and is cached all the same, so the file is
    // not tried again.
    nlohmann::json table = nlohmann::json::object();
    if (auto path = paths::resourcePath("Localizable." + language, "json"))
      if (auto text = paths::readFile(*path)) {
        // The false turns exceptions off: malformed JSON comes back as a discarded value, which
        // is_object rejects.
        auto parsed = nlohmann::json::parse(*text, nullptr, false);
        if (parsed.is_object()) table = std::move(parsed);
      }
    it = tables.emplace(language, std::move(table)).first;
  }
  auto v = it->second.find(key);
  return v != it->second.end() && v->is_string() ? v->get<std::string>() : key;
}

std::string KSTNLocale::GetFormattedString(const std::string& key,
                                           const Replacements& replacements) {
  return GetFormattedString(key, replacements, 0, std::nullopt);
}

std::string KSTNLocale::GetFormattedString(const std::string& key, const Replacements& replacements,
                                           int32_t limit,
                                           const std::optional<std::string>& limitPhraseKey) {
  std::string text = GetString(key);
  if (replacements.empty()) return text;
  std::vector<std::string> targets, values;
  for (const auto& [k, v] : replacements) {
    targets.push_back(k);
    values.push_back(v);
  }
  text = stringByReplacingOccurrencesOfStrings(text, targets, values);
  // Limits 1 and 2 never cut (the comparison with limit − 3 was unsigned).
  if (limit < 3 || !limitPhraseKey || length(text) <= limit - 3) return text;
  const std::string* phrase = nullptr;
  for (const auto& [k, v] : replacements)
    if (k == *limitPhraseKey) phrase = &v;
  // Without the phrase, or with one too short to give up enough, the text stays whole.
  if (!phrase || phrase->empty()) return text;
  // The phrase gives up the excess plus 4 units, 3 of which pay for the "...". With limit 20, a
  // text of 25 and a phrase of 12 occurring once, keep is 12 - 9 = 3, and the text becomes 25 - 12
  // + 6 = 19.
  const int32_t keep = length(*phrase) - (length(text) - limit + 4);
  if (keep < 0) return text;
  return stringByReplacingOccurrencesOfStrings(text, {*phrase}, {prefix(*phrase, keep) + "..."});
}

std::optional<std::string> KSTNVersionInfo::revision() {
  static std::mutex m;
  static std::optional<std::string> cached;
  std::lock_guard lock(m);
  // Only a successful read is cached; after a failure the next call tries again.
  if (!cached)
    if (auto path = KSTNResourceManager::requiredBundledResource("RevisionNumber", "txt"))
      if (auto text = paths::readFile(*path)) cached = trimWhitespace(*text);
  return cached;
}

}  // namespace kst
