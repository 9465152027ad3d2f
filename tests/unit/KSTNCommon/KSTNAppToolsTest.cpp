// The application-side utilities: fit-and-centre, e-mail validation, time
// values, base64, names, URL opening, JSON string arrays and the profile.
#include "KSTNCommon/KSTNAppTools.h"

#include <gtest/gtest.h>

#include "KSTNCommon/KSTNTools.h"

namespace kst {
namespace {

// Both functions give the same rectangle but order their arguments differently: the upscale flag
// comes first in fitAndCenterRect and last in fitAndCenter. The scale is the smaller of the two
// side ratios, and the result is centred from the box's own origin. For 800x200 in the 400x400 box
// at (10, 20) the ratios are 0.5 and 2, so the size is 400x100 and y is 20 + (400 - 100) / 2 =
// 170.
TEST(KSTNAppToolsTest, FitAndCenter) {
  const struct {
    KSTNRect rect, box;
    bool upscale;
    KSTNRect fitted;
  } rows[] = {
      {{0, 0, 200, 100}, {0, 0, 400, 400}, true, {0, 100, 400, 200}},
      {{0, 0, 200, 100}, {0, 0, 400, 400}, false, {100, 150, 200, 100}},
      {{0, 0, 100, 200}, {0, 0, 400, 400}, true, {100, 0, 200, 400}},
      {{0, 0, 800, 200}, {10, 20, 400, 400}, false, {10, 170, 400, 100}},  // too wide: shrinks
      {{0, 0, 1920, 1200}, {0, 0, 1920, 1080}, true, {96, 0, 1728, 1080}},
      {{0, 0, 0, 100}, {0, 0, 400, 400}, true, {200, 200, 0, 0}},  // no area: no division
      {{0, 0, 100, 100}, {0, 0, 0, 400}, true, {0, 200, 0, 0}},
  };
  for (const auto& row : rows) {
    const KSTNRect r = fitAndCenterRect(row.upscale, row.rect, row.box);
    EXPECT_EQ(r, row.fitted) << r.x << "," << r.y << " " << r.width << "x" << r.height;
    EXPECT_EQ(KSTNAppTools::fitAndCenter(row.rect, row.box, row.upscale), r);
  }
}

// The part before the last @ is held loosely: a space or another @ passes, while an empty part or
// a line break fails. The domain is stricter: an underscore, a missing dot, or a last label of one
// letter or with a digit fails it.
TEST(KSTNAppToolsTest, EmailAddresses) {
  const struct {
    const char* text;
    bool valid;
  } rows[] = {
      {"someone@example.com", true},
      {"SOMEONE@EXAMPLE.COM", true},
      {"a b@c@mail.example.org", true},
      {"x@sub-domain.example.travel", true},
      {"@example.com", false},
      {"someone@example.c", false},
      {"someone@example.c0m", false},
      {"someone@example", false},
      {"someone@exa_mple.com", false},
      {"line\nbreak@example.com", false},
      {"", false},
  };
  for (const auto& row : rows) EXPECT_EQ(KSTNTools::isValidEmail(row.text), row.valid) << row.text;
}

TEST(KSTNAppToolsTest, TimeValues) {
  // The add changes v in place, so these checks form a chain and cannot be reordered: 5.2 s - 0.3
  // s = 4.9 s, then + 2.1 s = 7 s, then - 7.000001 s. Below zero the seconds go down to -1 and the
  // microseconds stay positive.
  KSTNTimeValue v{5, 200'000};
  EXPECT_EQ(timeValueAddMicroseconds(v, -300'000), (KSTNTimeValue{4, 900'000}));
  EXPECT_EQ(timeValueAddMicroseconds(v, 2'100'000), (KSTNTimeValue{7, 0}));
  EXPECT_EQ(timeValueAddMicroseconds(v, -7'000'001), (KSTNTimeValue{-1, 999'999}));
  EXPECT_EQ(timeValueDifferenceMicroseconds({7, 5}, {4, 900'000}), 2'100'005);
  // The 456 ns left over are cut off, not rounded.
  EXPECT_EQ(hostTimeToTimeValue(3'000'123'456ull), (KSTNTimeValue{3, 123}));
  EXPECT_EQ(hostTimeToNanoseconds(42), 42u);
}

TEST(KSTNAppToolsTest, Base64OfBytes) {
  EXPECT_EQ(base64EncodeBytes("a", 1), "YQ==");
  EXPECT_EQ(base64EncodeBytes("ab", 2), "YWI=");
  EXPECT_EQ(base64EncodeBytes("abc", 3), "YWJj");
  // No bytes give no value, not an empty text.
  EXPECT_FALSE(base64EncodeBytes("", 0));
}

TEST(KSTNAppToolsTest, NamesOpenersJsonAndProfile) {
  // A bundle name that is set but empty differs from one that is unset: KSTNTools passes the empty
  // name on, and only KSTNAppTools replaces it.
  KSTNAppTools::setBundleName(std::string());
  EXPECT_EQ(KSTNAppTools::applicationName(), "Kestrovia");
  EXPECT_EQ(KSTNTools::applicationName(), "");
  KSTNAppTools::setBundleName(std::nullopt);
  EXPECT_EQ(KSTNTools::applicationName(), "Kestrovia");

  std::vector<std::string> opened;
  KSTNTools::setURLOpener([&](const std::string& url) {
    opened.push_back(url);
    return true;
  });
  testing::internal::CaptureStdout();
  KSTNTools::openURL("https://kestrovia.app/support");
  KSTNTools::openURL("not a url");
  // The opener holds a reference to the local vector, so it must be gone before the test ends.
  // Without an opener, even a well-formed URL is reported as not opened.
  KSTNTools::setURLOpener(nullptr);
  KSTNTools::openURL("https://kestrovia.app/");
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(opened, std::vector<std::string>{"https://kestrovia.app/support"});
  EXPECT_EQ(printed,
            "ERROR: Failed to convert string to URL: not a url\n"
            "ERROR: Failed to open the URL: https://kestrovia.app/\n");

  EXPECT_EQ(KSTNTools::decodeJSONStringArray(R"(["a","b"])"), (std::vector<std::string>{"a", "b"}));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(KSTNTools::decodeJSONStringArray(R"(["a",1])"));
  // One element that is no string refuses the whole array. rfind from position 0 tests the start
  // only, which leaves the parser's own error text open.
  EXPECT_EQ(testing::internal::GetCapturedStdout().rfind(
                "Failed to decode the JSON array string: \"[\"a\",1]\"  with ERROR: ", 0),
            0u);

  const std::string profile = KSTNTools::systemProfileInfo();
  EXPECT_NE(profile.find("Kernel Version: Linux"), std::string::npos) << profile;
  EXPECT_NE(profile.find("Number of Processors: "), std::string::npos);
  EXPECT_TRUE(KSTNAppTools::macOSVersion().has_value());
}

}  // namespace
}  // namespace kst
