// Who gets what of a device search, as tables. One hostile machine speaks
// from 127.0.0.10-13 (one link-layer address); the TV is 127.0.0.20 and,
// after a move, 127.0.0.21 (its link-layer address kept); 127.0.0.30,
// 127.0.0.31 and 127.0.1.1 are routed hosts that answered at their
// locations (no link-layer address known); 10.99.0.x are forged sources
// (never resolved, never answered).
#include "KSTNDLNA/UPnP/DeviceAdmission.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kst::upnp {
namespace {

using Verdict = DeviceAdmission::ClaimVerdict;
using Answer = DeviceAdmission::CheckAnswer;

const std::map<std::string, std::string, std::less<>> kNeighbours = {
    {"127.0.0.10", "02:00:00:00:00:aa"}, {"127.0.0.11", "02:00:00:00:00:aa"},
    {"127.0.0.12", "02:00:00:00:00:aa"}, {"127.0.0.13", "02:00:00:00:00:aa"},
    {"127.0.0.20", "02:00:00:00:00:7e"}, {"127.0.0.21", "02:00:00:00:00:7e"},
};

std::optional<std::string> neighbour(std::string_view ip) {
  auto it = kNeighbours.find(ip);
  if (it == kNeighbours.end()) return std::nullopt;
  return it->second;
}

class DeviceAdmissionTest : public ::testing::Test {
 protected:
  DeviceAdmissionTest() {
    for (const char* routed : {"127.0.0.30", "127.0.0.31", "127.0.1.1"})
      admission_.noteAnswered(routed);
  }
  ManualClock clock_;
  DeviceAdmission admission_{clock_, {}, neighbour};
};

TEST_F(DeviceAdmissionTest, Fetches) {
  using V = DeviceAdmission::FetchVerdict;
  // Two under way, two waiting; three for each sender.
  const DeviceAdmission::FetchPlaces places{2, 2, 3};
  using F = DeviceAdmission::Fetch;
  struct Row {
    const char* name;
    std::vector<F> held;
    const char* sender;
    V verdict;
    std::optional<size_t> displace;
  };
  const Row rows[] = {
      {"the first starts", {}, "127.0.0.10", V::kStart, std::nullopt},
      {"one machine's addresses share its bound",
       {{"127.0.0.10", true}, {"127.0.0.11", false}, {"127.0.0.12", false}},
       "127.0.0.13",
       V::kRefused,
       std::nullopt},
      {"waits while a waiting place is free",
       {{"127.0.0.10", true}, {"127.0.0.30", true}},
       "127.0.0.20",
       V::kWait,
       std::nullopt},
      {"takes the newest waiting place of a sender holding two more",
       {{"127.0.0.10", true}, {"127.0.0.11", true}, {"127.0.0.12", false}, {"127.0.0.31", false}},
       "127.0.0.20",
       V::kWait,
       2},
      {"not from a sender holding only one more",
       {{"127.0.0.30", true}, {"127.0.0.31", true}, {"127.0.0.10", false}, {"127.0.0.20", false}},
       "127.0.1.1",
       V::kRefused,
       std::nullopt},
      {"nor one more than a sender holding one already",
       {{"127.0.0.10", true}, {"127.0.0.20", true}, {"127.0.0.11", false}, {"127.0.0.31", false}},
       "127.0.0.21",
       V::kRefused,
       std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto a = admission_.admitFetch(r.held, r.sender, places);
    EXPECT_EQ(a.verdict, r.verdict);
    EXPECT_EQ(a.displace, r.displace);
  }
  // The sender with the fewest under way first: the hostile machine's other
  // address waits behind the routed host.
  const std::vector<F> held = {{"127.0.0.10", true}, {"127.0.0.11", false}, {"127.0.0.30", false}};
  EXPECT_EQ(admission_.nextFetch(held), 2u);
}

TEST_F(DeviceAdmissionTest, ListPlacesAndTheBudget) {
  using L = DeviceAdmission::Listed;
  // Three places, two for each sender.
  const std::vector<L> twoHostile = {{"127.0.0.10", 5}, {"127.0.0.11", 1}, {"127.0.0.30", 3}};
  auto place = admission_.admitToList(twoHostile, "127.0.0.12", 3, 2);
  EXPECT_FALSE(place.admitted);
  EXPECT_STREQ(place.why, "per sender");
  place = admission_.admitToList(twoHostile, "127.0.0.20", 3, 2);
  EXPECT_TRUE(place.admitted);
  EXPECT_EQ(place.evict, 1u) << "the least recently heard of the machine holding two more";
  place = admission_.admitToList(twoHostile, "127.0.0.31", 4, 2);
  EXPECT_TRUE(place.admitted);
  EXPECT_FALSE(place.evict);
  const std::vector<L> keptAndLapsed = {{"127.0.0.10", 5, false, true, 0, false, true},
                                        {"127.0.0.30", 7, false, true},
                                        {"127.0.0.31", 1}};
  place = admission_.admitToList(keptAndLapsed, "127.0.0.20", 3, 2);
  EXPECT_EQ(place.evict, 1u) << "a lapsed device, never a kept one";

  struct Row {
    const char* name;
    std::vector<L> listed;
    size_t budget;
    std::vector<size_t> victims;
  };
  const auto dev = [](const char* sender, size_t kb, bool renderer = false, bool kept = false) {
    return L{sender, 0, false, false, kb << 10, renderer, kept};
  };
  const Row rows[] = {
      {"within the budget", {dev("127.0.0.10", 10), dev("127.0.0.20", 10)}, 20 << 10, {}},
      {"one machine's many small devices go before the large TV",
       {dev("127.0.0.20", 538, true), dev("127.0.0.10", 459), dev("127.0.0.11", 459),
        dev("127.0.0.12", 459)},
       1500 << 10,
       {3}},
      {"senders of two devices before any sender's only one, most bytes first",
       {dev("127.0.0.20", 900, true), dev("127.0.0.30", 100), dev("127.0.0.30", 100),
        dev("127.0.0.10", 300), dev("127.0.0.11", 300)},
       1000 << 10,
       {4, 2, 3}},
      {"only devices: the largest that is no renderer first",
       {dev("127.0.0.20", 900, true), dev("127.0.0.30", 200), dev("127.0.0.31", 300)},
       1000 << 10,
       {2, 1}},
      {"never a kept one",
       {dev("127.0.0.20", 900, true, true), dev("127.0.0.30", 200, true)},
       100 << 10,
       {1}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(admission_.budgetVictims(r.listed, r.budget), r.victims);
  }
}

TEST_F(DeviceAdmissionTest, RefusalsAndDropsAreRememberedBySenderAndLocation) {
  using M = DeviceAdmission::Memory;
  const auto at = [](int i) {
    return "http://127.0.0.1" + std::to_string(i % 4) + ":80/d" + std::to_string(i) + ".xml";
  };
  const auto ip = [](int i) { return "127.0.0.1" + std::to_string(i % 4); };
  // The hostile machine's refusals, from four addresses, share one bound.
  const int n = static_cast<int>(admission_.limits().maxRefusalsPerSender) + 1;
  for (int i = 0; i < n; ++i) admission_.remember(M::kRefused, ip(i), at(i), 0);
  admission_.remember(M::kRefused, "127.0.0.30", "http://127.0.0.30/r.xml", 0);
  EXPECT_FALSE(admission_.isRemembered(ip(0), at(0))) << "the machine's oldest went";
  for (int i = 1; i < n; ++i) EXPECT_TRUE(admission_.isRemembered(ip(i), at(i))) << i;
  EXPECT_TRUE(admission_.isRemembered("127.0.0.30", "http://127.0.0.30/r.xml"));
  EXPECT_FALSE(admission_.isRemembered("127.0.0.31", "http://127.0.0.30/r.xml"));
  // A dropped device, for its lease; its drops do not push refusals out.
  admission_.remember(M::kDropped, "127.0.0.10", "http://127.0.0.10/big.xml",
                      clock_.nowNs() + 1800 * kNsPerSec);
  EXPECT_TRUE(admission_.isRemembered("127.0.0.10", "http://127.0.0.10/big.xml"));
  EXPECT_TRUE(admission_.isRemembered(ip(1), at(1)));
  clock_.advance(1800 * kNsPerSec);
  EXPECT_FALSE(admission_.isRemembered("127.0.0.10", "http://127.0.0.10/big.xml"));
}

TEST_F(DeviceAdmissionTest, UnknownSendersShareOneShare) {
  // A hundred forged sources hold one machine's share of the fetches; a
  // resolved TV still starts its own.
  using F = DeviceAdmission::Fetch;
  const DeviceAdmission::FetchPlaces places{32, 32, 8};
  std::vector<std::string> forged;
  for (int i = 0; i < 100; ++i) forged.push_back("10.99.0." + std::to_string(i));
  std::vector<F> held;
  size_t started = 0;
  for (const auto& f : forged) {
    if (admission_.admitFetch(held, f, places).verdict == DeviceAdmission::FetchVerdict::kRefused)
      continue;
    held.push_back({f, true});
    ++started;
  }
  EXPECT_EQ(started, places.maxPerSender);
  EXPECT_EQ(admission_.admitFetch(held, "127.0.0.20", places).verdict,
            DeviceAdmission::FetchVerdict::kStart);
}

// Claims on the TV (listed from 127.0.0.20) and on the hostile machine's own devices.
class DeviceAdmissionClaimTest : public DeviceAdmissionTest {
 protected:
  static constexpr const char* kTV = "http://127.0.0.20:49152/tv.xml";
  static DeviceAdmission::Claim claim(const std::string& device, const std::string& claimant,
                                      const std::string& path = "/x.xml") {
    return {device, device, claimant, "http://" + claimant + ":8080" + path, 1800};
  }
};

TEST_F(DeviceAdmissionClaimTest, ByebyesAreCheckedOnTheCheckedDevicesShareAndCostTheSenderNothing) {
  const auto& limits = admission_.limits();
  // The hostile machine says byebye for its own 16 devices, from four
  // addresses and from the TV's: its devices' checks take its machine's share.
  size_t started = 0;
  for (int d = 0; d < 16; ++d) {
    const std::string host = "127.0.0.1" + std::to_string(d % 4);
    started += admission_.admitByebye("h" + std::to_string(d), d < 4 ? "127.0.0.20" : host,
                                      "http://" + host + ":80/h" + std::to_string(d) + ".xml") ==
               Verdict::kCheck;
  }
  EXPECT_EQ(started, limits.maxChecksPerMachine);
  // The TV's own byebye (or anyone's for it) is checked at once all the same.
  EXPECT_EQ(admission_.admitByebye("tv", "127.0.0.20", kTV), Verdict::kCheck);
  // 20,000 more from forged sources hold nothing more: one check, no claim.
  for (int i = 0; i < 20'000; ++i)
    EXPECT_EQ(admission_.admitByebye(
                  "tv", "10.99." + std::to_string(i / 250) + "." + std::to_string(i % 250), kTV),
              Verdict::kHeld);
  EXPECT_EQ(admission_.checksUnderWay(), limits.maxChecksPerMachine + 1);
  EXPECT_EQ(admission_.claimsHeld(), 0u);
  // The TV answers: the byebye is refused but nothing is remembered against
  // its sender; one that came meanwhile has the TV checked again, and the
  // TV's own byebye then removes it.
  auto outcome = admission_.checkEnded("tv", kTV, Answer::kAnswers);
  EXPECT_FALSE(outcome.believed);
  EXPECT_FALSE(admission_.isRemembered("127.0.0.20", kTV));
  EXPECT_EQ(admission_.checksToStart(), std::vector<std::string>{"tv"});
  outcome = admission_.checkEnded("tv", kTV, Answer::kSilent);
  ASSERT_TRUE(outcome.believed);
  EXPECT_TRUE(outcome.believed->location.empty());
  // The waiting checks of the hostile machine start as its own end.
  (void)admission_.checkEnded("h0", "http://127.0.0.10:80/h0.xml", Answer::kAnswers);
  EXPECT_EQ(admission_.checksToStart().size(), 1u);
}

TEST_F(DeviceAdmissionClaimTest, ClaimsAreBoundedInAllAndPerClaimant) {
  // Copies of listed devices answered from many routed addresses: held up
  // to the bounds, each step on a table that holds no more.
  const auto& limits = admission_.limits();
  size_t held = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::string ip = "127.0.2." + std::to_string(i % 250);
    admission_.noteAnswered(ip);
    const auto v = admission_.admitClaim(claim("d" + std::to_string(i), ip), "http://127.0.0.30/d");
    held += v == Verdict::kCheck || v == Verdict::kHeld;
  }
  EXPECT_EQ(admission_.claimsHeld(), limits.maxClaims);
  EXPECT_EQ(held, limits.maxClaims);
  EXPECT_LE(admission_.checksUnderWay(), limits.maxChecks);
}

TEST_F(DeviceAdmissionClaimTest, TheTVKeepsItsUUIDWhileItsLocationAnswersAndTakesItBack) {
  const std::string tv[] = {"tv"};
  admission_.noteProven(tv, "127.0.0.20", kTV);
  EXPECT_TRUE(admission_.heldByAnother("tv", "127.0.0.12"));
  EXPECT_FALSE(admission_.heldByAnother("tv", "127.0.0.21"));
  EXPECT_TRUE(admission_.isKnownLocation(kTV));
  // Another machine's copy that answers with the UUID is decided by a check
  // of the TV's location: refused while it answers, and its sender and
  // location are not heard again for the hold.
  const auto hostile = claim("tv", "127.0.0.11", "/b.xml");
  EXPECT_EQ(admission_.admitClaim(hostile, kTV), Verdict::kCheck);
  auto outcome = admission_.checkEnded("tv", kTV, Answer::kAnswers);
  ASSERT_EQ(outcome.refused.size(), 1u);
  EXPECT_EQ(admission_.admitClaim(hostile, kTV), Verdict::kIgnored);
  // The TV restarts on a new port, then moves (same link-layer address):
  // its latest claim stands, nothing is held against it while it answers at
  // both, and it is believed first once its known location is silent.
  // Its check is the brief one of a move (AnswerFlow::kOwnMoveCheckBoundNs).
  EXPECT_FALSE(admission_.ownMoveHeld("tv"));
  EXPECT_EQ(admission_.admitClaim(claim("tv", "127.0.0.20", "/new.xml"), kTV), Verdict::kCheck);
  EXPECT_TRUE(admission_.ownMoveHeld("tv"));
  EXPECT_EQ(admission_.admitClaim(claim("tv", "127.0.0.21", "/moved.xml"), kTV), Verdict::kIgnored);
  outcome = admission_.checkEnded("tv", kTV, Answer::kAnswers);
  EXPECT_TRUE(outcome.refused.empty());
  EXPECT_FALSE(admission_.ownMoveHeld("tv"));
  EXPECT_FALSE(admission_.isRemembered("127.0.0.21", "http://127.0.0.21:8080/moved.xml"));
  EXPECT_EQ(admission_.admitClaim(claim("tv", "127.0.0.21", "/moved.xml"), kTV), Verdict::kCheck);
  EXPECT_EQ(admission_.admitByebye("tv", "127.0.0.10", kTV), Verdict::kHeld);
  outcome = admission_.checkEnded("tv", kTV, Answer::kSilent);
  ASSERT_TRUE(outcome.believed);
  EXPECT_EQ(outcome.believed->location, "http://127.0.0.21:8080/moved.xml");
  // However long unheard, the hold stands until its location is found
  // silent; another machine's claim is then held and checked again until
  // the location has been silent for UUIDHolders::kSilenceNs.
  admission_.noteProven(tv, "127.0.0.21", "http://127.0.0.21:8080/moved.xml");
  clock_.advance(3600 * kNsPerSec);
  EXPECT_TRUE(admission_.heldByAnother("tv", "127.0.0.12"));
  const auto other = claim("tv", "127.0.0.12", "/c.xml");
  EXPECT_EQ(admission_.admitClaim(other, "http://127.0.0.21:8080/moved.xml"), Verdict::kCheck);
  EXPECT_TRUE(admission_.isHeldBack("127.0.0.12", other.location)) << "not fetched while held";
  outcome = admission_.checkEnded("tv", "http://127.0.0.21:8080/moved.xml", Answer::kSilent);
  EXPECT_FALSE(outcome.believed);
  EXPECT_TRUE(outcome.checkAgain);
  EXPECT_EQ(admission_.claimsHeld(), 1u);
  clock_.advance(UUIDHolders::kSilenceNs);
  EXPECT_FALSE(admission_.heldByAnother("tv", "127.0.0.12"));
  outcome = admission_.checkEnded("tv", "http://127.0.0.21:8080/moved.xml", Answer::kSilent);
  ASSERT_TRUE(outcome.believed);
  EXPECT_EQ(outcome.believed->claimant, "127.0.0.12");
  EXPECT_FALSE(admission_.isHeldBack("127.0.0.12", other.location)) << "fetched at once";
  // The copy answering at its own location renews nothing of the TV's; the
  // TV comes back and takes its UUID back from the copy, decided on the
  // claimed UUID even where the copy's root has a UUID of its own.
  admission_.noteProven(tv, "127.0.0.12", "http://127.0.0.12:8080/c.xml");
  EXPECT_TRUE(admission_.isFirstHolder("tv", "127.0.0.20"));
  EXPECT_EQ(admission_.admitClaim({"evil", "tv", "127.0.0.21", "http://127.0.0.21/tv.xml", 1800},
                                  "http://127.0.0.12:8080/evil.xml"),
            Verdict::kTakesBack);
  // Its location answering again, the hold stands once more.
  admission_.noteProven(tv, "127.0.0.21", "http://127.0.0.21/tv.xml");
  EXPECT_TRUE(admission_.heldByAnother("tv", "127.0.0.12"));
}

TEST_F(DeviceAdmissionClaimTest, AFailedFetchIsHeldAgainstItsSenderAndLocation) {
  admission_.noteProven("tv", "127.0.0.20", kTV);
  admission_.rememberFailedFetch("127.0.0.10", "http://127.0.0.10/tv.xml", "tv");
  admission_.rememberFailedFetch("127.0.0.20", "http://127.0.0.20:1/tv.xml", "tv", true);
  EXPECT_TRUE(admission_.isRemembered("127.0.0.10", "http://127.0.0.10/tv.xml"));
  // Forged with the TV's address at a closed port: that port is held back
  // (none of the TV's places go to it), never the location for the TV.
  EXPECT_FALSE(admission_.isRemembered("127.0.0.20", "http://127.0.0.20:1/tv.xml"));
  EXPECT_TRUE(admission_.isHeldBack("127.0.0.20", "http://127.0.0.20:1/other.xml"));
  EXPECT_FALSE(admission_.isHeldBack("127.0.0.20", kTV));
  clock_.advance(admission_.limits().failedFetchHoldNs);
  EXPECT_FALSE(admission_.isRemembered("127.0.0.10", "http://127.0.0.10/tv.xml"));
  // Bounded per sender and in all, like refusals.
  for (int i = 0; i < 1000; ++i)
    admission_.rememberFailedFetch("10.99.0." + std::to_string(i % 200),
                                   "http://x/" + std::to_string(i), "u" + std::to_string(i));
  // (Beside the forged sources' share: the two entries of the lines above,
  // lapsed but not yet pushed out.)
  EXPECT_LE(admission_.remembered(), admission_.limits().maxFailuresPerSender + 2);
}

TEST_F(DeviceAdmissionClaimTest, AFalseNameHoldsThatUUIDAtThatLocationAndNothingElse) {
  // Datagrams forged with the TV's address name its location (known, or
  // new) under other UUIDs, and the TV answers there with its own: each
  // such name is false there for the failed fetches' hold, and nothing of
  // the location is held back.
  admission_.noteProven("tv", "127.0.0.20", kTV);
  const std::string newPort = "http://127.0.0.20:9090/tv.xml";
  for (const std::string& at : {std::string(kTV), newPort}) {
    SCOPED_TRACE(at);
    admission_.rememberFalseName("127.0.0.20", at, "forged");
    EXPECT_TRUE(admission_.isFalseName("127.0.0.20", at, "forged"));
    EXPECT_FALSE(admission_.isFalseName("127.0.0.20", at, "tv"));
    EXPECT_FALSE(admission_.isFalseName("127.0.0.20", at, "forged-2"));
    EXPECT_FALSE(admission_.isRemembered("127.0.0.20", at));
    EXPECT_FALSE(admission_.isHeldBack("127.0.0.20", at));
  }
  EXPECT_FALSE(admission_.isFalseName("127.0.0.20", "http://127.0.0.20:9091/tv.xml", "forged"));
  clock_.advance(admission_.limits().failedFetchHoldNs - 1);
  EXPECT_TRUE(admission_.isFalseName("127.0.0.20", newPort, "forged"));
  clock_.advance(1);
  EXPECT_FALSE(admission_.isFalseName("127.0.0.20", newPort, "forged"));
  // Bounded per machine and in all, like failures: a machine naming ever
  // new UUIDs keeps its share, its oldest going first.
  for (int i = 0; i < 200; ++i) admission_.noteAnswered("10.99.0." + std::to_string(i));
  for (int i = 0; i < 3000; ++i)
    admission_.rememberFalseName("10.99.0." + std::to_string(i % 200), "http://x/tv.xml",
                                 "g" + std::to_string(i));
  for (int i = 0; i < 1000; ++i)
    admission_.rememberFalseName("127.0.0.20", kTV, "f" + std::to_string(i));
  EXPECT_TRUE(admission_.isFalseName("127.0.0.20", kTV, "f999"));
  EXPECT_FALSE(admission_.isFalseName("127.0.0.20", kTV, "f0"));
  EXPECT_LE(admission_.remembered(), admission_.limits().maxFalseNames);
  EXPECT_TRUE(admission_.checkInvariants());
  EXPECT_FALSE(admission_.isHeldBack("127.0.0.20", kTV));
}

TEST_F(DeviceAdmissionClaimTest, WhatFailedIsHeldBackForLongerThanAMachinesFetchesCanCover) {
  // Datagrams forged with the TV's address and UUID: a path on its port
  // that answers 404, and closed ports. Each is
  // held back for the hold, the TV's machine as any other, so that a forged
  // set must be larger than the machine's rate times the hold to keep
  // anything of it waiting; the TV's known location only until its retry.
  admission_.noteProven("tv", "127.0.0.20", kTV);
  constexpr int64_t kRate = 4;  // DescriptionFetches::kFetchesPerSec
  const int64_t holdSec = admission_.limits().failedFetchHoldNs / kNsPerSec;
  ASSERT_GE(holdSec, 60);
  ASSERT_GE(admission_.limits().maxFailuresPerSender, static_cast<size_t>(kRate * holdSec));
  admission_.rememberFailedFetch("127.0.0.20", "http://127.0.0.20:49152/404.xml", "tv");
  for (int64_t port = 0; port < kRate * holdSec; ++port)
    admission_.rememberFailedFetch(
        "127.0.0.20", "http://127.0.0.20:" + std::to_string(1000 + port) + "/tv.xml", "tv", true);
  admission_.rememberFailedFetch("127.0.0.20", kTV, "tv", true);
  clock_.advance(admission_.limits().failedFetchHoldNs - kNsPerSec);
  EXPECT_TRUE(admission_.isHeldBack("127.0.0.20", "http://127.0.0.20:49152/404.xml"));
  for (int64_t port = 0; port < kRate * holdSec; ++port)
    ASSERT_TRUE(admission_.isHeldBack(
        "127.0.0.20", "http://127.0.0.20:" + std::to_string(1000 + port) + "/other.xml"))
        << port;
  EXPECT_FALSE(admission_.isHeldBack("127.0.0.20", kTV));
  clock_.advance(kNsPerSec);
  EXPECT_FALSE(admission_.isHeldBack("127.0.0.20", "http://127.0.0.20:49152/404.xml"));
}

TEST_F(DeviceAdmissionClaimTest, TheFirstHoldersMemoryKeepsAKeptTVAndForgetsAFloodersOwnFirst) {
  DeviceAdmission::Limits limits;
  limits.maxHolders = 8;
  DeviceAdmission admission(clock_, limits, neighbour);
  // A TV with three roots, then machines of one UUID each, one machine
  // listing ever new ones.
  const std::vector<std::string> roots = {"tv-a", "tv-b", "tv-c"};
  const auto kept = [](std::string_view uuid) { return uuid.substr(0, 3) == "tv-"; };
  admission.noteProven(roots, "127.0.0.20", "http://127.0.0.20/tv.xml", kept);
  for (int i = 0; i < 20; ++i) {
    const std::string ip = "127.0.3." + std::to_string(i);
    admission.noteAnswered(ip);
    const std::string one[] = {"m" + std::to_string(i)};
    admission.noteProven(one, ip, "http://" + ip + "/m.xml", kept);
    const std::string flood[] = {"h" + std::to_string(i)};
    const std::string from = "127.0.0.1" + std::to_string(i % 4);
    admission.noteProven(flood, from, "http://" + from + "/" + flood[0], kept);
    clock_.advance(kNsPerMs);
  }
  for (const auto& r : roots) EXPECT_TRUE(admission.isFirstHolder(r, "127.0.0.21")) << r;
  EXPECT_TRUE(admission.isFirstHolder("h19", "127.0.0.10"));
  EXPECT_FALSE(admission.isFirstHolder("h0", "127.0.0.10"));
  // Not kept, the TV's least recently heard root goes first as any.
  DeviceAdmission plain(clock_, limits, neighbour);
  plain.noteProven(roots, "127.0.0.20", "http://127.0.0.20/tv.xml");
  for (int i = 0; i < 6; ++i) {
    const std::string ip = "127.0.3." + std::to_string(i);
    plain.noteAnswered(ip);
    plain.noteProven("m" + std::to_string(i), ip, "http://" + ip + "/m.xml");
  }
  EXPECT_EQ(plain.isFirstHolder("tv-a", "127.0.0.20") + plain.isFirstHolder("tv-b", "127.0.0.20") +
                plain.isFirstHolder("tv-c", "127.0.0.20"),
            2);
}

TEST_F(DeviceAdmissionClaimTest, ARoutedHostIsItsAddress) {
  // No link-layer address: another address is another machine, refused
  // while the first answers at its location, believed once it is silent.
  const std::string known = "http://127.0.0.30:80/d.xml";
  admission_.noteProven("d", "127.0.0.30", known);
  EXPECT_TRUE(admission_.heldByAnother("d", "127.0.0.31"));
  EXPECT_EQ(admission_.admitClaim(claim("d", "127.0.0.31"), known), Verdict::kCheck);
  auto outcome = admission_.checkEnded("d", known, Answer::kAnswers);
  EXPECT_FALSE(outcome.believed);
  clock_.advance(admission_.limits().claimRefusalHoldNs);
  EXPECT_EQ(admission_.admitClaim(claim("d", "127.0.0.31"), known), Verdict::kCheck);
  outcome = admission_.checkEnded("d", known, Answer::kSilent);
  EXPECT_TRUE(outcome.checkAgain);
  clock_.advance(UUIDHolders::kSilenceNs);
  outcome = admission_.checkEnded("d", known, Answer::kSilent);
  ASSERT_TRUE(outcome.believed);
  EXPECT_EQ(outcome.believed->claimant, "127.0.0.31");
}

TEST_F(DeviceAdmissionClaimTest, AKnownLocationThatFailedIsAskedAgainSoonWhatIsHeldOfItsHost) {
  // The TV's own endpoint refuses a connection (still booting, or off when
  // the app started): its known location there is fetched again after a
  // short pause, whatever else failed at its host and port (a datagram
  // forged with its address, of another UUID). The other paths there are
  // held back like any closed port's: datagrams naming them after the TV
  // restarted elsewhere cost one fetch each per hold.
  admission_.rememberHolder("tv", "ll:02:00:00:00:00:7e", kTV);
  EXPECT_TRUE(admission_.isKnownLocation(kTV));
  admission_.rememberFailedFetch("127.0.0.20", "http://127.0.0.20:49152/x.xml", "other", true);
  EXPECT_TRUE(admission_.isHeldBack("127.0.0.20", "http://127.0.0.20:49152/x.xml"));
  EXPECT_TRUE(admission_.isHeldBack("127.0.0.20", "http://127.0.0.20:49152/y.xml"));
  EXPECT_FALSE(admission_.isHeldBack("127.0.0.20", kTV));
  admission_.rememberFailedFetch("127.0.0.20", kTV, "tv", true);
  EXPECT_TRUE(admission_.isHeldBack("127.0.0.20", kTV));
  clock_.advance(DeviceAdmission::kKnownLocationRetryNs);
  EXPECT_FALSE(admission_.isHeldBack("127.0.0.20", kTV));
  // Silent long enough: another machine's copy may be believed meanwhile.
  EXPECT_TRUE(admission_.heldByAnother("tv", "127.0.0.12"));
  clock_.advance(UUIDHolders::kSilenceNs);
  EXPECT_FALSE(admission_.heldByAnother("tv", "127.0.0.12"));
  // It answers again (at a new address with its link-layer address): held again.
  admission_.noteProven("tv", "127.0.0.21", "http://127.0.0.21:49152/tv.xml");
  EXPECT_TRUE(admission_.heldByAnother("tv", "127.0.0.12"));
  EXPECT_TRUE(admission_.isKnownLocation("http://127.0.0.21:49152/tv.xml"));
}

}  // namespace
}  // namespace kst::upnp
