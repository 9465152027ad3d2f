// Keys kept with a value, the least recently seen forgotten first past a
// bound: what the device search remembers of senders (their link-layer
// addresses, the addresses that answered), so that many addresses seen
// after a TV cannot make it forget the TV while the TV is seen again.
//
// Not thread-safe: the owner guards it. Each step O(log n).
#pragma once

#include <cstddef>
#include <iterator>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace kst::upnp {

template <typename V>
class RecentlySeen {
 public:
  explicit RecentlySeen(size_t bound) : bound_(bound) {}

  // Seen now, with `value`: the most recent of all.
  void see(std::string_view key, V value) {
    if (auto it = entries_.find(key); it != entries_.end()) {
      it->second.first = std::move(value);
      order_.splice(order_.end(), order_, it->second.second);
      return;
    }
    order_.emplace_back(key);
    entries_.emplace(order_.back(), std::make_pair(std::move(value), std::prev(order_.end())));
    if (order_.size() > bound_) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
  }
  // Its value, the key seen now; null when it is not kept.
  const V* touch(std::string_view key) {
    const auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    order_.splice(order_.end(), order_, it->second.second);
    return &it->second.first;
  }
  // Its value as kept, the order left as it is; null when it is not kept.
  const V* find(std::string_view key) const {
    const auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second.first;
  }
  bool contains(std::string_view key) const { return entries_.find(key) != entries_.end(); }
  size_t size() const { return order_.size(); }
  // Whether the bound holds and the order names each key once (for tests
  // and the fuzz target: O(n log n)).
  bool checkInvariants() const {
    if (order_.size() > bound_ || order_.size() != entries_.size()) return false;
    for (auto it = order_.begin(); it != order_.end(); ++it) {
      const auto entry = entries_.find(*it);
      if (entry == entries_.end() || entry->second.second != it) return false;
    }
    return true;
  }

 private:
  const size_t bound_;
  std::list<std::string> order_;  // least recently seen first
  std::map<std::string, std::pair<V, std::list<std::string>::iterator>, std::less<>> entries_;
};

}  // namespace kst::upnp
