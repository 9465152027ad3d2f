// Which family a discovered renderer belongs to.
#include <gtest/gtest.h>

#include <unicode/utypes.h>

#include "KSTNCommon/KSTNStringUtils.h"
#include "KSTNModel/KSTNRendererCapabilitiesManager.h"
#include "LogCapture.h"
#include "platform/Clock.h"
#include "platform/Settings.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestEnvironment.h"

namespace kst {
namespace {

using String = std::optional<std::string>;

// Each member starts as missing, so a case names only the fields it needs. Missing and empty are
// different inputs: the friendly name "Living Room TV" resolves to HisenseTV when manufacturer,
// model name and model number are empty, but to nothing when they are missing. Designated
// initialisers must follow the declaration order, so reordering these members breaks the cases
// below.
struct Fields {
  String alias = {}, manufacturer = {}, manufacturerURL = {}, modelName = {}, modelNumber = {},
         modelURL = {}, modelDescription = {}, friendlyName = {};
};

// Passes every field through its setter, missing ones included, so the device holds exactly what
// the case describes.
std::shared_ptr<KSTNRendererDevice> device(const Fields& f) {
  auto d = std::make_shared<KSTNRendererDevice>();
  d->setAlias(f.alias);
  d->setManufacturer(f.manufacturer);
  d->setManufacturerURL(f.manufacturerURL);
  d->setModelName(f.modelName);
  d->setModelNumber(f.modelNumber);
  d->setModelURL(f.modelURL);
  d->setModelDescription(f.modelDescription);
  d->setFriendlyName(f.friendlyName);
  return d;
}

// Gives a manager loaded with the standard capabilities list, for tests that depend on its
// patterns. A list that fails to load is reported here, but the manager is still returned, so
// failures in the calling test may only be a consequence of that.
std::shared_ptr<KSTNRendererCapabilitiesManager> builtInManager() {
  auto manager = std::make_shared<KSTNRendererCapabilitiesManager>();
  EXPECT_TRUE(
      manager->setDevicesListFromData(KSTNRendererCapabilitiesManager::standardCapabilities()));
  return manager;
}

// The cases go from fixed rules through pattern tables to substring fallbacks. Both the answer and
// the alias left in the device are checked, because they can differ: in "Arcelik refused for
// Philips" the model name and URL fit Arcelik, the friendly name rules it out, and PhilipsTV is
// answered while the device stays without an alias.
TEST(KSTNRendererAliasResolutionTest, FixedRulesAndPatternsOfTheBuiltInList) {
  auto manager = builtInManager();
  // Neighbouring cases mark the edges of a rule. "OLED 55/12" gives PhilipsTV, but "oled 55/12"
  // and "55/OLED" give nothing, so both the capitals and a slash after the word are required. In
  // the same way, "CAST" becomes "CASTGoogle" only in the case made by Google.
  struct Case {
    const char* label;
    Fields fields;
    String alias;   // what resolution answers
    String stored;  // what it left in the device (fixed rules store, patterns only answer)
  } cases[] = {
      {"valid alias kept", {.alias = "ROKU", .manufacturer = "LG Electronics"}, "ROKU", "ROKU"},
      {"own receiver app", {.manufacturer = "Kestrovia BV"}, "ANDROIDTV", "ANDROIDTV"},
      {"own Fire TV keeps its alias",
       {.alias = "FireTV", .manufacturer = "Kestrovia BV"},
       "FireTV",
       "FireTV"},
      {"Cast by Google",
       {.alias = "CAST", .manufacturer = "Google Inc."},
       "CASTGoogle",
       "CASTGoogle"},
      {"Cast by others", {.alias = "CAST", .manufacturer = "Other"}, "CAST", "CAST"},
      {"Hisense by name", {.friendlyName = "Smart TV"}, "HisenseTV", "HisenseTV"},
      {"Hisense by URL", {.modelURL = "http://www.hisense.com"}, "HisenseTV", "HisenseTV"},
      {"Hisense unnamed",
       {.manufacturer = "", .modelName = "", .modelNumber = "", .friendlyName = "Living Room TV"},
       "HisenseTV",
       "HisenseTV"},
      {"missing fields are not empty ones",
       {.friendlyName = "Living Room TV"},
       std::nullopt,
       std::nullopt},
      {"Hisense then Sony: the later rule wins",
       {.manufacturer = "Sony Corporation", .friendlyName = "Smart TV"},
       "SonyTV",
       "SonyTV"},
      {"TCL", {.manufacturer = "Novatek"}, "TCLTV", "TCLTV"},
      {"TCL by ACCESS SDK",
       {.manufacturer = "ACCESS CO., LTD.", .modelName = "NFLC SDK v1.5"},
       "TCLTV",
       "TCLTV"},
      {"Toshiba by name", {.friendlyName = "My toshiba set"}, "ToshibaTV", "ToshibaTV"},
      {"Toshiba by ACCESS renderer",
       {.manufacturer = "ACCESS CO., LTD.",
        .manufacturerURL = "http://www.access-company.com/",
        .modelName = "-",
        .modelURL = "http://www.access-company.com/",
        .modelDescription = "IPI Media Renderer"},
       "ToshibaTV",
       "ToshibaTV"},
      {"Arcelik",
       {.modelName = "mediaCTRL", .modelURL = "http://www.awox.com", .friendlyName = "Beko"},
       "ARCELIK",
       "ARCELIK"},
      {"Arcelik refused for Philips",
       {.modelName = "mediaCTRL", .modelURL = "http://www.awox.com", .friendlyName = "Philips 55"},
       "PhilipsTV",
       std::nullopt},
      {"Sharp by MStar",
       {.manufacturerURL = "www.mstarsemi.com", .modelURL = "www.mstarsemi.com"},
       "SharpTV",
       "SharpTV"},
      {"LG", {.manufacturerURL = "http://www.lge.com"}, "LGDLNATV", "LGDLNATV"},
      {"LG native app keeps its alias",
       {.alias = "LGTVNative", .manufacturer = "LG Electronics"},
       "LGTVNative",
       "LGTVNative"},
      {"Sony by maker",
       {.manufacturer = "Sony Corporation", .modelName = "Blu-ray Disc Player"},
       "SonyTV",
       "SonyTV"},
      {"Sony by URL", {.manufacturerURL = "http://www.sony.net/"}, "SonyTV", "SonyTV"},
      {"Philips Smart TV",
       {.manufacturer = "Smart TV", .modelName = "Smart TV", .modelDescription = "Smart TV"},
       "PhilipsTV",
       "PhilipsTV"},
      {"OLED with slash", {.friendlyName = "OLED 55/12"}, "PhilipsTV", "PhilipsTV"},
      {"oled in lower case", {.friendlyName = "oled 55/12"}, std::nullopt, std::nullopt},
      {"OLED without slash after it", {.friendlyName = "55/OLED"}, std::nullopt, std::nullopt},
      // Pattern tables: they answer but do not store.
      {"Samsung model number", {.modelName = "UE40ES6100"}, "SamsungTV", std::nullopt},
      {"Panasonic maker normalised",
       {.manufacturer = "Panasonic", .modelName = "Blu-ray Disc Player"},
       "PanasonicTV",
       std::nullopt},
      {"Sony by manufacturer pattern",
       {.manufacturer = "Sony", .modelName = "Blu-ray Disc Player"},
       "SonyTV",
       std::nullopt},
      {"Philips model in the name",
       {.modelName = "TV", .friendlyName = "55pus7805/12"},
       "PhilipsTV",
       std::nullopt},
      {"Sharp AQUOS by SDK",
       {.modelName = "NFLC SDK 2", .friendlyName = "SHARPTV-1"},
       "SharpTV",
       std::nullopt},
      {"LG player pattern", {.modelName = "LG PLAYER 2"}, "LGDLNATV", std::nullopt},
      {"Rygel", {.modelName = "Rygel"}, "Rygel", std::nullopt},
      {"own DLNA receiver model", {.modelName = "Kestrovia DLNA DMR"}, "ANDROIDTV", std::nullopt},
      {"WD TV", {.modelName = "WD TV Live Hub"}, "WDTV", std::nullopt},
      // Substring fallbacks.
      {"Panasonic by friendly name",
       {.modelName = "zz", .friendlyName = "my panasonic"},
       "PanasonicTV",
       std::nullopt},
      {"Samsung maker",
       {.manufacturer = "samsungTV Europe", .modelName = "zz"},
       "SamsungTV",
       std::nullopt},
      {"Sony maker", {.manufacturer = "Sony Europe", .modelName = "zz"}, "SonyTV", std::nullopt},
      {"IPI renderer",
       {.modelName = "zz", .modelDescription = "IPI Media Renderer"},
       "IPIMediaRenderer",
       std::nullopt},
      {"gmediarender",
       {.manufacturer = "Ivo Clarysse, Henner Zeller", .modelName = "gmediarender"},
       std::nullopt,
       std::nullopt},
      {"no fields at all", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // A device is never reused between cases, because an alias stored by one case would become
    // input to the next.
    auto d = device(c.fields);
    // Resolution has to run before the stored alias is read, since this call is what may write it.
    EXPECT_EQ(manager->aliasForRendererDevice(*d), c.alias) << c.label;
    EXPECT_EQ(d->alias(), c.stored) << c.label;
  }
}

// Some recognised devices have their model name replaced by a fixed one, and the first matching
// rule decides. With philips.com in the model URL and "Panasonic" as friendly name, the result is
// "NMR", not "Panasonic VIErA". Case can matter: "SHARPTV" turns the SDK name into "AQUOS LC-99Z",
// while "SharpTV" leaves it alone. A name that no rule touches is returned unchanged, and a
// missing one stays missing.
TEST(KSTNRendererAliasResolutionTest, ModelNamesAreNormalisedFirstRuleWins) {
  auto manager = std::make_shared<KSTNRendererCapabilitiesManager>();
  struct Case {
    Fields fields;
    String model;
  } cases[] = {
      {{.modelName = "X", .modelDescription = "philips renderer"}, "NMR"},
      {{.modelName = "X", .modelURL = "http://philips.com", .friendlyName = "Panasonic"}, "NMR"},
      {{.modelName = "X", .friendlyName = "Panasonic living"}, "Panasonic VIErA"},
      {{.manufacturer = "ACCESS CO.", .modelName = "-"}, "Panasonic VIErA"},
      {{.modelName = "SmartTV", .modelURL = "www.mstarsemi.com"}, "Panasonic VIErA"},
      {{.modelName = "X", .friendlyName = "tpvision box"}, "NMR"},
      {{.modelName = "X", .friendlyName = "Kitchen 43PFS5505/12"}, "NMR"},
      {{.modelName = "", .friendlyName = "My tv philips"}, "NMR"},
      {{.modelName = "NFLC SDK v1.5", .friendlyName = "SHARPTV"}, "AQUOS LC-99Z"},
      {{.modelName = "NFLC SDK v1.5", .friendlyName = "SharpTV"}, "NFLC SDK v1.5"},
      {{.modelName = "X", .friendlyName = "PhilipsBox"}, "NMR"},
      {{.modelName = "KD-55X"}, "KD-55X"},
      {{}, std::nullopt},
  };
  // The temporary device lives until the whole expression ends, so it is still valid while the
  // manager reads it.
  for (const auto& c : cases)
    EXPECT_EQ(manager->modelNameForRendererDevice(*device(c.fields)), c.model);
}

TEST(KSTNRendererAliasResolutionTest, ManufacturerPatternsComeBeforeModelPatterns) {
  auto manager = std::make_shared<KSTNRendererCapabilitiesManager>();
  // One table maps a model pattern straight to an alias, the other maps a model pattern to aliases
  // by manufacturer. "X1" fits both "^X" and "^X1$". For "Other", the first of these matches but
  // lists only "Acme", so the search leaves the manufacturer table, never reaches "OtherTV" and
  // takes "PlainTV" from the plain table. "Y2" fits no manufacturer pattern and goes directly to
  // "YTV".
  manager->setDevicesListFromPropertyList({
      {"Aliases", {{"^X1$", "PlainTV"}, {"^Y", "YTV"}}},
      {"AliasesByManufacturer", {{"^X", {{"Acme", "AcmeTV"}}}, {"^X1$", {{"Other", "OtherTV"}}}}},
  });
  struct {
    String manufacturer, model, alias;
  } cases[] = {
      {"Acme", "X1", "AcmeTV"},
      {"Other", "X1", "PlainTV"},  // only the first matching manufacturer pattern counts
      {"acme", "X1", "PlainTV"},   // the manufacturer must match exactly
      {std::nullopt, "X1", "PlainTV"},
      {"Acme", "Y2", "YTV"},
      {"Acme", "x1", std::nullopt},  // patterns are case-sensitive
  };
  for (const auto& c : cases) {
    auto d = device({.manufacturer = c.manufacturer, .modelName = c.model});
    // Each case has to set a model, because the message dereferences it without a check. Only the
    // manufacturer may be missing, and it is then printed as "-".
    EXPECT_EQ(manager->aliasForRendererDevice(*d), c.alias)
        << c.manufacturer.value_or("-") << " " << *c.model;
    EXPECT_FALSE(d->alias());
  }
}

TEST(KSTNRendererAliasResolutionTest, PathologicalPatternEndsWithNoMatch) {
  auto manager = std::make_shared<KSTNRendererCapabilitiesManager>();
  // The nested repetition in the first pattern lets a backtracking matcher split a run of a's in a
  // vast number of ways. The second pattern has an unclosed parenthesis and cannot compile.
  // Neither may stop the resolution, which has to finish with no alias.
  manager->setDevicesListFromPropertyList(
      {{"Aliases", {{"^(a+)+$", "SlowTV"}, {"(unclosed", "BadTV"}}}});
  // The final "b" keeps the pattern from matching, so the matcher cannot stop early at a success
  // and has to work through the splits of 5000 a's.
  const std::string model = std::string(5000, 'a') + "b";
  // The search is first run directly, because the manager answers nullopt both for a plain
  // mismatch and for a search that was cut off. Only the error code here tells the two apart.
  auto timedOut = regexSearch("^(a+)+$", model);
  ASSERT_FALSE(timedOut.ok());  // the time limit ended it, not the engine's own cleverness
  EXPECT_EQ(timedOut.error().code, U_REGEX_TIME_OUT);
  auto d = device({.modelName = model});
  // The clock starts after the direct search, so the time spent there does not count towards the
  // ten seconds.
  const int64_t start = hostTimeNs();
  EXPECT_EQ(manager->aliasForRendererDevice(*d), std::nullopt);
  // Bounded by the per-pattern time limit; without one this would not end.
  EXPECT_LT(hostTimeNs() - start, 10 * kNsPerSec);
}

// The support check resolves the alias, stores it in the device, logs it and compares it with the
// filter. The steps share one manager and depend on their order: the checks without a filter must
// come before setSupportedAliases, and the list is applied again only after the filter is set.
TEST(KSTNRendererAliasResolutionTest, SupportStoresTheAliasAndHonoursTheFilter) {
  auto manager = builtInManager();
  test::LogCapture log;
  auto sony = device({.manufacturer = "Sony", .modelName = "Blu-ray Disc Player"});
  EXPECT_TRUE(manager->isMediaRendererSupported(*sony));
  EXPECT_EQ(sony->alias(), "SonyTV");  // the pattern's answer is stored now
  EXPECT_TRUE(log.contains("isMediaRendererSupported alias returned : \"SonyTV\" "));

  // With no alias resolved the device is unsupported even though no filter is set. Nothing is
  // stored, and the log shows "(null)" in place of a name.
  auto unknown = device({.modelName = "gmediarender"});
  EXPECT_FALSE(manager->isMediaRendererSupported(*unknown));
  EXPECT_FALSE(unknown->alias());
  EXPECT_TRUE(log.contains("isMediaRendererSupported alias returned : \"(null)\" "));

  EXPECT_FALSE(manager->isMediaRendererSupportLimited());
  // From here on only devices that resolve to LGDLNATV count as supported.
  manager->setSupportedAliases({"LGDLNATV"});
  EXPECT_TRUE(manager->isMediaRendererSupportLimited());
  auto sharp = device({.manufacturerURL = "www.mstarsemi.com", .modelURL = "www.mstarsemi.com"});
  EXPECT_FALSE(manager->isMediaRendererSupported(*sharp));
  // The filter refuses the device only after its alias has been resolved and stored, so a refused
  // device still tells which family it belongs to.
  EXPECT_EQ(sharp->alias(), "SharpTV");
  // The manufacturer resolves to LGDLNATV, the one alias that the filter lets through.
  EXPECT_TRUE(manager->isMediaRendererSupported(*device({.manufacturer = "LG Electronics"})));

  // With the filter set, applying a list keeps only the filter's patterns.
  manager->setDevicesListFromData(KSTNRendererCapabilitiesManager::standardCapabilities());
  // This number depends on the contents of the built-in list, so editing its LGDLNATV entries can
  // change it.
  EXPECT_EQ(manager->aliases().size(), 5u);
  // With the unfiltered list this model name gave SamsungTV. Its pattern was left out when the
  // list was applied again, so now nothing matches.
  EXPECT_EQ(manager->aliasForRendererDevice(*device({.modelName = "UE40ES6100"})), std::nullopt);
  // This static list does not follow the manager's filter: it still holds ROKU although only
  // LGDLNATV is allowed above.
  EXPECT_EQ(KSTNRendererCapabilitiesManager::validAliasses(), std::vector<std::string>{"ROKU"});
}

// A loopback server plays the remote collector, so the test can inspect the request that the
// report really sends. The same text is expected in the local log.
TEST(KSTNRendererAliasResolutionTest, UnsupportedDeviceGoesToTheRemoteLogCollector) {
  test::LoopbackHttpServer collector;
  // The collector's address has to be in the settings before the report is made, since that is how
  // the report finds the server.
  Settings::standard().set("KSTNRemoteLogURL", collector.baseURL() + "/logstring");
  test::LogCapture log;
  // The ampersand in the manufacturer is deliberate: sent unescaped, it would end the logtext
  // parameter in the middle of the name. Model number and model URL are left out to show how
  // missing fields are written.
  auto d = device({.manufacturer = "Ivo & Co", .modelName = "gmediarender", .friendlyName = "Den"});
  KSTNRendererCapabilitiesManager::reportUnsupportedMediaRenderer(*d);
  const std::string line =
      "Ignoring unsupported Media Renderer (friendly name = Den, model name = gmediarender, model "
      "number = (null), "
      "manufacturer = Ivo & Co, model URL = (null))";
  // The request may arrive after the reporting call has returned, so the test waits for it. The
  // assertion also guards the next line, because front() on an empty list is undefined.
  ASSERT_TRUE(collector.waitForRequests(1));
  // The request is copied, so it does not depend on the list it came from.
  const auto request = collector.requests().front();
  // Only fragments of the target are compared, so other parameters may stand between or around
  // them.
  EXPECT_NE(request.target.find("event_type=LOG&log_level=UNSUPPORTED_DEVICE&"), std::string::npos)
      << request.target;
  // In the percent-encoded text a space is %20, an opening parenthesis %28 and an equals sign %3D,
  // so "(friendly name = Den" becomes "%28friendly%20name%20%3D%20Den".
  EXPECT_NE(
      request.target.find(
          "&logtext=Ignoring%20unsupported%20Media%20Renderer%20%28friendly%20name%20%3D%20Den"),
      std::string::npos)
      << request.target;
  // The ampersand must arrive as %26, which keeps "Ivo & Co" whole inside the logtext value.
  EXPECT_NE(request.target.find("manufacturer%20%3D%20Ivo%20%26%20Co"),
            std::string::npos);  // escaped on its own
  // The local log gets the readable line, without the escaping used for the request.
  EXPECT_TRUE(log.contains(line));
}

}  // namespace
}  // namespace kst
