// What tests read of the log: how often a line occurs, and how much log a
// peer's flood may write (about 1 MB a minute, with a little room for the
// lines of the test's own steps).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kst::test {

inline size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

inline constexpr double kMaxLogBytesPerMinute = 1e6;

inline ::testing::AssertionResult logGrewWithinBound(size_t bytes, int64_t elapsedNs,
                                                     size_t slackBytes = 16 * 1024) {
  const double minutes = static_cast<double>(elapsedNs) / 60e9;
  if (static_cast<double>(bytes) <=
      kMaxLogBytesPerMinute * minutes + static_cast<double>(slackBytes))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << bytes << " bytes of log in " << elapsedNs / 1'000'000
         << " ms: " << static_cast<double>(bytes) / 1e6 / minutes
         << " MB a minute, over the bound of " << kMaxLogBytesPerMinute / 1e6 << " MB";
}

}  // namespace kst::test
