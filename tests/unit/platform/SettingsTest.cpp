/*
 * Checks how Settings keeps typed values in a JSON file, each test working on a path of its own.
 * Where storage matters, one object writes and a second one on the same path reads, so the value
 * must have passed through the file. Pending changes get there in four ways, each tested:
 * destruction, synchronize, the delayed write, and process exit for a shared suite. The remaining
 * tests cover damaged files and reads of a type other than the stored one.
 */
#include "platform/Settings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/Paths.h"
#include "support/Commands.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"

namespace kst {
namespace {

TEST(SettingsTest, ValuesSurviveARestartAndDefaultsAreNotStored) {
  const auto file = test::freshDirectory("settings") / "kestrovia" / "settings.json";
  {
    Settings s(file);
    s.registerDefaults({{"enableAudio", false}, {"videoStreamHeight", 1080}});
    EXPECT_EQ(s.getInt("videoStreamHeight"), 1080);
    // A registered default can be read but does not count as stored.
    EXPECT_FALSE(s.hasStoredValue("videoStreamHeight"));
    s.set("videoStreamHeight", 720);
    s.set("deviceType", "MacOS");
    s.set("enableAudio", true);
  }  // destruction writes what is pending
  Settings again(file);
  // This object has no registered defaults, so 720 and the true below can come from the file
  // alone.
  EXPECT_EQ(again.getInt("videoStreamHeight"), 720);
  EXPECT_EQ(again.getString("deviceType"), "MacOS");
  EXPECT_TRUE(again.getBool("enableAudio"));
  EXPECT_FALSE(again.object("missing").has_value());
  EXPECT_EQ(again.getString("missing", "fallback"), "fallback");
}

TEST(SettingsTest, ManyQuickWritesCauseFewFileWrites) {
  const auto file = test::freshDirectory("settings") / "burst.json";
  // All 1000 changes are meant to fall within about one delay of 50 ms.
  Settings s(file, 50 * kNsPerMs);
  for (int i = 0; i < 1000; ++i) s.set("appRunsCount", i);
  ASSERT_TRUE(s.synchronize());
  // Two leaves room for one timed write during the loop and the one made by synchronize.
  EXPECT_LE(s.fileWriteCount(), 2u);
  EXPECT_EQ(Settings(file).getInt("appRunsCount"), 999);
}

TEST(SettingsTest, ADelayedWriteHappensWithoutSynchronize) {
  const auto file = test::freshDirectory("settings") / "delayed.json";
  Settings s(file, 10 * kNsPerMs);
  s.set("k", "v");
  // The object is still alive, so its destructor cannot have done the write. If the wait runs out,
  // the count below is still 0 and the test fails.
  test::waitUntil([&] { return s.fileWriteCount() > 0; }, 3 * kNsPerSec);
  EXPECT_EQ(s.fileWriteCount(), 1u);
  EXPECT_EQ(Settings(file).getString("k"), "v");
}

TEST(SettingsTest, ACorruptFileStartsEmptyAndIsReplacedWhole) {
  const auto dir = test::freshDirectory("settings");
  const auto file = dir / "corrupt.json";
  std::ofstream(file) << "{ not json";
  Settings s(file);
  EXPECT_FALSE(s.object("x").has_value());
  s.set("x", 1);
  ASSERT_TRUE(s.synchronize());
  EXPECT_EQ(Settings(file).getInt("x"), 1);
  // No temporary file is left beside it.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++files;
  // The one file is corrupt.json itself.
  EXPECT_EQ(files, 1u);
}

TEST(SettingsTest, TypedReadsConvertLikeUserDefaults) {
  Settings s(test::freshDirectory("settings") / "typed.json");
  s.set("numText", "42");
  s.set("yes", "YES");
  s.set("num", 3.5);
  EXPECT_EQ(s.getInt("numText"), 42);
  EXPECT_TRUE(s.getBool("yes"));
  EXPECT_DOUBLE_EQ(s.getDouble("num"), 3.5);
  // The shortest form is expected, not "3.500000".
  EXPECT_EQ(s.getString("num"), "3.5");
}

TEST(SettingsTest, AValueOfAnotherKindReadsAsTheFallback) {
  Settings s(test::freshDirectory("settings") / "kinds.json");
  s.set("list", nlohmann::json::array({1, 2}));
  s.set("dict", nlohmann::json::object({{"a", 1}}));
  // The fallbacks differ from 0, false and the empty string, so a read that merely gave the type's
  // zero value would fail. The list's length, 2, must not be taken for its number either.
  EXPECT_EQ(s.getInt("list", 7), 7);
  EXPECT_EQ(s.getInt("dict", -3), -3);
  EXPECT_TRUE(s.getBool("list", true));
  EXPECT_DOUBLE_EQ(s.getDouble("dict", 2.5), 2.5);
  EXPECT_EQ(s.getString("list", "none"), "none");
}

TEST(SettingsTest, PendingChangesOfASuiteAreWrittenAtExit) {
  // The child is this test binary run anew (a fork of a threaded process could
  // deadlock): it sets a value and exits well inside the write delay.
  if (const char* dir = std::getenv("KST_SETTINGS_EXIT_CHILD")) {
    // Must come before the suite is first used, so that its file lands in the parent's
    // configuration folder.
    setenv("XDG_CONFIG_HOME", dir, 1);
    Settings::suite("exit-test").set("appRunsCount", 7);
    // exit runs the handlers and static destructors that can still write the change; _exit would
    // skip them.
    std::exit(0);
  }
  // Resolved here because inside the shell "self" would be the shell.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string cmd =
      "KST_SETTINGS_EXIT_CHILD='" + paths::configHome().string() + "' '" + self +
      "' --gtest_filter=SettingsTest.PendingChangesOfASuiteAreWrittenAtExit > /dev/null 2>&1";
  ASSERT_EQ(test::runShell(cmd).status, 0);
  // Status 0 shows just that the child ended normally; the value in the file proves the write.
  EXPECT_EQ(Settings(paths::settingsDirectory() / "exit-test.json").getInt("appRunsCount"), 7);
}

}  // namespace
}  // namespace kst
