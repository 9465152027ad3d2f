#include "KSTNDLNA/UPnP/PLT_SsdpSenderQueues.h"

namespace kst::upnp {

PLT_SsdpSenderQueues::PLT_SsdpSenderQueues(size_t maxBytes, size_t maxBytesPerSender)
    : maxBytes_(maxBytes), maxBytesPerSender_(maxBytesPerSender) {}

size_t PLT_SsdpSenderQueues::Push(const std::string& sender, PLT_SsdpDatagram datagram) {
  const size_t cost = Cost(datagram);
  if (cost > maxBytesPerSender_ || cost > maxBytes_) return 1;
  size_t dropped = 0;
  for (auto it = queues_.find(sender);
       it != queues_.end() && it->second.bytes + cost > maxBytesPerSender_;
       it = queues_.find(sender)) {
    DropOldest(sender);
    ++dropped;
  }
  while (bytes_ + cost > maxBytes_) {
    // Another sender gives way only when it holds at least two more than
    // this one; otherwise this one makes room itself, or waits.
    const auto own = queues_.find(sender);
    const size_t ownBytes = own == queues_.end() ? 0 : own->second.bytes;
    const auto& [largestBytes, largest] = *std::prev(sizes_.end());
    if (largest != sender && largestBytes > ownBytes + cost) {
      const std::string victim = largest;
      DropOldest(victim);
    } else if (ownBytes > 0) {
      DropOldest(sender);
    } else {
      return dropped + 1;
    }
    ++dropped;
  }
  auto [it, added] = queues_.try_emplace(sender);
  Queue& queue = it->second;
  if (added)
    queue.turn = turns_.insert(turns_.end(), sender);
  else
    sizes_.erase({queue.bytes, sender});
  queue.bytes += cost;
  queue.items.push_back(std::move(datagram));
  sizes_.emplace(queue.bytes, sender);
  bytes_ += cost;
  return dropped;
}

std::optional<PLT_SsdpDatagram> PLT_SsdpSenderQueues::Pop() {
  if (turns_.empty()) return std::nullopt;
  const std::string sender = turns_.front();
  Queue& queue = queues_.at(sender);
  PLT_SsdpDatagram datagram = std::move(queue.items.front());
  queue.items.pop_front();
  const size_t cost = Cost(datagram);
  sizes_.erase({queue.bytes, sender});
  queue.bytes -= cost;
  bytes_ -= cost;
  if (queue.items.empty()) {
    turns_.erase(queue.turn);
    queues_.erase(sender);
  } else {
    sizes_.emplace(queue.bytes, sender);
    turns_.splice(turns_.end(), turns_, queue.turn);
  }
  return datagram;
}

void PLT_SsdpSenderQueues::DropOldest(const std::string& sender) {
  auto it = queues_.find(sender);
  if (it == queues_.end()) return;
  Queue& queue = it->second;
  const size_t cost = Cost(queue.items.front());
  queue.items.pop_front();
  sizes_.erase({queue.bytes, sender});
  queue.bytes -= cost;
  bytes_ -= cost;
  if (queue.items.empty()) {
    turns_.erase(queue.turn);
    queues_.erase(it);
  } else {
    sizes_.emplace(queue.bytes, sender);
  }
}

void PLT_SsdpSenderQueues::Clear() {
  queues_.clear();
  turns_.clear();
  sizes_.clear();
  bytes_ = 0;
}

}  // namespace kst::upnp
