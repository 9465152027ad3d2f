// The bulletin feed's rules as pure functions: decoding, the four filters,
// the priority order, the page choice and their combination.
#include "app/feeds/BulletinFeed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace kst::feeds {
namespace {

using nlohmann::json;
using Outcome = BulletinDecision::Outcome;

// Turns a UTC calendar date and time into milliseconds since 1970-01-01, so that expected instants
// can be written as dates.
int64_t utcMs(int y, unsigned m, unsigned d, int h = 0, int min = 0, int s = 0) {
  using namespace std::chrono;
  // std::chrono::day is spelled out because the variable being declared is already in scope in its
  // own initializer and hides the type's name.
  const sys_days day = year(y) / month(m) / std::chrono::day(d);
  return duration_cast<milliseconds>(day.time_since_epoch() + hours(h) + minutes(min) + seconds(s))
      .count();
}

// 2026-06-15 12:00 in Amsterdam (UTC+2 in summer).
BulletinContext context() {
  BulletinContext c;
  c.nowMs = utcMs(2026, 6, 15, 10);
  c.timeZone = "Europe/Amsterdam";
  // The order is the user's preference. A page marked only "de" matches neither entry, which the
  // priority test relies on for its case without a page.
  c.languages = {"en-US", "nl-NL"};
  c.osVersion = {13, 5, 2};
  c.bundleIdentifier = "com.kestrovia.Kestrovia";
  return c;
}

// Serializes the list to text, so chooseBulletin is tested from decoding onwards and not from a
// ready-made object.
std::string feedOf(const json& bulletins) { return json{{"bulletins", bulletins}}.dump(); }

const json kPage = json::array({{{"location", "https://kestrovia.app/b"}}});

TEST(BulletinFeedTest, OnlyAnObjectWithAnArrayOfObjectsIsAFeed) {
  std::string deep = "{\"bulletins\":[";
  for (int i = 0; i < kMaxBulletinFeedDepth; ++i) deep += "[";
  std::string many = "{\"bulletins\":[";
  // A comma goes before each element but the first, which keeps the JSON valid. The <= makes one
  // bulletin more than kMaxBulletins.
  for (size_t i = 0; i <= kMaxBulletins; ++i) many += std::string(i ? "," : "") + "{}";
  many += "]}";
  json sources = json::array();
  // Again one over the limit, this time within a single bulletin.
  for (size_t i = 0; i <= kMaxBulletinSources; ++i) sources.push_back({{"location", "https://a/"}});
  struct Case {
    const char* name;
    std::string body;
    // No value means the whole text is refused. That differs from 0, which is an accepted feed
    // with nothing in it.
    std::optional<size_t> count;
  };
  // A single wrong element refuses the entire feed, while unknown keys next to the array do no
  // harm. The last row shows that brackets within a string must not count towards the nesting
  // depth.
  const std::vector<Case> cases = {
      {"the empty object", "{}", std::nullopt},
      {"a non-object element", R"({"bulletins":[{}, 1]})", std::nullopt},
      {"bulletins not an array", R"({"bulletins":{}})", std::nullopt},
      {"no bulletins key", R"({"other":[]})", std::nullopt},
      {"top level an array", "[]", std::nullopt},
      {"an HTML error page", "<html><body>404 Not Found</body></html>", std::nullopt},
      {"nested too deeply", deep, std::nullopt},
      {"too many bulletins", many, std::nullopt},
      {"too many sources", feedOf(json::array({{{"sources", sources}}})), std::nullopt},
      {"too large", std::string(kMaxBulletinFeedBytes + 1, ' '), std::nullopt},
      {"an empty array", R"({"bulletins":[], "x": 1})", 0},
      {"two bulletins", R"({"bulletins":[{}, {"priority": 1}]})", 2},
      {"brackets inside strings", R"({"bulletins":[{"bulletinID":"[[[[[[[[[[[[[[[[[[[["}]})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decodeBulletinFeed(c.body);
    // ASSERT guards the dereference below: once both sides agree, a decoded feed implies that the
    // row has a count.
    ASSERT_EQ(decoded.has_value(), c.count.has_value());
    if (decoded) {
      EXPECT_EQ(decoded->size(), *c.count);
    }
  }
}

TEST(BulletinFeedTest, TheApplicationAndSystemFilters) {
  struct Case {
    json bulletin;
    // No value stands for an application without a bundle identifier; it fails a real list of
    // identifiers but passes where the list is ignored.
    std::optional<std::string> bundle;
    std::array<int64_t, 3> os;
    bool passes;
  };
  const std::string id = "com.kestrovia.Kestrovia";
  // An empty bundle list admits no application, whereas a value of the wrong type counts as
  // absent. Versions compare from the left: a minimum of 13.5 rejects 13.4.9 because 4 is below 5,
  // yet admits 14.0.0 because 14 already decides. Minimums with one or four numbers, with letters,
  // or of a non-string type restrict nothing, so they pass even on 1.0.0. The odd "+13..5" still
  // acts as 13.5.
  const std::vector<Case> cases = {
      {json::object(), id, {13, 5, 2}, true},
      {{{"bundle_ids", json::array()}}, id, {13, 5, 2}, false},
      {{{"bundle_ids", {"com.other", id}}}, id, {13, 5, 2}, true},
      {{{"bundle_ids", {"COM.KESTROVIA.KESTROVIA"}}}, id, {13, 5, 2}, false},
      {{{"bundle_ids", id}}, id, {13, 5, 2}, true},  // a single string: no restriction
      {{{"bundle_ids", {id}}}, std::nullopt, {13, 5, 2}, false},
      {{{"bundle_ids", {id, 3}}}, std::nullopt, {13, 5, 2}, true},  // not strings: absent
      {{{"minOSversion", "13"}}, id, {1, 0, 0}, true},
      {{{"minOSversion", "13.0.0.1"}}, id, {1, 0, 0}, true},
      {{{"minOSversion", "14.x"}}, id, {1, 0, 0}, true},
      {{{"minOSversion", "13.6"}}, id, {13, 5, 2}, false},
      {{{"minOSversion", "13.5.1"}}, id, {13, 5, 1}, true},
      {{{"minOSversion", "13.5"}}, id, {13, 5, 0}, true},
      {{{"minOSversion", "13.5"}}, id, {14, 0, 0}, true},
      {{{"minOSversion", "13.5"}}, id, {13, 4, 9}, false},
      {{{"minOSversion", "+13..5"}}, id, {13, 4, 9}, false},
      {{{"minOSversion", 14}}, id, {1, 0, 0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bulletin.dump() + " on " + std::to_string(c.os[0]) + "." +
                 std::to_string(c.os[1]) + "." + std::to_string(c.os[2]));
    // Each row sets at most one of the two keys, and a filter whose key is absent lets the
    // bulletin through, so the result shows the filter under test.
    EXPECT_EQ(passesApplication(c.bulletin, c.bundle) && passesOperatingSystem(c.bulletin, c.os),
              c.passes);
  }
}

TEST(BulletinFeedTest, DatesAreLocalDaysFromMidnightUpToTheToDay) {
  const std::string ams = "Europe/Amsterdam";
  const int64_t midnight = utcMs(2026, 6, 14, 22);  // 2026-06-15 00:00 in Amsterdam
  struct Case {
    const char* name;
    json bulletin;
    int64_t now;
    std::string zone;
    bool passes;
  };
  // The from day is included from its first millisecond, and the to day is excluded from its
  // start. 86'399'000 ms after midnight is 23:59:59 on 15 June, still before a to date of 16 June.
  // Dates that cannot be read are ignored: the rows with 2099 would hide the bulletin if they
  // counted.
  const std::vector<Case> cases = {
      {"from today, at midnight", {{"from", "2026-06-15"}}, midnight, ams, true},
      {"from today, just before", {{"from", "2026-06-15"}}, midnight - 1, ams, false},
      {"to today, all day", {{"to", "2026-06-15"}}, midnight + 1, ams, false},
      {"to tomorrow, today", {{"to", "2026-06-16"}}, midnight + 86'399'000, ams, true},
      {"an unparseable date", {{"from", "2099/01/01"}}, midnight, ams, true},
      {"no such day", {{"from", "2099-02-30"}}, midnight, ams, true},
      {"not a string", {{"to", 20260101}}, midnight, ams, true},
      // Havana springs forward at midnight: that day starts at 01:00 (UTC-4).
      {"a skipped midnight, a second before 01:00",
       {{"from", "2024-03-10"}},
       utcMs(2024, 3, 10, 4, 59, 59),
       "America/Havana",
       false},
      {"a skipped midnight, 01:00",
       {{"from", "2024-03-10"}},
       utcMs(2024, 3, 10, 5),
       "America/Havana",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(passesDates(c.bulletin, c.now, c.zone), c.passes);
  }
  // Local time jumps from 00:00 to 01:00 on 10 March, so the day begins at 05:00 UTC. The next one
  // begins at an ordinary midnight, 04:00 UTC, which makes the first day 23 hours long.
  EXPECT_EQ(startOfDay("2024-03-10", "America/Havana"), utcMs(2024, 3, 10, 5));
  EXPECT_EQ(startOfDay("2024-03-11", "America/Havana"), utcMs(2024, 3, 11, 4));
}

TEST(BulletinFeedTest, TheWinnersPageFollowsTheSourceOrder) {
  struct Case {
    const char* name;
    json sources;
    std::vector<std::string> languages;
    std::optional<std::string> page;
  };
  // In the first row the "en" source wins although French is preferred, because each source is
  // tried against all languages before the next source is looked at; "en" matches "en-GB" by its
  // primary part. A source without a language is only a fallback. An unusable page ends the search
  // when its language matched, but an unusable fallback is merely passed over.
  const std::vector<Case> cases = {
      {"sources are the outer loop",
       {{{"language", "en"}, {"location", "https://k.app/en"}},
        {{"language", "fr"}, {"location", "https://k.app/fr"}}},
       {"fr-FR", "en-GB"},
       "https://k.app/en"},
      {"no match and no fallback",
       {{{"language", "de"}, {"location", "https://k.app/de"}}},
       {"en-US", "fr-FR"},
       std::nullopt},
      {"the fallback",
       {{{"language", "de"}, {"location", "https://k.app/de"}},
        {{"location", "https://k.app/any"}}},
       {"en-US"},
       "https://k.app/any"},
      {"the empty language matches any",
       {{{"language", ""}, {"location", "https://k.app/e"}}},
       {"nl-NL"},
       "https://k.app/e"},
      {"case does not matter",
       {{{"language", "EN-us"}, {"location", "https://k.app/u"}}},
       {"en-US"},
       "https://k.app/u"},
      {"a matching http page gives none at once",
       {{{"language", "en"}, {"location", "http://k.app/en"}}, {{"location", "https://k.app/any"}}},
       {"en-US"},
       std::nullopt},
      {"a bad fallback leaves room for a later one",
       {{{"location", "not a url"}}, {{"location", "https://k.app/2"}}},
       {"en-US"},
       "https://k.app/2"},
      {"a source without a location is skipped",
       {{{"language", "en"}}, {{"language", "en"}, {"location", "https://k.app/en"}}},
       {"en-US"},
       "https://k.app/en"},
      {"no sources", json::array(), {"en-US"}, std::nullopt},
      {"a query is kept",
       {{{"location", "https://k.app/b?id=7&x=%20"}}},
       {"en-US"},
       "https://k.app/b?id=7&x=%20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(selectBulletinSource({{"sources", c.sources}}, c.languages), c.page);
  }
  // Sources given as a plain string instead of an array yield no page, even though the string is a
  // valid https address.
  EXPECT_EQ(selectBulletinSource({{"sources", "https://k.app/"}}, {"en"}), std::nullopt);
}

TEST(BulletinFeedTest, TheBestPriorityWinsAndTiesKeepFeedOrder) {
  // The largest possible value, which is also what a missing priority counts as. The two therefore
  // tie, and the earlier bulletin in the feed wins.
  const int64_t top = std::numeric_limits<int64_t>::max();
  // Builds a source list with one entry and no language, so it fits any user; the name at the end
  // of the address shows which bulletin won.
  auto page = [](const char* name) {
    return json::array({{{"location", std::string("https://k.app/") + name}}});
  };
  struct Case {
    const char* name;
    json bulletins;
    Outcome outcome;
    // Empty for each outcome other than show.
    std::string url;
  };
  // The winner is settled by filters and priority before its page is looked for. With priorities 1
  // and 2, the first wins, has only a German page, and the result is noPage; the second is not
  // tried. noneEligible means that no bulletin was left after filtering.
  const std::vector<Case> cases = {
      {"5 and 1",
       {{{"priority", 5}, {"sources", page("five")}}, {{"priority", 1}, {"sources", page("one")}}},
       Outcome::show,
       "https://k.app/one"},
      {"two without priority",
       {{{"sources", page("a")}}, {{"sources", page("b")}}},
       Outcome::show,
       "https://k.app/a"},
      {"the largest priority ties with none",
       {{{"sources", page("none")}}, {{"priority", top}, {"sources", page("max")}}},
       Outcome::show,
       "https://k.app/none"},
      {"a priority of another type counts as none",
       {{{"priority", "1"}, {"sources", page("text")}}, {{"priority", 2}, {"sources", page("2")}}},
       Outcome::show,
       "https://k.app/2"},
      {"an empty bulletin first has no page",
       {json::object(), {{"sources", page("later")}}},
       Outcome::noPage,
       ""},
      {"the winner without a page hides a later one",
       {{{"priority", 1}, {"sources", {{{"language", "de"}, {"location", "https://k.app/de"}}}}},
        {{"priority", 2}, {"sources", page("en")}}},
       Outcome::noPage,
       ""},
      {"an empty array", json::array(), Outcome::noneEligible, ""},
      {"all dropped", {{{"bundle_ids", json::array()}}}, Outcome::noneEligible, ""},
      {"shown once before",
       {{{"show_once", true}, {"bulletinID", "seen"}, {"sources", page("seen")}}},
       Outcome::noneEligible,
       ""},
      {"show_once without an identifier",
       {{{"show_once", true}, {"sources", page("again")}}},
       Outcome::show,
       "https://k.app/again"},
      {"show_once not a boolean",
       {{{"show_once", "true"}, {"bulletinID", "seen"}, {"sources", page("seen")}}},
       Outcome::show,
       "https://k.app/seen"},
  };
  BulletinContext c = context();
  // A bulletin is held back only if show_once is the boolean true and its identifier is in this
  // list. The text "true" or a missing identifier lets it be shown again.
  c.alreadyShownBulletins = {"other", "seen"};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const BulletinDecision d = chooseBulletin(feedOf(k.bulletins), c);
    EXPECT_EQ(d.outcome, k.outcome);
    EXPECT_EQ(d.url, k.url);
  }
  // Text that is no feed is reported apart from a valid feed with an empty array, which gives
  // noneEligible.
  EXPECT_EQ(chooseBulletin("{}", c).outcome, Outcome::parseFailed);
}

TEST(BulletinFeedTest, TheSystemVersionGivesThreeNumbers) {
  struct Case {
    const char* text;
    std::array<int64_t, 3> triple;
  };
  // The name before the version is skipped and missing numbers become zero, so "Linux 6" gives 6,
  // 0, 0. Reading stops after the version: in "6.1.0-13-amd64" neither 13 nor 64 has any effect.
  const Case cases[] = {
      {"Debian GNU/Linux 12.4.0", {12, 4, 0}},
      {"Linux 6.1.0-13-amd64", {6, 1, 0}},
      {"Ubuntu 22.4.0", {22, 4, 0}},
      {"Linux 6", {6, 0, 0}},
      {"Linux", {0, 0, 0}},
      {"", {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(osVersionTriple(c.text), c.triple);
  }
}

}  // namespace
}  // namespace kst::feeds
