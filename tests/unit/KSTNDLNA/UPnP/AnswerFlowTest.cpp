// The flow from an answer to a claim, a check, a refusal or a move, as both
// searches run it, against a search that records what it is told to do, in
// virtual time. The TV is 127.0.0.20 and, after a move, 127.0.0.21 (its
// link-layer address kept); one hostile machine speaks from 127.0.0.10-11.
#include "KSTNDLNA/UPnP/AnswerFlow.h"
#include "TestNeighbours.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kst::upnp {
namespace {

using Answer = DeviceAdmission::CheckAnswer;

std::optional<std::string> neighbour(std::string_view ip) { return test::twoMachinesNeighbour(ip); }

const std::string kTV = "http://127.0.0.20:8080/tv.xml";
const std::string kNewPort = "http://127.0.0.20:9090/tv.xml";
const std::string kCopy = "http://127.0.0.11:8080/tv.xml";

class RecordingSearch : public AnswerFlow::Search {
 public:
  struct CheckFetch {
    std::string device, known;
    int64_t delayNs = 0, boundNs = 0;
  };
  std::map<std::string, std::string, std::less<>> listed;    // device -> known location
  std::map<std::string, std::string, std::less<>> carriers;  // embedded UUID -> listed device
  int64_t turnAtNs = 0;                                      // the machine's next turn
  bool holderFetching = false;
  // Every listing's lease (the fixture sets it).
  Lease lease;
  std::vector<int64_t> leaseSecs;  // the leases extended to
  std::vector<CheckFetch> checks;
  // `leases`: the listings whose own location was named.
  std::vector<std::string> answeredFetches, renewed, leases, unlisted, asked, kinds, lines;
  std::vector<int64_t> answeredLeaseSecs;  // of the fetches as ones that answered

  std::optional<std::string> listedAt(std::string_view device) override {
    auto it = listed.find(device);
    if (it == listed.end()) return std::nullopt;
    return it->second;
  }
  std::optional<Listing> listingOf(std::string_view uuid) override {
    const auto carrier = carriers.find(uuid);
    const std::string device(carrier == carriers.end() ? uuid : carrier->second);
    const auto it = listed.find(device);
    if (it == listed.end()) return std::nullopt;
    return Listing{device, it->second};
  }
  bool unlist(const std::string& device, const std::string& known) override {
    auto it = listed.find(device);
    if (it == listed.end() || it->second != known) return false;
    listed.erase(it);
    unlisted.push_back(device);
    return true;
  }
  void renew(const std::string& device, const std::string&) override { renewed.push_back(device); }
  std::optional<Lease> leaseNamed(const std::string& device, const std::string& location) override {
    leases.push_back(device);
    if (listedAt(device) != location) return std::nullopt;
    return lease;
  }
  void extendLease(const std::string&, const std::string&, int64_t leaseSec) override {
    leaseSecs.push_back(leaseSec);
  }
  int64_t reserveTurn(const std::string&, int64_t earliestNs) override {
    return std::max(earliestNs, turnAtNs);
  }
  void fetchForCheck(const std::string& device, const std::string& known, int64_t delayNs,
                     int64_t boundNs) override {
    checks.push_back({device, known, delayNs, boundNs});
  }
  void fetchAnswered(const std::string& location, const std::string&, const std::string&,
                     int64_t leaseSec) override {
    answeredFetches.push_back(location);
    answeredLeaseSecs.push_back(leaseSec);
  }
  bool fetchingFromHolder(std::string_view) override { return holderFetching; }
  void askMachine(const std::string& address) override { asked.push_back(address); }
  bool isKept(std::string_view) override { return false; }
  void log(const std::string& line) override { lines.push_back(line); }
  void note(const std::string&, std::string_view kind, const std::string& line) override {
    kinds.emplace_back(kind);
    lines.push_back(line);
  }
};

// The TV proved its UUID at kTV and is listed there, with a lease of half
// an hour from now, when its location answered.
class AnswerFlowTest : public ::testing::Test {
 protected:
  AnswerFlowTest() {
    const std::string tv[] = {"tv"};
    flow_.proven(tv, "127.0.0.20", kTV);
    search_.listed["tv"] = kTV;
    search_.lease = {clock_.nowNs() + 1800 * kNsPerSec, clock_.nowNs(), 1800};
  }
  ManualClock clock_;
  DeviceAdmission admission_{clock_, {}, neighbour};
  RecordingSearch search_;
  AnswerFlow flow_{
      admission_, clock_, search_, {"", "device", "listing"}, {2 * kNsPerSec, 10 * kNsPerSec}};
};

enum class Asks { kByebye, kClaim };

struct CheckStartRow {
  const char* name;
  Asks asks;
  const char* sender;
  const std::string* location;  // of a claim
  int64_t turnAtNs;             // from now
  int64_t delayNs, boundNs;
};

class CheckStartTest : public AnswerFlowTest,
                       public ::testing::WithParamInterface<CheckStartRow> {};

TEST_P(CheckStartTest, StartsInItsMachinesTurn) {
  const auto& row = GetParam();
  search_.turnAtNs = clock_.nowNs() + row.turnAtNs;
  if (row.asks == Asks::kByebye)
    flow_.byebye("tv", row.sender);
  else
    EXPECT_FALSE(flow_.claim("tv", "tv", row.sender, *row.location, 1800));
  ASSERT_EQ(search_.checks.size(), 1u);
  EXPECT_EQ(search_.checks[0].known, kTV);
  EXPECT_EQ(search_.checks[0].delayNs, row.delayNs);
  EXPECT_EQ(search_.checks[0].boundNs, row.boundNs);
  EXPECT_TRUE(search_.unlisted.empty());
}

// A table row's name as a test's: each character but letters and digits made '_'.
constexpr auto RowName = [](const auto& info) {
  std::string name = info.param.name;
  for (char& c : name)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
};

INSTANTIATE_TEST_SUITE_P(
    AnswerFlow, CheckStartTest,
    ::testing::Values(
        CheckStartRow{"a byebye waits the delay", Asks::kByebye, "127.0.0.10", nullptr, 0,
                      2 * kNsPerSec, 10 * kNsPerSec},
        CheckStartRow{"another machine's claim waits the delay", Asks::kClaim, "127.0.0.11", &kCopy,
                      0, 2 * kNsPerSec, 10 * kNsPerSec},
        CheckStartRow{"its own machine's move is asked at once and briefly", Asks::kClaim,
                      "127.0.0.20", &kNewPort, 0, 0, AnswerFlow::kOwnMoveCheckBoundNs},
        CheckStartRow{"a machine without a turn waits for one", Asks::kByebye, "127.0.0.10",
                      nullptr, 5 * kNsPerSec, 5 * kNsPerSec, 10 * kNsPerSec},
        CheckStartRow{"its own move waits for its machine's turn too", Asks::kClaim, "127.0.0.20",
                      &kNewPort, 1 * kNsPerSec, 1 * kNsPerSec, AnswerFlow::kOwnMoveCheckBoundNs}),
    RowName);

struct CheckEndRow {
  const char* name;
  Asks asks;
  const char* sender;
  const std::string* location;
  Answer answer;
  bool renewed, unlisted;
  std::vector<std::string> fetched;  // as one that answered
  std::vector<std::string> kinds;    // throttled lines
  size_t checks;                     // started in all
};

class CheckEndTest : public AnswerFlowTest, public ::testing::WithParamInterface<CheckEndRow> {};

TEST_P(CheckEndTest, TheAnswerDecides) {
  const auto& row = GetParam();
  if (row.asks == Asks::kByebye)
    flow_.byebye("tv", row.sender);
  else
    EXPECT_FALSE(flow_.claim("tv", "tv", row.sender, *row.location, 1800));
  ASSERT_EQ(search_.checks.size(), 1u);
  if (row.answer == Answer::kGone) search_.listed.clear();
  const std::string tv[] = {"tv"};
  flow_.checked("tv", tv, kTV, row.answer);
  EXPECT_EQ(!search_.renewed.empty(), row.renewed);
  EXPECT_EQ(!search_.unlisted.empty(), row.unlisted);
  EXPECT_EQ(search_.answeredFetches, row.fetched);
  EXPECT_EQ(search_.kinds, row.kinds);
  EXPECT_EQ(search_.checks.size(), row.checks);
  // Only a silent known location has its machine asked where it went.
  EXPECT_EQ(search_.asked.size(), row.answer == Answer::kSilent ? 1u : 0u);
  EXPECT_EQ(admission_.checksUnderWay(), row.checks - 1);
}

INSTANTIATE_TEST_SUITE_P(
    AnswerFlow, CheckEndTest,
    ::testing::Values(
        CheckEndRow{"its own move is believed once the known location is silent",
                    Asks::kClaim,
                    "127.0.0.21",
                    &kNewPort,
                    Answer::kSilent,
                    false,
                    true,
                    {kNewPort},
                    {},
                    1},
        CheckEndRow{"another machine's copy is refused while the holder answers",
                    Asks::kClaim,
                    "127.0.0.11",
                    &kCopy,
                    Answer::kAnswers,
                    true,
                    false,
                    {},
                    {"copy refused"},
                    1},
        CheckEndRow{"another machine's copy is checked again while the holder is newly silent",
                    Asks::kClaim,
                    "127.0.0.11",
                    &kCopy,
                    Answer::kSilent,
                    false,
                    false,
                    {},
                    {},
                    2},
        CheckEndRow{"a byebye is refused while the location answers",
                    Asks::kByebye,
                    "127.0.0.10",
                    nullptr,
                    Answer::kAnswers,
                    true,
                    false,
                    {},
                    {"byebye refused"},
                    1},
        CheckEndRow{"a byebye is believed once the location is silent",
                    Asks::kByebye,
                    "127.0.0.10",
                    nullptr,
                    Answer::kSilent,
                    false,
                    true,
                    {},
                    {},
                    1},
        CheckEndRow{"a device gone meanwhile ends its claims",
                    Asks::kClaim,
                    "127.0.0.21",
                    &kNewPort,
                    Answer::kGone,
                    false,
                    false,
                    {},
                    {},
                    1}),
    RowName);

struct CopyRow {
  const char* name;
  std::vector<std::string> uuids;  // the answer's tree
  const char* sender;
  const std::string* location;
  bool holderFetching;
  bool refused;
  std::vector<std::string> fetched;  // the holder's location, asked
};

class CopyTest : public AnswerFlowTest, public ::testing::WithParamInterface<CopyRow> {};

TEST_P(CopyTest, RefusedWhileTheHolderIsHeard) {
  const auto& row = GetParam();
  search_.listed.clear();  // the TV is not listed: its holder is remembered
  search_.holderFetching = row.holderFetching;
  EXPECT_EQ(flow_.refuseCopy(row.uuids, row.sender, *row.location), row.refused);
  EXPECT_EQ(search_.answeredFetches, row.fetched);
  EXPECT_EQ(admission_.isHeldBack(row.sender, *row.location), row.refused);
  if (row.refused) EXPECT_EQ(search_.kinds, std::vector<std::string>{"copy refused"});
}

INSTANTIATE_TEST_SUITE_P(
    AnswerFlow, CopyTest,
    ::testing::Values(CopyRow{"another machine's copy has the holder asked",
                              {"tv"},
                              "127.0.0.11",
                              &kCopy,
                              false,
                              true,
                              {kTV}},
                      CopyRow{"a UUID embedded in another root counts",
                              {"other", "tv"},
                              "127.0.0.11",
                              &kCopy,
                              false,
                              true,
                              {kTV}},
                      CopyRow{"not while the holder's machine is fetched for it",
                              {"tv"},
                              "127.0.0.11",
                              &kCopy,
                              true,
                              true,
                              {}},
                      CopyRow{"another machine at the holder's own location finds it silent there",
                              {"tv"},
                              "127.0.0.11",
                              &kTV,
                              false,
                              true,
                              {}},
                      CopyRow{"the holder's own machine elsewhere is no copy",
                              {"tv"},
                              "127.0.0.21",
                              &kNewPort,
                              false,
                              false,
                              {}}),
    RowName);

using Verdict = AnswerFlow::Verdict;

struct FrontRow {
  const char* name;
  std::vector<std::string> tree;  // root first
  const char* announced;
  const char* sender;
  const std::string* location;
  bool listed;  // the TV is listed at kTV (else only its holder is remembered)
  Verdict verdict;
  bool heldBack;                     // the answer's location (a claim's, while it is held)
  bool falseName;                    // the announced UUID, at that location only
  std::vector<std::string> kinds;    // throttled lines
  std::vector<int64_t> checkDelays;  // the checks started, by delay
  std::vector<std::string> fetched;  // as one that answered
};

void PrintTo(const FrontRow& row, std::ostream* os) { *os << row.name; }

class FrontTest : public AnswerFlowTest, public ::testing::WithParamInterface<FrontRow> {};

TEST_P(FrontTest, TheAnswersTreeDecides) {
  const auto& row = GetParam();
  if (!row.listed) search_.listed.clear();
  search_.carriers["tv-dlna"] = "tv";
  // The TV's location was found silent: only an answer there renews its hold.
  admission_.noteSilent("tv", kTV);
  // (A device listed is proven by the search once it is listed.)
  const bool renews = row.verdict == Verdict::kProven;
  EXPECT_EQ(
      flow_.answered(row.tree, row.tree.front(), row.announced, row.sender, *row.location, 1800),
      row.verdict);
  EXPECT_EQ(admission_.isHeldBack(row.sender, *row.location), row.heldBack);
  EXPECT_EQ(admission_.isFalseName(row.sender, *row.location, row.announced), row.falseName);
  // What is false is that name there, nowhere else and no other name.
  EXPECT_FALSE(admission_.isFalseName(row.sender, kNewPort == *row.location ? kTV : kNewPort,
                                      row.announced));
  EXPECT_FALSE(admission_.isFalseName(row.sender, *row.location, "some-other"));
  EXPECT_EQ(search_.kinds, row.kinds);
  std::vector<int64_t> delays;
  for (const auto& check : search_.checks) delays.push_back(check.delayNs);
  EXPECT_EQ(delays, row.checkDelays);
  EXPECT_EQ(search_.answeredFetches, row.fetched);
  EXPECT_TRUE(search_.unlisted.empty());
  const auto holder = admission_.holders().holderOf("tv");
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->silentSinceNs == 0, renews) << "the TV's hold renewed";
}

INSTANTIATE_TEST_SUITE_P(
    AnswerFlow, FrontTest,
    ::testing::Values(
        FrontRow{"its own location renews its holds and nothing more",
                 {"tv"},
                 "tv",
                 "127.0.0.20",
                 &kTV,
                 true,
                 Verdict::kProven,
                 false,
                 false,
                 {},
                 {},
                 {}},
        FrontRow{"an embedded UUID at its root's location is that device",
                 {"tv", "tv-dlna"},
                 "tv-dlna",
                 "127.0.0.20",
                 &kTV,
                 true,
                 Verdict::kProven,
                 false,
                 false,
                 {},
                 {},
                 {}},
        FrontRow{"a known location answers for its own UUIDs whatever a datagram named",
                 {"tv"},
                 "other",
                 "127.0.0.20",
                 &kTV,
                 true,
                 Verdict::kProven,
                 false,
                 true,
                 {},
                 {},
                 {}},
        FrontRow{"another location without the announced UUID is listed as its tree says",
                 {"new"},
                 "other",
                 "127.0.0.11",
                 &kCopy,
                 true,
                 Verdict::kList,
                 false,
                 true,
                 {},
                 {},
                 {}},
        FrontRow{"the holder's answer without a forged UUID while unlisted is listed as itself",
                 {"tv"},
                 "forged",
                 "127.0.0.20",
                 &kNewPort,
                 false,
                 Verdict::kList,
                 false,
                 true,
                 {},
                 {},
                 {}},
        FrontRow{"the holder's answer without a forged UUID while listed elsewhere is its move",
                 {"tv"},
                 "forged",
                 "127.0.0.20",
                 &kNewPort,
                 true,
                 Verdict::kClaimed,
                 false,
                 true,
                 {},
                 {0},
                 {}},
        FrontRow{"a root that embeds a UUID another machine holds is refused",
                 {"hostile", "tv"},
                 "hostile",
                 "127.0.0.11",
                 &kCopy,
                 false,
                 Verdict::kRefused,
                 true,
                 false,
                 {"copy refused"},
                 {},
                 {}},
        FrontRow{"another machine's root of a listed UUID is a claim, checked after the delay",
                 {"tv"},
                 "tv",
                 "127.0.0.11",
                 &kCopy,
                 true,
                 Verdict::kClaimed,
                 true,
                 false,
                 {},
                 {2 * kNsPerSec},
                 {}},
        FrontRow{"its own machine's root that embeds it elsewhere is a move, checked at once",
                 {"tv2", "tv"},
                 "tv2",
                 "127.0.0.20",
                 &kNewPort,
                 true,
                 Verdict::kClaimed,
                 false,
                 false,
                 {},
                 {0},
                 {}},
        FrontRow{"another machine's copy of an unlisted holder's UUID is refused",
                 {"tv"},
                 "tv",
                 "127.0.0.11",
                 &kCopy,
                 false,
                 Verdict::kRefused,
                 true,
                 false,
                 {"copy refused"},
                 {},
                 {kTV}},
        FrontRow{"a device of its own is listed",
                 {"new"},
                 "new",
                 "127.0.0.11",
                 &kCopy,
                 true,
                 Verdict::kList,
                 false,
                 false,
                 {},
                 {},
                 {}},
        FrontRow{"the holder's own answer elsewhere while unlisted is listed",
                 {"tv"},
                 "tv",
                 "127.0.0.20",
                 &kNewPort,
                 false,
                 Verdict::kList,
                 false,
                 false,
                 {},
                 {},
                 {}}),
    RowName);

TEST_F(AnswerFlowTest, AMachinesAnswerRenewsItsListingOrIsFetched) {
  // A machine's answer to a search is read as a datagram naming that
  // location: its max-age counts for half an hour at most, and past half a
  // lease since the location last answered it renews nothing but has the
  // location checked. (A minute after the listing: half an hour from now
  // ends after its lease.)
  constexpr int64_t kYears = 2147483647;
  enum class Before {
    kNothing,
    kFailedThere,     // a fetch there from the TV's address failed
    kFalseNameThere,  // the location answered without that UUID
    kLapsed,          // the listing's location last answered over half a lease ago
  };
  clock_.advance(60 * kNsPerSec);
  const auto answered = search_.lease;
  struct Row {
    const char* name;
    const char* uuid;
    const std::string* location;
    int64_t maxAgeSec;
    Before before;
    int64_t renewalSec;  // its listing's lease extended to (0: not)
    int64_t fetchedSec;  // its location fetched as one that answered, for this lease (0: not)
    bool checked;        // its listing's location checked
  };
  const Row rows[] = {
      {"at its listing's location", "tv", &kTV, 1800, Before::kNothing, 1800, 0, false},
      {"at its listing's location with a max-age of years", "tv", &kTV, kYears, Before::kNothing,
       1800, 0, false},
      {"at its listing's location past half a lease", "tv", &kTV, 1800, Before::kLapsed, 0, 0,
       true},
      {"an embedded UUID at its root's location", "tv-dlna", &kTV, 1800, Before::kNothing, 1800, 0,
       false},
      {"at another location", "tv", &kNewPort, 1800, Before::kNothing, 0, 1800, false},
      {"at another location with a max-age of years", "tv", &kNewPort, kYears, Before::kNothing, 0,
       1800, false},
      {"where a fetch failed", "tv", &kNewPort, 1800, Before::kFailedThere, 0, 0, false},
      {"a UUID that location answered without", "tv", &kNewPort, 1800, Before::kFalseNameThere, 0,
       0, false},
      {"a device not listed", "new", &kNewPort, 1800, Before::kNothing, 0, 1800, false},
  };
  search_.carriers["tv-dlna"] = "tv";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    search_.leases.clear();
    search_.leaseSecs.clear();
    search_.answeredFetches.clear();
    search_.answeredLeaseSecs.clear();
    search_.checks.clear();
    search_.lease = answered;
    if (row.before == Before::kLapsed) search_.lease.answeredNs -= 900 * kNsPerSec;
    admission_.reset();
    if (row.before == Before::kFailedThere)
      admission_.remember(DeviceAdmission::Memory::kFailed, "127.0.0.20", *row.location,
                          clock_.nowNs() + kNsPerSec);
    if (row.before == Before::kFalseNameThere)
      admission_.rememberFalseName("127.0.0.20", *row.location, row.uuid);
    flow_.machineAnswered(row.uuid, "127.0.0.20", *row.location, row.maxAgeSec);
    // The listing (its root's, for an embedded UUID) is named at its own location.
    EXPECT_EQ(search_.leases,
              *row.location == kTV ? std::vector<std::string>{"tv"} : std::vector<std::string>{});
    EXPECT_EQ(search_.leaseSecs,
              row.renewalSec ? std::vector<int64_t>{row.renewalSec} : std::vector<int64_t>{});
    EXPECT_EQ(search_.answeredFetches, row.fetchedSec ? std::vector<std::string>{*row.location}
                                                      : std::vector<std::string>{});
    EXPECT_EQ(search_.answeredLeaseSecs,
              row.fetchedSec ? std::vector<int64_t>{row.fetchedSec} : std::vector<int64_t>{});
    ASSERT_EQ(search_.checks.size(), row.checked ? 1u : 0u);
    if (row.checked) EXPECT_EQ(search_.checks[0].known, kTV);
  }
}

TEST_F(AnswerFlowTest, ADatagramRenewsALeaseAndNeverShortensIt) {
  // A datagram naming the listing's own location while that location
  // answered within half a lease: the lease runs to now + its max-age
  // (counted within 10 s and half an hour) or to its end, whichever is
  // later. One forged with a short max-age just after the TV's own
  // announcement leaves the lease as it was; past half a lease the
  // location is checked instead, whatever the max-age.
  struct Row {
    const char* name;
    int64_t leaseSec;     // the listing's lease, from its location's answer
    int64_t afterSec;     // the datagram comes this long after that answer
    int64_t maxAgeSec;    // the datagram's
    int64_t extendedSec;  // the lease extended to this from now (0: left as it was)
    bool checked;
  };
  const Row rows[] = {
      {"a short max-age just after the listing's answer", 1800, 1, 10, 0, false},
      {"a short max-age that ends before a short lease", 60, 20, 30, 0, false},
      {"a max-age as long as the lease, a minute on", 1800, 60, 1800, 1800, false},
      {"a max-age that ends after the lease", 60, 25, 60, 60, false},
      {"a max-age below the floor counts as 10 s", 16, 7, 1, 10, false},
      {"a max-age of years counts as half an hour", 60, 20, 2147483647, 1800, false},
      {"past half a lease", 1800, 901, 1800, 0, true},
      {"a short max-age past half a lease", 60, 31, 10, 0, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    admission_.reset();
    search_.leaseSecs.clear();
    search_.checks.clear();
    const int64_t answeredNs = clock_.nowNs();
    search_.lease = {answeredNs + row.leaseSec * kNsPerSec, answeredNs, row.leaseSec};
    clock_.advance(row.afterSec * kNsPerSec);
    flow_.ownLocationNamed("tv", kTV, row.maxAgeSec);
    EXPECT_EQ(search_.leaseSecs,
              row.extendedSec ? std::vector<int64_t>{row.extendedSec} : std::vector<int64_t>{});
    ASSERT_EQ(search_.checks.size(), row.checked ? 1u : 0u);
    if (row.checked) EXPECT_EQ(search_.checks[0].delayNs, 2 * kNsPerSec);
    EXPECT_TRUE(search_.unlisted.empty());
  }
  // A location it is no longer listed at: nothing of it to renew or check.
  search_.leaseSecs.clear();
  search_.checks.clear();
  admission_.reset();
  flow_.ownLocationNamed("tv", kNewPort, 1800);
  EXPECT_TRUE(search_.leaseSecs.empty());
  EXPECT_TRUE(search_.checks.empty());
}

// What was under way for the TV when its lease ran out.
enum class UnderWay {
  kNothing,
  kByebyeCheck,  // the check of a byebye
  kMachineFull,  // the checks of four other devices of its machine (its share)
};

struct LeaseEndRow {
  const char* name;
  UnderWay before;
  Answer answer;  // of its location, once asked
  bool renewed, unlisted;
};

void PrintTo(const LeaseEndRow& row, std::ostream* os) { *os << row.name; }

class LeaseEndTest : public AnswerFlowTest, public ::testing::WithParamInterface<LeaseEndRow> {};

TEST_P(LeaseEndTest, ItsLocationIsAskedBeforeTheListingGoes) {
  const auto& row = GetParam();
  const std::string others[] = {"d0", "d1", "d2", "d3"};
  if (row.before == UnderWay::kByebyeCheck) flow_.byebye("tv", "127.0.0.10");
  if (row.before == UnderWay::kMachineFull) {
    for (size_t i = 0; i < std::size(others); ++i) {
      search_.listed[others[i]] = "http://127.0.0.20:" + std::to_string(8100 + i) + "/d.xml";
      flow_.byebye(others[i], "127.0.0.10");
    }
  }
  const size_t before = search_.checks.size();
  // The search looks again while the lease stays run out: one check all the same.
  flow_.leaseEnded("tv");
  flow_.leaseEnded("tv");
  ASSERT_EQ(search_.checks.size(), before + (row.before == UnderWay::kNothing ? 1u : 0u));
  if (row.before == UnderWay::kNothing) {
    // At once: the lease has run out already.
    EXPECT_EQ(search_.checks.back().device, "tv");
    EXPECT_EQ(search_.checks.back().known, kTV);
    EXPECT_EQ(search_.checks.back().delayNs, 0);
    EXPECT_EQ(search_.checks.back().boundNs, 10 * kNsPerSec);
  }
  if (row.before == UnderWay::kMachineFull) {
    // It waits for its machine's share, and starts as a place frees.
    const std::string d0[] = {"d0"};
    flow_.checked("d0", d0, search_.listed["d0"], Answer::kAnswers);
    ASSERT_EQ(search_.checks.size(), before + 1);
    EXPECT_EQ(search_.checks.back().device, "tv");
  }
  // Listed meanwhile.
  EXPECT_EQ(search_.listedAt("tv"), kTV);
  EXPECT_TRUE(search_.unlisted.empty());
  const std::string tv[] = {"tv"};
  flow_.checked("tv", tv, kTV, row.answer);
  EXPECT_EQ(std::count(search_.renewed.begin(), search_.renewed.end(), "tv") > 0, row.renewed);
  EXPECT_EQ(search_.unlisted,
            row.unlisted ? std::vector<std::string>{"tv"} : std::vector<std::string>{});
  EXPECT_EQ(search_.listedAt("tv").has_value(), !row.unlisted);
}

INSTANTIATE_TEST_SUITE_P(
    AnswerFlow, LeaseEndTest,
    ::testing::Values(LeaseEndRow{"answering it stays listed, renewed", UnderWay::kNothing,
                                  Answer::kAnswers, true, false},
                      LeaseEndRow{"silent it goes", UnderWay::kNothing, Answer::kSilent, false,
                                  true},
                      LeaseEndRow{"a byebye's check under way decides: answering",
                                  UnderWay::kByebyeCheck, Answer::kAnswers, true, false},
                      LeaseEndRow{"a byebye's check under way decides: silent",
                                  UnderWay::kByebyeCheck, Answer::kSilent, false, true},
                      LeaseEndRow{"waiting for its machine's share, then answering",
                                  UnderWay::kMachineFull, Answer::kAnswers, true, false},
                      LeaseEndRow{"waiting for its machine's share, then silent",
                                  UnderWay::kMachineFull, Answer::kSilent, false, true}),
    RowName);

TEST_F(AnswerFlowTest, ADatagramOrAFailureAtTheHoldersLocationHasItsMachineAsked) {
  struct Row {
    const char* name;
    bool datagram;  // else a fetch that failed
    const char* from;
    const std::string* location;
    bool asked;
  };
  const Row rows[] = {
      {"the holder's address names another location", true, "127.0.0.20", &kNewPort, true},
      {"the holder's address names its known location", true, "127.0.0.20", &kTV, false},
      {"another machine names another location", true, "127.0.0.11", &kCopy, false},
      {"the known location failed", false, "127.0.0.20", &kTV, true},
      {"another location failed", false, "127.0.0.11", &kCopy, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    search_.asked.clear();
    if (row.datagram) {
      flow_.heard("tv", row.from, *row.location);
      EXPECT_FALSE(admission_.isHeldBack(row.from, *row.location)) << "a datagram holds nothing";
    } else {
      flow_.fetchFailed(row.from, *row.location, "tv", false);
      EXPECT_TRUE(admission_.isHeldBack(row.from, *row.location));
    }
    EXPECT_EQ(search_.asked,
              row.asked ? std::vector<std::string>{row.from} : std::vector<std::string>{});
  }
}

TEST_F(AnswerFlowTest, TheHolderTakesItsUUIDBackFromACopyListedMeanwhile) {
  // The TV's location has been silent long enough for a copy to be listed.
  admission_.noteSilent("tv", kTV);
  clock_.advance(UUIDHolders::kSilenceNs);
  const std::string tv[] = {"tv"};
  flow_.proven(tv, "127.0.0.11", kCopy);
  search_.listed["tv"] = kCopy;
  // The TV answers at a new port: listed there in the copy's place, at once.
  EXPECT_TRUE(flow_.claim("tv", "tv", "127.0.0.20", kNewPort, 1800));
  EXPECT_EQ(search_.unlisted, std::vector<std::string>{"tv"});
  EXPECT_TRUE(search_.checks.empty());
  ASSERT_FALSE(search_.lines.empty());
  EXPECT_NE(search_.lines.back().find("device tv is back at " + kNewPort), std::string::npos);
}

TEST_F(AnswerFlowTest, AnAnswerOfTheHolderTakingItsUUIDBackIsListed) {
  admission_.noteSilent("tv", kTV);
  clock_.advance(UUIDHolders::kSilenceNs);
  const std::string tv[] = {"tv"};
  flow_.proven(tv, "127.0.0.11", kCopy);
  search_.listed["tv"] = kCopy;
  EXPECT_EQ(flow_.answered(tv, "tv", "tv", "127.0.0.20", kNewPort, 1800), Verdict::kList);
  EXPECT_EQ(search_.unlisted, std::vector<std::string>{"tv"});
  EXPECT_TRUE(search_.checks.empty());
}

}  // namespace
}  // namespace kst::upnp
