// Where the capability list comes from: stored resource, cache, application
// list, built-in list and the download, with real files and a real HTTP server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include "KSTNCommon/KSTNBase64.h"
#include "KSTNCommon/KSTNResourceManager.h"
#include "KSTNModel/KSTNRendererCapabilitiesManager.h"
#include "LogCapture.h"
#include "platform/Paths.h"
#include "platform/PropertyList.h"
#include "platform/Settings.h"
#include "support/Commands.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestEnvironment.h"

namespace kst {
namespace {

namespace fs = std::filesystem;
using Manager = KSTNRendererCapabilitiesManager;

// A small list whose one pattern names where it came from.
nlohmann::json markedList(const std::string& marker,
                          std::optional<std::string> version = std::nullopt) {
  // The braces build one object with one entry: markedList("App") is {"Aliases": {"^App$":
  // "AppTV"}}. Pattern and alias both carry the name, so a single alias is enough to tell which
  // source a manager took its list from.
  nlohmann::json list = {{"Aliases", {{"^" + marker + "$", marker + "TV"}}}};
  // Without a version the key is absent, not null, which is the state the version check logs as
  // (null).
  if (version) list["version"] = *version;
  return list;
}

// Gives back the whole alias, so a list made with "App" reads as "AppTV". A missing list, one
// without aliases, or one whose alias count is not exactly one gives no value; the built-in list
// with its 67 aliases can therefore never be mistaken for a marked one.
std::optional<std::string> marker(const std::optional<nlohmann::json>& list) {
  if (!list || !list->contains("Aliases") || (*list)["Aliases"].size() != 1) return std::nullopt;
  return (*list)["Aliases"].begin().value().get<std::string>();
}

// Only the output is kept and the exit status is dropped, so a command that fails shows up as
// expected text missing from the result.
std::string shell(const std::string& cmd) { return test::runShell(cmd).output; }

// A file that cannot be read gives the fallback text instead of an exception, so a comparison of
// its first eight bytes with "bplist00" fails as an ordinary expectation.
std::string fileBytes(const fs::path& file) { return paths::readFile(file).value_or(""); }

// Cache, stored resource, settings and environment variables outlive a single manager and are
// shared by the whole process. The fixture clears the sources before each test and puts the
// environment back afterwards, so that a test sees only the lists it set up itself.
class CapabilityLoadingTest : public test::MainQueueTest {
 protected:
  void SetUp() override {
    MainQueueTest::SetUp();
    Settings::standard().set(Manager::kDownloadURLKey, "");  // no download unless a test serves one
    std::error_code ec;
    // The overload taking an error code does not throw, and a folder that does not exist yet is no
    // error here.
    fs::remove_all(paths::capabilityCacheDirectory(), ec);
    // A new manager applies this stored resource in its constructor. One left behind by an earlier
    // test would fill the tables before the test had loaded anything.
    fs::remove(KSTNResourceManager::sharedResourceManager().pathForResourceInLibrary(
                   "RendererCapabilities", "plist"),
               ec);
    // Remembered before any test points the variable at a folder of its own; useApplicationList()
    // copies from here and TearDown() restores it.
    if (const char* dir = std::getenv("KESTROVIA_RESOURCE_DIR")) bundled_ = dir;
  }
  void TearDown() override {
    // TearDown() also runs after a failed ASSERT has ended the test body early, so the changed
    // resource folder and the switch do not reach the next test.
    setenv("KESTROVIA_RESOURCE_DIR", bundled_.c_str(), 1);
    unsetenv(Manager::kLocalSettingsSwitch);
    MainQueueTest::TearDown();
  }

  // Bundled resources with an application list (none: without one).
  void useApplicationList(const std::optional<nlohmann::json>& list) {
    // A new folder per call, so a capabilities.plist written by an earlier call cannot still be
    // found when the next case wants none.
    const fs::path dir = test::freshDirectory("resources");
    // The manager looks for the built-in list in the same folder, so it has to come along. It is
    // copied from bundled_ and not from the variable's current folder, because tests call this
    // repeatedly and the variable then already names the previous temporary folder.
    fs::copy_file(fs::path(bundled_) / "StandardCapabilities.plist",
                  dir / "StandardCapabilities.plist");
    if (list) paths::writeFileAtomically(dir / "capabilities.plist", plist::toXml(*list));
    // setenv copies the text, so the path object may end with this function.
    setenv("KESTROVIA_RESOURCE_DIR", dir.c_str(), 1);
  }

  // Runs the download and waits (real time) for its completion on the worker.
  bool download(Manager& manager) {
    // The promise is shared with the callback, which holds its own reference. The callback can
    // therefore still set the value on the worker thread after this function has given up its
    // copy.
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    manager.downloadCapabilitiesPList([done](bool applied) { done->set_value(applied); });
    // An EXPECT because ASSERT returns without a value and cannot be used in a function returning
    // bool.
    EXPECT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return result.get();
  }

  std::string bundled_;
};

TEST_F(CapabilityLoadingTest, WithoutCacheOrApplicationListTheBuiltInListServes) {
  test::LogCapture log;
  auto manager = std::make_shared<Manager>();
  // Constructing a manager applies at most the stored resource, which SetUp() removed. The cache,
  // the application list and the built-in list come into play with setDefaultDevicesList().
  EXPECT_TRUE(manager->aliases().empty());  // nothing stored yet
  EXPECT_TRUE(manager->setDefaultDevicesList());
  EXPECT_TRUE(log.contains("Capabilities Manager: hard coded CapabilitiesPList loaded (default)"));
  // The built-in list has no version key, hence (null).
  EXPECT_TRUE(log.contains("Capabilities Manager: Current Capabilities plist version (null)"));
  EXPECT_EQ(manager->aliases().size(), 67u);
  EXPECT_FALSE(fs::exists(Manager::capListPath()));  // the built-in list is not cached

  // Applying stored it as the resource, a binary property list the next start applies.
  const fs::path stored = KSTNResourceManager::sharedResourceManager().pathForResourceInLibrary(
      "RendererCapabilities", "plist");
  EXPECT_EQ(fileBytes(stored).substr(0, 8), "bplist00");
  // plistutil decodes the file independently of our own reader, so an error made the same way in
  // writing and reading would still show.
  EXPECT_NE(
      shell("plistutil -i '" + stored.string() + "' -f xml").find("<key>Samsung DTV DMR</key>"),
      std::string::npos);
  // This manager never calls setDefaultDevicesList(), so its 67 aliases can only come from the
  // stored resource.
  EXPECT_EQ(std::make_shared<Manager>()->aliases().size(), 67u);
}

TEST_F(CapabilityLoadingTest, NothingToLoadIsAnError) {
  // The empty folder holds neither capabilities.plist nor StandardCapabilities.plist, and SetUp()
  // cleared the cache, which leaves no source at all.
  const fs::path empty = test::freshDirectory("no-resources");
  setenv("KESTROVIA_RESOURCE_DIR", empty.c_str(), 1);
  test::LogCapture log;
  auto manager = std::make_shared<Manager>();
  EXPECT_FALSE(manager->setDefaultDevicesList());
  // The missing built-in list is named with the folder looked in.
  EXPECT_TRUE(
      log.contains("ERROR: the bundled file \"StandardCapabilities.plist\" is missing; "
                   "looked in: " +
                   empty.string()));
  EXPECT_TRUE(log.contains("Capabilities Manager: ERROR: NO PROPERTY LIST LOADED ERROR"));
  // The failure leaves no list behind, so callers of plistDict() have to expect none.
  EXPECT_FALSE(manager->plistDict());
}

TEST_F(CapabilityLoadingTest, CacheBeforeApplicationListBeforeBuiltIn) {
  useApplicationList(markedList("App", "2"));
  {
    // First start: the cache is empty, so the application list is applied and also copied into the
    // cache. The block ends this manager and its log before the second start.
    test::LogCapture log;
    auto manager = std::make_shared<Manager>();
    EXPECT_TRUE(manager->setDefaultDevicesList());
    EXPECT_TRUE(log.contains(
        "Capabilities Manager: internalCapPlist: " +
        (fs::path(std::getenv("KESTROVIA_RESOURCE_DIR")) / "capabilities.plist").string()));
    EXPECT_TRUE(
        log.contains("Capabilities Manager: Cache updated with internal capabilities.plist"));
    EXPECT_EQ(marker(manager->plistDict()), "AppTV");
    EXPECT_EQ(marker(plist::readFile(Manager::capListPath())), "AppTV");
  }
  // Now the cache answers first, even when it holds another list.
  ASSERT_TRUE(plist::writeBinaryFileAtomically(markedList("Cached", "5"), Manager::capListPath()));
  {
    test::LogCapture log;
    auto manager = std::make_shared<Manager>();
    EXPECT_TRUE(manager->setDefaultDevicesList());
    EXPECT_TRUE(log.contains("Capabilities Manager: CapabilitiesPList loaded from cache at: " +
                             Manager::capListPath().string()));
    // Both the cache and the application list are present now, and only the cached marker may show
    // up in the tables.
    EXPECT_EQ(manager->aliases(), (Manager::PatternTable{{"^Cached$", "CachedTV"}}));
  }
  // A cache that does not parse gives way to the application list: garbage,
  // or a binary list whose dictionary key holds a NUL (libplist once aborted
  // the process on it, at every start).
  const std::string hostile = fileBytes(std::string(KST_TEST_SOURCE_DIR) +
                                        "/fuzz/corpus/capability_list/dict-key-utf16-nul.bplist");
  // Guards the input: if the corpus file were missing, the loop below would run with the fallback
  // text and pass without testing the binary list.
  ASSERT_EQ(hostile.substr(0, 8), "bplist00");
  // The damaged cache is written again for each round because a start that falls back to the
  // application list replaces the cache. In the first round the stored resource still holds the
  // "Cached" list, so "AppTV" cannot have come from there.
  for (const std::string& cached : {std::string("garbage"), hostile}) {
    paths::writeFileAtomically(Manager::capListPath(), cached);
    auto manager = std::make_shared<Manager>();
    EXPECT_TRUE(manager->setDefaultDevicesList());
    EXPECT_EQ(marker(manager->plistDict()), "AppTV");
  }
}

// Text that is not valid UTF-8 (a Latin-1 download, a stray byte) is cached
// as it came: it made the cache unreadable, so the application list took over.
TEST_F(CapabilityLoadingTest, ACachedListHoldingTextThatIsNotUTF8ReadsBackEqual) {
  useApplicationList(markedList("App", "2"));
  // The list mixes valid and invalid text. \xE9 is e-acute in Latin-1 but an incomplete sequence
  // in UTF-8, \xC3\xA9 is the same letter in correct UTF-8, \xFF never occurs in UTF-8, and
  // \xE0\x80\xAF is an overlong form. Keys are affected as well as values, since both have to
  // survive the trip through the file.
  const nlohmann::json list = {
      {"version", "5"},
      {"Aliases", {{"^D\xE9sc$", "D\xE9scTV"}, {"^caf\xC3\xA9$", "CafeTV"}}},
      {"KeyValueSettings", {{"\xFF", {{"Name", "\xFF\xE0\x80\xAF"}}}}},
  };
  {
    // The writer ends with the block, so the manager below can get the list only from the file.
    auto manager = std::make_shared<Manager>();
    ASSERT_TRUE(manager->writeToCachePList(list));
  }
  test::LogCapture log;
  auto manager = std::make_shared<Manager>();
  EXPECT_TRUE(manager->setDefaultDevicesList());
  EXPECT_TRUE(log.contains("Capabilities Manager: CapabilitiesPList loaded from cache at: " +
                           Manager::capListPath().string()));
  const auto loaded = manager->plistDict();
  ASSERT_TRUE(loaded);
  // Printed with the text replaced: gtest's printing of it throws.
  EXPECT_TRUE(*loaded == list) << loaded->dump(-1, ' ', true,
                                               nlohmann::json::error_handler_t::replace);
  // The order matters in this comparison: a JSON object iterates its keys sorted by byte, so "^D"
  // (0x44) comes before "^c" (0x63).
  const Manager::PatternTable aliases{{"^D\xE9sc$", "D\xE9scTV"}, {"^caf\xC3\xA9$", "CafeTV"}};
  EXPECT_EQ(manager->aliases(), aliases);
  // Applying stored the list as the resource the next start applies first.
  EXPECT_EQ(std::make_shared<Manager>()->aliases(), aliases);
}

TEST_F(CapabilityLoadingTest, BadDataChangesNothing) {
  auto manager = std::make_shared<Manager>();
  // The known table that each rejected input must leave in place.
  ASSERT_TRUE(manager->setDevicesListFromPropertyList(markedList("Kept")));
  test::LogCapture log;
  // Four ways to fail: no bytes, XML that breaks off, a binary header followed by two stray bytes
  // (8 + 2 = 10), and a well-formed property list whose top level is an array instead of a
  // dictionary.
  for (const std::string& bad :
       {std::string(), std::string("<plist><dict><key>x"), std::string("bplist00\xff\xff", 10),
        plist::toXml(nlohmann::json::array({1, 2}))}) {
    EXPECT_FALSE(manager->setDevicesListFromData(bad));
    EXPECT_FALSE(manager->parsePlistWithData(bad));
  }
  EXPECT_TRUE(log.contains("PROPERTY LIST PARSE ERROR: "));
  EXPECT_EQ(manager->aliases(), (Manager::PatternTable{{"^Kept$", "KeptTV"}}));
  // With no list to write the call reports failure.
  EXPECT_FALSE(manager->writeToCachePList(std::nullopt));
}

TEST_F(CapabilityLoadingTest, FailedCacheWriteKeepsTheCache) {
  auto manager = std::make_shared<Manager>();
  ASSERT_TRUE(manager->writeToCachePList(markedList("First")));
  // The list goes to a temporary file first and then takes the cache's place, so nothing remains
  // at the temporary path after a successful write.
  EXPECT_FALSE(fs::exists(Manager::tmpCapListPath()));
  // A non-empty folder in the temporary file's place cannot be replaced.
  fs::create_directories(Manager::tmpCapListPath() / "blocker");
  test::LogCapture log;
  EXPECT_FALSE(manager->writeToCachePList(markedList("Second")));
  EXPECT_TRUE(
      log.contains("Capabilities Manager: Failed to write Capabilities plist to cache at: " +
                   Manager::tmpCapListPath().string()));
  // The write failed before the cache itself was touched, so the earlier list is still complete
  // and readable.
  EXPECT_EQ(marker(plist::readFile(Manager::capListPath())), "FirstTV");
}

TEST_F(CapabilityLoadingTest, ListAsBase64TextAndTheRecheck) {
  auto manager = std::make_shared<Manager>();
  int rechecks = 0;
  // The handler captures the counter by reference. Each posted recheck is run by a drain() below,
  // while the counter still exists.
  manager->setRecheckUnsupportedDevicesHandler([&] {
    EXPECT_TRUE(MainQueue::isMainThread());
    ++rechecks;
  });
  const std::string text = KSTNBase64::encode(plist::toXml(markedList("Text")));

  // With the switch on, the text is ignored and the tables stay empty, yet the recheck is still
  // posted.
  setenv(Manager::kLocalSettingsSwitch, "YES", 1);
  manager->loadDeviceCapabilities(text);
  EXPECT_EQ(rechecks, 0);  // posted, not run inline
  drain();
  EXPECT_EQ(rechecks, 1);
  EXPECT_TRUE(manager->aliases().empty());

  setenv(Manager::kLocalSettingsSwitch, "yes", 1);  // only "1" and "YES" count
  test::LogCapture log;
  manager->loadDeviceCapabilities(text);
  drain();
  EXPECT_EQ(rechecks, 2);
  EXPECT_EQ(manager->aliases(), (Manager::PatternTable{{"^Text$", "TextTV"}}));
  EXPECT_TRUE(log.contains("Loaded renderer capabilities."));

  // The spaces and the exclamation mark are outside the Base64 alphabet. The list in use stays,
  // and the recheck follows a failed load just as it follows a successful one.
  manager->loadDeviceCapabilities("not base64!");
  drain();
  EXPECT_EQ(rechecks, 3);
  EXPECT_EQ(manager->aliases().size(), 1u);
}

// One row: what the application carries, what the server answers, and what result, cache and log
// must show. The log line only has to occur somewhere in the captured log.
struct DownloadCase {
  const char* label;
  std::optional<nlohmann::json> applicationList;  // none: the application carries none
  int status;
  std::string body;
  bool applied;
  // Read without a check in the loop, so every row must give a value.
  std::optional<std::string> cacheAfter;  // marker of the cached list afterwards
  const char* logLine;
};

TEST_F(CapabilityLoadingTest, RefreshByDownloadAgainstALoopbackServer) {
  const std::string newer = plist::toBinary(markedList("Downloaded", "10"));
  // Versions compare part by part as numbers. As plain text "10" would sort before "2" and "1.10"
  // before "1.9", but 10 > 2 and, with equal first parts, 10 > 9. Against an application list the
  // download must be strictly newer, and a version missing on either side counts against it.
  // Without an application list no version is needed. Rows that end in "OldTV" never get as far as
  // comparing, because the download gave no usable list.
  const DownloadCase cases[] = {
      {"no application list: any download is taken", std::nullopt, 200, newer, true, "DownloadedTV",
       "Capabilities Manager: Cache updated with download Capabilities plist"},
      {"10 is above 2", markedList("App", "2"), 200, newer, true, "DownloadedTV",
       "Capabilities Manager: Downloaded plist version is greater than Internal plist version"},
      {"1.10 is above 1.9", markedList("App", "1.9"), 200,
       plist::toXml(markedList("Downloaded", "1.10")), true, "DownloadedTV",
       "Capabilities Manager: Internal plist version: [1.9] Downloaded plist version: [1.10]"},
      {"older download", markedList("App", "11"), 200, newer, false, "AppTV",
       "Capabilities Manager: Internal plist version is greater than or equal to Downloaded plist "
       "version"},
      {"equal versions", markedList("App", "10"), 200, newer, false, "AppTV",
       "Capabilities Manager: Internal plist version is greater than or equal to Downloaded plist "
       "version"},
      {"application list without version", markedList("App"), 200, newer, false, "AppTV",
       "Capabilities Manager: Internal plist version: [(null)] Downloaded plist version: [10]"},
      {"download without version", markedList("App", "1"), 200,
       plist::toBinary(markedList("Downloaded")), false, "AppTV",
       "Capabilities Manager: Internal plist version is greater than or equal to Downloaded plist "
       "version"},
      {"malformed", std::nullopt, 200, "<html>busy</html>", false, "OldTV",
       "Capabilities Manager: DOWNLOADED PROPERTY LIST PARSE ERROR: "},
      {"not a dictionary", std::nullopt, 200, plist::toXml(nlohmann::json::array({"a"})), false,
       "OldTV", "Capabilities Manager: DOWNLOADED PROPERTY LIST PARSE ERROR: "},
      {"empty", std::nullopt, 200, "", false, "OldTV",
       "Capabilities Manager: Capabilities plist downloaded data = nil"},
      {"error status", std::nullopt, 404, newer, false, "OldTV",
       "Capabilities Manager: Failed to download Capabilities plist with error: HTTP status 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::error_code ec;
    // Each row starts without the cache of the row before it.
    fs::remove_all(paths::capabilityCacheDirectory(), ec);
    useApplicationList(c.applicationList);
    test::LoopbackHttpServer server([&](const test::RecordedRequest&) {
      return test::CannedResponse{c.status, {{"Content-Type", "application/x-plist"}}, c.body};
    });
    Settings::standard().set(Manager::kDownloadURLKey,
                             server.baseURL() + "/renderers/capabilities.plist");
    auto manager = std::make_shared<Manager>();
    // The old list goes into both the cache and the tables. If either changes, its marker tells
    // whether the download or the application list replaced it.
    ASSERT_TRUE(manager->writeToCachePList(markedList("Old", "1")));
    manager->setDevicesListFromPropertyList(markedList("Old", "1"));

    // Starts only now, so lines logged while setting up cannot satisfy the row's expectation.
    test::LogCapture log;
    EXPECT_EQ(download(*manager), c.applied);
    // Exactly one request, also for the error status: a failed download is not repeated. The
    // ASSERT also protects the two index accesses that follow.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "GET");
    EXPECT_EQ(server.requests()[0].target, "/renderers/capabilities.plist");
    EXPECT_TRUE(log.contains(c.logLine)) << log.text();

    // The cache as another program reads it.
    const std::string cached =
        shell("plistutil -i '" + Manager::capListPath().string() + "' -f xml");
    EXPECT_NE(cached.find("<string>" + *c.cacheAfter + "</string>"), std::string::npos) << cached;
    // A list we wrote is binary; a copied application list keeps its own form.
    if (c.cacheAfter != "AppTV") {
      EXPECT_EQ(fileBytes(Manager::capListPath()).substr(0, 8), "bplist00");
    }
    EXPECT_FALSE(fs::exists(Manager::tmpCapListPath()));

    // The tables in use: the download when taken; otherwise the application
    // list (applied by the version check) or, without one, the old list.
    const std::string inUse = c.applied ? "DownloadedTV" : c.applicationList ? "AppTV" : "OldTV";
    // Stops before the index below if the table is empty; a count of 67 would mean the built-in
    // list had been applied.
    ASSERT_EQ(manager->aliases().size(), 1u);
    EXPECT_EQ(manager->aliases()[0].second, inUse);
  }
}

TEST_F(CapabilityLoadingTest, AVersionHoldingTextThatIsNotUTF8IsLoggedReplacedAndComparesAsNone) {
  // The fuzzer's find: an array version holding Latin-1 text, on which
  // writing the version out once threw and ended the process.
  const std::string arrayVersion =
      fileBytes(std::string(KST_TEST_SOURCE_DIR) +
                "/fuzz/corpus/capability_list/version-array-not-utf8.plist");
  // A missing file, or one whose bytes an editor or a checkout had converted, would no longer hold
  // the text this test is about.
  ASSERT_EQ(arrayVersion.size(), 136u);
  // The header declares UTF-8, but the version's string holds the single byte 0xFF, which is not
  // valid there. The version is a dictionary, so it is neither text nor number.
  const std::string dictionaryVersion =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      "<key>version</key><dict><key>n</key><string>\xff</string></dict>"
      "<key>Aliases</key><dict><key>^Downloaded$</key><string>DownloadedTV</string></dict>"
      "</dict></plist>\n";
  const std::string replaced = "\xEF\xBF\xBD";  // U+FFFD
  struct Row {
    const char* label;
    // A reference to one of the two texts above, which outlive the rows.
    const std::string& body;
    std::optional<nlohmann::json> applicationList;
    bool applied;
    std::vector<std::string> aliasesAfter;
    // A version that is not plain text is logged as JSON. The array gives ["..."], and the message
    // adds brackets of its own, hence the doubled ones in the second row.
    std::string logLine;
    std::vector<std::string> aliasesOfTheList;  // applied straight from its bytes
  } rows[] = {
      {"array, no application list: taken",
       arrayVersion,
       std::nullopt,
       true,
       {},
       "Capabilities Manager: Downloaded Capabilities plist version [\"D" + replaced + "sc\"]",
       {}},
      {"array against a versioned application list: no version, not taken",
       arrayVersion,
       markedList("App", "1"),
       false,
       {"AppTV"},
       "Capabilities Manager: Internal plist version: [1] Downloaded plist version: [[\"D" +
           replaced + "sc\"]]",
       {}},
      {"dictionary against a versioned application list: not taken",
       dictionaryVersion,
       markedList("App", "1"),
       false,
       {"AppTV"},
       "Capabilities Manager: Internal plist version: [1] Downloaded plist version: [{\"n\":\"" +
           replaced + "\"}]",
       {"DownloadedTV"}},
  };
  // Keeps only the aliases, in table order, so a row can list them without their patterns.
  const auto aliasNames = [](const Manager& manager) {
    std::vector<std::string> names;
    for (const auto& [pattern, alias] : manager.aliases()) names.push_back(alias);
    return names;
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::error_code ec;
    fs::remove_all(paths::capabilityCacheDirectory(), ec);
    useApplicationList(row.applicationList);
    test::LoopbackHttpServer server([&](const test::RecordedRequest&) {
      return test::CannedResponse{200, {{"Content-Type", "application/x-plist"}}, row.body};
    });
    Settings::standard().set(Manager::kDownloadURLKey, server.baseURL() + "/capabilities.plist");
    auto manager = std::make_shared<Manager>();
    manager->setDevicesListFromPropertyList(markedList("Old", "1"));
    test::LogCapture log;
    // An unusual version does not make the list invalid: without an application list it is taken,
    // and with one it loses as a list without a version does.
    EXPECT_EQ(download(*manager), row.applied);
    EXPECT_TRUE(log.contains(row.logLine)) << log.text();
    EXPECT_EQ(aliasNames(*manager), row.aliasesAfter);
    // Applied straight from the bytes, as the fuzz target does.
    EXPECT_TRUE(manager->setDevicesListFromData(row.body));
    // setDevicesListFromData() makes no version comparison, so it also applies the lists that the
    // download just turned down.
    EXPECT_EQ(aliasNames(*manager), row.aliasesOfTheList);
  }
}

TEST_F(CapabilityLoadingTest, UnreachableServerIsLoggedAndChangesNothing) {
  std::string url;
  {
    // The server ends with this block, which leaves an address where nothing answers any more.
    test::LoopbackHttpServer gone;
    url = gone.baseURL() + "/capabilities.plist";
  }
  Settings::standard().set(Manager::kDownloadURLKey, url);
  auto manager = std::make_shared<Manager>();
  manager->setDevicesListFromPropertyList(markedList("Old"));
  test::LogCapture log;
  EXPECT_FALSE(download(*manager));
  EXPECT_TRUE(
      log.contains("Capabilities Manager: Failed to download Capabilities plist with error: "));
  EXPECT_EQ(manager->aliases()[0].second, "OldTV");
  // The tables were set directly and the download failed, so nothing has created a cache file.
  EXPECT_FALSE(fs::exists(Manager::capListPath()));

  // Only http and https are fetched.
  Settings::standard().set(Manager::kDownloadURLKey, "file:///etc/passwd");
  // An address with another scheme still completes, with false, so a caller waiting for the
  // completion is not left hanging.
  EXPECT_FALSE(download(*manager));
  EXPECT_EQ(manager->aliases()[0].second, "OldTV");
}

TEST_F(CapabilityLoadingTest, StartRunsTheDownloadOffTheMainQueue) {
  test::LoopbackHttpServer server([](const test::RecordedRequest&) {
    return test::CannedResponse{200, {}, plist::toBinary(markedList("Downloaded", "3"))};
  });
  Settings::standard().set(Manager::kDownloadURLKey, server.baseURL() + "/c.plist");
  auto manager = std::make_shared<Manager>();
  // Returns with the built-in list applied while the download goes on elsewhere.
  EXPECT_TRUE(manager->setDefaultDevicesList());
  // The alias count tells the two lists apart: 67 while the built-in list is in use, 1 once the
  // download has been applied.
  ASSERT_TRUE(runUntil([&] { return manager->aliases().size() == 1; }));
  EXPECT_EQ(manager->aliases()[0].second, "DownloadedTV");
  // Read without further waiting, so this relies on the cache being written before the tables are
  // replaced.
  EXPECT_EQ(marker(plist::readFile(Manager::capListPath())), "DownloadedTV");
}

}  // namespace
}  // namespace kst
