// What the SSDP listen task has read and not yet handed to its listeners:
// one queue per sender, taken in turns (the oldest datagram of each sender
// in turn), so a sender that floods waits only behind itself.
//
// A sender is a machine: the key the listen task gives it (its link-layer
// address when the kernel knows it, else its IP address). Bounded: a sender
// holds at most `maxBytesPerSender`, all senders together `maxBytes` (a
// datagram costs its size plus kEntryCost). Past its own bound a sender's
// oldest datagram goes. Past the bound of all, the oldest of the sender
// holding the most datagrams goes when that sender holds at least two more
// than the newcomer's (among senders holding as many, the first by a random
// rank drawn when its queue began, so no choice of a forger's addresses
// makes it the TV's); otherwise the newcomer's sender gives up its own
// oldest, or, holding nothing, the newcomer is turned away. So a quiet
// sender's few datagrams are never pushed out by another's flood, nor its
// last one by a flood of new senders (thousands of forged sources, each
// heard once): it keeps its place in the turns until its datagram is handed
// on.
//
// A sender is heard again when it sends a datagram while another of its own
// waits, or after one of its datagrams was turned away (the last
// kMaxTurnedAway turned away are remembered by their IP address, which
// outlasts the switch of the sender's key to its link-layer address, and by
// a hash of their bytes), unless the new datagram is a copy: the same bytes
// as its sender's last, within kCopyGapNs of it. A TV repeats its
// announcements about 100 ms apart; a forger that sends each datagram twice
// back to back gains nothing by it. A copy of a datagram that still waits is
// dropped. A sender heard again that finds the queues full and holds nothing
// takes the place of a sender heard once drawn at random (which is then
// remembered as turned away), so a TV switched on while forged sources fill
// the queues (the listeners behind) is queued at the second datagram of its
// burst, whatever the order of the flood's datagrams. The turns alternate
// between senders heard again and senders heard once (each in the order they
// took their turn), so a sender heard again is handed on within a few turns
// however many senders heard once wait. A datagram at which its sender was
// heard again is handed on marked so (heardAgain).
//
// Not thread-safe: the owner guards it. Each step O(log n).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/SecureRandom.h"

namespace kst::upnp {

struct PLT_SsdpDatagram {
  std::string bytes;
  std::string remoteAddress;
  uint16_t remotePort = 0;
  // Set by the queues: its sender was heard again at this datagram (another
  // of its own waited, or one had been turned away), and it is not a copy.
  bool heardAgain = false;
};

class PLT_SsdpSenderQueues {
 public:
  static constexpr size_t kMaxBytes = 2 * 1024 * 1024;
  static constexpr size_t kMaxBytesPerSender = 128 * 1024;
  // What a queued datagram costs beyond its bytes (its record and strings).
  static constexpr size_t kEntryCost = 128;
  // Datagrams turned away for want of room that are remembered, the oldest
  // forgotten first: 4 s of a flood of 4,000 new senders a second (24 bytes
  // each and an index entry).
  static constexpr size_t kMaxTurnedAway = 16384;
  // The same bytes from the same sender sooner than this after its last
  // datagram are a copy of it: a TV's own copies come about 100 ms apart.
  static constexpr int64_t kCopyGapNs = 50 * kNsPerMs;

  explicit PLT_SsdpSenderQueues(size_t maxBytes = kMaxBytes,
                                size_t maxBytesPerSender = kMaxBytesPerSender,
                                uint64_t seed = secureRandomUInt64());

  // Queues `datagram`, read at `nowNs`, behind what `sender` holds. Answers
  // how many datagrams were dropped to make room (the new one counts when it
  // alone is past the sender's bound, when it is turned away, or when it is a
  // copy of one that waits).
  size_t Push(const std::string& sender, PLT_SsdpDatagram datagram, int64_t nowNs);
  // The next sender's oldest datagram; none when nothing is queued.
  std::optional<PLT_SsdpDatagram> Pop();
  // Drops what is queued and what is remembered of senders turned away.
  void Clear();

  bool Empty() const { return queues_.empty(); }
  size_t Bytes() const { return bytes_; }
  size_t Senders() const { return queues_.size(); }
  // Whether the bounds hold and the indexes match the queues (for tests:
  // O(n log n)).
  bool CheckInvariants() const;

 private:
  struct Queue {
    // A list: a sender heard once holds one datagram, and a deque's first
    // block would cost it several times what its datagram does.
    std::list<PLT_SsdpDatagram> items;
    size_t bytes = 0;
    uint64_t rank = 0;  // breaks ties among senders holding as many
    uint64_t turn = 0;  // its place in turnsOnce_ or turnsAgain_
    // Its last datagram (a hash of its bytes) and when it was read.
    uint64_t lastHash = 0;
    int64_t lastNs = 0;
    // Heard once (it holds one datagram): its index in heardOnce_.
    bool once = false;
    size_t onceAt = 0;
  };
  // What a datagram turned away leaves behind.
  struct TurnedAway {
    uint64_t address = 0;  // a hash of its IP address
    uint64_t hash = 0;     // of its bytes
    int64_t atNs = 0;
  };
  enum class Heard { kNew, kHeld, kTurnedAwayBefore, kCopy };
  using Turns = std::set<std::pair<uint64_t, std::string>>;  // (turn, sender)

  static size_t Cost(const PLT_SsdpDatagram& d) { return d.bytes.size() + kEntryCost; }
  Heard Hear(const std::string& sender, const PLT_SsdpDatagram& datagram, uint64_t hash,
             int64_t nowNs) const;
  // Frees room for `cost` more bytes of `sender` (`heard` at it); false:
  // the datagram is turned away. Counts what it drops in `dropped`.
  bool MakeRoom(const std::string& sender, size_t cost, Heard heard, size_t& dropped);
  // Adds the datagram to its sender's queue, which room was made for.
  void Enqueue(const std::string& sender, PLT_SsdpDatagram datagram, uint64_t hash, int64_t nowNs,
               bool again);
  // The oldest datagram of the queue at `it`; the queue leaves every index
  // once it holds nothing more.
  PLT_SsdpDatagram TakeOldest(std::unordered_map<std::string, Queue>::iterator it);
  void DropOldest(const std::string& sender);
  // `queue` of `sender` is no longer one of a sender heard once.
  void HeardAgain(const std::string& sender, Queue& queue);
  void LeaveHeardOnce(Queue& queue);
  Turns& TurnsOf(const Queue& queue) { return queue.once ? turnsOnce_ : turnsAgain_; }
  void RememberTurnedAway(const std::string& address, uint64_t hash, int64_t atNs);
  const TurnedAway* FindTurnedAway(const std::string& address) const;

  const size_t maxBytes_;
  const size_t maxBytesPerSender_;
  std::mt19937_64 random_;
  size_t bytes_ = 0;
  std::unordered_map<std::string, Queue> queues_;
  Turns turnsOnce_;   // senders heard once, next first
  Turns turnsAgain_;  // senders heard again, next first
  uint64_t nextTurn_ = 0;
  bool onceNext_ = false;  // the next turn is a sender's heard once, when one waits
  // (datagrams held, rank, sender)
  std::set<std::tuple<size_t, uint64_t, std::string>> counts_;
  std::vector<std::string> heardOnce_;  // in no order: a victim is drawn at random
  // A ring of the datagrams turned away, the next written at turnedAwayNext_,
  // and the latest of each address.
  std::vector<TurnedAway> turnedAway_;
  size_t turnedAwayNext_ = 0;
  std::unordered_map<uint64_t, size_t> turnedAwayAt_;
};

}  // namespace kst::upnp
