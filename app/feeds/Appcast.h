// The update feed ("app cast"): an RSS 2.0 document whose items announce
// releases. Each item carries the release page (`link`, https), its notes
// (`description`, plain text) and, in our namespace, `kst:displayVersion` and
// `kst:build` (dot-separated integers). Parsing is apart from I/O and bounded:
// no DTD or entities, a size, depth and item cap. Any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Result.h"

namespace kst::feeds {

// A name for our elements only; it names no host.
inline constexpr const char* kAppcastNamespace = "urn:x-kestrovia:appcast";
inline constexpr size_t kMaxAppcastBytes = 1u << 20;
inline constexpr size_t kMaxAppcastItems = 500;
inline constexpr int kMaxAppcastDepth = 16;

struct AppcastItem {
  std::string title;
  std::string link;
  std::string description;
  std::string displayVersion;
  std::string build;
};

struct Appcast {
  std::vector<AppcastItem> items;  // the well-formed ones, in feed order
  size_t skippedItems = 0;         // malformed items left out
};

// The feed's items; an error for anything that is not such a feed.
Result<Appcast> parseAppcast(std::string_view body);

// Dot-separated decimal integers ("2.10" > "2.9", "2" == "2.0"); none when
// either is not of that form.
std::optional<int> compareBuilds(std::string_view a, std::string_view b);

// The item with the highest build above `currentBuild`; the first such item
// when two give the same build.
std::optional<AppcastItem> bestUpdate(const Appcast& appcast, std::string_view currentBuild);

}  // namespace kst::feeds
