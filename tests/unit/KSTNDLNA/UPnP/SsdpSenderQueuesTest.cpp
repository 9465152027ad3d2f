#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "KSTNDLNA/UPnP/PLT_SsdpSenderQueues.h"
#include "TieAmongEquals.h"
#include "platform/Clock.h"

namespace kst::upnp {
namespace {

// A datagram of `size` bytes, told apart by `tag`, from `address`.
PLT_SsdpDatagram D(const std::string& tag, size_t size = 100,
                   const std::string& address = "10.0.0.1") {
  std::string bytes = tag;
  bytes.resize(size, '.');
  return {bytes, address, 1900};
}

std::string Tag(const PLT_SsdpDatagram& d) { return d.bytes.substr(0, d.bytes.find('.')); }

// Pushes `tag` from `sender`, whose key is its address, at `nowNs`.
size_t Push(PLT_SsdpSenderQueues& queues, const std::string& sender, const std::string& tag,
            int64_t nowNs = 0, size_t size = 100) {
  return queues.Push(sender, D(tag, size, sender), nowNs);
}

std::vector<std::string> PopAll(PLT_SsdpSenderQueues& queues) {
  std::vector<std::string> out;
  while (auto d = queues.Pop()) out.push_back(Tag(*d));
  return out;
}

// What is handed on, with its heardAgain mark.
std::vector<std::pair<std::string, bool>> PopAllMarked(PLT_SsdpSenderQueues& queues) {
  std::vector<std::pair<std::string, bool>> out;
  while (auto d = queues.Pop()) out.emplace_back(Tag(*d), d->heardAgain);
  return out;
}

constexpr size_t kCost = 100 + PLT_SsdpSenderQueues::kEntryCost;
constexpr int64_t kNsPerUs = 1'000;

TEST(SsdpSenderQueues, TakesSendersInTurnAndKeepsEachSendersOrder) {
  PLT_SsdpSenderQueues queues;
  for (auto [sender, tag] : std::vector<std::pair<std::string, std::string>>{
           {"a", "a1"}, {"a", "a2"}, {"a", "a3"}, {"b", "b1"}, {"c", "c1"}, {"c", "c2"}})
    EXPECT_EQ(Push(queues, sender, tag), 0u);
  EXPECT_EQ(queues.Senders(), 3u);
  EXPECT_EQ(queues.Bytes(), 6 * kCost);
  EXPECT_EQ(queues.Pop()->bytes.substr(0, 2), "a1");
  // A sender that empties leaves its turn; one that comes back queues at the
  // end. b, heard again, keeps the place it took when it was heard once.
  EXPECT_EQ(Push(queues, "b", "b2"), 0u);
  EXPECT_EQ(PopAll(queues), (std::vector<std::string>{"b1", "c1", "a2", "b2", "c2", "a3"}));
  EXPECT_TRUE(queues.Empty());
  EXPECT_EQ(queues.Bytes(), 0u);
  EXPECT_TRUE(queues.CheckInvariants());
}

// Past a bound the oldest datagram of the sender holding the most goes;
// a quiet sender's datagrams are never pushed out by a flood. Senders heard
// again (x, y) take every other turn.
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
       {"x3", "t1", "x4", "y1"}},
      {"equal holders: each gives up its own, a newcomer waits",
       3 * kCost,
       100 * kCost,
       {{"tv", "t1"}, {"x", "x1"}, {"y", "y1"}, {"y", "y2"}, {"x", "x2"}, {"z", "z1"}},
       3,
       {"y2", "t1", "x2"}},
  };
  for (const auto& c : cases) {
    PLT_SsdpSenderQueues queues(c.maxBytes, c.perSender);
    size_t dropped = 0;
    for (const auto& [sender, tag] : c.pushes) dropped += Push(queues, sender, tag);
    EXPECT_EQ(dropped, c.dropped) << c.name;
    EXPECT_LE(queues.Bytes(), c.maxBytes) << c.name;
    EXPECT_TRUE(queues.CheckInvariants()) << c.name;
    EXPECT_EQ(PopAll(queues), c.left) << c.name;
  }
}

TEST(SsdpSenderQueues, ASendersLastDatagramOutlastsAFloodOfNewSenders) {
  // Forged sources, each heard once with a short datagram, keep the queues
  // full while the listeners fall behind (one taken for two read). The TV's
  // announcements are longer: it keeps its newest and its turn. Heard once,
  // it is handed on after the senders queued before it; heard again, at the
  // next turn.
  struct Case {
    const char* name;
    std::vector<std::string> tv;
    std::string handedOn;
    size_t after;  // datagrams handed on before it
  };
  constexpr size_t kFlood = 14;
  constexpr size_t kTVBytes = 300;
  for (const auto& c : {Case{"heard once", {"t1"}, "t1", kFlood},
                        Case{"heard again", {"t1", "t2", "t3", "t4"}, "t4", 0}}) {
    SCOPED_TRACE(c.name);
    PLT_SsdpSenderQueues queues(kFlood * kCost + kTVBytes + PLT_SsdpSenderQueues::kEntryCost,
                                100 * kCost);
    size_t n = 0;
    const auto flood = [&] {
      const std::string tag = "f" + std::to_string(n++);
      (void)Push(queues, tag, tag);
    };
    for (size_t i = 0; i < kFlood; ++i) flood();
    for (const auto& tag : c.tv) (void)Push(queues, "tv", tag, 0, kTVBytes);
    std::vector<std::string> handedOn;
    for (int i = 0; i < 200; ++i) {
      flood();
      if (i % 2 == 1) handedOn.push_back(Tag(*queues.Pop()));
    }
    EXPECT_TRUE(queues.CheckInvariants());
    const auto tv = std::find(handedOn.begin(), handedOn.end(), c.handedOn);
    ASSERT_NE(tv, handedOn.end()) << "the TV's newest datagram was pushed out";
    EXPECT_EQ(static_cast<size_t>(tv - handedOn.begin()), c.after);
    EXPECT_EQ(std::count_if(handedOn.begin(), handedOn.end(),
                            [](const std::string& t) { return t[0] == 't'; }),
              1);
  }
}

TEST(SsdpSenderQueues, ACopyDoesNotMakeItsSenderHeardAgain) {
  // `o`, heard once, waits; then `s` sends. A copy of the datagram it sent
  // just before (the same bytes within kCopyGapNs of it) is dropped and
  // leaves it heard once, behind `o`; another datagram, or the same one
  // later, makes it heard again: handed on first, that datagram marked.
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, int64_t>> pushes;  // s's datagrams, at ns
    size_t dropped;
    std::vector<std::pair<std::string, bool>> handedOn;
  };
  const Row rows[] = {
      {"a copy back to back", {{"s1", 0}, {"s1", kNsPerUs}}, 1, {{"o", false}, {"s1", false}}},
      {"a chain of quick copies",
       {{"s1", 0}, {"s1", 30 * kNsPerMs}, {"s1", 60 * kNsPerMs}, {"s1", 90 * kNsPerMs}},
       3,
       {{"o", false}, {"s1", false}}},
      {"a copy 100 ms later",
       {{"s1", 0}, {"s1", 100 * kNsPerMs}},
       0,
       {{"s1", false}, {"o", false}, {"s1", true}}},
      {"another datagram at once",
       {{"s1", 0}, {"s2", kNsPerUs}},
       0,
       {{"s1", false}, {"o", false}, {"s2", true}}},
      {"a copy back to back, then another datagram",
       {{"s1", 0}, {"s1", kNsPerUs}, {"s2", 2 * kNsPerUs}},
       1,
       {{"s1", false}, {"o", false}, {"s2", true}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    PLT_SsdpSenderQueues queues;
    EXPECT_EQ(Push(queues, "o", "o"), 0u);
    size_t dropped = 0;
    for (const auto& [tag, atNs] : r.pushes) dropped += Push(queues, "s", tag, atNs);
    EXPECT_EQ(dropped, r.dropped);
    EXPECT_TRUE(queues.CheckInvariants());
    EXPECT_EQ(PopAllMarked(queues), r.handedOn);
  }
}

TEST(SsdpSenderQueues, ASenderTurnedAwayIsQueuedAtItsNextDifferentDatagram) {
  // Senders heard once fill the queues; the TV is turned away at t1, sent
  // from its IP address under the key the listen task gives it. Its next
  // datagram takes the place of a sender heard once, and is handed on first,
  // marked, when it is not a copy of t1 sent back to back. The memory is of
  // its IP address, whatever its key, and of the last kMaxTurnedAway turned
  // away; Clear() empties it.
  constexpr char kIP[] = "10.0.0.9";
  constexpr char kLinkLayer[] = "02:00:00:00:00:09";
  struct Row {
    const char* name;
    std::string tag;  // its next datagram
    int64_t afterNs;
    const char* key;  // of its next datagram
    size_t othersTurnedAway = 0;
    bool clear = false;
    bool queued;
  };
  constexpr size_t kLots = PLT_SsdpSenderQueues::kMaxTurnedAway + 100;
  const Row rows[] = {
      {"a copy back to back", "t1", kNsPerUs, kIP, 0, false, false},
      {"a copy 100 ms later", "t1", 100 * kNsPerMs, kIP, 0, false, true},
      {"another datagram at once", "t2", kNsPerUs, kIP, 0, false, true},
      {"another, once its machine is known", "t2", kNsPerUs, kLinkLayer, 0, false, true},
      {"another, after 8,000 others were turned away", "t2", kNsPerUs, kIP, 8000, false, true},
      {"another, after more than are remembered", "t2", kNsPerUs, kIP, kLots, false, false},
      {"another, after Clear()", "t2", kNsPerUs, kIP, 0, true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    PLT_SsdpSenderQueues queues(4 * kCost, 100 * kCost);
    const auto fill = [&] {
      for (const char* f : {"f1", "f2", "f3", "f4"}) EXPECT_EQ(Push(queues, f, f), 0u);
    };
    fill();
    EXPECT_EQ(queues.Push(kIP, D("t1", 100, kIP), 0), 1u);
    for (size_t i = 0; i < r.othersTurnedAway; ++i) {
      const std::string other = "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
      ASSERT_EQ(Push(queues, other, "x"), 1u);
    }
    if (r.clear) {
      queues.Clear();
      fill();
    }
    EXPECT_EQ(queues.Push(r.key, D(r.tag, 100, kIP), r.afterNs), 1u);
    EXPECT_EQ(queues.Senders(), 4u);
    EXPECT_TRUE(queues.CheckInvariants());
    const auto handedOn = PopAllMarked(queues);
    ASSERT_EQ(handedOn.size(), 4u);
    if (r.queued)
      EXPECT_EQ(handedOn.front(), (std::pair<std::string, bool>{r.tag, true}));
    else
      EXPECT_EQ(std::count_if(handedOn.begin(), handedOn.end(),
                              [](const auto& d) { return d.first[0] == 't'; }),
                0);
  }
}

TEST(SsdpSenderQueues, ASenderPushedOutIsHeardAgainAtItsNextDatagram) {
  // v, heard once, is the one sender that can give its place to the TV,
  // heard again; pushed out, it is remembered as one turned away, so its
  // next datagram is marked as its sender's heard again.
  PLT_SsdpSenderQueues queues(2 * kCost, kCost);
  for (const char* tag : {"a1", "a2"}) (void)Push(queues, "a", tag);
  EXPECT_EQ(Push(queues, "v", "v1"), 0u);
  EXPECT_EQ(Push(queues, "tv", "t1"), 1u);
  EXPECT_EQ(Push(queues, "tv", "t2", kNsPerUs), 1u);
  EXPECT_EQ(PopAllMarked(queues),
            (std::vector<std::pair<std::string, bool>>{{"a2", true}, {"t2", true}}));
  EXPECT_EQ(Push(queues, "v", "v2", 2 * kNsPerUs), 0u);
  EXPECT_EQ(PopAllMarked(queues), (std::vector<std::pair<std::string, bool>>{{"v2", true}}));
}

TEST(SsdpSenderQueues, ATVSwitchedOnAmidAFloodOfNewSendersIsHandedOn) {
  // The listeners fall behind (one taken for two read) while forged
  // sources, each heard once, keep the queues full; the TV, switched on
  // then, announces itself in a burst between the flood's datagrams, longer
  // than theirs. Turned away at its first datagram, it is queued at its
  // second, marked as heard again, and handed on at once; so are the rest
  // of its burst, its newest among them.
  constexpr size_t kFlood = 16;
  constexpr size_t kTVBytes = 300;
  PLT_SsdpSenderQueues queues(kFlood * kCost, 100 * kCost);
  size_t n = 0;
  const auto flood = [&] {
    const std::string tag = "f" + std::to_string(n++);
    (void)Push(queues, tag, tag);
  };
  std::vector<std::pair<std::string, bool>> handedOn;
  const auto take = [&] {
    if (auto d = queues.Pop()) handedOn.emplace_back(Tag(*d), d->heardAgain);
  };
  for (size_t i = 0; i < kFlood; ++i) flood();
  for (int i = 0; i < 100; ++i) {
    flood();
    if (i >= 10 && i < 16) (void)Push(queues, "tv", "t" + std::to_string(i), 0, kTVBytes);
    flood();
    take();
    ASSERT_TRUE(queues.CheckInvariants());
  }
  for (int i = 0; i < 100; ++i) take();
  const auto isTV = [](const auto& d) { return d.first[0] == 't'; };
  const auto tv = std::find_if(handedOn.begin(), handedOn.end(), isTV);
  ASSERT_NE(tv, handedOn.end()) << "the TV was turned away at each datagram";
  EXPECT_EQ(*tv, (std::pair<std::string, bool>{"t11", true}));
  // At the turn that follows: after the eleven taken while it was not queued.
  EXPECT_EQ(static_cast<size_t>(tv - handedOn.begin()), 11u);
  EXPECT_NE(std::find(handedOn.begin(), handedOn.end(), std::pair<std::string, bool>{"t15", true}),
            handedOn.end());
}

TEST(SsdpSenderQueues, AForgersAddressesDoNotChooseTheVictimAmongEquals) {
  // The TV and two forged senders hold two datagrams each and fill the
  // queues; a newcomer takes the oldest of one of them.
  test::ExpectTheTVTakenByChance([](uint64_t seed, const std::vector<std::string>& forged) {
    PLT_SsdpSenderQueues queues(6 * kCost, 100 * kCost, seed);
    for (const char* tag : {"t1", "t2"}) (void)Push(queues, test::kTieTV, tag);
    for (const auto& f : forged)
      for (const char* tag : {"x1", "x2"}) (void)Push(queues, f, tag);
    EXPECT_EQ(Push(queues, "10.0.1.1", "n1"), 1u);
    const auto left = PopAll(queues);
    return std::find(left.begin(), left.end(), "t1") == left.end();
  });
}

// One sender's datagram of about the size of a NOTIFY.
PLT_SsdpDatagram Notify(const std::string& address, const std::string& nt) {
  std::string bytes;
  bytes.reserve(320);
  bytes += "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\n";
  bytes += "LOCATION: http://" + address + ":49152/description.xml\r\nNT: " + nt;
  bytes += "\r\nNTS: ssdp:alive\r\nSERVER: Linux/5.4 UPnP/1.0 Renderer/1.0\r\n";
  bytes += "USN: uuid:4d696e69-444c-164e-9d41-" + address + "::" + nt + "\r\n\r\n";
  return {std::move(bytes), address, 1900};
}

// New senders of a flood, each at an address of its own.
class Flood {
 public:
  // `copies` of one datagram from a new sender, a microsecond apart.
  void send(PLT_SsdpSenderQueues& queues, int64_t nowNs, int copies) {
    ++sent_;
    const std::string address = "10." + std::to_string((sent_ >> 16) & 255) + "." +
                                std::to_string((sent_ >> 8) & 255) + "." +
                                std::to_string(sent_ & 255);
    for (int c = 0; c < copies; ++c)
      (void)queues.Push(address, Notify(address, "upnp:rootdevice"), nowNs + c * kNsPerUs);
  }

 private:
  uint32_t sent_ = 0;
};

struct Timeline {
  bool pairs;  // each new sender sends its datagram twice back to back, else once
  int popsPerSec;
};

// The listen task's queues at their bounds, kept full by a flood of new
// senders at 4,000 datagrams a second while the listeners take fewer; TVs
// are switched on one after another. Virtual time: one step per datagram or
// turn.
class FloodedQueues {
 public:
  explicit FloodedQueues(uint64_t seed)
      : random_(seed),
        queues_(PLT_SsdpSenderQueues::kMaxBytes, PLT_SsdpSenderQueues::kMaxBytesPerSender,
                random_()) {}

  // With the queues filled again, the flood and the listeners as `t` says,
  // the TV at `tv` is switched on at a random moment: it announces six
  // datagrams a millisecond apart and repeats them 100 ms later. How long
  // after its first datagram the first of them is handed on; -1: not within
  // `boundNs`.
  int64_t TVHandedOnAfterNs(const Timeline& t, const std::string& tv, int64_t boundNs) {
    while (queues_.Bytes() + 600 < PLT_SsdpSenderQueues::kMaxBytes) flood_.send(queues_, nowNs_, 1);
    const int64_t tvStartNs = nowNs_ + Below(250 * kNsPerMs);
    std::vector<std::pair<int64_t, PLT_SsdpDatagram>> tvSends;
    for (int copy = 0; copy < 2; ++copy)
      for (int k = 0; k < 6; ++k)
        tvSends.emplace_back(tvStartNs + copy * 100 * kNsPerMs + k * kNsPerMs,
                             Notify(tv, "urn:schemas-upnp-org:service:S:" + std::to_string(k)));
    const int64_t floodEveryNs = t.pairs ? kNsPerSec / 2000 : kNsPerSec / 4000;
    const int64_t popEveryNs = kNsPerSec / t.popsPerSec;
    int64_t floodNs = nowNs_ + Below(floodEveryNs);
    int64_t popNs = nowNs_ + Below(popEveryNs);
    size_t nextTV = 0;
    int64_t afterNs = -1;
    while (afterNs < 0 && popNs < tvStartNs + boundNs) {
      const int64_t tvNs = nextTV < tvSends.size() ? tvSends[nextTV].first : INT64_MAX;
      if (tvNs <= floodNs && tvNs <= popNs) {
        (void)queues_.Push(tv, tvSends[nextTV++].second, tvNs);
      } else if (floodNs <= popNs) {
        flood_.send(queues_, floodNs, t.pairs ? 2 : 1);
        floodNs += floodEveryNs;
      } else {
        const auto d = queues_.Pop();
        if (d && d->remoteAddress == tv) afterNs = popNs - tvStartNs;
        popNs += popEveryNs;
      }
    }
    nowNs_ = std::max(floodNs, popNs);
    return afterNs;
  }
  const PLT_SsdpSenderQueues& queues() const { return queues_; }

 private:
  int64_t Below(int64_t n) { return std::uniform_int_distribution<int64_t>(0, n - 1)(random_); }

  std::mt19937_64 random_;
  PLT_SsdpSenderQueues queues_;
  Flood flood_;
  int64_t nowNs_ = 0;
};

TEST(SsdpSenderQueues, ATVSwitchedOnAmidAFloodOfNewSendersIsHandedOnWithinTwoSeconds) {
  // Whatever the flood's addresses and order, and whether it sends each
  // datagram once or twice back to back, the TV is handed on within 2 s,
  // 50 times out of 50. Each seed's flood meets a TV of each timeline in
  // turn.
  constexpr int kSeeds = 50;
  constexpr int64_t kBoundNs = 2 * kNsPerSec;
  const std::vector<Timeline> timelines = {{true, 500},  {true, 1000},  {true, 2000},
                                           {false, 500}, {false, 1000}, {false, 2000}};
  std::vector<int> late(timelines.size(), 0);
  std::vector<int64_t> worstNs(timelines.size(), 0);
  for (int seed = 0; seed < kSeeds; ++seed) {
    FloodedQueues flooded(seed);
    for (size_t i = 0; i < timelines.size(); ++i) {
      const std::string tv = "192.168.1." + std::to_string(20 + i);
      const int64_t afterNs = flooded.TVHandedOnAfterNs(timelines[i], tv, kBoundNs);
      late[i] += afterNs < 0 ? 1 : 0;
      worstNs[i] = std::max(worstNs[i], afterNs < 0 ? kBoundNs : afterNs);
    }
    ASSERT_TRUE(flooded.queues().CheckInvariants());
  }
  for (size_t i = 0; i < timelines.size(); ++i) {
    const char* flood = timelines[i].pairs ? "pairs" : "once";
    std::printf("[ TV       ] flood of %s, %d pops/s: late %d of %d, worst %.1f ms\n", flood,
                timelines[i].popsPerSec, late[i], kSeeds,
                static_cast<double>(worstNs[i]) / kNsPerMs);
    EXPECT_EQ(late[i], 0) << flood << ", " << timelines[i].popsPerSec << " pops a second";
  }
}

TEST(SsdpSenderQueues, ADatagramPastTheSendersBoundIsRefusedAlone) {
  PLT_SsdpSenderQueues queues(100 * kCost, 2 * kCost);
  EXPECT_EQ(Push(queues, "x", "x1"), 0u);
  EXPECT_EQ(Push(queues, "x", "big", 0, 3 * kCost), 1u);
  EXPECT_EQ(PopAll(queues), std::vector<std::string>{"x1"});
}

}  // namespace
}  // namespace kst::upnp
