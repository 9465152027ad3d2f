#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "KSTNDLNA/UPnP/PLT_SsdpSenderQueues.h"

namespace kst::upnp {
namespace {

// A datagram of `size` bytes from `sender`, told apart by `tag`.
PLT_SsdpDatagram D(const std::string& tag, size_t size = 100) {
  std::string bytes = tag;
  bytes.resize(size, '.');
  return {bytes, "10.0.0.1", 1900};
}

std::string Tag(const PLT_SsdpDatagram& d) { return d.bytes.substr(0, d.bytes.find('.')); }

std::vector<std::string> PopAll(PLT_SsdpSenderQueues& queues) {
  std::vector<std::string> out;
  while (auto d = queues.Pop()) out.push_back(Tag(*d));
  return out;
}

constexpr size_t kCost = 100 + PLT_SsdpSenderQueues::kEntryCost;

TEST(SsdpSenderQueues, TakesSendersInTurnAndKeepsEachSendersOrder) {
  PLT_SsdpSenderQueues queues;
  for (auto [sender, tag] : std::vector<std::pair<std::string, std::string>>{
           {"a", "a1"}, {"a", "a2"}, {"a", "a3"}, {"b", "b1"}, {"c", "c1"}, {"c", "c2"}})
    EXPECT_EQ(queues.Push(sender, D(tag)), 0u);
  EXPECT_EQ(queues.Senders(), 3u);
  EXPECT_EQ(queues.Bytes(), 6 * kCost);
  EXPECT_EQ(queues.Pop()->bytes.substr(0, 2), "a1");
  // A sender that empties leaves its turn; one that comes back queues at the end.
  EXPECT_EQ(queues.Push("b", D("b2")), 0u);
  EXPECT_EQ(PopAll(queues), (std::vector<std::string>{"b1", "c1", "a2", "b2", "c2", "a3"}));
  EXPECT_TRUE(queues.Empty());
  EXPECT_EQ(queues.Bytes(), 0u);
}

// Past a bound the oldest datagram of the sender holding the most goes;
// a quiet sender's datagrams are never pushed out by a flood.
TEST(SsdpSenderQueues, AFloodDropsOnlyItsOwnOldest) {
  struct Case {
    const char* name;
    size_t maxBytes, perSender;
    std::vector<std::pair<std::string, std::string>> pushes;
    size_t dropped;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"the sender's own bound",
       100 * kCost,
       2 * kCost,
       {{"tv", "t1"}, {"x", "x1"}, {"x", "x2"}, {"x", "x3"}, {"tv", "t2"}},
       1,
       {"t1", "x2", "t2", "x3"}},
      {"the bound of all: the flood makes room for a newcomer",
       4 * kCost,
       100 * kCost,
       {{"x", "x1"}, {"x", "x2"}, {"x", "x3"}, {"x", "x4"}, {"tv", "t1"}, {"tv", "t2"}},
       2,
       {"x3", "t1", "x4", "t2"}},
      {"the bound of all: the largest goes, the newcomer's own when it is that",
       4 * kCost,
       100 * kCost,
       {{"x", "x1"}, {"x", "x2"}, {"tv", "t1"}, {"y", "y1"}, {"x", "x3"}, {"x", "x4"}},
       2,
       {"x3", "t1", "y1", "x4"}},
      {"equal holders: each gives up its own, a newcomer waits",
       3 * kCost,
       100 * kCost,
       {{"tv", "t1"}, {"x", "x1"}, {"y", "y1"}, {"y", "y2"}, {"x", "x2"}, {"z", "z1"}},
       3,
       {"t1", "y2", "x2"}},
  };
  for (const auto& c : cases) {
    PLT_SsdpSenderQueues queues(c.maxBytes, c.perSender);
    size_t dropped = 0;
    for (const auto& [sender, tag] : c.pushes) dropped += queues.Push(sender, D(tag));
    EXPECT_EQ(dropped, c.dropped) << c.name;
    EXPECT_LE(queues.Bytes(), c.maxBytes) << c.name;
    EXPECT_EQ(PopAll(queues), c.left) << c.name;
  }
}

TEST(SsdpSenderQueues, ASendersLastDatagramOutlastsAFloodOfNewSenders) {
  // Forged sources, each heard once with a short datagram, keep the queues
  // full while the listeners fall behind (one taken for two read). The TV's
  // announcements are longer: it keeps its newest and its turn, and is
  // handed on after the senders queued before it.
  constexpr size_t kFlood = 14;
  constexpr size_t kTVBytes = 300;
  PLT_SsdpSenderQueues queues(kFlood * kCost + kTVBytes + PLT_SsdpSenderQueues::kEntryCost,
                              100 * kCost);
  size_t n = 0;
  const auto flood = [&] {
    const std::string tag = "f" + std::to_string(n++);
    (void)queues.Push(tag, D(tag));
  };
  for (size_t i = 0; i < kFlood; ++i) flood();
  for (const char* tag : {"t1", "t2", "t3", "t4"}) (void)queues.Push("tv", D(tag, kTVBytes));
  std::vector<std::string> handedOn;
  for (int i = 0; i < 200; ++i) {
    flood();
    if (i % 2 == 1) handedOn.push_back(Tag(*queues.Pop()));
  }
  const auto tv = std::find(handedOn.begin(), handedOn.end(), "t4");
  ASSERT_NE(tv, handedOn.end()) << "the TV's newest datagram was pushed out";
  EXPECT_EQ(static_cast<size_t>(tv - handedOn.begin()), kFlood);
  EXPECT_EQ(std::count_if(handedOn.begin(), handedOn.end(),
                          [](const std::string& t) { return t[0] == 't'; }),
            1);
}

TEST(SsdpSenderQueues, ASenderTurnedAwayIsQueuedAtItsNextDatagram) {
  // Forged sources, each heard once, fill the queues. The TV is turned away
  // at its first datagram and queued at its second: the sender heard once
  // that was queued last gives its place. Marked as heard again, the TV
  // keeps its place against newcomers and senders turned away alike.
  PLT_SsdpSenderQueues queues(4 * kCost, 100 * kCost);
  for (const char* f : {"f1", "f2", "f3", "f4"}) EXPECT_EQ(queues.Push(f, D(f)), 0u);
  EXPECT_EQ(queues.Push("tv", D("t1")), 1u);
  EXPECT_EQ(queues.Push("f5", D("f5")), 1u);
  EXPECT_EQ(queues.Push("tv", D("t2")), 1u);
  EXPECT_EQ(queues.Push("tv", D("t3")), 1u);
  EXPECT_EQ(queues.Push("f6", D("f6")), 1u);
  // f5, turned away before, takes the place of f3, the last heard once.
  EXPECT_EQ(queues.Push("f5", D("f5b")), 1u);
  EXPECT_EQ(queues.Senders(), 4u);
  std::vector<std::pair<std::string, bool>> handedOn;
  while (auto d = queues.Pop()) handedOn.emplace_back(Tag(*d), d->heardAgain);
  EXPECT_EQ(handedOn, (std::vector<std::pair<std::string, bool>>{
                          {"f1", false}, {"f2", false}, {"t3", true}, {"f5b", true}}));
}

TEST(SsdpSenderQueues, ATVSwitchedOnAmidAFloodOfNewSendersIsHandedOn) {
  // The listeners fall behind (one taken for two read) while forged
  // sources, each heard once, keep the queues full; the TV, switched on
  // then, announces itself in a burst between the flood's datagrams, longer
  // than theirs. Its newest datagram is handed on, once, marked as heard again.
  constexpr size_t kFlood = 16;
  constexpr size_t kTVBytes = 300;
  PLT_SsdpSenderQueues queues(kFlood * kCost, 100 * kCost);
  size_t n = 0;
  const auto flood = [&] {
    const std::string tag = "f" + std::to_string(n++);
    (void)queues.Push(tag, D(tag));
  };
  std::vector<std::pair<std::string, bool>> handedOn;
  const auto take = [&] {
    if (auto d = queues.Pop()) handedOn.emplace_back(Tag(*d), d->heardAgain);
  };
  for (size_t i = 0; i < kFlood; ++i) flood();
  for (int i = 0; i < 100; ++i) {
    flood();
    if (i >= 10 && i < 16) (void)queues.Push("tv", D("t" + std::to_string(i), kTVBytes));
    flood();
    take();
  }
  for (int i = 0; i < 100; ++i) take();
  const auto tv = std::find_if(handedOn.begin(), handedOn.end(),
                               [](const auto& d) { return d.first[0] == 't'; });
  ASSERT_NE(tv, handedOn.end()) << "the TV was turned away at each datagram";
  EXPECT_EQ(*tv, (std::pair<std::string, bool>{"t15", true}));
  EXPECT_EQ(std::count_if(handedOn.begin(), handedOn.end(),
                          [](const auto& d) { return d.first[0] == 't'; }),
            1);
}

TEST(SsdpSenderQueues, ADatagramPastTheSendersBoundIsRefusedAlone) {
  PLT_SsdpSenderQueues queues(100 * kCost, 2 * kCost);
  EXPECT_EQ(queues.Push("x", D("x1")), 0u);
  EXPECT_EQ(queues.Push("x", D("big", 3 * kCost)), 1u);
  EXPECT_EQ(PopAll(queues), std::vector<std::string>{"x1"});
}

}  // namespace
}  // namespace kst::upnp
