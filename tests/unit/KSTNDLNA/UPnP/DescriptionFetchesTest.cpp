// The table of description fetches both device searches keep, in virtual
// time. 127.0.0.20 is the TV's machine; it proved its UUID at kTVAt, a known
// location. 127.0.0.40-43 are other machines.
#include "KSTNDLNA/UPnP/DescriptionFetches.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kst::upnp {
namespace {

const std::map<std::string, std::string, std::less<>> kNeighbours = {
    {"127.0.0.20", "02:00:00:00:00:7e"}, {"127.0.0.40", "02:00:00:00:00:40"},
    {"127.0.0.41", "02:00:00:00:00:41"}, {"127.0.0.42", "02:00:00:00:00:42"},
    {"127.0.0.43", "02:00:00:00:00:43"},
};
constexpr const char* kTVAt = "http://127.0.0.20:49152/description.xml";
constexpr int64_t kWaitNs = 500 * kNsPerMs;

using Fetches = DescriptionFetches<std::string>;  // the item: the UUID announced
using Verdict = Fetches::Verdict;

std::string locationOf(const std::string& host, int n) {
  return "http://" + host + ":" + std::to_string(40000 + n) + "/description.xml";
}

class DescriptionFetchesTest : public ::testing::Test {
 protected:
  DescriptionFetchesTest() { admission_.noteProven("tv", "127.0.0.20", kTVAt); }

  Verdict offer(const std::string& location, int64_t delayNs = 0) {
    const std::string host = location.substr(7, location.find(':', 7) - 7);
    return fetches_.offer(location, host, "uuid-of-" + location, clock_.nowNs(), delayNs, starts_);
  }
  std::vector<std::string> started() {
    std::vector<std::string> out;
    for (const auto& f : starts_) out.push_back(f.location);
    starts_.clear();
    return out;
  }

  ManualClock clock_;
  DeviceAdmission admission_{clock_, {}, [](std::string_view ip) -> std::optional<std::string> {
                               const auto it = kNeighbours.find(ip);
                               if (it == kNeighbours.end()) return std::nullopt;
                               return it->second;
                             }};
  Fetches fetches_{
      admission_,
      {.maxUnderWay = 4, .maxWaiting = 4, .maxPerSender = 2, .maxKnown = 1, .maxDelayed = 16}};
  std::vector<Fetches::Fetch> starts_;
};

TEST_F(DescriptionFetchesTest, TheWaitBeforeAFetchHoldsNoPlace) {
  // The TV's machine announces a location after ten others of its own that
  // fail at once when fetched: each is admitted when its wait is over, and
  // the TV's is fetched after the others ended.
  for (int n = 0; n < 10; ++n) {
    EXPECT_EQ(offer(locationOf("127.0.0.20", n), kWaitNs), Verdict::kDelayed);
    clock_.advance(10 * kNsPerMs);
  }
  const std::string own = locationOf("127.0.0.20", 99);
  EXPECT_EQ(offer(own, kWaitNs), Verdict::kDelayed);
  EXPECT_TRUE(started().empty());
  EXPECT_EQ(fetches_.underWay(), 0u);
  EXPECT_EQ(fetches_.delayed(), 11u);

  std::vector<std::string> fetched;
  for (int step = 0; step < 200 && fetches_.delayed() + fetches_.underWay() > 0; ++step) {
    clock_.advance(5 * kNsPerMs);
    fetches_.admitDue(clock_.nowNs(), starts_);
    for (const auto& at : started()) {
      fetched.push_back(at);
      std::vector<Fetches::Fetch> next;
      ASSERT_TRUE(fetches_.ended(at, next).has_value());  // refused at once
      EXPECT_TRUE(next.empty());
    }
  }
  ASSERT_EQ(fetched.size(), 11u);
  EXPECT_EQ(fetched.back(), own);
}

TEST_F(DescriptionFetchesTest, PastItsBoundTheDelayedFetchDueFirstIsAdmittedAtOnce) {
  for (int n = 0; n < 16; ++n) {
    EXPECT_EQ(offer(locationOf("127.0.0." + std::to_string(40 + n % 4), n), kWaitNs),
              Verdict::kDelayed);
    clock_.advance(kNsPerMs);
  }
  EXPECT_TRUE(started().empty());
  EXPECT_EQ(offer(locationOf("127.0.0.41", 16), kWaitNs), Verdict::kDelayed);
  EXPECT_EQ(started(), std::vector<std::string>{locationOf("127.0.0.40", 0)});
  EXPECT_EQ(fetches_.delayed(), 16u);
  EXPECT_EQ(fetches_.underWay(), 1u);
}

TEST_F(DescriptionFetchesTest, AKnownLocationIsFetchedWhateverItsMachinesOtherLocationsHold) {
  // The TV's machine holds its share under way and a fetch waits.
  for (int n = 0; n < 2; ++n) EXPECT_EQ(offer(locationOf("127.0.0.20", n)), Verdict::kStarted);
  EXPECT_EQ(offer(locationOf("127.0.0.20", 2)), Verdict::kRefused);
  EXPECT_EQ(offer(kTVAt), Verdict::kStarted);
  EXPECT_EQ(offer(kTVAt), Verdict::kAlready) << "one fetch at a time at a location";
  EXPECT_EQ(fetches_.underWay(), 3u);
  started();

  // Past maxKnown the known location takes its machine's share like any other.
  std::vector<Fetches::Fetch> next;
  ASSERT_TRUE(fetches_.ended(locationOf("127.0.0.20", 0), next));
  admission_.noteProven("tv2", "127.0.0.20", locationOf("127.0.0.20", 50));
  EXPECT_EQ(offer(locationOf("127.0.0.20", 50)), Verdict::kStarted);
  EXPECT_EQ(offer(locationOf("127.0.0.20", 51)), Verdict::kRefused);
}

TEST_F(DescriptionFetchesTest, AnEndedFetchStartsTheWaitingOneOfTheSenderWithTheFewestUnderWay) {
  const std::vector<std::string> first = {locationOf("127.0.0.40", 0), locationOf("127.0.0.40", 1),
                                          locationOf("127.0.0.41", 0), locationOf("127.0.0.41", 1)};
  for (const auto& at : first) EXPECT_EQ(offer(at), Verdict::kStarted);
  EXPECT_EQ(offer(locationOf("127.0.0.42", 0)), Verdict::kWaiting);
  EXPECT_EQ(offer(locationOf("127.0.0.42", 1)), Verdict::kWaiting);
  EXPECT_EQ(offer(locationOf("127.0.0.43", 0)), Verdict::kWaiting);
  EXPECT_EQ(started(), first);

  std::vector<Fetches::Fetch> next;
  const auto ended = fetches_.ended(first[0], next);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->item, "uuid-of-" + first[0]);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].location, locationOf("127.0.0.42", 0));
  next.clear();
  ASSERT_TRUE(fetches_.ended(first[1], next));
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].location, locationOf("127.0.0.43", 0)) << "holding none goes first";
  EXPECT_FALSE(fetches_.ended(first[1], next)) << "ended once";
}

TEST_F(DescriptionFetchesTest, AMachineRefusingConnectionsIsAskedOneLocationAtATime) {
  // Datagrams forged with the TV machine's address name a new closed port
  // each, 200 a second; the first few are fetched and refused. Then the TV
  // restarts on a new port and names it in a burst of announcements: it is
  // fetched at the machine's next turn, and the flood costs a few
  // connections a second, not 200.
  const std::string host = "127.0.0.20";
  const auto refuseStarted = [&] {
    for (const auto& at : started()) {
      std::vector<Fetches::Fetch> next;
      const auto ended = fetches_.ended(at, next);
      ASSERT_TRUE(ended);
      fetches_.refusedConnection(*ended, clock_.nowNs());
      starts_.insert(starts_.end(), next.begin(), next.end());
    }
  };
  int port = 0;
  int64_t fetchedInFlood = 0;
  const auto floodFor = [&](int64_t ns, const std::string* own) {
    for (int64_t t = 0; t < ns; t += 5 * kNsPerMs) {
      (void)offer(locationOf(host, port++));
      if (own && t % (50 * kNsPerMs) == 0) (void)offer(*own);
      clock_.advance(5 * kNsPerMs);
      fetches_.admitDue(clock_.nowNs(), starts_);
      for (const auto& f : starts_) {
        if (own && f.location == *own) return true;
        ++fetchedInFlood;
      }
      refuseStarted();
    }
    return false;
  };
  // Until the machine has refused kRefusalsBeforeProbing, each is fetched at
  // once; then one a turn.
  EXPECT_FALSE(floodFor(5 * kNsPerSec, nullptr));
  EXPECT_LE(fetchedInFlood, static_cast<int64_t>(Fetches::kRefusalsBeforeProbing) +
                                5 * kNsPerSec / Fetches::kProbeIntervalNs + 1);
  EXPECT_EQ(fetches_.candidates(), Fetches::kMaxCandidates);

  // The TV's new port, named again and again amid the flood.
  const std::string own = locationOf(host, 9999);
  const int64_t since = clock_.nowNs();
  EXPECT_TRUE(floodFor(2 * kNsPerSec, &own)) << "the TV's new port was not fetched";
  EXPECT_LE(clock_.nowNs() - since, 2 * Fetches::kProbeIntervalNs);

  // The known location is fetched at once whatever the machine's turns, and
  // so is a location that answered already (a move a check believed).
  EXPECT_EQ(offer(kTVAt), Verdict::kStarted);
  EXPECT_EQ(fetches_.offer(locationOf(host, 7777), host, "tv", clock_.nowNs(), 0, starts_, true),
            Verdict::kStarted);
  EXPECT_EQ(offer(locationOf(host, 7778)), Verdict::kDelayed) << "a datagram's waits its turn";
  // Another machine's locations are not held back.
  EXPECT_EQ(offer(locationOf("127.0.0.40", 0)), Verdict::kStarted);
}

TEST_F(DescriptionFetchesTest, TheTimerIsAskedForOnlyWhenNoneEarlierRuns) {
  EXPECT_EQ(fetches_.timerDue(), std::nullopt);
  const int64_t start = clock_.nowNs();
  offer(locationOf("127.0.0.40", 0), kWaitNs);
  EXPECT_EQ(fetches_.timerDue(), start + kWaitNs);
  offer(locationOf("127.0.0.41", 1), kWaitNs);
  EXPECT_EQ(fetches_.timerDue(), std::nullopt) << "the one asked for runs first";
  offer(locationOf("127.0.0.42", 2), kWaitNs / 2);
  EXPECT_EQ(fetches_.timerDue(), start + kWaitNs / 2) << "an earlier one";

  clock_.advance(kWaitNs / 2);
  fetches_.timerRan(start + kWaitNs / 2);
  fetches_.admitDue(clock_.nowNs(), starts_);
  EXPECT_EQ(started(), std::vector<std::string>{locationOf("127.0.0.42", 2)});
  EXPECT_EQ(fetches_.timerDue(), std::nullopt) << "the first one asked for is still to run";
  clock_.advance(kWaitNs / 2);
  fetches_.timerRan(start + kWaitNs);
  fetches_.admitDue(clock_.nowNs(), starts_);
  EXPECT_EQ(started(),
            (std::vector<std::string>{locationOf("127.0.0.40", 0), locationOf("127.0.0.41", 1)}));
  EXPECT_EQ(fetches_.timerDue(), std::nullopt);
  fetches_.clear();
  EXPECT_FALSE(fetches_.any([](const Fetches::Fetch&) { return true; }));
}

}  // namespace
}  // namespace kst::upnp
