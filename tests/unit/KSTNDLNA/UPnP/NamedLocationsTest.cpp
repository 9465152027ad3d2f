// What each sender address named, in virtual time: a TV's next round of
// announcements is told from a flood's datagrams sent twice back to back or
// naming fresh locations, and no flood of forged addresses washes the TV's
// first naming out before it comes again.
#include "KSTNDLNA/UPnP/NamedLocations.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace kst::upnp {
namespace {

constexpr int64_t kMs = kNsPerMs;
const std::string kTV = "10.77.0.2";
const std::string kTVAt = "http://10.77.0.2:49494/description.xml";

std::string address(uint32_t n) {
  return "10.77." + std::to_string(100 + n / 250) + "." + std::to_string(1 + n % 250);
}
std::string locationOf(const std::string& ip, uint64_t n) {
  return "http://" + ip + ":" + std::to_string(50000 + n % 10000) + "/" + std::to_string(n) +
         ".xml";
}

TEST(NamedLocations, ALocationNamedAgainAfterABurstsGapIsNamedAgain) {
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, std::string>> names;  // (ms, location) from the TV
    bool again;                                          // at the last
  };
  const std::string other = "http://10.77.0.2:49494/other.xml";
  const std::vector<Case> cases = {
      {"once", {{0, kTVAt}}, false},
      {"sent twice back to back", {{0, kTVAt}, {0, kTVAt}}, false},
      {"again within the gap", {{0, kTVAt}, {49, kTVAt}}, false},
      {"the burst's second round", {{0, kTVAt}, {100, kTVAt}}, true},
      {"the next announcement", {{0, kTVAt}, {20'000, kTVAt}}, true},
      {"another location", {{0, other}, {20'000, kTVAt}}, false},
      {"two minutes unheard in between", {{0, kTVAt}, {120'000, kTVAt}}, false},
      {"heard all along, three locations in turn",
       {{0, kTVAt}, {1, other}, {2, kTVAt + "?3"}, {20'000, other}},
       true},
      {"a stream of fresh locations after it",
       {{0, kTVAt},
        {10, other + "1"},
        {20, other + "2"},
        {30, other + "3"},
        {40, other + "4"},
        {20'000, kTVAt}},
       true},
  };
  for (const auto& c : cases) {
    NamedLocations names(1024, 1);
    bool again = false;
    for (const auto& [ms, location] : c.names) again = names.named(kTV, location, ms * kMs);
    EXPECT_EQ(again, c.again) << c.name;
  }
}

TEST(NamedLocations, OnlyAnIPv4SenderAndALocationAreKept) {
  NamedLocations names(1024, 1);
  for (const char* ip : {"", "not an address", "::1", "0.0.0.0", "10.77.0.256"}) {
    EXPECT_FALSE(names.named(ip, kTVAt, 0)) << ip;
    EXPECT_FALSE(names.named(ip, kTVAt, kNsPerSec)) << ip;
  }
  EXPECT_FALSE(names.named(kTV, "", 0));
  EXPECT_FALSE(names.named(kTV, "", kNsPerSec));
  EXPECT_EQ(names.size(), 0u);
}

// The TV names its location once, then a flood of forged addresses (pairs
// from 3,000 addresses and singles from 14,000, a fresh location each
// datagram, 2,400 a second) runs until the TV's next announcement 20 s
// later; and a flood of more addresses than the table holds. Across seeds
// (the table's hash and its random places) the TV's naming is still there.
TEST(NamedLocations, AFloodOfForgedAddressesDoesNotWashATVOut) {
  struct Case {
    const char* name;
    uint32_t addresses;  // forged addresses the flood cycles through
    int perSecond;
    int64_t untilMs;  // the TV's next announcement
    int ofSeeds;      // seeds in which it must be named again
  };
  const std::vector<Case> cases = {
      {"17,000 addresses at 2,400 a second", 17000, 2400, 20'000, 20},
      {"17,000 addresses at 3,000 a second", 17000, 3000, 40'000, 20},
      {"60,000 addresses at 3,000 a second", 60000, 3000, 20'000, 19},
  };
  constexpr int kSeeds = 20;
  // What the flood names does not matter but for its own addresses' places.
  std::vector<std::string> ips, paths;
  for (uint32_t n = 0; n < 60000; ++n) ips.push_back(address(n));
  for (uint64_t n = 0; n < 1000; ++n) paths.push_back(locationOf("10.77.9.9", n));
  for (const auto& c : cases) {
    int again = 0;
    for (int seed = 0; seed < kSeeds; ++seed) {
      NamedLocations names(NamedLocations::kDefaultAddresses, seed);
      std::mt19937 order(seed);
      ASSERT_FALSE(names.named(kTV, kTVAt, 0));
      uint64_t n = 0;
      const int64_t stepNs = kNsPerSec / c.perSecond;
      for (int64_t t = stepNs; t < c.untilMs * kMs; t += stepNs) {
        (void)names.named(ips[order() % c.addresses], paths[n++ % paths.size()], t);
      }
      again += names.named(kTV, kTVAt, c.untilMs * kMs);
      EXPECT_LE(names.size(), names.capacity());
    }
    EXPECT_GE(again, c.ofSeeds) << c.name;
    std::printf("[ NAMES    ] %s: the TV's naming outlived the flood in %d of %d seeds\n", c.name,
                again, kSeeds);
  }
}

}  // namespace
}  // namespace kst::upnp
