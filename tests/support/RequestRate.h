// How many requests a peer was sent in its busiest second.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/Clock.h"

namespace kst::test {

// The most of `times` (ns) in any second: a sliding window, both ends counted.
inline size_t mostInASecond(std::vector<int64_t> times) {
  std::sort(times.begin(), times.end());
  size_t most = 0;
  for (auto it = times.begin(); it != times.end(); ++it)
    most = std::max<size_t>(
        most, static_cast<size_t>(std::upper_bound(it, times.end(), *it + kNsPerSec) - it));
  return most;
}

}  // namespace kst::test
