// The support list as it arrives from outside: what is taken, what is left
// out, and the match rule against a TV's product capability.
#include <gtest/gtest.h>

#include "drivers/samsung/SamsungSupportList.h"

namespace kst::samsung {
namespace {

TEST(SamsungSupportList, DocumentsTable) {
  struct Case {
    std::string body;
    bool parsed;
    std::vector<std::string> entries;
    size_t skipped;
  } cases[] = {
      {R"(["Y2019","y2020"])", true, {"Y2019", "y2020"}, 0},
      {R"([])", true, {}, 0},
      {R"(["Y2019", 2020, null, {"a":1}, ["Y2021"], true])", true, {"Y2019"}, 5},
      {"[\"" + std::string(65, 'Y') + "\",\"Y2022\"]", true, {"Y2022"}, 1},
      {R"({"years":["Y2019"]})", false, {}, 0},
      {R"("Y2019")", false, {}, 0},
      {"[\"Y2019\"", false, {}, 0},
      {"", false, {}, 0},
      {std::string(100, '[') + std::string(100, ']'), false, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    std::string error;
    auto list = parseSupportList(c.body, &error);
    ASSERT_EQ(list.has_value(), c.parsed) << error;
    if (!list) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(list->entries, c.entries);
    EXPECT_EQ(list->skipped, c.skipped);
  }
}

TEST(SamsungSupportList, BoundsOfTheDocument) {
  // 10 MB is refused whole.
  std::string huge = "[\"" + std::string(10 << 20, 'Y') + "\"]";
  std::string error;
  EXPECT_FALSE(parseSupportList(huge, &error));
  EXPECT_NE(error.find("256 KiB"), std::string::npos);
  // Beyond 1,000 entries the rest is left out.
  std::string many = "[";
  for (int i = 0; i < 1200; ++i) many += (i ? ",\"Y" : "\"Y") + std::to_string(i) + "\"";
  many += "]";
  auto list = parseSupportList(many);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->entries.size(), kMaxSupportListEntries);
  EXPECT_EQ(list->skipped, 200u);
  EXPECT_EQ(list->entries.back(), "Y999");
}

TEST(SamsungSupportList, MatchRuleTable) {
  const std::vector<std::string> list{"Y2019", "y2020"};
  struct Case {
    const char* productCap;
    bool matches;
  } cases[] = {
      {"Resolution:3840X2160,Tizen,Y2019,WebURIPlayable", true},
      {"tizen,y2019", true},   // the capability is upper-cased before the match
      {"Tizen,Y2020", false},  // the list's lower-case entry matches nothing
      {"Tizen,Y2018", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(supportListMatches(list, c.productCap), c.matches) << c.productCap;
  EXPECT_FALSE(supportListMatches({}, "TIZEN,Y2019"));
  EXPECT_TRUE(isTizen("a,tIzEn,b"));
  EXPECT_FALSE(isTizen("Orsay,Y2019"));
}

}  // namespace
}  // namespace kst::samsung
