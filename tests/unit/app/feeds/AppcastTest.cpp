// The update feed's reader: what counts as an item, what is refused whole,
// and which build wins.
#include "app/feeds/Appcast.h"

#include <gtest/gtest.h>

namespace kst::feeds {
namespace {

// The head lands before the root element, the one place where a DOCTYPE may stand. The items are
// inserted as raw XML.
std::string feed(const std::string& items, const std::string& head = "") {
  return head + "<rss version=\"2.0\" xmlns:kst=\"" + std::string(kAppcastNamespace) +
         "\"><channel><title>Kestrovia</title>" + items + "</channel></rss>";
}

// One text serves as title suffix, display version and build. Nothing is escaped, which lets a
// test slip in an entity reference such as "&boom;".
std::string item(const std::string& build, const std::string& link = "https://kestrovia.app/r",
                 const std::string& extra = "") {
  return "<item><title>Kestrovia " + build + "</title><link>" + link +
         "</link><description>Notes</description><kst:displayVersion>" + build +
         "</kst:displayVersion><kst:build>" + build + "</kst:build>" + extra + "</item>";
}

TEST(AppcastTest, WellFormedItemsAreReadAndMalformedOnesSkipped) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> builds;
    size_t skipped;
  };
  // The item binds the kst prefix anew, overriding the binding on the rss element. A reader that
  // matched prefixes instead of namespaces would wrongly accept build 9.
  const std::string otherNs =
      "<item xmlns:kst=\"https://example.org/other\"><link>https://a.b/</link>"
      "<kst:displayVersion>9</kst:displayVersion><kst:build>9</kst:build></item>";
  // The reverse: an unfamiliar prefix bound to our namespace has to be read like kst.
  const std::string ownPrefix =
      "<item xmlns:up=\"" + std::string(kAppcastNamespace) +
      "\"><link>https://a.b/</link><up:displayVersion>7</up:displayVersion>"
      "<up:build>7</up:build></item>";
  const std::vector<Case> cases = {
      {"two items", feed(item("2.9") + item("2.10")), {"2.9", "2.10"}, 0},
      {"no items", feed(""), {}, 0},
      {"http link", feed(item("3", "http://kestrovia.app/r")), {}, 1},
      {"link not a URL", feed(item("3", "release page")), {}, 1},
      {"no build",
       feed("<item><link>https://a.b/</link><kst:displayVersion>3"
            "</kst:displayVersion></item>"),
       {},
       1},
      {"build not numbers", feed(item("2.x")), {}, 1},
      {"build with an empty piece", feed(item("2..1")), {}, 1},
      {"our names in another namespace", feed(otherNs), {}, 1},
      {"our namespace under another prefix", feed(ownPrefix), {"7"}, 0},
      {"one bad among good", feed(item("4") + item("x") + item("5")), {"4", "5"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parseAppcast(c.body);
    ASSERT_TRUE(parsed) << parsed.error().message;
    std::vector<std::string> builds;
    for (const auto& i : parsed->items) builds.push_back(i.build);
    // Compares order as well as content, so kept items must stay in feed order around a skipped
    // one.
    EXPECT_EQ(builds, c.builds);
    EXPECT_EQ(parsed->skippedItems, c.skipped);
  }
}

TEST(AppcastTest, DocumentsThatAreNoFeedAreRefusedWhole) {
  // The tags are balanced, so the markup itself is well-formed. With rss and channel on top of
  // kMaxAppcastDepth nested elements, the document goes two levels past that number.
  std::string deep = "<rss><channel>";
  for (int i = 0; i < kMaxAppcastDepth; ++i) deep += "<x>";
  for (int i = 0; i < kMaxAppcastDepth; ++i) deep += "</x>";
  deep += "</channel></rss>";
  std::string many;
  // The loop condition uses <=, which makes kMaxAppcastItems + 1 items, one more than allowed.
  for (size_t i = 0; i <= kMaxAppcastItems; ++i) many += item("2");
  struct Case {
    const char* name;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"not XML", "<html><body>502 Bad Gateway"},
      {"empty", ""},
      {"another root", "<feed><channel/></feed>"},
      {"no channel", "<rss version=\"2.0\"/>"},
      {"a DTD with an entity", feed(item("&boom;"), "<!DOCTYPE rss [<!ENTITY boom \"9\">]>")},
      {"an external entity",
       feed(item("2"), "<!DOCTYPE rss [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>")},
      {"nested too deeply", deep},
      {"too many items", feed(many)},
      {"larger than the cap", std::string(kMaxAppcastBytes + 1, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parseAppcast(c.body));
  }
}

TEST(AppcastTest, NotesStayPlainTextWhateverTheirMarkup) {
  // Escaped markup and a CDATA section are two spellings of the same character data. Both must
  // come out with the tags as literal text, neither removed nor escaped again.
  for (const std::string notes :
       {"Faster &lt;b&gt;start&lt;/b&gt;", "<![CDATA[Faster <b>start</b>]]>"}) {
    auto parsed = parseAppcast(feed("<item><link>https://a.b/</link><description>" + notes +
                                    "</description><kst:displayVersion>2</kst:displayVersion>"
                                    "<kst:build>2</kst:build></item>"));
    ASSERT_TRUE(parsed);
    // Has to stop the test on failure, because the next line indexes the first item.
    ASSERT_EQ(parsed->items.size(), 1u);
    EXPECT_EQ(parsed->items[0].description, "Faster <b>start</b>");
  }
}

TEST(AppcastTest, BuildsCompareAsDotSeparatedIntegers) {
  struct Case {
    const char *a, *b;
    // The sign tells which build is higher, 1 for a and -1 for b; no value means one of them is
    // not a dotted list of integers.
    std::optional<int> order;
  };
  // Pieces compare as numbers, so 2.10 beats 2.9 although it sorts lower as text. Missing pieces
  // count as zero: 2 equals 2.0, while 2.0.1 is above 2.
  const Case cases[] = {
      {"2.10", "2.9", 1},         {"2.9", "2.10", -1},     {"2", "2.0", 0},
      {"2.0.1", "2", 1},          {"10", "9", 1},          {"1", "1", 0},
      {"2.x", "1", std::nullopt}, {"", "1", std::nullopt}, {"-1", "1", std::nullopt},
      {"1.", "1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compareBuilds(c.a, c.b), c.order);
  }
}

TEST(AppcastTest, TheHighestBuildAboveOursWins) {
  // Against 2.4, build 1 drops out and 2.9 loses to 2.10. The last item, 2.10.0, is equal to 2.10
  // and must not replace it.
  auto parsed = parseAppcast(feed(item("2.9") + item("2.10") + item("1") + item("2.10.0")));
  ASSERT_TRUE(parsed);
  auto best = bestUpdate(*parsed, "2.4");
  ASSERT_TRUE(best);
  EXPECT_EQ(best->build, "2.10");  // the first of two equal builds
  // The feed's best build equals ours here, and an equal build is no update.
  EXPECT_FALSE(bestUpdate(*parsed, "2.10"));
  EXPECT_FALSE(bestUpdate(*parsed, "3"));
}

}  // namespace
}  // namespace kst::feeds
