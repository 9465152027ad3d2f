// Who holds a UUID, in virtual time. The TV is 127.0.0.20 and, after a move,
// 127.0.0.21 (one link-layer address); a hostile machine is 127.0.0.10-11;
// 127.0.0.30 is a routed host (no link-layer address).
#include "KSTNDLNA/UPnP/UUIDHolders.h"
#include "TestNeighbours.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kst::upnp {
namespace {

std::optional<std::string> neighbour(std::string_view ip) { return test::twoMachinesNeighbour(ip); }

constexpr const char* kTV = "http://127.0.0.20:49152/tv.xml";
constexpr const char* kCopy = "http://127.0.0.10:8080/tv.xml";

class UUIDHoldersTest : public ::testing::Test {
 protected:
  void prove(const std::string& uuid, const std::string& ip, const std::string& location) {
    const std::string one[] = {uuid};
    holders_.proven(one, ip, location);
  }
  ManualClock clock_;
  UUIDHolders holders_{clock_, 8, neighbour};
};

TEST_F(UUIDHoldersTest, TheFirstMachineToProveAUUIDHoldsItUntilItsLocationIsSilent) {
  prove("tv", "127.0.0.20", kTV);
  // Another machine proving it too changes nothing: a copy.
  prove("tv", "127.0.0.10", kCopy);
  struct Row {
    const char* ip;
    bool holder;
  };
  for (const Row r : {Row{"127.0.0.20", true}, Row{"127.0.0.21", true}, Row{"127.0.0.10", false},
                      Row{"127.0.0.30", false}, Row{"10.99.0.1", false}}) {
    SCOPED_TRACE(r.ip);
    EXPECT_EQ(holders_.isHolder("tv", r.ip), r.holder);
    EXPECT_EQ(holders_.heldByAnother("tv", r.ip), !r.holder);
  }
  EXPECT_TRUE(holders_.isHolderLocation(kTV));
  EXPECT_FALSE(holders_.isHolderLocation(kCopy));
  EXPECT_TRUE(holders_.isHolderAddress("127.0.0.20"));
  EXPECT_FALSE(holders_.isHolderAddress("127.0.0.10"));
  // Time alone ends no hold; silence at another location than the holder's
  // is nothing; silence at its own lets a copy through.
  clock_.advance(24 * 3600 * kNsPerSec);
  holders_.silent("tv", kCopy);
  EXPECT_TRUE(holders_.heldByAnother("tv", "127.0.0.10"));
  holders_.silent("tv", kTV);
  EXPECT_TRUE(holders_.heldByAnother("tv", "127.0.0.10")) << "silent only just now";
  clock_.advance(UUIDHolders::kSilenceNs / 2);
  holders_.silent("tv", kTV);  // still silent: counted from the first time
  clock_.advance(UUIDHolders::kSilenceNs / 2);
  EXPECT_FALSE(holders_.heldByAnother("tv", "127.0.0.10"));
  EXPECT_TRUE(holders_.isHolder("tv", "127.0.0.21"));
  // The copy answering proves nothing of the TV's; the TV answering at a new
  // address with its link-layer address holds it again, there.
  prove("tv", "127.0.0.10", kCopy);
  EXPECT_FALSE(holders_.heldByAnother("tv", "127.0.0.10"));
  prove("tv", "127.0.0.21", "http://127.0.0.21:49152/tv.xml");
  EXPECT_TRUE(holders_.heldByAnother("tv", "127.0.0.10"));
  EXPECT_FALSE(holders_.isHolderLocation(kTV));
  EXPECT_TRUE(holders_.isHolderLocation("http://127.0.0.21:49152/tv.xml"));
  EXPECT_TRUE(holders_.isHolderAddress("127.0.0.21"));
  EXPECT_FALSE(holders_.isHolderAddress("127.0.0.20"));
  // Silence of a whole location.
  holders_.silentAt("http://127.0.0.21:49152/tv.xml");
  clock_.advance(UUIDHolders::kSilenceNs);
  EXPECT_FALSE(holders_.heldByAnother("tv", "127.0.0.10"));
}

TEST_F(UUIDHoldersTest, ARememberedHolderIsItsMachineBeforeAnyAnswer) {
  struct Row {
    const char* name;
    const char* machine;  // as remembered
    const char* ip;       // who answers now
    bool holder;
  };
  const Row rows[] = {
      {"its link-layer address, at a new address", "ll:02:00:00:00:00:7e", "127.0.0.21", true},
      {"its link-layer address, another machine", "ll:02:00:00:00:00:7e", "127.0.0.10", false},
      {"a routed host, its address", "127.0.0.30", "127.0.0.30", true},
      {"a routed host, another address", "127.0.0.30", "127.0.0.31", false},
      {"a record naming no machine: its location's address", "", "127.0.0.20", true},
      // A stored machine that is none of its location's stands for nothing.
      {"garbage: its location's address", "garbage", "127.0.0.20", true},
      {"\"ll:\" alone: its location's address", "ll:", "127.0.0.20", true},
      {"an address with a space: its location's address", " 127.0.0.20", "127.0.0.20", true},
      {"another address: its location's address", "127.0.0.31", "127.0.0.20", true},
      {"another address: never that address", "127.0.0.31", "127.0.0.31", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    UUIDHolders holders(clock_, 8, neighbour);
    const std::string at = std::string(r.machine).rfind("127.0.0.30", 0) == 0
                               ? "http://127.0.0.30:80/d.xml"
                               : std::string(kTV);
    holders.remembered("tv", r.machine, at);
    EXPECT_EQ(holders.isHolder("tv", r.ip), r.holder);
    EXPECT_TRUE(holders.isHolderLocation(at));
    // A copy answering first in this run takes nothing.
    const std::string one[] = {"tv"};
    holders.proven(one, "127.0.0.11", "http://127.0.0.11/tv.xml");
    EXPECT_EQ(holders.isHolder("tv", r.ip), r.holder);
    EXPECT_FALSE(holders.isHolder("tv", "127.0.0.11"));
  }
  // Held already in this run: a remembered record changes nothing.
  prove("tv", "127.0.0.10", kCopy);
  holders_.remembered("tv", "ll:02:00:00:00:00:7e", kTV);
  EXPECT_TRUE(holders_.isHolder("tv", "127.0.0.11"));
  // Nothing for a record without a location to ask.
  holders_.remembered("other", "ll:02:00:00:00:00:7e", "not a url");
  EXPECT_EQ(holders_.size(), 1u);
}

TEST(UUIDHoldersMachines, AStoredMachineCountsOnlyWhenItIsOneOfItsLocation) {
  constexpr const char* kAt = "http://10.0.0.7:1400/d.xml";
  struct Row {
    const char* machine;
    bool counts;
  };
  for (const Row r :
       {Row{"ll:02:00:00:00:00:7e", true}, Row{"ll:02:00:00:00:00:7E", false},
        Row{"10.0.0.7", true}, Row{"", false}, Row{"garbage", false}, Row{"ll:", false},
        Row{"ll:02:00:00:00:00:7", false}, Row{"ll:02:00:00:00:00:7e:01", false},
        Row{"ll:02:00:00:00:00:7e ", false}, Row{"ll:zz:00:00:00:00:7e", false},
        Row{"ll:02-00-00-00-00-7e", false}, Row{" 10.0.0.7", false}, Row{"10.0.0.7 ", false},
        Row{"10.0.0.9", false}, Row{"10.0.0.07", false}, Row{"::1", false},
        Row{"http://10.0.0.7:1400/", false}}) {
    SCOPED_TRACE(std::string("\"") + r.machine + "\"");
    EXPECT_EQ(UUIDHolders::isRememberedMachine(r.machine, kAt), r.counts);
  }
  EXPECT_FALSE(UUIDHolders::isRememberedMachine("10.0.0.7", "not a url"));
}

TEST_F(UUIDHoldersTest, AnAddressAloneProvesNothingOnceTheHoldersLinkLayerAddressIsKnown) {
  // The TV (link-layer 7e) moves from .20 to .21; another machine (link-layer
  // aa) takes the freed .20 and answers there for the TV's UUID, at the TV's
  // old location: its answers renew nothing and take nothing. The TV at its
  // new address holds its UUID, there. A routed host (no link-layer address)
  // is still its address.
  struct Row {
    const char* name;
    bool remembered;  // from an earlier run, else proven in this one
  };
  for (const Row r : {Row{"proven in this run", false}, Row{"remembered", true}}) {
    SCOPED_TRACE(r.name);
    std::map<std::string, std::string, std::less<>> neighbours = {
        {"127.0.0.20", "02:00:00:00:00:7e"}, {"127.0.0.21", "02:00:00:00:00:7e"}};
    UUIDHolders holders(clock_, 8, [&](std::string_view ip) -> std::optional<std::string> {
      auto it = neighbours.find(ip);
      if (it == neighbours.end()) return std::nullopt;
      return it->second;
    });
    const std::string tv[] = {"tv"};
    if (r.remembered)
      holders.remembered("tv", "ll:02:00:00:00:00:7e", kTV);
    else
      holders.proven(tv, "127.0.0.20", kTV);
    neighbours["127.0.0.20"] = "02:00:00:00:00:aa";
    clock_.advance(kNsPerSec);
    EXPECT_FALSE(holders.isHolder("tv", "127.0.0.20"));
    EXPECT_TRUE(holders.heldByAnother("tv", "127.0.0.20"));
    holders.proven(tv, "127.0.0.20", kTV);
    ASSERT_TRUE(holders.holderOf("tv"));
    EXPECT_EQ(holders.holderOf("tv")->machine, "ll:02:00:00:00:00:7e");
    EXPECT_EQ(holders.holderOf("tv")->linkLayer, "02:00:00:00:00:7e");
    EXPECT_TRUE(holders.heldByAnother("tv", "127.0.0.20"));
    // The TV, silent at its old location, answers at its new address.
    holders.silent("tv", kTV);
    clock_.advance(UUIDHolders::kSilenceNs);
    EXPECT_TRUE(holders.isHolder("tv", "127.0.0.21"));
    holders.proven(tv, "127.0.0.21", "http://127.0.0.21:49152/tv.xml");
    EXPECT_EQ(holders.holderOf("tv")->location, "http://127.0.0.21:49152/tv.xml");
    EXPECT_EQ(holders.holderOf("tv")->silentSinceNs, 0);
    EXPECT_TRUE(holders.heldByAnother("tv", "127.0.0.20"));
    EXPECT_TRUE(holders.isHolderAddress("127.0.0.21"));
    EXPECT_FALSE(holders.isHolderAddress("127.0.0.20"));
  }
  const std::string routed[] = {"routed"};
  holders_.proven(routed, "127.0.0.30", "http://127.0.0.30/d.xml");
  EXPECT_TRUE(holders_.isHolder("routed", "127.0.0.30"));
  EXPECT_FALSE(holders_.isHolder("routed", "127.0.0.31"));
}

TEST_F(UUIDHoldersTest, TheHoldersLocationIsAskedForCopiesAtMostOncePerInterval) {
  EXPECT_FALSE(holders_.locationToAsk("tv"));
  prove("tv", "127.0.0.20", kTV);
  EXPECT_EQ(holders_.locationToAsk("tv"), kTV);
  EXPECT_FALSE(holders_.locationToAsk("tv"));
  clock_.advance(UUIDHolders::kAskIntervalNs - 1);
  EXPECT_FALSE(holders_.locationToAsk("tv"));
  clock_.advance(1);
  EXPECT_EQ(holders_.locationToAsk("tv"), kTV);
}

TEST_F(UUIDHoldersTest, PastItsBoundTheMachineHoldingTheMostGivesFirstNeverAKeptOne) {
  const auto kept = [](std::string_view uuid) { return uuid == "tv"; };
  const std::string tv[] = {"tv"};
  holders_.proven(tv, "127.0.0.20", kTV, kept);
  for (int i = 0; i < 40; ++i) {
    clock_.advance(kNsPerMs);
    const std::string one[] = {"h" + std::to_string(i)};
    holders_.proven(one, "127.0.0.1" + std::to_string(i % 2), "http://127.0.0.10/" + one[0], kept);
  }
  EXPECT_EQ(holders_.size(), 8u);
  EXPECT_TRUE(holders_.isHolder("tv", "127.0.0.20"));
  EXPECT_TRUE(holders_.isHolder("h39", "127.0.0.10"));
  EXPECT_FALSE(holders_.holderOf("h0").has_value());
  EXPECT_FALSE(holders_.isHolderLocation("http://127.0.0.10/h0"));
}

}  // namespace
}  // namespace kst::upnp
