// The downloaded list of Samsung model years whose TVs run our receiver app: a
// JSON array of model-year tokens as they stand in a TV's product capability
// ("Y2019"). Pure functions; callable from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kst::samsung {

// Bounds of the outside document.
inline constexpr size_t kMaxSupportListBytes = 256 * 1024;
inline constexpr size_t kMaxSupportListEntries = 1000;
inline constexpr size_t kMaxSupportListEntryLength = 64;

struct SupportList {
  std::vector<std::string> entries;
  // Entries left out: not text, too long, or beyond the entry bound.
  size_t skipped = 0;
};

// None (with the reason in `error`) for a body that is too large, no JSON or
// no array.
std::optional<SupportList> parseSupportList(std::string_view body, std::string* error = nullptr);

// Whether one entry is contained in the upper-cased product capability (the
// entry itself is not upper-cased, so only upper-case entries match).
bool supportListMatches(const std::vector<std::string>& entries, const std::string& productCap);

// Whether the product capability names Tizen, in any case.
bool isTizen(const std::string& productCap);

}  // namespace kst::samsung
