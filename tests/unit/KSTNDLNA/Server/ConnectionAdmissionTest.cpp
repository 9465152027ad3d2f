// The connection rule our servers share, as a table: six in all, two kept
// for the current TV's host, three for each other host.
#include "KSTNDLNA/Server/ConnectionAdmission.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace kst {
namespace {

// From six places with two kept for the TV it follows that the other hosts can hold four between
// them, even though each may have three.
constexpr ConnectionLimits kLimits{6, 2, 3};
constexpr const char* kTV = "10.0.0.9";

// A held connection: its host, and since when it waits for its request (0: served).
HeldConnection from(const char* host, int64_t waitingSince = 0) {
  // The string_view makes this a comparison of contents; two const char pointers would compare
  // addresses.
  return {host, std::string_view(host) == kTV, waitingSince};
}

// The rows fix which waiting connection gives way. The smallest non-zero waitingSince has waited
// longest, so waits of 7, 0 and 5 evict index 2. A newcomer from another host never displaces the
// TV: with the TV waiting since 1 and others since 4 and 3, the one with 3 goes. The TV itself
// takes another host's place first, even one waiting only since 9 while its own waits since 1.
TEST(ConnectionAdmission, Table) {
  using Refusal = Admission::Refusal;
  struct Row {
    const char* name;
    std::vector<HeldConnection> held;
    const char* peer;
    Refusal refusal;
    // An index into held, naming the connection to close in favour of the new one; nullopt when a
    // place is free or the peer is refused.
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
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto answer = admitConnection(kLimits, row.held, row.peer, row.peer == std::string(kTV));
    EXPECT_EQ(answer.refusal, row.refusal);
    // Admission follows from the refusal alone, so a peer that needs an eviction still counts as
    // admitted.
    EXPECT_EQ(answer.admitted(), row.refusal == Refusal::kNone);
    EXPECT_EQ(answer.evict, row.evict);
  }
}

}  // namespace
}  // namespace kst
