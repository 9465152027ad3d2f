#include "KSTNModel/KSTNFamilyTraits.h"

#include <gtest/gtest.h>

#include <set>

namespace kst {
namespace {

TEST(FamilyTraits, OneRowPerAliasAndDefaultsForTheRest) {
  std::set<std::string_view> seen;
  for (const auto& row : family::all()) {
    EXPECT_TRUE(seen.insert(row.alias).second) << row.alias << " has two rows";
    EXPECT_EQ(&family::of(row.alias), &row);
  }
  for (const auto* alias : {"", "LGTVNativeX", "samsungtv"}) {
    SCOPED_TRACE(alias);
    const auto& t = family::of(alias);
    EXPECT_TRUE(t.brandPage.empty());
    EXPECT_EQ(t.pausing, family::Pausing::kAlways);
    EXPECT_TRUE(t.seekBar && t.seeks);
    EXPECT_EQ(t.containers, family::Containers::kMP4);
    EXPECT_FALSE(t.twin || t.restartsPlayer || t.liveAtOnce || t.castReceiver);
  }
  EXPECT_EQ(&family::of(std::optional<std::string>{}), &family::of(""));
}

TEST(FamilyTraits, ProxiedFamiliesByAnyPartOfTheAlias) {
  struct Case {
    const char* alias;
    bool proxied;
  } cases[] = {
      {"SamsungTV", true},   {"OONSamsung", true},       {"sonytv", true},      {"LGDLNATV", true},
      {"LGTVNative", false}, {"FireTV", false},          {"CAST", false},       {"", false},
      {"TCLTV", true},       {"IPIMediaRenderer", true}, {"PanasonicTV", true},
  };
  for (const auto& c : cases) EXPECT_EQ(family::needsProxyByName(c.alias), c.proxied) << c.alias;
}

}  // namespace
}  // namespace kst
