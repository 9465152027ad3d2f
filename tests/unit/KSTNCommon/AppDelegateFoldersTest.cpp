/*
 * Checks what the app says about its system and where it keeps its files: the version text, the
 * system profile, the folder helper, the private temporary folder and the two web links. Version
 * parsing is tested on given os-release texts, while the profile is read from the running machine
 * and, for its display part, from a virtual X server. The folder cases work on real files below
 * the test's own home. Environment, settings and links are shared by the whole process, so the
 * tests that change them put them back at their end.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "KSTNCommon/AppDelegate.h"
#include "KSTNCommon/KSTNAppTools.h"
#include "KSTNCommon/WebLinks.h"
#include "platform/Settings.h"
#include "support/DisplayServers.h"
#include "support/TestEnvironment.h"
#include "support/ThisHost.h"

namespace kst {
namespace {

namespace fs = std::filesystem;

// Parts are read as numbers, so "22.04" gives 22.4.0; missing ones become 0 and a fourth is
// dropped. A version that is no number gives 0.0.0, and a missing NAME gives "Linux". Without the
// file the kernel release is used as it stands.
TEST(AppDelegateFoldersTest, MacOSVersionAlwaysHasThreeNumbers) {
  const struct {
    std::optional<std::string> osRelease;
    const char* expected;
  } cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian "
       "GNU/Linux\"\nVERSION_ID=\"12\"\n",
       "Debian GNU/Linux 12.0.0"},
      {"NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\n", "Ubuntu 22.4.0"},
      {"NAME=Fedora\nVERSION_ID=39.1.2.7\n", "Fedora 39.1.2"},
      {"NAME='Arch Linux'\n", "Arch Linux 0.0.0"},
      {"VERSION_ID=\"3.19.1\"\n", "Linux 3.19.1"},
      {"NAME=\"X\"\nVERSION_ID=\"rolling\"\n", "X 0.0.0"},
      {std::nullopt, "Linux 6.1.0-13-amd64"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AppDelegate::macOSVersion(c.osRelease, "6.1.0-13-amd64"), c.expected)
        << c.osRelease.value_or("(no file)");
  // Without arguments it describes the machine running the test, so no exact text can be expected.
  EXPECT_FALSE(AppDelegate::macOSVersion().empty());
}

TEST(AppDelegateFoldersTest, TheProfileUsesTheSameVersionAndNamesNoHost) {
  EXPECT_EQ(KSTNAppTools::macOSVersion(), AppDelegate::macOSVersion());
  const auto profile = KSTNAppTools::systemProfileInfo();
  ASSERT_TRUE(profile);
  EXPECT_NE(profile->find("System Version: " + AppDelegate::macOSVersion()), std::string::npos);
  EXPECT_EQ(profile->find(std::string("Computer Name")), std::string::npos);
  // The host's name as a word of its own, however short: "vm" may stand inside "kvm".
  const std::string host = test::thisHostName();
  // An empty name is never found, so without this check the next one would pass without having
  // looked for anything.
  ASSERT_FALSE(host.empty());
  EXPECT_EQ(test::findAsAWord(*profile, host), std::string::npos) << host << " in:\n" << *profile;
}

// With an X server the profile lists its displays from XRandR; without one it
// has no display part and still answers.
TEST(AppDelegateFoldersTest, TheProfileListsTheXDisplays) {
  // The test may be started from a desktop session, whose display would otherwise show up in the
  // profile.
  unsetenv("DISPLAY");
  auto profile = KSTNAppTools::systemProfileInfo();
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->find("Graphics/Displays:"), std::string::npos);

  test::XvfbServer x(1280, 800);
  ASSERT_TRUE(x.running());
  profile = KSTNAppTools::systemProfileInfo();
  ASSERT_TRUE(profile);
  const auto displays = profile->find("Graphics/Displays:");
  ASSERT_NE(displays, std::string::npos) << *profile;
  // If the kernel line were missing, find would give npos, the largest value, and this check would
  // fail too.
  EXPECT_GT(displays, profile->find("Kernel Version: "));
  // Searched from the heading on, so a match can only stand after it; the leading spaces pin the
  // line's indentation.
  EXPECT_NE(profile->find("        Resolution: 1280 x 800\n", displays), std::string::npos)
      << *profile;
  EXPECT_NE(profile->find("        Main Display: Yes\n", displays), std::string::npos);
  unsetenv("DISPLAY");
}

TEST(AppDelegateFoldersTest, EnsureDirectoryExistsAtPath) {
  const fs::path base = test::freshDirectory("ensure");
  // Missing parent: NO, nothing made.
  EXPECT_FALSE(AppDelegate::ensureDirectoryExistsAtPath(base / "missing" / "child"));
  EXPECT_FALSE(fs::exists(base / "missing"));
  // A folder already there: YES, its contents kept.
  fs::create_directory(base / "folder");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // call below.
  std::ofstream(base / "folder" / "kept") << "x";
  EXPECT_TRUE(AppDelegate::ensureDirectoryExistsAtPath(base / "folder"));
  EXPECT_TRUE(fs::exists(base / "folder" / "kept"));
  // A file: replaced by an empty folder.
  std::ofstream(base / "file") << "data";
  EXPECT_TRUE(AppDelegate::ensureDirectoryExistsAtPath(base / "file"));
  EXPECT_TRUE(fs::is_directory(base / "file"));
  EXPECT_TRUE(fs::is_empty(base / "file"));
  // A symlink to a folder elsewhere: the link is replaced, the target untouched.
  fs::create_directory(base / "target");
  std::ofstream(base / "target" / "precious") << "keep";
  fs::create_directory_symlink(base / "target", base / "link");
  EXPECT_TRUE(AppDelegate::ensureDirectoryExistsAtPath(base / "link"));
  // is_directory follows links and would hold for the old link as well; only this check shows that
  // a real folder took its place.
  EXPECT_FALSE(fs::is_symlink(base / "link"));
  EXPECT_TRUE(fs::is_directory(base / "link"));
  EXPECT_TRUE(fs::is_empty(base / "link"));
  // Shows that the link itself was removed, not the contents reached through it.
  EXPECT_TRUE(fs::exists(base / "target" / "precious"));
  // A dangling symlink likewise.
  fs::create_symlink(base / "nowhere", base / "dangling");
  EXPECT_TRUE(AppDelegate::ensureDirectoryExistsAtPath(base / "dangling"));
  // The folder must be made in the link's place, not through it at the path it names.
  EXPECT_FALSE(fs::exists(base / "nowhere"));
}

TEST(AppDelegateFoldersTest, MediaFolderLivesInThePrivatePerRunFolder) {
  const fs::path temporary = AppDelegate::temporaryDirectory();
  ASSERT_FALSE(temporary.empty());
  // A second call must give the same folder, as other paths are built on it.
  EXPECT_EQ(AppDelegate::temporaryDirectory(), temporary);
  // Exactly 0700: the owner has full access, nobody else any. The mask leaves out special bits
  // such as setgid.
  EXPECT_EQ(fs::status(temporary).permissions() & fs::perms::all, fs::perms::owner_all);
  // Compares the path alone; whether the folder exists yet is not checked.
  EXPECT_EQ(AppDelegate::httpServerRootDirectory(), temporary / "MediaFiles");
}

// The download and support chat pages: none by default, the build's links, a
// setting over both.
TEST(AppDelegateFoldersTest, TheStoreAndChatPagesComeFromTheBuildOrASetting) {
  auto& settings = Settings::standard();
  EXPECT_EQ(AppDelegate::applicationMacAppStoreLink(), "");
  EXPECT_EQ(AppDelegate::applicationFacebookPageLink(), "");
  WebLinks links;
  links.store = "https://store.example/get";
  links.facebook = "https://chat.example/us";
  WebLinks::setForTesting(links);
  EXPECT_EQ(AppDelegate::applicationMacAppStoreLink(), "https://store.example/get");
  EXPECT_EQ(AppDelegate::applicationFacebookPageLink(), "https://chat.example/us");
  // The links set above are still in force, so this shows that a setting wins over them.
  settings.set("applicationMacAppStoreLink", "https://packager.example/get");
  settings.set("applicationFacebookPageLink", "https://packager.example/chat");
  EXPECT_EQ(AppDelegate::applicationMacAppStoreLink(), "https://packager.example/get");
  EXPECT_EQ(AppDelegate::applicationFacebookPageLink(), "https://packager.example/chat");
  // Both layers outlive the test, so they are cleared for whichever test runs next in this
  // process.
  settings.remove("applicationMacAppStoreLink");
  settings.remove("applicationFacebookPageLink");
  WebLinks::setForTesting(std::nullopt);
}

}  // namespace
}  // namespace kst
