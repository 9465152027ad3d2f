/*
 * Checks the shared helpers one group at a time: environment switches, MIME types, time texts,
 * encoding, HTML, alerts, and the application's folders and defaults. Most are plain calls with an
 * expected answer, kept in tables where there are many cases. The environment variable, the
 * library delegate and the settings belong to the whole process, so what a test puts there can
 * reach the tests after it. The alert test installs its own host, which records what the library
 * hands it.
 */
#include "KSTNCommon/KSTNCommon.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "KSTNCommon/AppDelegate.h"
#include "KSTNCommon/KestroviaDelegate.h"
#include "platform/Settings.h"
#include "support/TestEnvironment.h"

namespace kst {
namespace {

TEST(KSTNCommonTest, EnvironmentSwitchesTakeOnly1AndYES) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{"1", true},     {"YES", true}, {"yes", false},
               {"true", false}, {"0", false},  {nullptr, false}};
  for (const auto& c : cases) {
    if (c.value)
      setenv("KSTNShowAllDevices", c.value, 1);
    else
      unsetenv("KSTNShowAllDevices");
    EXPECT_EQ(KSTNCommon::EnvironmentVariableEnabled("KSTNShowAllDevices"), c.on)
        << (c.value ? c.value : "unset");
  }
  unsetenv("KSTNShowAllDevices");
}

// The text after the last dot decides, so "mp4.txt" is no video. An unknown suffix, or none, gives
// the general binary type.
TEST(KSTNCommonTest, MimeTypesBySuffixIgnoringCase) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {{"/a/MOVIE.MP4", "video/mp4"},
               {"x.m4v", "video/mp4"},
               {"b.mov", "video/quicktime"},
               {"c.mkv", "video/x-matroska"},
               {"d.JPG", "image/jpeg"},
               {"e.m4a", "audio/mp4a-latm"},
               {"mp4.txt", "application/octet-stream"},
               {"noext", "application/octet-stream"}};
  for (const auto& c : cases)
    EXPECT_EQ(KSTNCommon::GetMIMETypeForFileAtPath(c.path), c.type) << c.path;
}

// Hours and days appear only once they are reached, and a negative time keeps its sign in front.
// Reading back needs all three fields: "1:02:03" gives 3600 + 120 + 3 = 3723, but "2:03" gives 0,
// so a text under an hour does not make the round trip. Sizes count in 1024s: 1536 / 1024 = 1.50.
TEST(KSTNCommonTest, TimeAndDurationTexts) {
  EXPECT_EQ(KSTNCommon::GetFormattedTimeInterval(5), "0:05");
  EXPECT_EQ(KSTNCommon::GetFormattedTimeInterval(-65), "-1:05");
  EXPECT_EQ(KSTNCommon::GetFormattedTimeInterval(3600), "1:00:00");
  EXPECT_EQ(KSTNCommon::GetFormattedTimeInterval(86400), "1d 0:00:00");
  EXPECT_EQ(KSTNCommon::DurationString(65), "1:05");
  EXPECT_EQ(KSTNCommon::DurationString(3665), "1:01:05");
  EXPECT_EQ(KSTNCommon::DurationString(65, 1), "Duration: 1 min. 5 sec.");
  EXPECT_DOUBLE_EQ(KSTNCommon::GetTimeIntervalFromFormattedString("1:02:03"), 3723);
  EXPECT_DOUBLE_EQ(KSTNCommon::GetTimeIntervalFromFormattedString("2:03"), 0);
  EXPECT_EQ(KSTNCommon::BitsBytesToHumanReadable(1536, "B"), "1.50KB");
}

TEST(KSTNCommonTest, HttpDateIsRfc1123InGmt) {
  // 2026-12-13 07:30:05 UTC
  const auto t = std::chrono::system_clock::from_time_t(1797147005);
  EXPECT_EQ(KSTNCommon::dateAsString(t), "Sun, 13 Dec 2026 07:30:05 GMT");
}

// The separators / ? = & stay, so this suits a whole path and query, not a single value that may
// hold an "&". A percent sign is encoded too, which means that text already escaped would be
// escaped twice.
TEST(KSTNCommonTest, QueryEncodeKeepsItsSetAndEncodesPercent) {
  EXPECT_EQ(KSTNURLQueryEncode("a b/c?d=e&f%g\xC3\xA9"), "a%20b/c?d=e&f%25g%C3%A9");
}

TEST(KSTNCommonTest, HtmlTemplateTakesContentLiterally) {
  // The percent sign must not act as a format, and the tags arrive unchanged: plain text has to be
  // escaped before it is passed in.
  EXPECT_NE(KSTNCommon::htmlWithContent("100% <b>x</b>").find("<body>100% <b>x</b></body>"),
            std::string::npos);
}

// Stands in for the application: the test sets the answer to the library's question, and each
// alert handed over is kept as "title|message|type", so one comparison covers all three.
struct AlertHost : KestroviaDelegate {
  std::optional<bool> answer;
  std::vector<std::string> alerts;
  std::optional<bool> showSDKAlertForType(int) override { return answer; }
  bool alertFromSDK(const std::string& title, const std::string& message, int type) override {
    alerts.push_back(title + "|" + message + "|" + std::to_string(type));
    return true;
  }
};

TEST(KSTNCommonTest, AlertsGoToTheHostUnlessItShowsThemItself) {
  auto host = std::make_shared<AlertHost>();
  setLibraryDelegate(host);
  host->answer = true;
  KSTNCommon::showAlertWithType(1, "Error occurred on device.", "m");
  EXPECT_TRUE(host->alerts.empty());
  host->answer = std::nullopt;
  KSTNCommon::showAlertWithType(1, "Device cannot play the content.", "m");
  EXPECT_EQ(host->alerts, std::vector<std::string>{"Device cannot play the content.|m|1"});
  // The delegate is process-wide; clearing it keeps this host out of later tests and sets up the
  // last case.
  setLibraryDelegate({});
  KSTNCommon::showAlertWithType(1, "t", "m");  // no host: nothing happens
}

TEST(AppDelegateTest, FoldersAndDefaults) {
  auto support = AppDelegate::applicationSupportDirectory();
  // The path is dereferenced next, so a missing value has to end the test here.
  ASSERT_TRUE(support);
  EXPECT_EQ(*support, test::testHome() / "data" / "kestrovia" / "Kestrovia");
  EXPECT_TRUE(std::filesystem::is_directory(*support));
  EXPECT_TRUE(std::filesystem::is_directory(AppDelegate::httpServerRootDirectory()));
  EXPECT_EQ(AppDelegate::httpServerRootDirectory().filename(), "MediaFiles");
  AppDelegate::registerDefaults();
  EXPECT_EQ(Settings::standard().getInt("videoStreamHeight"), 1080);
  EXPECT_FALSE(Settings::standard().getBool("enableAudio"));
  EXPECT_EQ(Settings::standard().getString("orientation"), "landscape");
}

}  // namespace
}  // namespace kst
