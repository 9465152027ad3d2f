// The bulletin feed: a JSON object whose "bulletins" array lists the pages the
// maker wants shown, and the rules that pick one for this user. Every rule is
// a pure function of what the caller hands in (the moment, the time zone, the
// preferred languages, the system version, the bundle identifier, the one-time
// bulletins already shown), so any thread may run them. Bounded: the body's
// size, its nesting, the number of bulletins and of sources per bulletin.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kst::feeds {

inline constexpr size_t kMaxBulletinFeedBytes = 256u << 10;
inline constexpr int kMaxBulletinFeedDepth = 16;
inline constexpr size_t kMaxBulletins = 200;
inline constexpr size_t kMaxBulletinSources = 50;

struct BulletinContext {
  int64_t nowMs = 0;                   // Unix time, milliseconds
  std::string timeZone;                // IANA name ("Europe/Amsterdam"); the day boundaries
  std::vector<std::string> languages;  // preferred first ("en-US", "nl-NL")
  std::array<int64_t, 3> osVersion{};  // major, minor, patch
  std::optional<std::string> bundleIdentifier;
  std::vector<std::string> alreadyShownBulletins;
};

// The "bulletins" array's objects; none when the body is no such feed (not
// JSON, not an object, empty, no "bulletins", a non-object element, or past
// a bound).
std::optional<std::vector<nlohmann::json>> decodeBulletinFeed(std::string_view body);

// The filters, in the order they apply.
bool passesApplication(const nlohmann::json& bulletin, const std::optional<std::string>& bundleId);
bool passesOperatingSystem(const nlohmann::json& bulletin, const std::array<int64_t, 3>& os);
bool passesDates(const nlohmann::json& bulletin, int64_t nowMs, const std::string& timeZone);
bool passesShowOnce(const nlohmann::json& bulletin, const std::vector<std::string>& alreadyShown);

// "priority" when it is an integer, else the largest 64-bit one.
int64_t bulletinPriority(const nlohmann::json& bulletin);
// The start of a "yyyy-MM-dd" day in the zone (Unix ms): midnight, or the
// first moment of the day when a transition skips midnight. None for any
// other text.
std::optional<int64_t> startOfDay(std::string_view date, const std::string& timeZone);
// The page for the user's languages: sources are the outer loop, a source
// without "language" the fallback; only https pages count.
std::optional<std::string> selectBulletinSource(const nlohmann::json& bulletin,
                                                const std::vector<std::string>& languages);
// "Debian GNU/Linux 12.1.0" or "Linux 6.1.0-13-amd64" → its three numbers.
std::array<int64_t, 3> osVersionTriple(std::string_view systemVersion);

struct BulletinDecision {
  enum class Outcome { parseFailed, noneEligible, noPage, show };
  Outcome outcome = Outcome::parseFailed;
  nlohmann::json bulletin;  // the winner (noPage, show)
  std::string url;          // show
};
// Decode, filter, sort by priority (stable), take the first, choose its page.
BulletinDecision chooseBulletin(std::string_view body, const BulletinContext& context);

}  // namespace kst::feeds
