/*
 * Decides which bulletin, if any, to show from the raw feed text and the caller's context.
 * chooseBulletin is the path through it: decode and bound the feed, keep the bulletins that pass
 * the four filters, sort them by priority and look for a page for the first one only. The filters
 * are lenient, so a restriction that is missing or of the wrong type lets the bulletin through,
 * whereas a feed past a bound is refused whole. Nothing is kept between calls; what was already
 * shown comes in through the context.
 */
#include "app/feeds/BulletinFeed.h"

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <charconv>
#include <chrono>
#include <limits>
#include <memory>

#include "platform/JsonDepth.h"

namespace kst::feeds {
namespace {

using nlohmann::json;

// An empty array passes for any type, since it has no element to contradict it.
bool isArrayOf(const json& value, json::value_t type) {
  return value.is_array() && std::all_of(value.begin(), value.end(),
                                         [type](const json& v) { return v.type() == type; });
}

// The pointer reaches into the object, so it holds only while that object lives unchanged.
const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The whole text has to be a number that fits 64 bits. One leading plus is dropped by hand because
// from_chars takes none.
std::optional<int64_t> strictInteger(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

std::optional<std::string> pageURL(const std::string& location) {
  auto url = boost::urls::parse_absolute_uri(location);
  if (!url || url->scheme_id() != boost::urls::scheme::https || url->host().empty())
    return std::nullopt;
  return std::string(url->buffer());
}

}  // namespace

std::optional<std::vector<json>> decodeBulletinFeed(std::string_view body) {
  // Both bounds are tested on the raw text, before a JSON tree is built from it.
  if (body.size() > kMaxBulletinFeedBytes || !jsonDepthWithin(body, kMaxBulletinFeedDepth))
    return std::nullopt;
  json feed = json::parse(body.begin(), body.end(), nullptr, false);
  if (feed.is_discarded() || !feed.is_object() || feed.empty()) return std::nullopt;
  const json* bulletins = member(feed, "bulletins");
  if (!bulletins || !isArrayOf(*bulletins, json::value_t::object) ||
      bulletins->size() > kMaxBulletins)
    return std::nullopt;
  for (const json& b : *bulletins)
    if (const json* sources = member(b, "sources");
        sources && sources->is_array() && sources->size() > kMaxBulletinSources)
      return std::nullopt;
  return bulletins->get<std::vector<json>>();
}

bool passesApplication(const json& bulletin, const std::optional<std::string>& bundleId) {
  const json* ids = member(bulletin, "bundle_ids");
  // An empty list is still a restriction, and it admits no application; an absent bundleId fails
  // whatever the list holds.
  if (!ids || !isArrayOf(*ids, json::value_t::string)) return true;
  if (!bundleId) return false;
  return std::any_of(ids->begin(), ids->end(),
                     [&](const json& id) { return id.get_ref<const std::string&>() == *bundleId; });
}

bool passesOperatingSystem(const json& bulletin, const std::array<int64_t, 3>& os) {
  const json* minimum = member(bulletin, "minOSversion");
  if (!minimum || !minimum->is_string()) return true;
  const std::string_view text = minimum->get_ref<const std::string&>();
  std::vector<int64_t> numbers;
  size_t at = 0;
  while (at <= text.size()) {
    const size_t dot = std::min(text.find('.', at), text.size());
    const std::string_view piece = text.substr(at, dot - at);
    // Pieces that are empty or not numeric are skipped, and anything but two or three numbers in
    // the end restricts nothing: "12" passes every system.
    if (!piece.empty())
      if (auto n = strictInteger(piece)) numbers.push_back(*n);
    at = dot + 1;
  }
  if (numbers.size() != 2 && numbers.size() != 3) return true;
  const std::array<int64_t, 3> required{numbers[0], numbers[1],
                                        numbers.size() == 3 ? numbers[2] : 0};
  // Arrays compare from the left, so with "12.1" read as {12, 1, 0}, system 12.0.9 fails and
  // 12.1.0 passes.
  return os >= required;
}

std::optional<int64_t> startOfDay(std::string_view date, const std::string& timeZone) {
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
  const auto y = strictInteger(date.substr(0, 4)), m = strictInteger(date.substr(5, 2)),
             d = strictInteger(date.substr(8, 2));
  if (!y || !m || !d || date[0] == '+' || date[5] == '+' || date[8] == '+') return std::nullopt;
  const std::chrono::year_month_day day{
      std::chrono::year(int(*y)), std::chrono::month(unsigned(*m)), std::chrono::day(unsigned(*d))};
  // Refuses dates such as 2023-02-30, which a lenient ICU calendar would roll over into March.
  if (!day.ok()) return std::nullopt;
  icu::TimeZone* zone = timeZone.empty()
                            ? icu::TimeZone::createDefault()
                            : icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone));
  UErrorCode status = U_ZERO_ERROR;
  icu::GregorianCalendar calendar(zone, status);  // adopts the zone
  if (U_FAILURE(status)) return std::nullopt;
  // The calendar starts at the current time; without clearing, its milliseconds would stay in the
  // result.
  calendar.clear();
  // A midnight that a transition skips resolves to the first moment after
  // it (the offset before the transition: ICU's default for skipped times).
  calendar.set(int32_t(*y), int32_t(*m - 1), int32_t(*d), 0, 0, 0);
  const UDate ms = calendar.getTime(status);
  if (U_FAILURE(status)) return std::nullopt;
  return int64_t(ms);
}

// Both dates stand for the start of their day: "from" 2024-05-10 admits that midnight itself, and
// "to" 2024-05-10 still passes at that midnight but not a millisecond later. Text that is no date
// restricts nothing.
bool passesDates(const json& bulletin, int64_t nowMs, const std::string& timeZone) {
  if (const json* from = member(bulletin, "from"); from && from->is_string())
    if (auto start = startOfDay(from->get_ref<const std::string&>(), timeZone))
      if (*start > nowMs) return false;
  if (const json* to = member(bulletin, "to"); to && to->is_string())
    if (auto end = startOfDay(to->get_ref<const std::string&>(), timeZone))
      if (*end < nowMs) return false;
  return true;
}

// Only a bulletin with show_once true and a string bulletinID can be held back, since the id is
// what the list of shown ones is searched for.
bool passesShowOnce(const json& bulletin, const std::vector<std::string>& alreadyShown) {
  const json* once = member(bulletin, "show_once");
  const json* id = member(bulletin, "bulletinID");
  if (!once || !once->is_boolean() || !once->get<bool>() || !id || !id->is_string()) return true;
  return std::find(alreadyShown.begin(), alreadyShown.end(), id->get_ref<const std::string&>()) ==
         alreadyShown.end();
}

int64_t bulletinPriority(const json& bulletin) {
  const json* p = member(bulletin, "priority");
  if (p && p->is_number_integer()) {
    // A lower number sorts first, so values above the signed range are held at the maximum;
    // converted plainly they would turn negative and come out on top.
    if (p->is_number_unsigned() &&
        p->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
      return std::numeric_limits<int64_t>::max();
    return p->get<int64_t>();
  }
  return std::numeric_limits<int64_t>::max();
}

std::optional<std::string> selectBulletinSource(const json& bulletin,
                                                const std::vector<std::string>& languages) {
  const json* sources = member(bulletin, "sources");
  if (!sources || !isArrayOf(*sources, json::value_t::object) || sources->empty())
    return std::nullopt;
  std::optional<std::string> fallback;
  // The feed's order decides, not the user's: with sources nl then en and languages en-US, nl-NL,
  // the nl page wins. The first match ends the search even when its page is refused, and the
  // fallback is then not used.
  for (const json& source : *sources) {
    const json* language = member(source, "language");
    const json* location = member(source, "location");
    if (!location || !location->is_string()) continue;
    const std::string& where = location->get_ref<const std::string&>();
    if (language && language->is_string()) {
      // The source's language is matched as a prefix, ignoring ASCII case: "en" fits a preferred
      // "en-US", but "en-US" does not fit a preferred "en".
      const std::string wanted = upper(language->get_ref<const std::string&>());
      for (const std::string& preferred : languages)
        if (upper(preferred).starts_with(wanted)) return pageURL(where);
    } else if (!fallback) {
      // Stays empty when the page is refused, so a later source without a language can still fill
      // it.
      fallback = pageURL(where);
    }
  }
  return fallback;
}

std::array<int64_t, 3> osVersionTriple(std::string_view systemVersion) {
  const size_t space = systemVersion.rfind(' ');
  std::string_view token =
      space == std::string_view::npos ? systemVersion : systemVersion.substr(space + 1);
  std::array<int64_t, 3> out{};
  for (size_t i = 0; i < 3 && !token.empty(); ++i) {
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), n);
    if (ec != std::errc() || n < 0) break;
    out[i] = n;
    token.remove_prefix(size_t(end - token.data()));
    // Anything but a dot after a number ends the reading, so "6.1-rc2" gives {6, 1, 0}; numbers
    // not reached stay zero.
    if (token.empty() || token.front() != '.') break;
    token.remove_prefix(1);
  }
  return out;
}

BulletinDecision chooseBulletin(std::string_view body, const BulletinContext& context) {
  BulletinDecision decision;
  auto bulletins = decodeBulletinFeed(body);
  if (!bulletins) return decision;
  std::vector<json> eligible;
  for (json& b : *bulletins)
    if (passesApplication(b, context.bundleIdentifier) &&
        passesOperatingSystem(b, context.osVersion) &&
        passesDates(b, context.nowMs, context.timeZone) &&
        passesShowOnce(b, context.alreadyShownBulletins))
      eligible.push_back(std::move(b));
  if (eligible.empty()) {
    decision.outcome = BulletinDecision::Outcome::noneEligible;
    return decision;
  }
  std::stable_sort(eligible.begin(), eligible.end(), [](const json& a, const json& b) {
    return bulletinPriority(a) < bulletinPriority(b);
  });
  decision.bulletin = std::move(eligible.front());
  auto url = selectBulletinSource(decision.bulletin, context.languages);
  // The next eligible bulletin is not tried when the winner has no page.
  if (!url) {
    decision.outcome = BulletinDecision::Outcome::noPage;
    return decision;
  }
  decision.outcome = BulletinDecision::Outcome::show;
  decision.url = std::move(*url);
  return decision;
}

}  // namespace kst::feeds
