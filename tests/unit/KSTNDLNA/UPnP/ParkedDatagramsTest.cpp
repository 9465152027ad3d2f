// Datagrams waiting for their sender to resolve: bounded in all and per
// address, and a quiet address's first datagram is never pushed out by many
// addresses parked at once.
#include "KSTNDLNA/UPnP/ParkedDatagrams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TieAmongEquals.h"

namespace kst::upnp {
namespace {

using Parked = ParkedDatagrams<int>::Parked;
using Released = std::optional<std::pair<std::string, int>>;

TEST(ParkedDatagrams, ManyAddressesParkedLeaveRoomForANewOne) {
  Released released;
  ParkedDatagrams<int> parked(8, 4);
  EXPECT_EQ(parked.park("10.77.2.1", 1, 0, released), Parked::kFirst);
  EXPECT_EQ(parked.park("10.77.2.1", 2, 0, released), Parked::kYes);
  EXPECT_EQ(parked.park("10.77.2.1", 3, 0, released), Parked::kYes);
  EXPECT_EQ(parked.park("10.77.2.1", 4, 0, released), Parked::kYes);
  EXPECT_EQ(parked.park("10.77.2.1", 5, 0, released), Parked::kNo) << "past its address's bound";
  for (int i = 2; i <= 5; ++i)
    EXPECT_EQ(parked.park("10.77.2." + std::to_string(i), i, 1, released), Parked::kYes);
  EXPECT_EQ(parked.size(), 8u);
  // Full: the address holding the most gives its oldest to the newcomer.
  EXPECT_EQ(parked.park("10.77.0.2", 100, 2, released), Parked::kYes);
  EXPECT_EQ(parked.size(), 8u);
  EXPECT_FALSE(released);
  ParkedDatagrams<int> even(2, 4);
  // Among addresses holding one each, a newcomer holding none takes the
  // place of the one parked longest, handed back to be decided now.
  EXPECT_EQ(even.park("a", 1, 0, released), Parked::kFirst);
  EXPECT_EQ(even.park("b", 2, 0, released), Parked::kYes);
  EXPECT_EQ(even.park("c", 3, 0, released), Parked::kYes);
  EXPECT_EQ(released, (std::pair<std::string, int>{"a", 1}));
  int64_t evenNext = 0;
  const auto evenDue = even.takeDue(10, 10, evenNext);
  ASSERT_EQ(evenDue.size(), 2u);
  EXPECT_EQ(evenDue.front().first, "b");
  EXPECT_EQ(even.park("a", 4, 20, released), Parked::kFirst) << "its place was given back";

  int64_t next = 0;
  EXPECT_TRUE(parked.takeDue(0, 10, next).empty());
  EXPECT_EQ(next, 10);
  const auto due = parked.takeDue(11, 10, next);
  ASSERT_EQ(due.size(), 7u);
  EXPECT_EQ(due.front(), (std::pair<std::string, int>{"10.77.2.1", 2})) << "its oldest went";
  EXPECT_EQ(next, 1);
  const auto last = parked.takeDue(12, 10, next);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last.front(), (std::pair<std::string, int>{"10.77.0.2", 100}));
  EXPECT_EQ(next, -1);
  EXPECT_EQ(parked.park("10.77.2.1", 6, 20, released), Parked::kFirst)
      << "its places were given back";
}

TEST(ParkedDatagrams, ANewcomerWhoseOwnDatagramIsTheOldestParksItsNewOne) {
  // The table full, the datagram parked longest gives its place: when it is
  // the newcomer's own (its only one, or one of several), the newcomer's new
  // datagram still parks behind the others.
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, int>> parks;  // the last one fills the table
    std::pair<std::string, int> released;
    std::vector<std::pair<std::string, int>> due;
  };
  const Row rows[] = {
      {"its only one",
       {{"a", 1}, {"b", 2}, {"c", 3}, {"a", 4}},
       {"a", 1},
       {{"b", 2}, {"c", 3}, {"a", 4}}},
      {"one of its several",
       {{"a", 1}, {"a", 2}, {"b", 3}, {"a", 4}},
       {"a", 1},
       {{"a", 2}, {"b", 3}, {"a", 4}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ParkedDatagrams<int> parked(3, 16);
    Released released;
    int64_t now = 0;
    for (const auto& [address, item] : r.parks) {
      EXPECT_NE(parked.park(address, item, now++, released), Parked::kNo);
      ASSERT_TRUE(parked.checkInvariants());
    }
    EXPECT_EQ(released, r.released);
    EXPECT_EQ(parked.size(), 3u);
    int64_t next = 0;
    EXPECT_EQ(parked.takeDue(now + 10, 10, next), r.due);
    EXPECT_EQ(next, -1);
    EXPECT_TRUE(parked.checkInvariants());
    EXPECT_EQ(parked.park("a", 5, now + 20, released), Parked::kFirst);
    EXPECT_FALSE(released);
    EXPECT_TRUE(parked.checkInvariants());
  }
}

TEST(ParkedDatagrams, AForgersAddressesDoNotChooseWhoGivesWayAmongEquals) {
  // The TV and two forged addresses park two datagrams each and fill the
  // table; a newcomer takes the oldest of one of them.
  test::ExpectTheTVTakenByChance([](uint64_t seed, const std::vector<std::string>& forged) {
    ParkedDatagrams<int> parked(6, 4, seed);
    Released released;
    for (int item : {1, 2}) (void)parked.park(test::kTieTV, item, 0, released);
    for (const auto& f : forged)
      for (int item : {3, 4}) (void)parked.park(f, item, 0, released);
    EXPECT_EQ(parked.park("10.0.1.1", 5, 0, released), Parked::kYes);
    EXPECT_FALSE(released);
    EXPECT_TRUE(parked.checkInvariants());
    int64_t next = 0;
    const auto due = parked.takeDue(10, 10, next);
    return std::find(due.begin(), due.end(), std::pair<std::string, int>{test::kTieTV, 1}) ==
           due.end();
  });
}

}  // namespace
}  // namespace kst::upnp
