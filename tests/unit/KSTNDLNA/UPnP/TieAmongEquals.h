// The check that a table's choice among contenders holding as many is not
// the forger's: the TV (kTieTV) and two forged addresses hold as many, and a
// newcomer takes from one of them, in trials of many seeds. Whether the
// forged addresses sort before or after the TV's, the TV's is taken about
// one time in three.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kst::upnp::test {

inline const std::string kTieTV = "10.0.0.50";

// `tvTaken(seed, forged)`: one trial with the table seeded so; whether the
// TV's datagram was the one taken.
inline void ExpectTheTVTakenByChance(
    const std::function<bool(uint64_t seed, const std::vector<std::string>& forged)>& tvTaken) {
  constexpr int kSeeds = 300;
  for (const auto& forged : {std::vector<std::string>{"10.0.0.1", "10.0.0.2"},
                             std::vector<std::string>{"10.0.0.98", "10.0.0.99"}}) {
    int taken = 0;
    for (int seed = 0; seed < kSeeds; ++seed) taken += tvTaken(seed, forged) ? 1 : 0;
    EXPECT_GT(taken, kSeeds / 5) << "forged addresses from " << forged.front();
    EXPECT_LT(taken, kSeeds / 2) << "forged addresses from " << forged.front();
  }
}

}  // namespace kst::upnp::test
