// The bridge's value tables: seek targets, the volume scale and RelCount.
#include <gtest/gtest.h>

#include "KSTNDLNA/UPnP/KSTNMediaController.h"

namespace kst {
namespace {

// Fractions are cut off, not rounded: 3725.6 becomes 3725 s, or 1 h 2 min 5 s. Hours neither wrap
// at 24 nor stop at two digits, and negative times become zero.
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

TEST(KSTNMediaControllerValues, VolumeScale) {
  const struct {
    int64_t maximum;
    float fraction;
    // When set, a result of 0 is raised to 1: 0.004 of 100 is 0.4, which rounds to 0 and then
    // becomes 1, while 50 stays 50.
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

// A leading number is enough: spaces and a sign may precede it and "7abc" passes, but at least one
// digit is required.
TEST(KSTNMediaControllerValues, RelCountReadsAsAnInteger) {
  for (const char* good : {"0", "  12", "-3", "7abc", "2147483647"})
    EXPECT_TRUE(KSTNMediaController::readsAsInteger(good)) << good;
  for (const char* bad : {"", "NOT_IMPLEMENTED", " ", "-", "x1"})
    EXPECT_FALSE(KSTNMediaController::readsAsInteger(bad)) << bad;
}

}  // namespace
}  // namespace kst
