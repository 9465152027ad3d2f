// The throttle of a server's repeated lines, in virtual time.
#include "KSTNCommon/LogThrottle.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/EventLoop.h"

namespace kst {
namespace {

constexpr int64_t kInterval = LogThrottle::kIntervalNs;

class LogThrottleTest : public ::testing::Test {
 protected:
  void advance(int64_t ns) {
    clock.advance(ns);
    timers.runUntilIdle();
  }
  // The repeats the count lines since `from` report.
  uint64_t counted(size_t from = 0) const {
    uint64_t n = 0;
    for (size_t i = from; i < lines.size(); ++i)
      if (lines[i].rfind("server: ", 0) == 0)
        n += std::stoull(lines[i].substr(lines[i].rfind(": ") + 2));
    return n;
  }

  ManualClock clock;
  EventLoop timers{"throttle-test", clock};
  std::vector<std::string> lines;
  std::unique_ptr<LogThrottle> throttle = std::make_unique<LogThrottle>(
      [this](const std::string& line) { lines.push_back(line); }, "server: ", timers);
};

TEST_F(LogThrottleTest, AHostsFirstEventIsLoggedAtOnceAndItsRepeatsOnceAnInterval) {
  throttle->note("10.0.0.1", "refused", "refusing 10.0.0.1");
  ASSERT_EQ(lines, std::vector<std::string>{"refusing 10.0.0.1"});
  for (int i = 0; i < 999; ++i) throttle->note("10.0.0.1", "refused", "refusing 10.0.0.1");
  EXPECT_EQ(lines.size(), 1u);
  // Another host's first refusal, and this host's first time-out, at once.
  throttle->note("10.0.0.2", "refused", "refusing 10.0.0.2");
  throttle->note("10.0.0.1", "timed out", "10.0.0.1 sent nothing");
  EXPECT_EQ(lines, (std::vector<std::string>{"refusing 10.0.0.1", "refusing 10.0.0.2",
                                             "10.0.0.1 sent nothing"}));

  advance(kInterval - 1);
  EXPECT_EQ(lines.size(), 3u);
  advance(1);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines.back(), "server: refused from 10.0.0.1: 999 more in the last 10 s");

  // The flood goes on: one count line an interval.
  for (int i = 0; i < 500; ++i) throttle->note("10.0.0.1", "refused", "refusing 10.0.0.1");
  advance(kInterval);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines.back(), "server: refused from 10.0.0.1: 500 more in the last 10 s");

  // After a quiet interval the next one is logged at once again.
  advance(kInterval);
  EXPECT_EQ(lines.size(), 5u);
  throttle->note("10.0.0.1", "refused", "refusing 10.0.0.1 again");
  EXPECT_EQ(lines.back(), "refusing 10.0.0.1 again");

  // A count still open when the throttle goes is logged then.
  throttle->note("10.0.0.1", "refused", "refusing 10.0.0.1 again");
  advance(kNsPerSec);
  throttle.reset();
  EXPECT_EQ(lines.back(), "server: refused from 10.0.0.1: 1 more in the last 1 s");
  advance(kInterval);
  EXPECT_EQ(lines.size(), 7u);
}

// Ten thousand addresses, three refusals each: the lines stay bounded and
// every refusal is logged or counted.
TEST_F(LogThrottleTest, AFloodFromManyAddressesKeepsItsLinesBoundedAndCountsEveryEvent) {
  constexpr int kHosts = 10'000, kEach = 3;
  for (int round = 0; round < kEach; ++round)
    for (int h = 0; h < kHosts; ++h) {
      const std::string host = "10.1." + std::to_string(h / 256) + "." + std::to_string(h % 256);
      throttle->note(host, "refused", "refusing " + host);
    }
  const size_t atOnce = lines.size();
  EXPECT_EQ(atOnce, LogThrottle::kMaxEntries + LogThrottle::kMaxNewHostsPerInterval);
  advance(kInterval);
  EXPECT_LE(lines.size(), 2 * atOnce + 1);
  EXPECT_EQ(atOnce + counted(atOnce), uint64_t{kHosts} * kEach);
  EXPECT_EQ(lines.back().rfind("server: refused from other hosts: ", 0), 0u) << lines.back();
}

// Two hundred addresses keep the table full, interval after interval: a host
// never heard before still has its first event logged at once, while the
// flood logs no more than the hosts counted apart.
TEST_F(LogThrottleTest, AmidAFloodFromManyAddressesANewHostsFirstEventIsLoggedAtOnce) {
  constexpr int kHosts = 200;
  const auto flood = [&] {
    for (int h = 0; h < kHosts; ++h) {
      const std::string host = "10.2.0." + std::to_string(h);
      throttle->note(host, "reset", "reset by " + host);
    }
  };
  for (int interval = 0; interval < 3; ++interval) {
    flood();
    advance(kInterval);
  }
  size_t before = lines.size();
  flood();
  EXPECT_LE(lines.size(), before + LogThrottle::kMaxEntries);
  before = lines.size();
  throttle->note("10.3.0.1", "reset", "reset by the newcomer");
  ASSERT_EQ(lines.size(), before + 1);
  EXPECT_EQ(lines.back(), "reset by the newcomer");

  // Ever new addresses: a bounded number of first lines an interval.
  for (int h = 0; h < 1000; ++h)
    throttle->note("10.4." + std::to_string(h / 256) + "." + std::to_string(h % 256), "reset",
                   "reset by a newcomer");
  EXPECT_LE(lines.size(), before + LogThrottle::kMaxNewHostsPerInterval);
}

}  // namespace
}  // namespace kst
