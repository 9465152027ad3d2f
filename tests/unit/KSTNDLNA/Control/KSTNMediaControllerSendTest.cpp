// The bridge's value tables: seek targets, the volume scale and RelCount.
#include <gtest/gtest.h>

#include "KSTNDLNA/Control/KSTNMediaController.h"

namespace kst {
namespace {

// Fractions are cut, not rounded: 3725.6 is 1 h, 2 min and 5.6 s, so "01:02:05". Hours do not wrap
// at 24 and may take three digits, and negative times become zero.
TEST(KSTNMediaControllerValues, SeekTargets) {
  const struct {
    double seconds;
    const char* target;
  } cases[] = {
      {59.9, "00:00:59"}, {90000, "25:00:00"}, {3725.6, "01:02:05"},
      {0, "00:00:00"},    {-3.5, "00:00:00"},  {360000, "100:00:00"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(KSTNMediaController::seekTarget(c.seconds), c.target) << c.seconds;
}

// The product is held within 0 and the maximum and rounded to nearest; zeroFail turns a result of
// 0 into 1. The float 0.005f lies just under 0.005, so times 100 it reaches 0.5, and hence 1, only
// in float arithmetic; in double it would round to 0.
TEST(KSTNMediaControllerValues, VolumeScale) {
  const struct {
    int64_t maximum;
    float fraction;
    bool zeroFail;
    int64_t value;
  } cases[] = {
      {100, 1.7f, false, 100}, {100, -0.2f, false, 0}, {100, -0.2f, true, 1},
      {100, 0.004f, false, 0}, {100, 0.004f, true, 1}, {100, 0.37f, false, 37},
      {100, 0.005f, false, 1}, {60, 0.5f, false, 30},  {100, 0.5f, true, 50},
  };
  for (const auto& c : cases)
    EXPECT_EQ(KSTNMediaController::volumeValue(c.maximum, c.fraction, c.zeroFail), c.value)
        << c.maximum << " " << c.fraction << " " << c.zeroFail;
  EXPECT_EQ(KSTNMediaController::volumeMaximum(nullptr), std::nullopt);
}

// Leading spaces, a sign and trailing text are accepted, but at least one digit must follow the
// sign.
TEST(KSTNMediaControllerValues, RelCountReadsAsAnInteger) {
  for (const char* good : {"0", "  12", "-3", "7abc", "2147483647"})
    EXPECT_TRUE(KSTNMediaController::readsAsInteger(good)) << good;
  for (const char* bad : {"", "NOT_IMPLEMENTED", " ", "-", "x1"})
    EXPECT_FALSE(KSTNMediaController::readsAsInteger(bad)) << bad;
}

// Only the leading integer counts, so "1/2" gives 1, and text without one gives 0.
TEST(KSTNMediaControllerValues, SpeedAndTrackURI) {
  const struct {
    const char* text;
    int64_t speed;
  } speeds[] = {{"1", 1}, {" 2x", 2}, {"-1", -1}, {"", 0}, {"1/2", 1}, {"fast", 0}};
  for (const auto& c : speeds)
    EXPECT_EQ(KSTNMediaController::speedValue(c.text), c.speed) << c.text;
  // Entities are decoded in one pass: "&amp;amp;" becomes "&amp;", not "&".
  EXPECT_EQ(
      KSTNMediaController::decodeTrackURI("http://a/b?x=1&amp;y=&lt;2&gt;&quot;&apos;&amp;amp;"),
      "http://a/b?x=1&y=<2>\"'&amp;");
  EXPECT_EQ(KSTNMediaController::decodeTrackURI("a&b&;"), "a&b&;");
}

}  // namespace
}  // namespace kst
