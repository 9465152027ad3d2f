/*
 * Checks which driver lists the audio driver manager accepts, which entry it prefers, and how it
 * moves the default PulseAudio sink to the driver and back. The list tests work on one cache file
 * in the application support directory, so they clear it before and after; downloads come from a
 * loopback HTTP server. The sink tests start a sound server with a speaker sink and a driver sink,
 * then compare the manager's answers with what the server itself reports. The crash test runs this
 * same binary as a child, and the settings file is what carries the original sink's name from one
 * process to the other.
 */
#include "engine/AudioDriverManager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include "KSTNCommon/AppDelegate.h"
#include "platform/Paths.h"
#include "platform/Settings.h"
#include "support/DisplayServers.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestEnvironment.h"

// POSIX leaves this declaration to the program. The crash test hands it to posix_spawn, so the
// child sees variables set with setenv up to that moment.
extern char** environ;

namespace kst {
namespace {

using nlohmann::json;

// With loadOnInit off, a test decides itself when the list is loaded and when a refresh starts.
// The fixed system version keeps the results independent of the machine's own release. Tests that
// do want a download replace the loopback URL.
AudioDriverManager::Options offline(std::string systemVersion = "13.4.1") {
  AudioDriverManager::Options o;
  o.systemVersion = std::move(systemVersion);
  o.loadOnInit = false;
  o.driverListURL = "http://127.0.0.1:9/unused";
  return o;
}

// The error_code overload keeps a missing file from throwing, so this also works when no list was
// cached. A file left behind would be loaded in place of the bundled list by the next test.
void clearCache() {
  std::error_code ec;
  std::filesystem::remove(*AppDelegate::applicationSupportDirectory() / "audiodrivers_KSTN.json",
                          ec);
}

// The third argument of isVersion() picks the side: true asks whether the system is at least the
// bound, false whether it is at most the bound. Both sides include equality, and an absent or
// ignored bound passes both.
TEST(AudioDriverManagerTest, VersionBounds) {
  struct Case {
    const char* system;
    std::optional<std::string> bound;
    bool since, before;
  };
  // For example, 13.5.0 against 13.4 passes as a lower bound and fails as an upper one, while
  // 13.3.9 does the reverse. A bound without digits still counts as 0.0, so it passes as a minimum
  // and fails as a maximum.
  const Case cases[] = {
      {"13.4.0", std::nullopt, true, true},
      {"13.4.0", "13", true, true},        // one component: ignored
      {"13.4.0", "13.4.1.2", true, true},  // four: ignored
      {"13.4.0", "13.4", true, true},
      {"13.5.0", "13.4", true, false},
      {"13.3.9", "13.4", false, true},
      {"14.0", "13.4", true, false},
      {"13.0.7", "13.0", true, true},  // "13.0" as an upper bound admits every 13.0.x
      {"13.1.0", "13.0", true, false},
      {"14.2.1", "14.2.1", true, true},
      {"14.2.2", "14.2.1", true, false},
      {"14.2.0", "14.2.1", false, true},
      {"6.1.0-18-amd64", "6.1", true, true},   // a kernel release reads as 6.1.0
      {"6.1.0-18-amd64", "x.y", true, false},  // no digits read as 0.0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.system) + " vs " + c.bound.value_or("none"));
    EXPECT_EQ(AudioDriverManager::isVersion(c.system, c.bound, true), c.since);
    EXPECT_EQ(AudioDriverManager::isVersion(c.system, c.bound, false), c.before);
  }
}

TEST(AudioDriverManagerTest, ValidDriversBestFirstAndTheSupportPage) {
  // No page unless the build names one.
  EXPECT_EQ(AudioDriverManager(offline()).supportPageURLBestAudioDriver(), "");
  auto options = offline("13.4.1");
  options.driverDownloadPageURL = "https://kestrovia.tv/audio-driver";
  AudioDriverManager manager(options);
  // Before a list is set there is no value at all, which differs from a list without valid
  // entries. The support page then falls back to the configured download page.
  EXPECT_FALSE(manager.validDrivers().has_value());
  EXPECT_EQ(manager.supportPageURLBestAudioDriver(), "https://kestrovia.tv/audio-driver");
  // On 13.4.1, entry 7 fails its minimum of 14.0 and entry 5 passes because its maximum equals the
  // system version. Entry 9 gives its maximum as a number instead of a string and is left out,
  // although it has the highest ID. That leaves 5 and 3, ordered by descending audiodriverID.
  manager.setDriversList(json::parse(R"([
    {"audiodriverID": 3, "uniqueID": "a", "minOSversion": "13.0", "supportURL": "https://x.example/3"},
    {"audiodriverID": 7, "uniqueID": "b", "minOSversion": "14.0", "supportURL": "https://x.example/7"},
    {"audiodriverID": 5, "uniqueID": "c", "maxOSversion": "13.4.1", "supportURL": "https://x.example/5"},
    {"audiodriverID": 9, "uniqueID": "d", "maxOSversion": 13}
  ])"));
  auto valid = manager.validDrivers();
  ASSERT_TRUE(valid.has_value());
  ASSERT_EQ(valid->size(), 2u);
  EXPECT_EQ((*valid)[0]["audiodriverID"], 5);
  EXPECT_EQ((*valid)[1]["audiodriverID"], 3);
  EXPECT_EQ((*manager.bestDriver())["uniqueID"], "c");
  EXPECT_EQ(manager.supportPageURLBestAudioDriver(), "https://x.example/5");

  struct Case {
    json url;
    std::string page;
  };
  // A supportURL is used if it is a string holding a full https address; the other rows fall back
  // to the configured page. The number 42 checks that a wrong JSON type does not throw.
  const Case pages[] = {{"https://ok.example/driver", "https://ok.example/driver"},
                        {"https", "https://kestrovia.tv/audio-driver"},  // 5 characters
                        {"http://plain.example/driver", "https://kestrovia.tv/audio-driver"},
                        {"javascript:alert(1)", "https://kestrovia.tv/audio-driver"},
                        {42, "https://kestrovia.tv/audio-driver"}};
  // The single entry has no version bounds, so it stays valid and the URL alone decides the
  // outcome. The explicit json::array keeps the outer list an array, while the inner list of key
  // and value pairs becomes an object.
  for (const auto& c : pages) {
    manager.setDriversList(
        json::array({{{"audiodriverID", 1}, {"uniqueID", "a"}, {"supportURL", c.url}}}));
    EXPECT_EQ(manager.supportPageURLBestAudioDriver(), c.page) << c.url;
  }
}

TEST(AudioDriverManagerTest, ParsesOnlyWellFormedLists) {
  struct Case {
    std::optional<std::string> data;
    bool parses;
  };
  // The brackets balance, so this is well-formed JSON and must be refused for its structure, not
  // for a syntax error.
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  // The padded row holds an acceptable empty list next to a string of 2,097,152 characters, so its
  // size is what must get it refused. An empty list by itself parses, and so does an unknown extra
  // key.
  const Case cases[] = {
      {R"({"audiodrivers": [{"audiodriverID": 1, "uniqueID": "x"}], "other": 1})", true},
      {R"({"audiodrivers": []})", true},
      {std::nullopt, false},
      {"not json", false},
      {R"([1, 2])", false},
      {R"({"drivers": []})", false},
      {R"({"audiodrivers": {"a": 1}})", false},
      {R"({"audiodrivers": [1]})", false},
      {R"({"audiodrivers": )" + deep + "}", false},
      {R"({"audiodrivers": [], "pad": ")" + std::string(2u << 20, 'x') + "\"}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AudioDriverManager::driversListFromJSONData(c.data).has_value(), c.parses)
        << c.data.value_or("none").substr(0, 60);
  }
  // driverlist() tells whether two lists are equal. A missing list equals nothing, and lists whose
  // elements are not objects do not match even themselves.
  const auto a = json::parse(R"([{"audiodriverID": 1}])");
  EXPECT_TRUE(AudioDriverManager::driverlist(a, a));
  EXPECT_FALSE(AudioDriverManager::driverlist(a, json::parse(R"([{"audiodriverID": 2}])")));
  EXPECT_FALSE(AudioDriverManager::driverlist(a, std::nullopt));
  EXPECT_FALSE(AudioDriverManager::driverlist(json::parse("[1]"), json::parse("[1]")));
}

TEST(AudioDriverManagerTest, TheCachedListWinsOverTheBundledOne) {
  clearCache();
  AudioDriverManager manager(offline());
  // With the cache just cleared, this load has to take the bundled list.
  manager.loadAudioDriversListFromCache();
  ASSERT_TRUE(manager.driversList().has_value());
  EXPECT_EQ((*manager.driversList())[0]["uniqueID"], AudioDriverManager::kLatestDriverUID)
      << "the bundled list";

  ASSERT_TRUE(manager.writeToCacheWithJsonFileData(
      R"({"audiodrivers": [{"audiodriverID": 99, "uniqueID": "cached"}]})"));
  // A successful write leaves nothing behind at the temporary path.
  EXPECT_FALSE(std::filesystem::exists(*manager.tmpAudioDriversListPath()));
  manager.loadAudioDriversListFromCache();
  EXPECT_EQ((*manager.driversList())[0]["uniqueID"], "cached");

  // A broken cache keeps the list already loaded.
  ASSERT_TRUE(paths::writeFileAtomically(*manager.audioDriversListPath(), "{broken"));
  // The expected entry is still the cached one, so a failed load neither empties the list nor goes
  // back to the bundled one.
  manager.loadAudioDriversListFromCache();
  EXPECT_EQ((*manager.driversList())[0]["uniqueID"], "cached");
  EXPECT_FALSE(manager.writeToCacheWithJsonFileData(std::nullopt));
  clearCache();
}

TEST(AudioDriverManagerTest, ARefreshRewritesTheCacheOnlyWhenTheListDiffers) {
  clearCache();
  // Guards body, which the server's handler reads while the test replaces it between refreshes.
  std::mutex mutex;
  std::string body =
      R"({"audiodrivers": [{"audiodriverID": 23, "uniqueID": "tv.kestrov.audiodriver_v2_3"}]})";
  test::LoopbackHttpServer server([&](const test::RecordedRequest&) {
    std::lock_guard lock(mutex);
    return test::CannedResponse{200, {{"Content-Type", "application/json"}}, body};
  });
  auto o = offline();
  o.driverListURL = server.baseURL() + "/drivers/audiodrivers_KSTN.json";
  AudioDriverManager manager(o);
  manager.loadAudioDriversListFromCache();  // the bundled list
  // Turns the asynchronous update into a blocking call that returns whether the completion ran
  // within ten seconds. The done flag covers a completion that runs before the wait begins, when
  // the notification alone would be lost.
  auto refresh = [&] {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    manager.updateAudioDriversListFromServer([&] {
      std::lock_guard lock(m);
      done = true;
      cv.notify_one();
    });
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
  };

  // The served list compares equal to the bundled one, whose first entry also has ID 23, so no
  // cache file may appear.
  ASSERT_TRUE(refresh());
  EXPECT_FALSE(std::filesystem::exists(*manager.audioDriversListPath()))
      << "an equal list is not written";
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string target = server.requests()[0].target;
  // The 14 digits after the prefix are a time stamp, so refreshes made in different seconds
  // request different URLs.
  const std::string prefix = "/drivers/audiodrivers_KSTN.json?dummy=";
  ASSERT_TRUE(target.starts_with(prefix)) << target;
  EXPECT_EQ(target.size(), prefix.size() + 14) << "yyyyMMddHHmmss";
  EXPECT_EQ(target.find_first_not_of("0123456789", prefix.size()), std::string::npos) << target;

  {
    // The lock has to be released before refresh(), because the handler takes the same mutex to
    // build its response and would otherwise block until the wait timed out.
    std::lock_guard lock(mutex);
    body = R"({"audiodrivers": [{"audiodriverID": 24, "uniqueID": "new"}]})";
  }
  ASSERT_TRUE(refresh());
  auto cached = paths::readFile(*manager.audioDriversListPath());
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(*cached, body) << "stored as received";
  EXPECT_EQ((*manager.driversList())[0]["audiodriverID"], 23)
      << "the new list waits for the next load";
  manager.loadAudioDriversListFromCache();
  EXPECT_EQ((*manager.driversList())[0]["audiodriverID"], 24);

  // Garbage and failures change nothing.
  {
    std::lock_guard lock(mutex);
    body = "<html>error</html>";
  }
  // True here means the completion also runs for a body that is no list; a caller waiting on it is
  // not left hanging.
  ASSERT_TRUE(refresh());
  EXPECT_EQ(*paths::readFile(*manager.audioDriversListPath()),
            R"({"audiodrivers": [{"audiodriverID": 24, "uniqueID": "new"}]})");
  clearCache();
}

TEST(AudioDriverManagerTest, GoingAwayWaitsForADownloadInFlight) {
  clearCache();
  test::LoopbackHttpServer server([](const test::RecordedRequest&) {
    // The delay keeps the response pending while the manager, which lives for a single statement,
    // is already being destroyed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return test::CannedResponse{
        200, {}, R"({"audiodrivers": [{"audiodriverID": 1, "uniqueID": "late"}]})"};
  });
  auto o = offline();
  o.driverListURL = server.baseURL() + "/list.json";
  o.loadOnInit = true;  // loads the bundled list and starts a refresh
  { AudioDriverManager manager(o); }
  // The request count shows that construction started one download, so the cached entry below can
  // only come from that response.
  EXPECT_EQ(server.requests().size(), 1u);
  // The completion ran before the object went: the differing list was cached.
  auto cached =
      paths::readFile(*AppDelegate::applicationSupportDirectory() / "audiodrivers_KSTN.json");
  ASSERT_TRUE(cached.has_value());
  EXPECT_NE(cached->find("late"), std::string::npos);
  clearCache();
}

// --- Against a real PulseAudio server --------------------------------------------

const std::vector<test::PulseServer::Sink> kSinks = {
    {"kst.test.speakers", "Speakers"}, {"tv.kestrov.audiodriver_v2_2", "Kestrovia Audio"}};

// Options keeps a pointer, so the settings must outlive the manager. The tests declare them first,
// which destroys them last.
AudioDriverManager::Options withSettings(Settings& settings) {
  auto o = offline();
  o.settings = &settings;
  return o;
}

TEST(AudioDriverManagerPulseTest, FindsTheDriverSinkAndItsVersion) {
  test::PulseServer server(kSinks);
  ASSERT_TRUE(server.running());
  AudioDriverManager manager(offline());
  manager.loadAudioDriversListFromCache();  // the bundled list names v2_3 only
  EXPECT_TRUE(manager.isAudioDriverInstalled());
  EXPECT_TRUE(manager.isAudioDeviceKestrovDriver("tv.kestrov.audiodriver_v2_2"));
  EXPECT_FALSE(manager.isAudioDeviceKestrovDriver("kst.test.speakers"));
  EXPECT_FALSE(manager.isValidAudioDriverInstalled()) << "no valid list entry names the 2.2 sink";

  struct Case {
    int major, minor;
    bool installed;
  };
  // The installed sink is 2.2. A major of -1 accepts it without a version match, whereas 0.0 is
  // compared like an ordinary version and fails. A newer minor, such as 2.7, does not count as
  // installed.
  for (const Case c : {Case{2, 2, true}, Case{-1, 0, true}, Case{0, 0, false}, Case{2, 3, false},
                       Case{1, 0, false}, Case{3, 0, false}, Case{2, 7, false}}) {
    EXPECT_EQ(manager.isInstalledAudioDriverVersion(c.major, c.minor), c.installed)
        << c.major << "." << c.minor;
  }
  // PulseAudio names a sink's monitor source after the sink with ".monitor" appended; that source
  // is where the sink's output can be captured.
  auto device = manager.currentAVCaptureDevice();
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(device->monitorSource, "tv.kestrov.audiodriver_v2_2.monitor");

  // The sink has not changed. The list now names its ID, and that alone turns the driver from
  // installed to valid.
  manager.setDriversList(
      json::parse(R"([{"audiodriverID": 22, "uniqueID": "tv.kestrov.audiodriver_v2_2"}])"));
  EXPECT_TRUE(manager.isValidAudioDriverInstalled());
  // offline() passes no settings, so the manager reads the standard ones. With audio disabled it
  // reports a silent stream even though a valid driver is present. The key is removed afterwards
  // so that later tests do not inherit it.
  Settings::standard().set("enableAudio", false);
  EXPECT_FALSE(manager.isSystemAudioEnabled());
  EXPECT_TRUE(manager.isGeneratingSilentAudioStream());
  Settings::standard().set("enableAudio", true);
  EXPECT_TRUE(manager.isSystemAudioEnabled());
  Settings::standard().remove("enableAudio");

  // The manager has to ask again after the server is gone; repeating its earlier answer would fail
  // here.
  server.stop();
  EXPECT_FALSE(manager.isAudioDriverInstalled());
  EXPECT_FALSE(manager.isSoundServerAvailable());
}

TEST(AudioDriverManagerPulseTest, SwitchesTheOutputAndRestoresIt) {
  test::PulseServer server(kSinks);
  ASSERT_TRUE(server.running());
  Settings settings(test::freshDirectory("switch") / "settings.json", 0);
  AudioDriverManager manager(withSettings(settings));
  // Muted and at 10%, the driver sink would pass on little or no sound, so the switch has to
  // unmute it and raise the volume.
  server.pactl({"set-sink-mute", "tv.kestrov.audiodriver_v2_2", "1"});
  server.pactl({"set-sink-volume", "tv.kestrov.audiodriver_v2_2", "10%"});

  ASSERT_TRUE(manager.configureSystemAudioOutputDevice());
  EXPECT_EQ(server.defaultSink(), "tv.kestrov.audiodriver_v2_2");
  EXPECT_EQ(manager.getPreviousAudioDriverID(), "kst.test.speakers");
  const auto info = server.pactl({"list", "sinks"}).output;
  // Cutting at the driver's name keeps the "Mute: no" of a sink listed earlier from satisfying the
  // check. If the name is missing, substr throws and the test fails.
  const auto driver = info.substr(info.find("Name: tv.kestrov.audiodriver_v2_2"));
  EXPECT_NE(driver.find("Mute: no"), std::string::npos);
  EXPECT_NE(driver.find("/  50% /"), std::string::npos) << "raised to half";

  manager.restoreSystemAudioOutputDevice();
  EXPECT_EQ(server.defaultSink(), "kst.test.speakers");
  EXPECT_EQ(manager.getPreviousAudioDriverID(), "");

  // Already on the driver at the start: nothing to restore unless an earlier run left a name.
  server.pactl({"set-default-sink", "tv.kestrov.audiodriver_v2_2"});
  ASSERT_TRUE(manager.configureSystemAudioOutputDevice());
  manager.restoreSystemAudioOutputDevice();
  EXPECT_EQ(server.defaultSink(), "tv.kestrov.audiodriver_v2_2");
  // The stored name stands for an earlier run's original output. Configuring while already on the
  // driver must keep that name; storing the driver's own would make the restore below go nowhere.
  settings.set("originalAudioDevice", "kst.test.speakers");
  ASSERT_TRUE(manager.configureSystemAudioOutputDevice());
  manager.restoreSystemAudioOutputDevice();
  EXPECT_EQ(server.defaultSink(), "kst.test.speakers");

  // No driver sink: the switch fails and says so; the output stays.
  server.pactl({"unload-module", "module-null-sink"});
  test::PulseServer bare(std::vector<test::PulseServer::Sink>{{"kst.test.speakers", "Speakers"}});
  AudioDriverManager other(withSettings(settings));
  EXPECT_FALSE(other.configureSystemAudioOutputDevice());
  EXPECT_EQ(bare.defaultSink(), "kst.test.speakers");
}

// The child half of the crash test: switch, then die without restoring.
TEST(AudioDriverManagerPulseTest, DISABLED_SwitchThenDie) {
  // The parent test sets this variable. If the test is started without it, it ends here, before
  // the output is touched.
  const char* file = getenv("KST_TEST_SETTINGS_FILE");
  ASSERT_NE(file, nullptr);
  Settings settings(file, 0);
  AudioDriverManager manager(withSettings(settings));
  ASSERT_TRUE(manager.configureSystemAudioOutputDevice());
  // SIGKILL cannot be handled and no destructor runs, so the original name must already be on disk
  // when the switch returns.
  raise(SIGKILL);
}

TEST(AudioDriverManagerPulseTest, ALaunchAfterAKillRestoresTheOriginalOutput) {
  test::PulseServer server(kSinks);
  ASSERT_TRUE(server.running());
  const auto file = test::freshDirectory("crash") / "settings.json";
  // Set before the spawn, since the child receives the environment as it is at that call.
  setenv("KST_TEST_SETTINGS_FILE", file.c_str(), 1);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {
      self, "--gtest_also_run_disabled_tests",
      "--gtest_filter=AudioDriverManagerPulseTest.DISABLED_SwitchThenDie"};
  // posix_spawn takes a null-terminated array of mutable pointers. They point into args, which
  // must stay unchanged until the call returns.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A failed assertion in the child would end it with an ordinary exit code, so checking for the
  // signal proves that it got past the switch.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the child died while switched";
  EXPECT_EQ(server.defaultSink(), "tv.kestrov.audiodriver_v2_2");

  // The next launch, reading what the killed run left on disk.
  Settings settings(file, 0);
  AudioDriverManager manager(withSettings(settings));
  EXPECT_EQ(manager.getPreviousAudioDriverID(), "kst.test.speakers");
  // The start-up restore does what a normal stop would have done: it selects the stored sink and
  // then forgets the name.
  manager.changeAudioDriverToPreviousStart();
  EXPECT_EQ(server.defaultSink(), "kst.test.speakers");
  EXPECT_EQ(manager.getPreviousAudioDriverID(), "");
  // A second Settings object reads the file anew, which shows that the removal reached the disk
  // and not just memory.
  EXPECT_FALSE(Settings(file, 0).hasStoredValue("originalAudioDevice"));

  // A normal launch switches nothing.
  server.pactl({"set-default-sink", "tv.kestrov.audiodriver_v2_2"});
  // Without a stored name the call leaves the output alone, even when the driver is the current
  // sink.
  manager.changeAudioDriverToPreviousStart();
  EXPECT_EQ(server.defaultSink(), "tv.kestrov.audiodriver_v2_2");
}

}  // namespace
}  // namespace kst
