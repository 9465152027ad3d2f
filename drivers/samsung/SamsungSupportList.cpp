/*
 * Turns the downloaded model-year array into a bounded list and tests a TV's product capability
 * against it. A body that breaks a rule for the whole document is refused with a reason, while an
 * unusable entry is only counted and passed over.
 */
#include "drivers/samsung/SamsungSupportList.h"

#include <nlohmann/json.hpp>

#include "drivers/receiverapp/ReceiverAppMessages.h"
#include "platform/JsonDepth.h"

namespace kst::samsung {
namespace {

// Changes only a to z, so the result does not depend on the locale.
std::string upperASCII(std::string text) {
  for (auto& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

}  // namespace

std::optional<SupportList> parseSupportList(std::string_view body, std::string* error) {
  auto fail = [&](const std::string& reason) -> std::optional<SupportList> {
    if (error) *error = reason;
    return std::nullopt;
  };
  if (body.size() > kMaxSupportListBytes) return fail("the list is larger than 256 KiB");
  // Checked on the raw text, before the parser builds a tree from it.
  if (!jsonDepthWithin(body, receiverapp::kMaxJSONDepth)) return fail("the list nests too deep");
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded()) return fail("the list is no JSON");
  if (!json.is_array()) return fail("the list is no array");
  SupportList list;
  for (const auto& entry : json) {
    // The type test must come first, because get_ref throws on a value that is not text.
    if (!entry.is_string() || list.entries.size() >= kMaxSupportListEntries ||
        entry.get_ref<const std::string&>().size() > kMaxSupportListEntryLength) {
      ++list.skipped;
      continue;
    }
    list.entries.push_back(entry.get<std::string>());
  }
  return list;
}

bool supportListMatches(const std::vector<std::string>& entries, const std::string& productCap) {
  const std::string cap = upperASCII(productCap);
  for (const auto& entry : entries)
    if (cap.find(entry) != std::string::npos) return true;
  return false;
}

bool isTizen(const std::string& productCap) {
  return upperASCII(productCap).find("TIZEN") != std::string::npos;
}

}  // namespace kst::samsung
