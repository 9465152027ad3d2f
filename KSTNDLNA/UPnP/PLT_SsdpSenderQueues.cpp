#include "KSTNDLNA/UPnP/PLT_SsdpSenderQueues.h"

#include <functional>
#include <string_view>

namespace kst::upnp {

PLT_SsdpSenderQueues::PLT_SsdpSenderQueues(size_t maxBytes, size_t maxBytesPerSender, uint64_t seed)
    : maxBytes_(maxBytes), maxBytesPerSender_(maxBytesPerSender), random_(seed) {}

size_t PLT_SsdpSenderQueues::Push(const std::string& sender, PLT_SsdpDatagram datagram,
                                  int64_t nowNs) {
  const size_t cost = Cost(datagram);
  if (cost > maxBytesPerSender_ || cost > maxBytes_) return 1;
  const uint64_t hash = std::hash<std::string_view>{}(datagram.bytes);
  const Heard heard = Hear(sender, datagram, hash, nowNs);
  if (heard == Heard::kCopy) {
    // The one it repeats waits still. A copy that follows is measured from
    // this one, so a chain of quick copies never counts.
    queues_.at(sender).lastNs = nowNs;
    return 1;
  }
  size_t dropped = 0;
  for (auto it = queues_.find(sender);
       it != queues_.end() && it->second.bytes + cost > maxBytesPerSender_;
       it = queues_.find(sender)) {
    DropOldest(sender);
    ++dropped;
  }
  if (!MakeRoom(sender, cost, heard, dropped)) {
    RememberTurnedAway(datagram.remoteAddress, hash, nowNs);
    return dropped + 1;
  }
  Enqueue(sender, std::move(datagram), hash, nowNs, heard != Heard::kNew);
  return dropped;
}

PLT_SsdpSenderQueues::Heard PLT_SsdpSenderQueues::Hear(const std::string& sender,
                                                       const PLT_SsdpDatagram& datagram,
                                                       uint64_t hash, int64_t nowNs) const {
  const auto copyOf = [&](uint64_t lastHash, int64_t lastNs) {
    return lastHash == hash && nowNs - lastNs < kCopyGapNs;
  };
  if (const auto it = queues_.find(sender); it != queues_.end())
    return copyOf(it->second.lastHash, it->second.lastNs) ? Heard::kCopy : Heard::kHeld;
  const TurnedAway* before = FindTurnedAway(datagram.remoteAddress);
  return before && !copyOf(before->hash, before->atNs) ? Heard::kTurnedAwayBefore : Heard::kNew;
}

bool PLT_SsdpSenderQueues::MakeRoom(const std::string& sender, size_t cost, Heard heard,
                                    size_t& dropped) {
  while (bytes_ + cost > maxBytes_) {
    // Another sender gives way only when it holds at least two datagrams
    // more than this one, so that it still holds as many after; otherwise
    // this one makes room itself, or waits. Counted in datagrams, not bytes:
    // a sender's one datagram is never pushed out by a newcomer's shorter one.
    // A sender heard again takes the place of one heard once, which holds
    // one datagram as it would; drawn at random, so that neither the order
    // of a flood's datagrams nor its addresses decide which.
    const auto own = queues_.find(sender);
    const size_t ownCount = own == queues_.end() ? 0 : own->second.items.size();
    const auto& [largestCount, rank, largest] = *counts_.rbegin();
    if (largest != sender && largestCount >= ownCount + 2) {
      const std::string victim = largest;
      DropOldest(victim);
    } else if (ownCount > 0) {
      DropOldest(sender);
    } else if (heard != Heard::kNew && !heardOnce_.empty()) {
      const size_t at = std::uniform_int_distribution<size_t>(0, heardOnce_.size() - 1)(random_);
      const std::string victim = heardOnce_[at];
      // Pushed out, it is queued again at its next datagram like one turned away.
      const Queue& queue = queues_.at(victim);
      RememberTurnedAway(queue.items.front().remoteAddress, queue.lastHash, queue.lastNs);
      DropOldest(victim);
    } else {
      return false;
    }
    ++dropped;
  }
  return true;
}

void PLT_SsdpSenderQueues::Enqueue(const std::string& sender, PLT_SsdpDatagram datagram,
                                   uint64_t hash, int64_t nowNs, bool again) {
  auto [it, added] = queues_.try_emplace(sender);
  Queue& queue = it->second;
  if (added) {
    queue.rank = random_();
    queue.turn = nextTurn_++;
    queue.once = !again;
    if (queue.once) {
      queue.onceAt = heardOnce_.size();
      heardOnce_.push_back(sender);
    }
    TurnsOf(queue).emplace(queue.turn, sender);
  } else {
    counts_.erase({queue.items.size(), queue.rank, sender});
    if (again) HeardAgain(sender, queue);
  }
  queue.lastHash = hash;
  queue.lastNs = nowNs;
  datagram.heardAgain = again;
  const size_t cost = Cost(datagram);
  queue.bytes += cost;
  bytes_ += cost;
  queue.items.push_back(std::move(datagram));
  counts_.emplace(queue.items.size(), queue.rank, sender);
}

std::optional<PLT_SsdpDatagram> PLT_SsdpSenderQueues::Pop() {
  // Turns alternate between senders heard again and senders heard once.
  const bool once = turnsAgain_.empty() || (onceNext_ && !turnsOnce_.empty());
  Turns& turns = once ? turnsOnce_ : turnsAgain_;
  if (turns.empty()) return std::nullopt;
  onceNext_ = !once;
  const std::string sender = turns.begin()->second;
  const auto it = queues_.find(sender);
  Queue& queue = it->second;
  const bool more = queue.items.size() > 1;
  if (more) turns.erase(turns.begin());
  PLT_SsdpDatagram datagram = TakeOldest(it);
  if (more) {
    queue.turn = nextTurn_++;
    turns.emplace(queue.turn, sender);
  }
  return datagram;
}

PLT_SsdpDatagram PLT_SsdpSenderQueues::TakeOldest(
    std::unordered_map<std::string, Queue>::iterator it) {
  Queue& queue = it->second;
  counts_.erase({queue.items.size(), queue.rank, it->first});
  PLT_SsdpDatagram datagram = std::move(queue.items.front());
  queue.items.pop_front();
  const size_t cost = Cost(datagram);
  queue.bytes -= cost;
  bytes_ -= cost;
  if (!queue.items.empty()) {
    counts_.emplace(queue.items.size(), queue.rank, it->first);
    return datagram;
  }
  TurnsOf(queue).erase({queue.turn, it->first});
  if (queue.once) LeaveHeardOnce(queue);
  queues_.erase(it);
  return datagram;
}

void PLT_SsdpSenderQueues::DropOldest(const std::string& sender) {
  if (const auto it = queues_.find(sender); it != queues_.end()) (void)TakeOldest(it);
}

void PLT_SsdpSenderQueues::HeardAgain(const std::string& sender, Queue& queue) {
  if (!queue.once) return;
  LeaveHeardOnce(queue);
  turnsOnce_.erase({queue.turn, sender});
  queue.once = false;
  // Its turn keeps its place among those of senders heard again.
  turnsAgain_.emplace(queue.turn, sender);
}

void PLT_SsdpSenderQueues::LeaveHeardOnce(Queue& queue) {
  const size_t at = queue.onceAt;
  if (at + 1 != heardOnce_.size()) {
    heardOnce_[at] = std::move(heardOnce_.back());
    queues_.at(heardOnce_[at]).onceAt = at;
  }
  heardOnce_.pop_back();
}

void PLT_SsdpSenderQueues::RememberTurnedAway(const std::string& address, uint64_t hash,
                                              int64_t atNs) {
  // An address is kept as a hash: two IPv4 addresses share one with a
  // chance a forger cannot raise by choosing among 2^32.
  const uint64_t key = std::hash<std::string_view>{}(address);
  const size_t slot = turnedAwayNext_;
  if (slot == turnedAway_.size()) {
    turnedAway_.emplace_back();
  } else if (const auto old = turnedAwayAt_.find(turnedAway_[slot].address);
             old != turnedAwayAt_.end() && old->second == slot) {
    turnedAwayAt_.erase(old);
  }
  turnedAway_[slot] = {key, hash, atNs};
  turnedAwayAt_[key] = slot;
  turnedAwayNext_ = (slot + 1) % kMaxTurnedAway;
}

const PLT_SsdpSenderQueues::TurnedAway* PLT_SsdpSenderQueues::FindTurnedAway(
    const std::string& address) const {
  const auto it = turnedAwayAt_.find(std::hash<std::string_view>{}(address));
  return it == turnedAwayAt_.end() ? nullptr : &turnedAway_[it->second];
}

void PLT_SsdpSenderQueues::Clear() {
  queues_.clear();
  turnsOnce_.clear();
  turnsAgain_.clear();
  counts_.clear();
  heardOnce_.clear();
  turnedAway_.clear();
  turnedAwayAt_.clear();
  turnedAwayNext_ = 0;
  onceNext_ = false;
  bytes_ = 0;
}

bool PLT_SsdpSenderQueues::CheckInvariants() const {
  if (counts_.size() != queues_.size() ||
      turnsOnce_.size() + turnsAgain_.size() != queues_.size() || bytes_ > maxBytes_)
    return false;
  size_t bytes = 0;
  size_t once = 0;
  for (const auto& [sender, queue] : queues_) {
    size_t held = 0;
    for (const auto& d : queue.items) held += Cost(d);
    const Turns& turns = queue.once ? turnsOnce_ : turnsAgain_;
    if (queue.items.empty() || held != queue.bytes || held > maxBytesPerSender_ ||
        !counts_.count({queue.items.size(), queue.rank, sender}) ||
        !turns.count({queue.turn, sender}))
      return false;
    // A sender heard once holds one datagram: another makes it heard again.
    if (queue.once && (queue.items.size() != 1 || queue.onceAt >= heardOnce_.size() ||
                       heardOnce_[queue.onceAt] != sender))
      return false;
    bytes += held;
    once += queue.once ? 1 : 0;
  }
  if (bytes != bytes_ || once != heardOnce_.size() || turnedAway_.size() > kMaxTurnedAway)
    return false;
  for (const auto& [address, slot] : turnedAwayAt_)
    if (slot >= turnedAway_.size() || turnedAway_[slot].address != address) return false;
  return true;
}

}  // namespace kst::upnp
