// What the SSDP listen task has read and not yet handed to its listeners:
// one queue per sender, taken round-robin (the oldest datagram of each
// sender in turn), so a sender that floods waits only behind itself.
//
// A sender is a machine: the key the listen task gives it (its link-layer
// address when the kernel knows it, else its IP address). Bounded: a sender
// holds at most `maxBytesPerSender`, all senders together `maxBytes` (a
// datagram costs its size plus kEntryCost). Past its own bound a sender's
// oldest datagram goes. Past the bound of all, the oldest of the sender
// holding the most datagrams goes when that sender holds at least two more
// than the newcomer's; otherwise the newcomer's sender gives up its own
// oldest, or, holding nothing, the newcomer is turned away. So a quiet
// sender's few datagrams are never pushed out by another's flood, nor its
// last one by a flood of new senders (thousands of forged sources, each
// heard once): it keeps its place in the turns until its datagram is handed
// on. A sender turned away before (the last kMaxTurnedAway remembered) is
// not turned away again while senders heard once hold places: the one of
// them queued last gives its place. So a TV switched on while forged
// sources fill the queues (the listeners behind) is queued at its second
// datagram, however the flood's and its own datagrams fall in order. A
// datagram whose sender was heard again (it held another queued, or was
// turned away before) is handed on marked so (heardAgain).
//
// Not thread-safe: the owner guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "KSTNDLNA/UPnP/RecentlySeen.h"

namespace kst::upnp {

struct PLT_SsdpDatagram {
  std::string bytes;
  std::string remoteAddress;
  uint16_t remotePort = 0;
  // Set by the queues: its sender was heard again while it waited, or had
  // been turned away before it.
  bool heardAgain = false;
};

class PLT_SsdpSenderQueues {
 public:
  static constexpr size_t kMaxBytes = 2 * 1024 * 1024;
  static constexpr size_t kMaxBytesPerSender = 128 * 1024;
  // What a queued datagram costs beyond its bytes (its record and strings).
  static constexpr size_t kEntryCost = 128;
  // Senders remembered as turned away for want of room.
  static constexpr size_t kMaxTurnedAway = 4096;

  explicit PLT_SsdpSenderQueues(size_t maxBytes = kMaxBytes,
                                size_t maxBytesPerSender = kMaxBytesPerSender);

  // Queues `datagram` behind what `sender` holds. Answers how many datagrams
  // were dropped to make room (the new one counts when it alone is past the
  // sender's bound).
  size_t Push(const std::string& sender, PLT_SsdpDatagram datagram);
  // The next sender's oldest datagram; none when nothing is queued.
  std::optional<PLT_SsdpDatagram> Pop();
  void Clear();

  bool Empty() const { return queues_.empty(); }
  size_t Bytes() const { return bytes_; }
  size_t Senders() const { return queues_.size(); }

 private:
  struct Queue {
    std::deque<PLT_SsdpDatagram> items;
    size_t bytes = 0;
    std::list<std::string>::iterator turn;  // its place in turns_
    // Heard once while queued (and not turned away before): its place in heardOnce_.
    bool once = false;
    std::list<std::string>::iterator onceAt;
  };
  static size_t Cost(const PLT_SsdpDatagram& d) { return d.bytes.size() + kEntryCost; }
  void DropOldest(const std::string& sender);
  // The queue of `sender` is no longer one of a sender heard once.
  void HeardAgain(Queue& queue);

  const size_t maxBytes_;
  const size_t maxBytesPerSender_;
  size_t bytes_ = 0;
  std::unordered_map<std::string, Queue> queues_;
  std::list<std::string> turns_;                     // senders holding something, next first
  std::set<std::pair<size_t, std::string>> counts_;  // (datagrams held, sender)
  std::list<std::string> heardOnce_;                 // senders heard once, queued last at the end
  RecentlySeen<bool> turnedAway_{kMaxTurnedAway};
};

}  // namespace kst::upnp
