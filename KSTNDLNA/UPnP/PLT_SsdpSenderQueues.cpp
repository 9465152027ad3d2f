#include "KSTNDLNA/UPnP/PLT_SsdpSenderQueues.h"

namespace kst::upnp {

PLT_SsdpSenderQueues::PLT_SsdpSenderQueues(size_t maxBytes, size_t maxBytesPerSender)
    : maxBytes_(maxBytes), maxBytesPerSender_(maxBytesPerSender) {}

size_t PLT_SsdpSenderQueues::Push(const std::string& sender, PLT_SsdpDatagram datagram) {
  const size_t cost = Cost(datagram);
  if (cost > maxBytesPerSender_ || cost > maxBytes_) return 1;
  // Another of its datagrams waits (or goes for this one), or it was turned
  // away before: its sender is heard again.
  const bool heldBefore = queues_.count(sender) > 0;
  const bool turnedAwayBefore = !heldBefore && turnedAway_.contains(sender);
  const bool again = heldBefore || turnedAwayBefore;
  size_t dropped = 0;
  for (auto it = queues_.find(sender);
       it != queues_.end() && it->second.bytes + cost > maxBytesPerSender_;
       it = queues_.find(sender)) {
    DropOldest(sender);
    ++dropped;
  }
  while (bytes_ + cost > maxBytes_) {
    // Another sender gives way only when it holds at least two datagrams
    // more than this one, so that it still holds as many after; otherwise
    // this one makes room itself, or waits. Counted in datagrams, not bytes:
    // a sender's one datagram is never pushed out by a newcomer's shorter one.
    // A sender turned away before takes the place of one heard once, which
    // holds one datagram as it would.
    const auto own = queues_.find(sender);
    const size_t ownCount = own == queues_.end() ? 0 : own->second.items.size();
    const auto& [largestCount, largest] = *std::prev(counts_.end());
    if (largest != sender && largestCount >= ownCount + 2) {
      const std::string victim = largest;
      DropOldest(victim);
    } else if (ownCount > 0) {
      DropOldest(sender);
    } else if (turnedAwayBefore && !heardOnce_.empty()) {
      const std::string victim = heardOnce_.back();
      DropOldest(victim);
    } else {
      turnedAway_.see(sender, true);
      return dropped + 1;
    }
    ++dropped;
  }
  auto [it, added] = queues_.try_emplace(sender);
  Queue& queue = it->second;
  if (added) {
    queue.turn = turns_.insert(turns_.end(), sender);
  } else {
    counts_.erase({queue.items.size(), sender});
  }
  if (again) {
    HeardAgain(queue);
  } else if (added) {
    queue.once = true;
    queue.onceAt = heardOnce_.insert(heardOnce_.end(), sender);
  }
  datagram.heardAgain = again;
  queue.bytes += cost;
  queue.items.push_back(std::move(datagram));
  counts_.emplace(queue.items.size(), sender);
  bytes_ += cost;
  return dropped;
}

std::optional<PLT_SsdpDatagram> PLT_SsdpSenderQueues::Pop() {
  if (turns_.empty()) return std::nullopt;
  const std::string sender = turns_.front();
  Queue& queue = queues_.at(sender);
  counts_.erase({queue.items.size(), sender});
  PLT_SsdpDatagram datagram = std::move(queue.items.front());
  queue.items.pop_front();
  const size_t cost = Cost(datagram);
  queue.bytes -= cost;
  bytes_ -= cost;
  if (queue.items.empty()) {
    turns_.erase(queue.turn);
    HeardAgain(queue);
    queues_.erase(sender);
  } else {
    counts_.emplace(queue.items.size(), sender);
    turns_.splice(turns_.end(), turns_, queue.turn);
  }
  return datagram;
}

void PLT_SsdpSenderQueues::DropOldest(const std::string& sender) {
  auto it = queues_.find(sender);
  if (it == queues_.end()) return;
  Queue& queue = it->second;
  counts_.erase({queue.items.size(), sender});
  const size_t cost = Cost(queue.items.front());
  queue.items.pop_front();
  queue.bytes -= cost;
  bytes_ -= cost;
  if (queue.items.empty()) {
    turns_.erase(queue.turn);
    HeardAgain(queue);
    queues_.erase(it);
  } else {
    counts_.emplace(queue.items.size(), sender);
  }
}

void PLT_SsdpSenderQueues::HeardAgain(Queue& queue) {
  if (!queue.once) return;
  heardOnce_.erase(queue.onceAt);
  queue.once = false;
}

void PLT_SsdpSenderQueues::Clear() {
  queues_.clear();
  turns_.clear();
  counts_.clear();
  heardOnce_.clear();
  bytes_ = 0;
}

}  // namespace kst::upnp
