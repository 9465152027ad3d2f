// Who of the addresses that want the kernel to resolve them is asked, in
// virtual time: a flood of addresses never decides by its order, its
// timing within the second or its repetitions which of them are asked.
#include "platform/net/AskRation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kst::net {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr size_t kBound = 64;
using Class = AskRation::Class;

TEST(AskRation, FewerAddressesThanTheBoundAreEachAskedAtOnce) {
  AskRation ration(kBound, kBound, 1);
  for (uint32_t a = 1; a <= kBound; ++a) EXPECT_TRUE(ration.draw(a, Class::kNew, a * kMs)) << a;
  // One second later, the same again.
  for (uint32_t a = 1; a <= kBound; ++a)
    EXPECT_TRUE(ration.draw(1000 + a, Class::kNew, 1000 * kMs + a * kMs)) << a;
}

TEST(AskRation, AnAddressDrawsOnceASecondWhateverItSends) {
  AskRation ration(kBound, kBound, 7);
  // A flood of 2,000 new addresses within half a second, each sending six
  // datagrams: each keeps the one answer of its draw, and no more than the
  // bound are asked.
  size_t won = 0;
  for (uint32_t a = 1; a <= 2000; ++a) {
    const int64_t at = a * (kMs / 4);
    const bool first = ration.draw(a, Class::kNew, at);
    won += first;
    for (int again = 1; again < 6; ++again)
      EXPECT_EQ(ration.draw(a, Class::kNew, at + again * 1000), first) << a;
  }
  EXPECT_GT(won, 0u);
  EXPECT_LE(won, kBound);
  EXPECT_EQ(ration.spent(Class::kNew), won);
  // The next second, the same address draws again.
  size_t wonLater = 0;
  for (uint32_t a = 1; a <= 2000; ++a) wonLater += ration.draw(a, Class::kNew, 1500 * kMs + a);
  EXPECT_GT(wonLater, 0u);
  EXPECT_LE(wonLater, kBound);
}

// The chance of an address in a flood does not follow where in the second
// it comes, nor how many datagrams it sends: over many seconds, the TV
// sending once at the second's start, in its middle or at its end, or ten
// times, is asked about as often as bound / flood.
TEST(AskRation, WhenInTheSecondAnAddressComesDecidesNothing) {
  struct Case {
    const char* name;
    double at;  // where in the second the TV comes, 0..1
    int datagrams;
  };
  const std::vector<Case> cases = {
      {"at the second's start", 0.0, 1},
      {"in its middle", 0.5, 1},
      {"at its end", 0.97, 1},
      {"at its end, ten times", 0.97, 10},
  };
  constexpr int kSeconds = 2000;
  constexpr uint32_t kFloodPerSecond = 1400;
  constexpr uint32_t kTV = 7;
  for (const auto& c : cases) {
    AskRation ration(kBound, kBound, 42);
    uint32_t next = 1'000'000;
    int won = 0;
    for (int s = 0; s < kSeconds; ++s) {
      const int64_t start = static_cast<int64_t>(s) * 1000 * kMs;
      bool tvDone = false;
      for (uint32_t i = 0; i < kFloodPerSecond; ++i) {
        const double position = static_cast<double>(i) / kFloodPerSecond;
        const int64_t at = start + static_cast<int64_t>(position * 999 * kMs);
        if (!tvDone && position >= c.at) {
          bool asked = false;
          for (int d = 0; d < c.datagrams; ++d) asked |= ration.draw(kTV + s * 16, Class::kNew, at);
          won += asked;
          tvDone = true;
        }
        // Sent twice each: a repeat changes nothing either.
        const uint32_t address = next++;
        (void)ration.draw(address, Class::kNew, at);
        (void)ration.draw(address, Class::kNew, at);
        EXPECT_LE(ration.spent(Class::kNew), kBound);
      }
    }
    const double share = static_cast<double>(won) / kSeconds;
    const double expected = static_cast<double>(kBound) / (kFloodPerSecond + 1);
    EXPECT_NEAR(share, expected, 0.02) << c.name;
    std::printf("[ RATION   ] %s: asked in %.1f%% of the seconds (expected %.1f%%)\n", c.name,
                share * 100, expected * 100);
  }
}

TEST(AskRation, TheFirstClassIsAskedWhateverTheNewAddressesNumber) {
  AskRation ration(kBound, kBound, 3);
  int64_t now = 0;
  uint32_t next = 1;
  size_t tvAsked = 0;
  for (int s = 0; s < 50; ++s) {
    for (uint32_t i = 0; i < 3000; ++i) (void)ration.draw(next++, Class::kNew, now += kMs / 3);
    // A TV heard again draws among the first, apart from the flood.
    tvAsked += ration.draw(5'000'000 + s, Class::kFirst, now);
    EXPECT_LE(ration.spent(Class::kNew), kBound);
    EXPECT_LE(ration.spent(Class::kFirst), kBound);
  }
  EXPECT_EQ(tvAsked, 50u);
}

}  // namespace
}  // namespace kst::net
