/*
 * Checks the lookups that turn a renderer's alias into behaviour: its row of family traits,
 * whether it needs a proxy, and the key of the driver that plays it. The traits lookup returns a
 * reference into the same table that family::all walks, so rows are compared by address. An alias
 * with no row gets default traits instead of an error. The driver lookup also takes the renderer
 * type, because the alias alone does not always decide.
 */
#include "KSTNModel/KSTNFamilyTraits.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "KSTNModel/KSTNPlayerPresentation.h"

namespace kst {
namespace {

TEST(FamilyTraits, OneRowPerAliasAndDefaultsForTheRest) {
  std::set<std::string_view> seen;
  for (const auto& row : family::all()) {
    // The second member of the insert result is false when the alias was already in the set, which
    // exposes a duplicate row.
    EXPECT_TRUE(seen.insert(row.alias).second) << row.alias << " has two rows";
    // Comparing addresses proves that the lookup lands on this very row and not on another with
    // equal contents.
    EXPECT_EQ(&family::of(row.alias), &row);
  }
  // "LGTVNativeX" extends a known alias and "samsungtv" differs from one only in case. Neither may
  // pick up the traits of its near match, so the lookup has to compare whole aliases with case.
  for (const auto* alias : {"", "LGTVNativeX", "samsungtv"}) {
    SCOPED_TRACE(alias);
    const auto& t = family::of(alias);
    EXPECT_TRUE(t.brandPage.empty());
    EXPECT_EQ(t.pausing, family::Pausing::kAlways);
    EXPECT_TRUE(t.seekBar && t.seeks);
    EXPECT_EQ(t.containers, family::Containers::kMP4);
    EXPECT_FALSE(t.twin || t.restartsPlayer || t.liveAtOnce || t.castReceiver);
  }
  // A missing alias and an empty one share a single row, so callers can pass an unset optional
  // directly.
  EXPECT_EQ(&family::of(std::optional<std::string>{}), &family::of(""));
}

// Unlike the row lookup, this match ignores case and position: "sonytv" and "OONSamsung" are both
// proxied. The letters LG are not enough, since "LGDLNATV" is proxied and "LGTVNative" is not.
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

// The driver that plays a device, from its alias and renderer type: the Cast
// type is Cast's whatever the alias, then an alias's own family, then the
// type; none for a plain UPnP renderer.
TEST(FamilyTraits, DriverKeyPerAliasAndRendererType) {
  namespace keys = family::keys;
  constexpr int32_t kLocal = KSTNMediaRendererTypeLocal, kDLNA = KSTNMediaRendererTypeDLNA,
                    kCast = KSTNMediaRendererTypeCast, kRoku = KSTNMediaRendererTypeRoku,
                    kApp = KSTNMediaRendererTypeReceiverApp, kRelay = KSTNMediaRendererTypeRelay;
  // An empty key means that no driver was found. "LGTVNative" stays with kLG even for kRelay,
  // because its family's driver comes before the type. "CAST" with kDLNA gives an empty key, so
  // that alias does not select the Cast driver without the Cast type.
  const struct {
    std::optional<std::string> alias;
    int32_t type;
    std::string_view key;
  } rows[] = {
      {std::nullopt, kLocal, {}},
      {std::nullopt, kDLNA, {}},
      {std::nullopt, kCast, keys::kCast},
      {std::nullopt, kRoku, keys::kRoku},
      {std::nullopt, kApp, keys::kSamsung},
      {std::nullopt, kRelay, keys::kRelay},
      {"CAST", kCast, keys::kCast},
      {"CASTGoogle", kCast, keys::kCast},
      {"CAST", kDLNA, {}},
      {"SonyTV", kCast, keys::kCast},
      {"SamsungTV", kDLNA, {}},
      {"SamsungTVNative", kApp, keys::kSamsung},
      {"SamsungTVNative", kDLNA, keys::kSamsung},
      {"SamsungTVNative_Manual", kApp, keys::kSamsung},
      {"OONSamsung", kRelay, keys::kRelay},
      {"LGDLNATV", kDLNA, {}},
      {"LGTVNative", kApp, keys::kLG},
      {"LGTVNative", kDLNA, keys::kLG},
      {"LGTVNative", kRelay, keys::kLG},
      {"OONCMAFLG", kRelay, keys::kRelay},
      {"OONTSLG", kRelay, keys::kRelay},
      {"OONTS", kRelay, keys::kRelay},
      {"ROKU", kRoku, keys::kRoku},
      {"ROKU_Manual", kRoku, keys::kRoku},
      {"ROKU", kDLNA, {}},
      {"OONRoku", kRelay, keys::kRelay},
      {"FireTV", kDLNA, {}},
      {"FireTVOON", kDLNA, keys::kFireTV},
      {"FireTVOON", kApp, keys::kFireTV},
      {"FireTVFling", kDLNA, {}},
      {"FIRETVDIAL", kApp, keys::kSamsung},
      {"DIAL", kApp, keys::kSamsung},
      {"ANDROIDTV", kDLNA, {}},
      {"PhilipsTV", kDLNA, {}},
      {"HisenseTV", kLocal, {}},
      {"NoSuchAlias", kDLNA, {}},
  };
  for (const auto& row : rows) {
    // Several rows share an alias and differ only in type, so a failure message needs both to
    // identify the row.
    SCOPED_TRACE(row.alias.value_or("(none)") + " type " + std::to_string(row.type));
    EXPECT_EQ(family::driverKey(row.alias, row.type), row.key);
  }
  // Every row's own driver, whatever its type but Cast's.
  for (const auto& row : family::all()) {
    // A row without a driver leaves the choice to the renderer type, so no single key could be
    // expected for it here.
    if (row.driver.empty()) continue;
    for (const int32_t type : {kLocal, kDLNA, kRoku, kApp, kRelay})
      EXPECT_EQ(family::driverKey(std::string(row.alias), type), row.driver) << row.alias;
  }
}

}  // namespace
}  // namespace kst
