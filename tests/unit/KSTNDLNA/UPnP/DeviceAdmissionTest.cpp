// Who gets what of a device search, as tables. One hostile machine speaks
// from 127.0.0.10-13 (one link-layer address); the TV is 127.0.0.20 and,
// after a move, 127.0.0.21 (its link-layer address kept); 127.0.0.30 and
// 127.0.0.31 are routed hosts (no link-layer address known).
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
  ManualClock clock_;
  DeviceAdmission admission_{clock_, {}, neighbour};
};

TEST_F(DeviceAdmissionTest, AMachineIsOneSenderWhateverItsAddresses) {
  EXPECT_EQ(admission_.machineOf("127.0.0.11"), "ll:02:00:00:00:00:aa");
  EXPECT_EQ(admission_.machineOf("127.0.0.30"), "127.0.0.30");
  EXPECT_TRUE(admission_.sameMachine("127.0.0.10", "127.0.0.13"));
  EXPECT_TRUE(admission_.sameMachine("127.0.0.20", "127.0.0.21"));
  EXPECT_TRUE(admission_.sameMachine("127.0.0.30", "127.0.0.30"));
  EXPECT_FALSE(admission_.sameMachine("127.0.0.30", "127.0.0.31"));
  EXPECT_FALSE(admission_.sameMachine("127.0.0.10", "127.0.0.20"));
}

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

// Claims on the TV (listed from 127.0.0.20) and on the hostile machine's own devices.
class DeviceAdmissionClaimTest : public DeviceAdmissionTest {
 protected:
  static constexpr const char* kTV = "http://127.0.0.20:49152/tv.xml";
  static DeviceAdmission::Claim claim(const std::string& device, const std::string& claimant,
                                      const std::string& path = "/x.xml") {
    return {device, device, claimant, path.empty() ? "" : "http://" + claimant + ":8080" + path,
            1800};
  }
};

TEST_F(DeviceAdmissionClaimTest, ChecksAreChargedToTheClaimantAndTheOwnMachineHasItsOwn) {
  const auto& limits = admission_.limits();
  // The hostile machine claims its own 16 devices from four addresses: it is
  // charged its share of checks, whatever devices it claims, and holds no
  // more claims than that.
  size_t started = 0;
  for (int d = 0; d < 16; ++d) {
    const std::string host = "127.0.0.1" + std::to_string(d % 4);
    const auto v = admission_.admitClaim(claim("h" + std::to_string(d), host),
                                         "http://" + host + ":80/h" + std::to_string(d) + ".xml");
    started += v == Verdict::kCheck;
  }
  EXPECT_EQ(started, limits.maxChecksPerClaimant);
  EXPECT_EQ(admission_.admitClaim(claim("tv", "127.0.0.13"), kTV), Verdict::kDropped);
  // Routed hosts claim devices of other hosts until the checks are full.
  for (size_t i = 0; i <= limits.maxChecks; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(
        admission_.admitClaim(claim("r" + n, "127.0.1." + n), "http://127.0.2." + n + "/r.xml"),
        i < limits.maxChecks ? Verdict::kCheck : Verdict::kDropped)
        << i;
  }
  // The TV's move (same link-layer address) and restart (same address) are
  // checked at once all the same.
  EXPECT_EQ(admission_.admitClaim(claim("tv", "127.0.0.21"), kTV), Verdict::kCheck);
  EXPECT_EQ(admission_.admitClaim(claim("tv2", "127.0.0.20"), "http://127.0.0.20:1/tv2.xml"),
            Verdict::kCheck);
  EXPECT_EQ(admission_.checksUnderWay(), limits.maxChecksPerClaimant + limits.maxChecks + 2);
  // An own machine's claim past its pool waits for a check to end.
  DeviceAdmission::Limits one;
  one.maxOwnChecks = 1;
  DeviceAdmission small(clock_, one, neighbour);
  EXPECT_EQ(small.admitClaim(claim("tv", "127.0.0.21"), kTV), Verdict::kCheck);
  EXPECT_EQ(small.admitClaim(claim("h", "127.0.0.10"), "http://127.0.0.11/h.xml"), Verdict::kHeld);
  EXPECT_TRUE(small.checksToStart().empty());
  (void)small.checkEnded("tv", kTV, Answer::kAnswers);
  EXPECT_EQ(small.checksToStart(), std::vector<std::string>{"h"});
}

TEST_F(DeviceAdmissionClaimTest, TheOwnMachineWinsAndTakesItsUUIDBack) {
  admission_.noteListed("tv", "127.0.0.20");
  // A hostile claim every 50 ms: one held, the rest cost nothing.
  EXPECT_EQ(admission_.admitClaim(claim("tv", "127.0.0.10", "/a.xml"), kTV), Verdict::kCheck);
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(admission_.admitClaim(claim("tv", "127.0.0.1" + std::to_string(i % 4),
                                          "/q" + std::to_string(i) + ".xml"),
                                    kTV),
              Verdict::kIgnored);
  // The TV restarts on a new port meanwhile: held beside it.
  const auto restart = claim("tv", "127.0.0.20", "/new.xml");
  EXPECT_EQ(admission_.admitClaim(restart, kTV), Verdict::kHeld);
  EXPECT_EQ(admission_.claimsHeld(), 2u);
  // Its old port is silent: the TV's own claim is believed, not the first made.
  auto outcome = admission_.checkEnded("tv", kTV, Answer::kSilent);
  ASSERT_TRUE(outcome.believed);
  EXPECT_EQ(outcome.believed->location, restart.location);
  EXPECT_TRUE(outcome.refused.empty());
  EXPECT_EQ(admission_.claimsHeld(), 0u);
  EXPECT_EQ(admission_.checksUnderWay(), 0u);

  // While the TV answers, a claim is refused and its location remembered.
  const auto hostile = claim("tv", "127.0.0.11", "/b.xml");
  EXPECT_EQ(admission_.admitClaim(hostile, restart.location), Verdict::kCheck);
  outcome = admission_.checkEnded("tv", restart.location, Answer::kAnswers);
  ASSERT_EQ(outcome.refused.size(), 1u);
  EXPECT_FALSE(outcome.believed);
  EXPECT_EQ(admission_.admitClaim(hostile, restart.location), Verdict::kIgnored);
  clock_.advance(admission_.limits().claimRefusalHoldNs);
  EXPECT_EQ(admission_.admitClaim(hostile, restart.location), Verdict::kCheck);
  // With the TV switched off, another machine's claim is believed (the TV
  // answers nowhere) ...
  outcome = admission_.checkEnded("tv", restart.location, Answer::kSilent);
  ASSERT_TRUE(outcome.believed);
  EXPECT_EQ(outcome.believed->claimant, "127.0.0.11");
  // ... until the TV announces itself again, from either of its addresses.
  const std::string hostileCopy = hostile.location;
  EXPECT_EQ(admission_.admitClaim(claim("tv", "127.0.0.21", "/back.xml"), hostileCopy),
            Verdict::kTakesBack);
  EXPECT_EQ(admission_.admitClaim(claim("tv", "127.0.0.12", "/c.xml"), hostileCopy),
            Verdict::kCheck)
      << "another machine's claim on the copy is checked as any";
  EXPECT_FALSE(admission_.isFirstHolder("tv", "127.0.0.10"));
  EXPECT_FALSE(admission_.isFirstHolder("tv", "127.0.0.30"));
}

TEST_F(DeviceAdmissionClaimTest, AMachineListingEverNewUUIDsForgetsItsOwnFirst) {
  DeviceAdmission::Limits limits;
  limits.maxHolders = 3;
  DeviceAdmission admission(clock_, limits, neighbour);
  admission.noteListed("tv", "127.0.0.20");
  for (int i = 0; i < 10; ++i)
    admission.noteListed("h" + std::to_string(i), "127.0.0.1" + std::to_string(i % 4));
  EXPECT_TRUE(admission.isFirstHolder("tv", "127.0.0.21"));
  EXPECT_TRUE(admission.isFirstHolder("h9", "127.0.0.10"));
  EXPECT_FALSE(admission.isFirstHolder("h0", "127.0.0.10"));
}

TEST_F(DeviceAdmissionClaimTest, ARoutedHostIsItsAddress) {
  // No link-layer address: another address is another machine (a TV's move
  // is believed only once its old location is silent).
  const std::string known = "http://127.0.0.30:80/d.xml";
  admission_.noteListed("d", "127.0.0.30");
  EXPECT_EQ(admission_.admitClaim(claim("d", "127.0.0.31"), known), Verdict::kCheck);
  const auto outcome = admission_.checkEnded("d", known, Answer::kSilent);
  ASSERT_TRUE(outcome.believed);
  EXPECT_EQ(outcome.believed->claimant, "127.0.0.31");
  // Its byebye is its own: checked on a kept place.
  EXPECT_EQ(admission_.admitClaim(claim("d", "127.0.0.30", ""), known), Verdict::kCheck);
  EXPECT_EQ(admission_.checkEnded("d", known, Answer::kGone).believed, std::nullopt);
}

}  // namespace
}  // namespace kst::upnp
