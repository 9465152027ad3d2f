#include "platform/Paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/SecureRandom.h"
#include "support/TestEnvironment.h"

namespace kst {
namespace {

TEST(PathsTest, FoldersFollowTheXdgVariables) {
  const auto home = test::testHome();
  EXPECT_EQ(paths::logDirectory(), home / "state" / "kestrovia");
  EXPECT_EQ(paths::libraryDirectory(), home / "data" / "kestrovia");
  EXPECT_EQ(paths::capabilityCacheDirectory(), home / "cache" / "kestrovia" / "KSTNDLNA");
  EXPECT_EQ(paths::settingsDirectory(), home / "config" / "kestrovia");
}

TEST(PathsTest, TemporaryDirectoryIsPrivateAndStable) {
  const auto dir = paths::temporaryDirectory();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir, paths::temporaryDirectory());
  EXPECT_EQ(dir.parent_path(), test::testHome() / "run");
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(PathsTest, ResourcesAreFoundThroughTheBuildTree) {
  EXPECT_TRUE(paths::resourcePath("base", "html").has_value());
  EXPECT_FALSE(paths::resourcePath("no-such-resource", "plist").has_value());
}

TEST(SecureRandomTest, HexOfTheAskedLengthAndDistinct) {
  const std::string a = secureRandomHex(40), b = secureRandomHex(40);
  EXPECT_EQ(a.size(), 40u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_EQ(secureRandomHex(7).size(), 7u);
}

}  // namespace
}  // namespace kst
