// How many requests a peer was sent in its busiest second.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/Clock.h"

namespace kst::test {

// Whether a request exactly one second after the first counts in its second.
enum class SecondsEnd { counted, leftOut };

// The most of `times` (ns) in any second: a sliding window, its end counted
// or left out.
inline size_t mostInASecond(std::vector<int64_t> times, SecondsEnd end = SecondsEnd::counted) {
  std::sort(times.begin(), times.end());
  size_t most = 0;
  for (auto it = times.begin(); it != times.end(); ++it) {
    const auto past = end == SecondsEnd::counted
                          ? std::upper_bound(it, times.end(), *it + kNsPerSec)
                          : std::lower_bound(it, times.end(), *it + kNsPerSec);
    most = std::max<size_t>(most, static_cast<size_t>(past - it));
  }
  return most;
}

}  // namespace kst::test
