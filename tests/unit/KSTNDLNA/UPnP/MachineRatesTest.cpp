// Each machine's one rate for the whole app, in virtual time: the control
// point's and the webOS search's fetch tables, identity checks and direct
// searches taking their turns from one MachineRates. 127.0.0.20 is the TV's
// machine; 10.99.x.y are off the link (beyond a router).
#include "KSTNDLNA/UPnP/MachineRates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "KSTNDLNA/UPnP/DescriptionFetches.h"
#include "KSTNDLNA/UPnP/DeviceAdmission.h"
#include "KSTNDLNA/UPnP/MachineSearches.h"
#include "support/RequestRate.h"

namespace kst::upnp {
namespace {

constexpr const char* kTVLinkLayer = "02:00:00:00:00:7e";
const std::string kTV = std::string("ll:") + kTVLinkLayer;

DeviceAdmission::Resolver neighbours() {
  return [](std::string_view ip) -> std::optional<std::string> {
    if (ip == "127.0.0.20") return kTVLinkLayer;
    return std::nullopt;
  };
}
bool offLink(std::string_view ip) { return ip.starts_with("10.99."); }

TEST(MachineRatesTest, AMachineHasItsBurstThenATurnEvery250ms) {
  MachineRates rates;
  const int64_t t0 = 1000 * kNsPerSec;
  for (int i = 0; i < MachineRates::kRequestBurst; ++i) EXPECT_TRUE(rates.tryTake(kTV, t0)) << i;
  EXPECT_FALSE(rates.tryTake(kTV, t0));
  EXPECT_EQ(rates.nextTurnNs(kTV, t0), t0 + MachineRates::kTurnNs);
  // Another machine's rate is its own.
  EXPECT_TRUE(rates.tryTake("ll:02:00:00:00:00:40", t0));
  // A check reserved now goes at the next turn, and the one after waits a turn more.
  EXPECT_EQ(rates.reserve(kTV, t0, t0), t0 + MachineRates::kTurnNs);
  EXPECT_EQ(rates.reserve(kTV, t0, t0), t0 + 2 * MachineRates::kTurnNs);
  EXPECT_FALSE(rates.tryTake(kTV, t0 + 3 * MachineRates::kTurnNs - 1));
  EXPECT_TRUE(rates.tryTake(kTV, t0 + 3 * MachineRates::kTurnNs));
  // A check asked for later than its turn goes when asked.
  EXPECT_EQ(rates.reserve(kTV, t0, t0 + 10 * kNsPerSec), t0 + 10 * kNsPerSec);
}

TEST(MachineRatesTest, ADirectSearchIsARequestInItsMachinesTurnsAndHasARateOfItsOwn) {
  MachineRates rates;
  const int64_t t0 = 1000 * kNsPerSec;
  // Two at once, then one a second; each a request turn.
  EXPECT_EQ(rates.takeSearch(kTV, t0), t0);
  EXPECT_EQ(rates.takeSearch(kTV, t0), t0);
  EXPECT_FALSE(rates.takeSearch(kTV, t0 + MachineRates::kSearchIntervalNs - 1));
  for (int i = 2; i < MachineRates::kRequestBurst; ++i) EXPECT_TRUE(rates.tryTake(kTV, t0)) << i;
  EXPECT_FALSE(rates.tryTake(kTV, t0));
  // The request turns spent again a second later: the next search waits
  // for its turn, which no fetch then takes.
  const int64_t t1 = t0 + MachineRates::kSearchIntervalNs;
  while (rates.tryTake(kTV, t1)) {
  }
  EXPECT_EQ(rates.takeSearch(kTV, t1), t1 + MachineRates::kTurnNs);
  EXPECT_FALSE(rates.tryTake(kTV, t1 + MachineRates::kTurnNs));
  EXPECT_TRUE(rates.tryTake(kTV, t1 + 2 * MachineRates::kTurnNs));
}

TEST(MachineRatesTest, AMachineNewHereGoesOnFromTheUnknownSendersRate) {
  MachineRates rates;
  const int64_t t0 = 1000 * kNsPerSec;
  for (int i = 0; i < MachineRates::kRequestBurst; ++i)
    EXPECT_TRUE(rates.tryTake(MachineRates::kUnknownMachine, t0));
  rates.noteAnswered("127.0.0.30");
  EXPECT_TRUE(rates.answered("127.0.0.30"));
  EXPECT_FALSE(rates.answered("127.0.0.31"));
  struct Row {
    const char* machine;
    bool burst;  // a burst of its own
  } rows[] = {
      {"127.0.0.30", false},
      // A neighbour the kernel resolved just now: until then what it sent
      // past its parking's bound was decided among the unknown senders.
      {"ll:02:00:00:00:00:41", false},
      {MachineRates::kOffLinkMachine, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.machine);
    EXPECT_EQ(rates.tryTake(row.machine, t0), row.burst);
    EXPECT_EQ(rates.nextTurnNs(row.machine, t0), row.burst ? t0 : t0 + MachineRates::kTurnNs);
  }
}

TEST(MachineRatesTest, AnAddressThatAnsweredKeepsItsTurnsUnderTheLinkLayerAddressItGetsLater) {
  // The TV answered before the kernel resolved its address: its burst went
  // to the address. Once the kernel names its machine, the link-layer
  // address has no burst of its own, and a search that still knows the TV
  // by its address takes the same turns.
  MachineRates rates;
  const int64_t t0 = 1000 * kNsPerSec;
  rates.noteAnswered("127.0.0.30");
  for (int i = 0; i < MachineRates::kRequestBurst; ++i)
    EXPECT_TRUE(rates.tryTake("127.0.0.30", t0));
  EXPECT_FALSE(rates.tryTake("127.0.0.30", t0));
  rates.resolved("127.0.0.30", "ll:02:00:00:00:00:30");
  EXPECT_FALSE(rates.tryTake("ll:02:00:00:00:00:30", t0));
  EXPECT_FALSE(rates.tryTake("127.0.0.30", t0));
  const int64_t next = t0 + MachineRates::kTurnNs;
  EXPECT_EQ(rates.nextTurnNs("ll:02:00:00:00:00:30", t0), next);
  EXPECT_EQ(rates.nextTurnNs("127.0.0.30", t0), next);
  EXPECT_TRUE(rates.tryTake("127.0.0.30", next));
  EXPECT_FALSE(rates.tryTake("ll:02:00:00:00:00:30", next));
  EXPECT_TRUE(rates.answered("127.0.0.30"));
  // An address that never answered is no alias: it stays among the
  // unknown senders, and the machine the kernel named keeps its own turns.
  rates.resolved("127.0.0.31", "ll:02:00:00:00:00:31");
  EXPECT_TRUE(rates.tryTake("ll:02:00:00:00:00:31", t0));
  EXPECT_FALSE(rates.answered("127.0.0.31"));
  EXPECT_TRUE(rates.checkInvariants());
}

TEST(MachineRatesTest, TheTablesAreBoundedAndTheMostRestedMachineIsForgottenFirst) {
  MachineRates rates(4, 4);
  const int64_t t0 = 1000 * kNsPerSec;
  // The TV spent its burst last: of five machines, the most rested goes.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(rates.tryTake("ll:m" + std::to_string(i), t0));
  for (int i = 0; i < MachineRates::kRequestBurst; ++i) EXPECT_TRUE(rates.tryTake(kTV, t0));
  EXPECT_EQ(rates.machines(), 4u);
  EXPECT_FALSE(rates.tryTake(kTV, t0));
  EXPECT_TRUE(rates.checkInvariants());
  for (int i = 0; i < 6; ++i) rates.noteAnswered("127.0.1." + std::to_string(i));
  EXPECT_FALSE(rates.answered("127.0.1.0"));
  EXPECT_TRUE(rates.answered("127.0.1.5"));
  EXPECT_TRUE(rates.checkInvariants());
}

// What one search keeps: its admission (the machines as it sees them) and
// its fetch table, both on the one rate of the app.
struct SearchTables {
  SearchTables(Clock& clock, std::shared_ptr<MachineRates> rates, DescriptionFetchPlaces places,
               int64_t delayNs, uint64_t seed)
      : admission(clock, {}, neighbours(), offLink, std::move(rates)),
        fetches(admission, places, seed),
        delayNs(delayNs) {}
  DeviceAdmission admission;
  DescriptionFetches<std::string> fetches;
  int64_t delayNs;  // before a datagram's fetch
};

// The control point's and the webOS search's tables (their places and
// waits), each offered `perStep` locations at `host` every 10 ms for
// `seconds`, every fetch answered at once; each asks a check of the TV every
// 2 s and a direct search of the sender every 500 ms. The times of every
// request to `host`, of both together; `fetched`: each table's fetches.
struct Requests {
  std::vector<int64_t> times;
  size_t fetched[2] = {0, 0};
};
Requests bothSearches(const std::string& host, int perStep, int seconds) {
  ManualClock clock;
  clock.advance(1000 * kNsPerSec);
  const auto rates = std::make_shared<MachineRates>();
  std::vector<std::unique_ptr<SearchTables>> searches;
  searches.push_back(std::make_unique<SearchTables>(
      clock, rates, DescriptionFetchPlaces{32, 32, 8, 16, 4, 1024}, 500 * kNsPerMs, 1));
  searches.push_back(
      std::make_unique<SearchTables>(clock, rates, DescriptionFetchPlaces{8, 8, 4, 4, 2, 0}, 0, 2));
  Requests out;
  auto& requests = out.times;
  const int64_t end = clock.nowNs() + seconds * kNsPerSec;
  int n = 0;
  for (int step = 0; clock.nowNs() < end; ++step) {
    const int64_t now = clock.nowNs();
    for (size_t which = 0; which < searches.size(); ++which) {
      auto& s = searches[which];
      std::vector<DescriptionFetches<std::string>::Fetch> starts;
      for (int i = 0; i < perStep; ++i) {
        // Each datagram from another address of the host's kind, naming a new location.
        const std::string from =
            host.starts_with("10.99.")
                ? "10.99." + std::to_string(n % 132 / 100) + "." + std::to_string(n % 132 % 100 + 1)
                : host;
        const std::string location = "http://" + from + ":49152/d" + std::to_string(++n) + ".xml";
        (void)s->fetches.offer(location, from, "tv", now, s->delayNs, starts, n % 7 == 0);
      }
      s->fetches.admitDue(now, starts);
      // Each answered at once, which may start a waiting one.
      while (!starts.empty()) {
        const auto f = starts.back();
        starts.pop_back();
        requests.push_back(now);
        ++out.fetched[which];
        EXPECT_TRUE(s->fetches.ended(f.location, starts));
      }
      if (step % 200 == 0) requests.push_back(s->fetches.reserve(host, now, now));
      // An off-link address is never sent a search.
      if (step % 50 == 0 && !s->admission.isOffLink(host))
        if (const auto at = s->admission.rates()->takeSearch(s->admission.machineOf(host), now))
          requests.push_back(*at);
    }
    clock.advance(10 * kNsPerMs);
  }
  std::erase_if(requests, [&](int64_t t) { return t >= end; });
  return out;
}

TEST(MachineRatesTest, BothSearchesTogetherSendAMachineAtMostTenRequestsInAnySecond) {
  // Fetches, checks and direct searches of both searches at the TV's
  // machine, and at the off-link addresses (132 of them, one machine).
  for (const char* host : {"127.0.0.20", "10.99.0.1"}) {
    SCOPED_TRACE(host);
    const auto [requests, fetched] = bothSearches(host, 5, 20);
    std::printf(
        "[ REQUESTS ] at %s: %zu in 20 s, at most %zu in a second; %zu fetches of the control "
        "point's, %zu of the webOS search's\n",
        host, requests.size(), test::mostInASecond(requests), fetched[0], fetched[1]);
    EXPECT_LE(test::mostInASecond(requests), 10u);
    // Its rate was spent throughout: 4 a second after the burst.
    EXPECT_GE(requests.size(), 70u);
    // Neither search's turns go to the other because its timer runs first.
    EXPECT_GE(std::min(fetched[0], fetched[1]), (fetched[0] + fetched[1]) / 3);
  }
}

TEST(MachineRatesTest, ATableWhoseTurnWasTakenHoldsTheNextEvenWhenItsTimerRunsLate) {
  // The machine's burst is spent; both tables wait for its next turn, which
  // the webOS search's takes: the control point's holds the one after. Its
  // timer runs late past that turn, while the other search spent the rate
  // again. Within MachineRates::kLateTurnNs it starts its fetch at once;
  // later than that it holds the next turn again, and starts its fetch then.
  struct Row {
    int64_t lateNs;  // past the held turn
    bool atOnce;
  } rows[] = {
      {2 * MachineRates::kTurnNs, true},
      {MachineRates::kLateTurnNs, true},
      {MachineRates::kLateTurnNs + 1, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.lateNs);
    ManualClock clock;
    const auto rates = std::make_shared<MachineRates>();
    SearchTables cp(clock, rates, DescriptionFetchPlaces{32, 32, 8, 16, 4, 1024}, 0, 1);
    SearchTables webOS(clock, rates, DescriptionFetchPlaces{8, 8, 4, 4, 2, 0}, 0, 2);
    while (rates->tryTake(kTV, clock.nowNs())) {
    }
    std::vector<DescriptionFetches<std::string>::Fetch> starts;
    const std::string ours = "http://127.0.0.20:49152/cp.xml";
    EXPECT_EQ(cp.fetches.offer(ours, "127.0.0.20", "tv", clock.nowNs(), 0, starts),
              DescriptionFetches<std::string>::Verdict::kDelayed);
    (void)webOS.fetches.offer("http://127.0.0.20:49152/w.xml", "127.0.0.20", "tv", clock.nowNs(), 0,
                              starts);
    clock.advance(MachineRates::kTurnNs);
    webOS.fetches.admitDue(clock.nowNs(), starts);
    ASSERT_EQ(starts.size(), 1u);
    starts.clear();
    cp.fetches.admitDue(clock.nowNs(), starts);
    EXPECT_TRUE(starts.empty());
    clock.advance(MachineRates::kTurnNs + row.lateNs);
    while (rates->tryTake(kTV, clock.nowNs())) {
    }
    cp.fetches.admitDue(clock.nowNs(), starts);
    if (!row.atOnce) {
      EXPECT_TRUE(starts.empty());
      const auto due = cp.fetches.timerDue();
      ASSERT_TRUE(due);
      EXPECT_GT(*due, clock.nowNs());
      clock.advance(*due - clock.nowNs());
      cp.fetches.admitDue(clock.nowNs(), starts);
    }
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].location, ours);
  }
}

TEST(MachineRatesTest, AHeldTurnUsedLateLeavesNoSecondWithMoreThanTenRequests) {
  // The control point's table holds the turn after the one another search
  // took, and nothing else asks the machine until its timer runs, late by
  // up to MachineRates::kLateTurnNs and past it; from then on the other
  // search takes every turn the rate gives. The held turn counts from when
  // it is used: with the burst that has rested meanwhile, still no more
  // than 10 requests in any second.
  for (const int64_t lateNs : {int64_t{0}, MachineRates::kTurnNs, MachineRates::kLateTurnNs,
                               MachineRates::kLateTurnNs + MachineRates::kTurnNs}) {
    SCOPED_TRACE(lateNs);
    ManualClock clock;
    const auto rates = std::make_shared<MachineRates>();
    SearchTables cp(clock, rates, DescriptionFetchPlaces{32, 32, 8, 16, 4, 1024}, 0, 1);
    std::vector<int64_t> times;
    while (rates->tryTake(kTV, clock.nowNs())) times.push_back(clock.nowNs());
    std::vector<DescriptionFetches<std::string>::Fetch> starts;
    (void)cp.fetches.offer("http://127.0.0.20:49152/cp.xml", "127.0.0.20", "tv", clock.nowNs(), 0,
                           starts);
    clock.advance(MachineRates::kTurnNs);
    ASSERT_TRUE(rates->tryTake(kTV, clock.nowNs()));
    times.push_back(clock.nowNs());
    cp.fetches.admitDue(clock.nowNs(), starts);
    ASSERT_TRUE(starts.empty());
    clock.advance(MachineRates::kTurnNs + lateNs);
    for (int ms = 0; ms < 3000; ++ms, clock.advance(kNsPerMs)) {
      cp.fetches.admitDue(clock.nowNs(), starts);
      for (size_t i = 0; i < starts.size(); ++i) times.push_back(clock.nowNs());
      starts.clear();
      while (rates->tryTake(kTV, clock.nowNs())) times.push_back(clock.nowNs());
    }
    EXPECT_LE(test::mostInASecond(times), 10u);
  }
}

// How late a table's timer runs: each time by `lateNs`, or at random
// (kRandom): anywhere up to a second past MachineRates::kLateTurnNs, or just
// short of, at or just past no lateness, a turn or kLateTurnNs.
int64_t latenessNs(std::optional<int64_t> lateNs, std::mt19937_64& random) {
  if (lateNs) return *lateNs;
  const auto below = [&](int64_t n) {
    return std::uniform_int_distribution<int64_t>(0, n - 1)(random);
  };
  if (below(4) == 0) return below(MachineRates::kLateTurnNs + kNsPerSec);
  const int64_t marks[] = {0, MachineRates::kTurnNs, MachineRates::kLateTurnNs};
  return std::max<int64_t>(0, marks[below(3)] + below(3) - 1);
}
constexpr std::optional<int64_t> kRandom;

// How the tables' timers run and what else asks the machine.
struct Timing {
  // How late the control point's timers run, the webOS search's punctual;
  // both at random when none.
  std::optional<int64_t> lateNs;
  int64_t answerNs = 0;  // each fetch answered within it (at once when 0)
  // Every 200 to 800 ms, a check of the TV reserved within a second from
  // now or a search sent to it.
  bool checks = true;
  // Each table is offered 1 to `locationsAtOnce` new locations at once,
  // `offerEveryNs` apart on average (at random).
  int64_t offerEveryNs = 35 * kNsPerMs;
  int64_t locationsAtOnce = 1;
};

// Both searches' tables at the TV's machine for `seconds`, offered new
// locations (one in five answered already), their timers run as `timing`
// says. The times of every request to the machine, and each table's fetches.
Requests withLateTimers(uint64_t seed, const Timing& timing, int seconds) {
  ManualClock clock;
  std::mt19937_64 random(seed);
  const auto below = [&](int64_t n) {
    return std::uniform_int_distribution<int64_t>(0, n - 1)(random);
  };
  const auto rates = std::make_shared<MachineRates>();
  SearchTables cp(clock, rates, DescriptionFetchPlaces{32, 32, 8, 16, 4, 1024}, 500 * kNsPerMs,
                  seed);
  SearchTables webOS(clock, rates, DescriptionFetchPlaces{8, 8, 4, 4, 2, 0}, 0, seed + 1);
  SearchTables* const tables[] = {&cp, &webOS};
  using Fetch = DescriptionFetches<std::string>::Fetch;
  // What is to happen when, to table `which`: its timer asked for `dueNs`
  // runs, or its fetch of `location` ends.
  struct Event {
    size_t which;
    int64_t dueNs;
    std::string location;
  };
  std::multimap<int64_t, Event> events;
  Requests out;
  const auto started = [&](size_t which, std::vector<Fetch>& starts) {
    for (const auto& f : starts) {
      out.times.push_back(clock.nowNs());
      ++out.fetched[which];
      events.emplace(clock.nowNs() + (timing.answerNs > 0 ? below(timing.answerNs) : 0),
                     Event{which, 0, f.location});
    }
    starts.clear();
    if (const auto due = tables[which]->fetches.timerDue()) {
      const int64_t late = which == 0 || !timing.lateNs ? latenessNs(timing.lateNs, random) : 0;
      events.emplace(*due + late, Event{which, *due, {}});
    }
  };
  const int64_t end = clock.nowNs() + seconds * kNsPerSec;
  int64_t nextOfferNs[2] = {clock.nowNs(), clock.nowNs()};
  int64_t nextCheckNs = timing.checks ? clock.nowNs() : end;
  int n = 0;
  while (clock.nowNs() < end) {
    int64_t next = std::min({nextOfferNs[0], nextOfferNs[1], nextCheckNs});
    if (!events.empty()) next = std::min(next, events.begin()->first);
    clock.set(next);
    const int64_t now = clock.nowNs();
    std::vector<Fetch> starts;
    if (!events.empty() && events.begin()->first == now) {
      const Event e = events.begin()->second;
      events.erase(events.begin());
      auto& fetches = tables[e.which]->fetches;
      if (e.location.empty()) {
        fetches.timerRan(e.dueNs);
        fetches.admitDue(now, starts);
      } else {
        EXPECT_TRUE(fetches.ended(e.location, starts));
      }
      started(e.which, starts);
      continue;
    }
    for (size_t which = 0; which < 2; ++which) {
      if (nextOfferNs[which] != now) continue;
      auto& s = *tables[which];
      for (int64_t i = 1 + below(timing.locationsAtOnce); i > 0; --i) {
        const std::string location = "http://127.0.0.20:49152/d" + std::to_string(++n) + ".xml";
        (void)s.fetches.offer(location, "127.0.0.20", "tv", now, s.delayNs, starts, n % 5 == 0);
      }
      started(which, starts);
      nextOfferNs[which] = now + 1 + below(2 * timing.offerEveryNs);
    }
    if (timing.checks && nextCheckNs == now) {
      if (below(3) == 0) {
        if (const auto at = rates->takeSearch(kTV, now)) out.times.push_back(*at);
      } else {
        out.times.push_back(
            tables[below(2)]->fetches.reserve("127.0.0.20", now, now + below(kNsPerSec)));
      }
      nextCheckNs = now + 200 * kNsPerMs + below(600 * kNsPerMs);
    }
  }
  EXPECT_TRUE(cp.fetches.checkInvariants());
  EXPECT_TRUE(webOS.fetches.checkInvariants());
  EXPECT_TRUE(rates->checkInvariants());
  std::erase_if(out.times, [&](int64_t t) { return t >= end; });
  return out;
}

TEST(MachineRatesTest, TimersRunningLateNeverLetASecondHoldMoreThanTenRequests) {
  // Both tables' timers run late at random, past their held turns among
  // others; checks and searches take turns of the same rate.
  size_t most = 0, requests = 0;
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    // Each machine's turns spent throughout, or resting now and then.
    const int64_t offerEveryNs[] = {35 * kNsPerMs, 400 * kNsPerMs, 1500 * kNsPerMs};
    const auto [times, fetched] = withLateTimers(
        seed, {kRandom, 300 * kNsPerMs, seed % 2 == 0, offerEveryNs[seed % 3], 6}, 30);
    most = std::max(most, test::mostInASecond(times));
    requests += times.size();
    EXPECT_LE(test::mostInASecond(times), 10u);
    // The machine was asked throughout, and each table had its share.
    EXPECT_GE(times.size(), 3u * 30);
    EXPECT_GE(std::min(fetched[0], fetched[1]), (fetched[0] + fetched[1]) / 4);
  }
  std::printf("[ REQUESTS ] %zu in 40 runs of 30 s, at most %zu in a second\n", requests, most);
}

TEST(MachineRatesTest, ATableWhoseTimersAlwaysRunLateStillHasItsShareAndNoTurnGoesUnused) {
  // The webOS search takes each turn when it comes; the control point's
  // timers run a little late each time, or by more than a turn, up to
  // MachineRates::kLateTurnNs: the turns held for it are its own all the
  // same, and none of the machine's turns goes unused.
  constexpr int kSeconds = 30;
  for (const int64_t lateNs : {kNsPerMs, 600 * kNsPerMs, MachineRates::kLateTurnNs}) {
    SCOPED_TRACE(lateNs);
    size_t fetched[2] = {0, 0};
    for (uint64_t seed = 1; seed <= 10; ++seed) {
      SCOPED_TRACE(seed);
      const auto out = withLateTimers(seed, {lateNs, 0, false}, kSeconds);
      EXPECT_LE(test::mostInASecond(out.times), 10u);
      // Every turn the rate gave before the end (the burst, then one every
      // 250 ms) was taken, but for one held for the control point that it
      // may use after the end.
      EXPECT_GE(out.times.size(),
                static_cast<size_t>(MachineRates::kRequestBurst +
                                    kSeconds * MachineRates::kRequestsPerSec - 2));
      fetched[0] += out.fetched[0];
      fetched[1] += out.fetched[1];
    }
    std::printf(
        "[ FETCHES  ] timers %lld ms late: %zu of the control point's, %zu of the webOS "
        "search's\n",
        static_cast<long long>(lateNs / kNsPerMs), fetched[0], fetched[1]);
    // The later its timers, the fewer turns it finds first; never none.
    EXPECT_GE(fetched[0], (fetched[0] + fetched[1]) / 16);
  }
}

TEST(MachineRatesTest, OffLinkAddressesAreOneMachineThatNothingMakesAMachineOfItsOwn) {
  ManualClock clock;
  auto rates = std::make_shared<MachineRates>();
  DeviceAdmission admission(clock, {}, neighbours(), offLink, rates);
  // Whatever answered: off the link, all one machine; on it, an address that
  // answered is a machine of its own.
  for (const char* ip : {"10.99.0.1", "10.99.0.2", "127.0.0.30"}) admission.noteAnswered(ip);
  admission.noteProven("tv-copy", "10.99.0.3", "http://10.99.0.3:80/d.xml");
  struct Row {
    const char* ip;
    std::string machine;
    bool offLink;
  } rows[] = {
      {"10.99.0.1", MachineRates::kOffLinkMachine, true},
      {"10.99.0.2", MachineRates::kOffLinkMachine, true},
      {"10.99.0.3", MachineRates::kOffLinkMachine, true},
      {"10.99.1.77", MachineRates::kOffLinkMachine, true},
      {"127.0.0.30", "127.0.0.30", false},
      {"127.0.0.31", MachineRates::kUnknownMachine, false},
      {"127.0.0.20", kTV, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ip);
    EXPECT_EQ(admission.machineOf(row.ip), row.machine);
    EXPECT_EQ(admission.isOffLink(row.ip), row.offLink);
    EXPECT_EQ(rates->answered(row.ip), row.ip == std::string("127.0.0.30"));
  }

  // Never sent a search: neither by address nor by the off-link machine's key.
  boost::asio::io_context io;
  MachineSearches::Limits limits;
  limits.offLink = [&](std::string_view ip) { return admission.isOffLink(ip); };
  auto searches = MachineSearches::create(io, clock, limits, rates);
  using V = MachineSearches::Verdict;
  for (const char* ip : {"10.99.0.1", "10.99.0.3"})
    EXPECT_EQ(searches->ask(ip, admission.machineOf(ip), "upnp:rootdevice", {}), V::kOffLink);
  EXPECT_EQ(searches->ask("127.0.0.31", MachineRates::kOffLinkMachine, "upnp:rootdevice", {}),
            V::kOffLink);
  EXPECT_EQ(searches->underWay(), 0u);
  EXPECT_TRUE(rates->checkInvariants());
  EXPECT_TRUE(admission.checkInvariants());
}

}  // namespace
}  // namespace kst::upnp
