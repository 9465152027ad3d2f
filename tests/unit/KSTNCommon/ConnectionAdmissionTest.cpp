// The connection rule our servers share, as a table: six in all, two kept
// for the hosts we serve (the TV's here), three for each other host.
#include "KSTNCommon/ConnectionAdmission.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace kst {
namespace {

constexpr ConnectionLimits kLimits{6, 2, 3};
constexpr const char* kTV = "10.0.0.9";

// A held connection: its host, and since when it waits for its request (0: served).
HeldConnection from(const char* host, int64_t waitingSince = 0) {
  return {host, std::string_view(host) == kTV, waitingSince};
}

// A served connection whose reader took `bytesPerSec`, below the floor or not.
HeldConnection reader(const char* host, uint64_t bytesPerSec, bool belowFloor) {
  return {host, std::string_view(host) == kTV, 0, belowFloor, bytesPerSec};
}

TEST(ConnectionAdmission, Table) {
  using Refusal = Admission::Refusal;
  struct Row {
    const char* name;
    std::vector<HeldConnection> held;
    const char* peer;
    Refusal refusal;
    std::optional<size_t> evict;
  };
  const Row rows[] = {
      {"the first", {}, "10.0.0.1", Refusal::kNone, std::nullopt},
      {"a host at its bound, all served",
       {from("10.0.0.1"), from("10.0.0.1"), from("10.0.0.1")},
       "10.0.0.1",
       Refusal::kPerAddress,
       std::nullopt},
      {"a host at its bound takes the place of its longest-waiting",
       {from("10.0.0.1", 7), from("10.0.0.1"), from("10.0.0.1", 5)},
       "10.0.0.1",
       Refusal::kNone,
       2},
      {"another host is not held to the first one's bound",
       {from("10.0.0.1"), from("10.0.0.1"), from("10.0.0.1")},
       "10.0.0.2",
       Refusal::kNone,
       std::nullopt},
      {"the TV's host has no bound of its own",
       {from(kTV), from(kTV), from(kTV), from(kTV)},
       kTV,
       Refusal::kNone,
       std::nullopt},
      {"the share left is the TV's",
       {from("10.0.0.1"), from("10.0.0.1"), from("10.0.0.2"), from("10.0.0.3")},
       "10.0.0.4",
       Refusal::kKeptForTV,
       std::nullopt},
      {"the TV gets its share",
       {from("10.0.0.1"), from("10.0.0.1"), from("10.0.0.2"), from("10.0.0.3")},
       kTV,
       Refusal::kNone,
       std::nullopt},
      {"another host takes the place of the longest-waiting other",
       {from(kTV, 1), from("10.0.0.1", 4), from("10.0.0.2", 3), from("10.0.0.2"), from("10.0.0.3")},
       "10.0.0.4",
       Refusal::kNone,
       2},
      {"all served: the TV is refused only when every place is taken",
       {from(kTV), from(kTV), from("10.0.0.1"), from("10.0.0.1"), from("10.0.0.2"),
        from("10.0.0.3")},
       kTV,
       Refusal::kFull,
       std::nullopt},
      {"full: the TV takes another's waiting place before its own",
       {from(kTV, 1), from(kTV), from("10.0.0.1", 9), from("10.0.0.1"), from("10.0.0.2"),
        from("10.0.0.3")},
       kTV,
       Refusal::kNone,
       2},
      {"full of the TV's: its longest-waiting makes room",
       {from(kTV, 8), from(kTV, 3), from(kTV), from(kTV), from(kTV), from(kTV)},
       kTV,
       Refusal::kNone,
       1},
      {"a reader below the floor makes room, the slowest first",
       {reader("10.0.0.1", 900, true), reader("10.0.0.1", 100, true), reader("10.0.0.2", 50, true),
        reader("10.0.0.3", 9000, false)},
       "10.0.0.4",
       Refusal::kNone,
       1},
      {"a waiting connection goes before a slow reader of its host",
       {reader("10.0.0.1", 0, true), from("10.0.0.1", 9), from("10.0.0.2"), from("10.0.0.3")},
       "10.0.0.4",
       Refusal::kNone,
       1},
      {"readers above the floor keep their places",
       {reader("10.0.0.1", 5000, false), reader("10.0.0.1", 5000, false),
        reader("10.0.0.2", 5000, false), reader("10.0.0.3", 5000, false)},
       "10.0.0.4",
       Refusal::kKeptForTV,
       std::nullopt},
      {"no place is taken from a host holding fewer than the newcomer's",
       {from("10.0.0.1", 3), from("10.0.0.2"), from("10.0.0.2"), from("10.0.0.3")},
       "10.0.0.2",
       Refusal::kKeptForTV,
       std::nullopt},
      {"nor from a host holding as many",
       {from("10.0.0.1", 3), from("10.0.0.1"), from("10.0.0.2"), from("10.0.0.2")},
       "10.0.0.2",
       Refusal::kKeptForTV,
       std::nullopt},
      {"a host may give its own waiting place to its newcomer",
       {from("10.0.0.1"), from("10.0.0.1"), from("10.0.0.2", 4), from("10.0.0.3")},
       "10.0.0.2",
       Refusal::kNone,
       2},
      {"the hosts we serve beyond their share give another host a waiting place",
       {from(kTV, 5), from(kTV), from(kTV), from("10.0.0.1"), from("10.0.0.1"), from("10.0.0.2")},
       "10.0.0.3",
       Refusal::kNone,
       0},
      {"the TV's slow reader is not another host's to take",
       {reader(kTV, 0, true), from("10.0.0.1"), from("10.0.0.1"), from("10.0.0.2"),
        from("10.0.0.3")},
       "10.0.0.4",
       Refusal::kKeptForTV,
       std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto answer = admitConnection(kLimits, row.held, row.peer, row.peer == std::string(kTV));
    EXPECT_EQ(answer.refusal, row.refusal);
    EXPECT_EQ(answer.admitted(), row.refusal == Refusal::kNone);
    EXPECT_EQ(answer.evict, row.evict);
  }
}

// The reader's rate is counted only while an answer waits on it.
TEST(ConnectionAdmission, ReaderMeterCountsTheTimeTheAnswerWaits) {
  constexpr int64_t kSec = 1'000'000'000;
  ReaderMeter meter(4096, 10 * kSec);
  EXPECT_FALSE(meter.read(0).belowFloor);
  // Waiting for new data costs the reader nothing: no wait, no reading.
  meter.waitBegins(0);
  meter.taken(1000, 0);
  meter.waitEnds(1 * kSec);
  EXPECT_FALSE(meter.read(100 * kSec).belowFloor);
  // Ten seconds of waiting for 1,000 bytes more: below 4 KB/s.
  meter.waitBegins(100 * kSec);
  meter.taken(1000, 100 * kSec);
  EXPECT_FALSE(meter.read(105 * kSec).belowFloor);
  EXPECT_TRUE(meter.read(109 * kSec).belowFloor);
  EXPECT_EQ(meter.read(109 * kSec).bytesPerSec, 200u);
  // Less than a window's worth at the floor rate counts over the next window:
  // 30,000 bytes in 11 s of waiting.
  meter.taken(30'000, 112 * kSec);
  meter.waitEnds(115 * kSec);
  EXPECT_TRUE(meter.read(115 * kSec).belowFloor);
  meter.waitBegins(120 * kSec);
  meter.waitEnds(125 * kSec);
  EXPECT_TRUE(meter.read(125 * kSec).belowFloor);
  EXPECT_EQ(meter.read(125 * kSec).bytesPerSec, 2727u);
  // A new answer starts afresh; no floor, never below it.
  meter.reset();
  EXPECT_FALSE(meter.read(125 * kSec).belowFloor);
  ReaderMeter none;
  none.waitBegins(0);
  EXPECT_FALSE(none.read(100 * kSec).belowFloor);
}

// A live answer's reader falls behind, then catches up: it takes each write
// as it comes, so the answer hardly waits on it and a window of waiting would
// take minutes to fill. Its verdict goes once it took a window's worth at the
// floor rate.
TEST(ConnectionAdmission, AReaderThatCatchesUpIsNoLongerBelowTheFloor) {
  constexpr int64_t kMs = 1'000'000;
  ReaderMeter meter(4096, 10'000 * kMs);
  meter.waitBegins(0);
  for (int64_t t = 1'000; t <= 10'000; t += 1'000) meter.taken(1'000, t * kMs);
  meter.waitEnds(10'000 * kMs);
  ASSERT_TRUE(meter.read(10'000 * kMs).belowFloor);

  // A 1,316-byte write every 10 ms, each taken within a millisecond, for a minute.
  std::optional<int64_t> clearedAfterMs;
  for (int64_t t = 10'010; t <= 70'000 && !clearedAfterMs; t += 10) {
    meter.waitBegins(t * kMs);
    meter.taken(1'316, (t + 1) * kMs);
    meter.waitEnds((t + 1) * kMs);
    if (!meter.read((t + 1) * kMs).belowFloor) clearedAfterMs = t + 1 - 10'000;
  }
  // The 31st write brings the window to 40,960 bytes (the last second's
  // 1,000 counted in it).
  EXPECT_EQ(clearedAfterMs, 311);

  // Falling behind again is judged over a whole window of waiting.
  meter.waitBegins(20'000 * kMs);
  meter.taken(1'000, 25'000 * kMs);
  EXPECT_FALSE(meter.read(29'000 * kMs).belowFloor);
  EXPECT_TRUE(meter.read(30'500 * kMs).belowFloor);
}

}  // namespace
}  // namespace kst
