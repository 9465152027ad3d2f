// The table of description fetches both device searches keep, in virtual
// time. 127.0.0.20 is the TV's machine; it proved its UUID at kTVAt, a known
// location. 127.0.0.40-43 are other machines.
#include "KSTNDLNA/UPnP/DescriptionFetches.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/RequestRate.h"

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
// A search's places: the control point's, but for fewer delayed fetches.
constexpr DescriptionFetchPlaces kSearchPlaces{.maxUnderWay = 32,
                                               .maxWaiting = 32,
                                               .maxPerSender = 8,
                                               .maxKnown = 16,
                                               .maxKnownPerMachine = 4,
                                               .maxDelayed = 16};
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
      {.maxUnderWay = 4, .maxWaiting = 4, .maxPerSender = 2, .maxKnown = 1, .maxDelayed = 16},
      1};
  std::vector<Fetches::Fetch> starts_;
};

TEST_F(DescriptionFetchesTest, TheWaitBeforeAFetchHoldsNoPlace) {
  // The TV's machine announces a location after ten others of its own that
  // fail at once when fetched: each is admitted when its wait is over (past
  // the machine's burst, at its turns), and the TV's is fetched.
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
  for (int step = 0;
       step < 600 && fetches_.delayed() + fetches_.candidates() + fetches_.underWay() > 0; ++step) {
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
  EXPECT_NE(std::find(fetched.begin(), fetched.end(), own), fetched.end());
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

TEST_F(DescriptionFetchesTest, EachMachineStartsAtMostItsBurstThenOneATurnWhateverIsNamed) {
  // A TV's root devices and its known location are fetched at once from the
  // burst. Then datagrams forged with its address name a fresh path each,
  // 1,000 a second for 10 s, every fetch answered at once (a 404): the
  // machine sees no more than the burst and its turns in any second, and
  // another machine is fetched at once meanwhile.
  const std::string host = "127.0.0.20";
  for (const auto& at : {locationOf(host, 0), locationOf(host, 1), locationOf(host, 2),
                         locationOf(host, 3), std::string(kTVAt)}) {
    EXPECT_EQ(offer(at), Verdict::kStarted);
    std::vector<Fetches::Fetch> next;
    ASSERT_TRUE(fetches_.ended(at, next));
  }
  started();
  std::vector<int64_t> startsNs(5, clock_.nowNs());
  const std::string machine = admission_.machineOf(host);
  bool crowded = false;
  for (int n = 0; n < 10'000; ++n) {
    (void)offer(locationOf(host, 100 + n));
    if (n == 5'000) {
      EXPECT_EQ(offer(locationOf("127.0.0.40", 0)), Verdict::kStarted);
      EXPECT_FALSE(fetches_.crowded(admission_.machineOf("127.0.0.40")));
    }
    clock_.advance(kNsPerMs);
    fetches_.admitDue(clock_.nowNs(), starts_);
    crowded |= fetches_.crowded(machine);
    for (const auto& at : started()) {
      if (at.find(host) != std::string::npos) startsNs.push_back(clock_.nowNs());
      std::vector<Fetches::Fetch> next;
      ASSERT_TRUE(fetches_.ended(at, next));
      ASSERT_TRUE(next.empty());
    }
    ASSERT_LE(fetches_.candidatesOf(machine), Fetches::kMaxCandidates);
  }
  EXPECT_TRUE(crowded);
  const size_t most = test::mostInASecond(startsNs, test::SecondsEnd::leftOut);
  std::printf("[ RATE     ] %zu fetches at the machine in 10 s, at most %zu in a second\n",
              startsNs.size(), most);
  EXPECT_LE(most, static_cast<size_t>(Fetches::kFetchBurst + Fetches::kFetchesPerSec));
  EXPECT_LE(most, 10u);
  EXPECT_LE(startsNs.size(),
            static_cast<size_t>(Fetches::kFetchBurst + 10 * Fetches::kFetchesPerSec + 1));
  EXPECT_GE(startsNs.size(), static_cast<size_t>(10 * Fetches::kFetchesPerSec));
}

TEST_F(DescriptionFetchesTest, AnAddressThatBecomesAMachineGetsNoSecondBurst) {
  // A routed host (no link-layer address) counts among the unknown senders
  // until it answers at a location of its own; then its address is a
  // machine. Fresh paths named 1,000 a second, each answered after 20 ms:
  // in no second does it see more than one burst and the turns, neither
  // while its candidates wait among the unknown senders' nor after.
  const std::string host = "127.0.0.60";
  ASSERT_EQ(admission_.machineOf(host), DeviceAdmission::kUnknownMachine);
  std::vector<int64_t> startsNs;
  std::multimap<int64_t, std::string> answers;  // when each fetch under way answers
  for (int n = 0; n < 5'000; ++n) {
    (void)offer(locationOf(host, n));
    clock_.advance(kNsPerMs);
    while (!answers.empty() && answers.begin()->first <= clock_.nowNs()) {
      // Its first answer makes its address a machine of its own.
      admission_.noteAnswered(host);
      ASSERT_TRUE(fetches_.ended(answers.begin()->second, starts_));
      answers.erase(answers.begin());
    }
    fetches_.admitDue(clock_.nowNs(), starts_);
    for (const auto& at : started()) {
      startsNs.push_back(clock_.nowNs());
      answers.emplace(clock_.nowNs() + 20 * kNsPerMs, at);
    }
  }
  ASSERT_NE(admission_.machineOf(host), DeviceAdmission::kUnknownMachine);
  const size_t most = test::mostInASecond(startsNs, test::SecondsEnd::leftOut);
  std::printf("[ RATE     ] %zu fetches at the routed host in 5 s, at most %zu in a second\n",
              startsNs.size(), most);
  EXPECT_LE(most, static_cast<size_t>(Fetches::kFetchBurst + Fetches::kFetchesPerSec));
  EXPECT_LE(startsNs.size(),
            static_cast<size_t>(Fetches::kFetchBurst + 5 * Fetches::kFetchesPerSec + 1));
  EXPECT_TRUE(fetches_.checkInvariants());
}

// The fetches at the TV in 5 s of its datagrams, the kernel resolving its
// address 300 ms in.
void resolvedLateCase(bool answeredFirst) {
  ManualClock clock;
  bool resolved = false;
  DeviceAdmission admission{clock, {}, [&](std::string_view ip) -> std::optional<std::string> {
                              if (!resolved || ip != "127.0.0.20") return std::nullopt;
                              return std::string("02:00:00:00:00:7e");
                            }};
  if (answeredFirst) admission.noteAnswered("127.0.0.20");
  Fetches fetches{
      admission,
      {.maxUnderWay = 4, .maxWaiting = 4, .maxPerSender = 2, .maxKnown = 1, .maxDelayed = 16},
      1};
  std::vector<Fetches::Fetch> starts;
  std::vector<int64_t> startsNs;
  std::multimap<int64_t, std::string> answers;  // when each fetch under way ends
  const int64_t begin = clock.nowNs();
  for (int n = 0; n < 5'000; ++n) {
    resolved = clock.nowNs() - begin >= 300 * kNsPerMs;
    const std::string at = locationOf("127.0.0.20", n);
    (void)fetches.offer(at, "127.0.0.20", "uuid-of-" + at, clock.nowNs(), 0, starts);
    clock.advance(kNsPerMs);
    while (!answers.empty() && answers.begin()->first <= clock.nowNs()) {
      ASSERT_TRUE(fetches.ended(answers.begin()->second, starts));
      answers.erase(answers.begin());
    }
    fetches.admitDue(clock.nowNs(), starts);
    for (const auto& f : starts) {
      startsNs.push_back(clock.nowNs());
      answers.emplace(clock.nowNs() + 20 * kNsPerMs, f.location);
    }
    starts.clear();
  }
  ASSERT_EQ(admission.machineOf("127.0.0.20"), "ll:02:00:00:00:00:7e");
  const size_t most = test::mostInASecond(startsNs, test::SecondsEnd::leftOut);
  std::printf("[ RATE     ] %zu fetches at the TV in 5 s, at most %zu in a second\n",
              startsNs.size(), most);
  EXPECT_LE(most, static_cast<size_t>(Fetches::kFetchBurst + Fetches::kFetchesPerSec));
  EXPECT_LE(startsNs.size(),
            static_cast<size_t>(Fetches::kFetchBurst + 5 * Fetches::kFetchesPerSec + 1));
  EXPECT_TRUE(fetches.checkInvariants());
}

TEST(DescriptionFetchesResolveTest, ANeighbourTheKernelResolvesLateGetsNoSecondBurst) {
  // Datagrams from the TV's address name fresh paths 1,000 a second while
  // the kernel has not resolved it yet; 300 ms on, the kernel has its
  // link-layer address and the rest count as its machine. Until then they
  // were decided among the unknown senders (past its parking's bound), or
  // under its address when it had answered a fetch already. In no second
  // does it see more than one burst and the turns.
  for (const bool answeredFirst : {false, true}) {
    SCOPED_TRACE(answeredFirst ? "its address answered first" : "counted as unknown first");
    resolvedLateCase(answeredFirst);
  }
}

TEST_F(DescriptionFetchesTest, TheNextLocationIsChosenAtRandomWhateverHowOftenItIsNamed) {
  // The machine's burst is spent; 16 locations wait. One of them is named a
  // thousand times (the others once): it is asked first no more often than
  // any other, over many seeds. A newcomer to full candidates takes the
  // place of one chosen at random, never of the newest alone.
  const std::string host = "127.0.0.40";
  std::map<int, int> firstChosen;
  for (uint64_t seed = 1; seed <= 320; ++seed) {
    Fetches fetches(admission_,
                    {.maxUnderWay = 64, .maxWaiting = 4, .maxPerSender = 64, .maxKnown = 1}, seed);
    std::vector<Fetches::Fetch> starts;
    const auto offerAt = [&](int n) {
      return fetches.offer(locationOf(host, n), host, "u", clock_.nowNs(), 0, starts);
    };
    for (int n = 0; n < Fetches::kFetchBurst; ++n) ASSERT_EQ(offerAt(1000 + n), Verdict::kStarted);
    for (int n = 0; n < 16; ++n) ASSERT_EQ(offerAt(n), Verdict::kDelayed);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(offerAt(7), Verdict::kAlready);
    starts.clear();
    clock_.advance(Fetches::kTurnNs);
    fetches.admitDue(clock_.nowNs(), starts);
    ASSERT_EQ(starts.size(), 1u);
    ++firstChosen[std::stoi(starts[0].location.substr(starts[0].location.rfind(':') + 1)) - 40000];
    clock_.advance(10 * kNsPerSec);
  }
  // Each of 16 is first 20 times in 320 on average.
  EXPECT_LE(firstChosen[7], 40) << "the location named most is not preferred";
  EXPECT_EQ(firstChosen.size(), 16u);

  // Full: newcomers take random places.
  for (int n = 0; n < Fetches::kFetchBurst; ++n) {
    ASSERT_EQ(offer(locationOf(host, 2000 + n)), Verdict::kStarted);
    std::vector<Fetches::Fetch> next;
    ASSERT_TRUE(fetches_.ended(locationOf(host, 2000 + n), next));
  }
  for (int n = 0; n < static_cast<int>(Fetches::kMaxCandidates); ++n)
    ASSERT_EQ(offer(locationOf(host, n)), Verdict::kDelayed);
  for (int n = 0; n < 32; ++n) ASSERT_EQ(offer(locationOf(host, 500 + n)), Verdict::kDelayed);
  EXPECT_EQ(fetches_.candidatesOf(admission_.machineOf(host)), Fetches::kMaxCandidates);
  int firstKept = 0, newKept = 0;
  for (int n = 0; n < static_cast<int>(Fetches::kMaxCandidates); ++n)
    firstKept += fetches_.contains(locationOf(host, n));
  for (int n = 0; n < 32; ++n) newKept += fetches_.contains(locationOf(host, 500 + n));
  EXPECT_EQ(firstKept + newKept, static_cast<int>(Fetches::kMaxCandidates));
  EXPECT_GT(newKept, 8);
  EXPECT_LT(newKept, 32);
}

TEST_F(DescriptionFetchesTest, KnownAndAnsweredLocationsGoFirstUnderTheirMachinesRate) {
  // The TV's machine has spent its burst on forged locations and more wait.
  // Its known location, and a location that answered (a move a check
  // believed), go before them, each at a turn of the machine's.
  const std::string host = "127.0.0.20";
  for (int n = 0; n < Fetches::kFetchBurst; ++n) {
    ASSERT_EQ(offer(locationOf(host, n)), Verdict::kStarted);
    std::vector<Fetches::Fetch> next;
    ASSERT_TRUE(fetches_.ended(locationOf(host, n), next));
  }
  for (int n = 100; n < 140; ++n) ASSERT_EQ(offer(locationOf(host, n)), Verdict::kDelayed);
  started();
  const std::string moved = locationOf(host, 7777);
  EXPECT_EQ(fetches_.offer(moved, host, "tv", clock_.nowNs(), 0, starts_, true), Verdict::kDelayed);
  EXPECT_EQ(offer(kTVAt), Verdict::kDelayed) << "under its machine's rate";
  EXPECT_TRUE(started().empty());
  std::vector<std::string> order;
  for (int turn = 0; turn < 3; ++turn) {
    clock_.advance(Fetches::kTurnNs);
    fetches_.admitDue(clock_.nowNs(), starts_);
    for (const auto& at : started()) {
      order.push_back(at);
      std::vector<Fetches::Fetch> next;
      ASSERT_TRUE(fetches_.ended(at, next));
    }
  }
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0], kTVAt);
  EXPECT_EQ(order[1], moved);
  EXPECT_NE(order[2].find(":401"), std::string::npos) << order[2];
}

TEST_F(DescriptionFetchesTest,
       ALocationItsMachineAnswersWithGoesFirstThoughADatagramNamedItBefore) {
  // Datagrams forged with the TV's address name the same forged ports over
  // and over, and the TV's new port among them: all wait as candidates. Its
  // machine's answer to a search names the new port: it goes before the
  // datagrams' candidates at the machine's next turn, wherever it waited.
  const std::string host = "127.0.0.20";
  const std::string newPort = locationOf(host, 7777);
  for (const bool delayed : {false, true}) {
    SCOPED_TRACE(delayed ? "in its wait" : "a candidate");
    fetches_.clear();
    clock_.advance(10 * kNsPerSec);
    for (int n = 0; n < Fetches::kFetchBurst; ++n) {
      ASSERT_EQ(offer(locationOf(host, n)), Verdict::kStarted);
      std::vector<Fetches::Fetch> next;
      ASSERT_TRUE(fetches_.ended(locationOf(host, n), next));
    }
    for (int n = 100; n < 140; ++n) ASSERT_EQ(offer(locationOf(host, n)), Verdict::kDelayed);
    if (delayed)
      ASSERT_EQ(fetches_.offer(newPort, host, "tv", clock_.nowNs(), 500 * kNsPerMs, starts_),
                Verdict::kDelayed);
    else
      ASSERT_EQ(offer(newPort), Verdict::kDelayed);
    started();
    EXPECT_EQ(fetches_.offer(newPort, host, "tv", clock_.nowNs(), 0, starts_, true),
              Verdict::kDelayed);
    EXPECT_TRUE(started().empty()) << "under its machine's rate";
    clock_.advance(Fetches::kTurnNs);
    fetches_.admitDue(clock_.nowNs(), starts_);
    const auto next = started();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0], newPort);
    EXPECT_TRUE(fetches_.checkInvariants());
  }
}

TEST_F(DescriptionFetchesTest, ALocationItsMachineAnswersWithIsFetchedForTheAnswer) {
  // A datagram names a location for a UUID of its sender's choosing; the
  // machine's answer to a search names that location afterwards, while the
  // datagram's fetch waits: the fetch is the answer's (its UUID, sender and
  // lease), wherever the datagram's waited.
  const std::string host = "127.0.0.20";
  const struct {
    const char* name;
    std::string location;
    int64_t delayNs;
  } rows[] = {
      {"in its wait", locationOf(host, 7777), kWaitNs},
      {"a datagram's candidate", locationOf(host, 7777), 0},
      {"a known location's candidate", kTVAt, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fetches_.clear();
    clock_.advance(10 * kNsPerSec);
    for (int n = 0; n < Fetches::kFetchBurst; ++n) {
      ASSERT_EQ(offer(locationOf(host, n)), Verdict::kStarted);
      std::vector<Fetches::Fetch> next;
      ASSERT_TRUE(fetches_.ended(locationOf(host, n), next));
    }
    started();
    ASSERT_EQ(fetches_.offer(row.location, host, "forged", clock_.nowNs(), row.delayNs, starts_),
              Verdict::kDelayed);
    EXPECT_EQ(fetches_.offer(row.location, host, "tv", clock_.nowNs(), 0, starts_, true),
              Verdict::kDelayed);
    EXPECT_TRUE(starts_.empty()) << "under its machine's rate";
    clock_.advance(Fetches::kTurnNs);
    fetches_.admitDue(clock_.nowNs(), starts_);
    ASSERT_EQ(starts_.size(), 1u);
    EXPECT_EQ(starts_[0].location, row.location);
    EXPECT_EQ(starts_[0].item, "tv");
    EXPECT_TRUE(starts_[0].answered);
    starts_.clear();
    EXPECT_TRUE(fetches_.checkInvariants());
  }
}

TEST(DescriptionFetchesKnownPlacesTest, AreSharedByMachine) {
  // The hostile machine holds 16 UUIDs at locations of its own whose
  // descriptions trickle, and fetches at the TV's address (forged ports that
  // never answer) fill its machine's share: the hostile takes its share of
  // the known places, and the TV's known location is fetched at once.
  ManualClock clock;
  DeviceAdmission admission{clock, {}, [](std::string_view ip) -> std::optional<std::string> {
                              const auto it = kNeighbours.find(ip);
                              if (it == kNeighbours.end()) return std::nullopt;
                              return it->second;
                            }};
  Fetches fetches(admission, kSearchPlaces);
  admission.noteProven("tv", "127.0.0.20", kTVAt);
  std::vector<Fetches::Fetch> starts;
  for (int n = 0; n < 16; ++n) {
    const std::string at = locationOf("127.0.0.40", n);
    admission.noteProven("held" + std::to_string(n), "127.0.0.40", at);
    (void)fetches.offer(at, "127.0.0.40", "held", clock.nowNs(), 0, starts);
    (void)fetches.offer(locationOf("127.0.0.20", n), "127.0.0.20", "tv", clock.nowNs(), 0, starts);
    clock.advance(Fetches::kTurnNs);
    fetches.admitDue(clock.nowNs(), starts);
  }
  const auto count = [&](const std::string& host, bool known) {
    return std::count_if(starts.begin(), starts.end(), [&](const Fetches::Fetch& f) {
      return f.sender == host && f.known == known;
    });
  };
  EXPECT_EQ(count("127.0.0.40", true), 4);
  EXPECT_EQ(count("127.0.0.20", false), 8) << "the TV machine's share is full";
  starts.clear();
  clock.advance(kNsPerSec);
  EXPECT_EQ(fetches.offer(kTVAt, "127.0.0.20", "tv", clock.nowNs(), 0, starts), Verdict::kStarted);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(starts[0].known);
}

TEST(DescriptionFetchesMachinesTest, TheMachinesKeptStayWithinTheirBoundWhateverTurnsTheyHold) {
  // Rounds of 1,000 neighbours (127.1.x.y), 10 s apart: each has a check
  // reserved 4.5 s ahead and one location named; when its turn comes,
  // another search takes it and the one after, so the table holds the next,
  // which comes only after the location's 4 s wait: the machine is left
  // with a held turn and nothing waiting. More machines than the bound pass
  // so; the table keeps no more than the bound, and a new machine's
  // location is still fetched at once.
  ManualClock clock;
  DeviceAdmission admission{clock, {}, [](std::string_view ip) -> std::optional<std::string> {
                              if (!ip.starts_with("127.1.")) return std::nullopt;
                              return "02:01:" + std::string(ip);
                            }};
  Fetches fetches(admission, kSearchPlaces);
  const auto& rates = admission.rates();
  const auto ipOf = [](size_t n) {
    return "127.1." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
  };
  std::vector<Fetches::Fetch> starts;
  constexpr size_t kRound = 1000;
  for (size_t first = 0; first <= Fetches::kMaxMachines; first += kRound) {
    SCOPED_TRACE(first);
    const int64_t start = clock.nowNs();
    for (size_t n = first; n < first + kRound; ++n) {
      (void)rates->reserve(admission.machineOf(ipOf(n)), start, start + 4500 * kNsPerMs);
      ASSERT_EQ(fetches.offer(locationOf(ipOf(n), 0), ipOf(n), "uuid", start, 0, starts),
                Verdict::kDelayed);
    }
    clock.set(start + 3500 * kNsPerMs);
    for (size_t n = first; n < first + kRound; ++n)
      for (int turn = 0; turn < 2; ++turn)
        (void)rates->reserve(admission.machineOf(ipOf(n)), clock.nowNs(), clock.nowNs());
    fetches.admitDue(clock.nowNs(), starts);
    clock.set(start + 4 * kNsPerSec);
    fetches.admitDue(clock.nowNs(), starts);
    EXPECT_TRUE(starts.empty());
    EXPECT_EQ(fetches.candidates(), 0u);
    ASSERT_TRUE(fetches.checkInvariants());
    clock.set(start + 10 * kNsPerSec);
  }
  EXPECT_EQ(
      fetches.offer(locationOf("127.0.0.40", 0), "127.0.0.40", "uuid", clock.nowNs(), 0, starts),
      Verdict::kStarted);
  EXPECT_TRUE(fetches.checkInvariants());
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

namespace kst::upnp {
namespace {

// A TV the kernel was not asked for amid a flood of forged sources counts
// among the unknown senders, whose turns both searches' tables share with
// the flood's fresh locations (and the off-link senders' with theirs). It
// announces itself every 20 s, each time six datagrams and the six again a
// tenth of a second later: named again, its location goes before the
// flood's, and is fetched at the unknown senders' next turn in its table,
// whatever the flood names and however often.
TEST(DescriptionFetchesNamedAgainTest,
     ATVAmongTheUnknownSendersIsFetchedWithinItsNextAnnouncement) {
  const std::string tv = "127.0.0.99";
  const std::string tvAt = "http://" + tv + ":49494/description.xml";
  int worstMs = 0, fetched = 0;
  constexpr int kSeeds = 6;
  for (uint64_t seed = 1; seed <= kSeeds; ++seed) {
    ManualClock clock;
    DeviceAdmission admission(
        clock, {}, [](std::string_view) -> std::optional<std::string> { return std::nullopt; },
        [](std::string_view ip) { return ip.starts_with("10.99."); });
    const DescriptionFetchPlaces places{
        .maxUnderWay = 32, .maxWaiting = 32, .maxPerSender = 8, .maxKnown = 16, .maxDelayed = 1024};
    // The control point's table and the webOS search's, on one rate.
    Fetches mine(admission, places, seed), other(admission, places, seed + 1000);
    std::vector<Fetches::Fetch> starts, otherStarts;
    const int64_t start = clock.nowNs();
    const auto offer = [&](Fetches& table, std::vector<Fetches::Fetch>& out,
                           const std::string& host, const std::string& location) {
      const bool again = admission.namedAgain(host, location);
      (void)table.offer(location, host, "u", clock.nowNs(), 0, out, false, again);
      // Every fetch ends at once (a closed port), freeing its place.
      for (auto& f : std::vector<Fetches::Fetch>(out)) {
        std::vector<Fetches::Fetch> more;
        (void)table.ended(f.location, more);
      }
    };
    int64_t tvFetchedNs = -1;
    uint64_t n = 0;
    // 1,500 forged datagrams a second, each a fresh location: unknown
    // senders on the link and off-link ones, into both tables.
    // The flood runs 6 s before the TV is switched on.
    constexpr int64_t kOnMs = 6'000;
    for (int64_t ms = 0; ms < kOnMs + 45'000 && tvFetchedNs < 0; ++ms) {
      clock.set(start + ms * kNsPerMs);
      for (int i = 0; i < 3; ++i) {
        ++n;
        const std::string host = (n % 3 == 0 ? "10.99." : "127.1.") +
                                 std::to_string(n / 250 % 250) + "." + std::to_string(1 + n % 250);
        const std::string location =
            "http://" + host + ":" + std::to_string(50000 + n % 10000) + "/d.xml";
        if (i % 2 == 0)
          offer(mine, starts, host, location);
        else
          offer(other, otherStarts, host, location);
      }
      if (ms >= kOnMs && ((ms - kOnMs) % 20'000 == 0 || (ms - kOnMs) % 20'000 == 100))
        for (int d = 0; d < 6; ++d) offer(mine, starts, tv, tvAt);
      mine.admitDue(clock.nowNs(), starts);
      other.admitDue(clock.nowNs(), otherStarts);
      for (const auto& f : starts)
        if (f.location == tvAt) tvFetchedNs = clock.nowNs() - start - kOnMs * kNsPerMs;
      for (auto& f : std::vector<Fetches::Fetch>(starts)) {
        std::vector<Fetches::Fetch> more;
        (void)mine.ended(f.location, more);
      }
      for (auto& f : std::vector<Fetches::Fetch>(otherStarts)) {
        std::vector<Fetches::Fetch> more;
        (void)other.ended(f.location, more);
      }
      starts.clear();
      otherStarts.clear();
      if (ms % 1000 == 0) ASSERT_TRUE(mine.checkInvariants() && other.checkInvariants());
    }
    if (tvFetchedNs >= 0) {
      ++fetched;
      worstMs = std::max(worstMs, static_cast<int>(tvFetchedNs / kNsPerMs));
    }
  }
  std::printf(
      "[ NAMED    ] the TV's location fetched in %d of %d runs, at worst %d ms after its "
      "first announcement\n",
      fetched, kSeeds, worstMs);
  EXPECT_EQ(fetched, kSeeds);
  EXPECT_LE(worstMs, 30'000);
}

}  // namespace
}  // namespace kst::upnp
