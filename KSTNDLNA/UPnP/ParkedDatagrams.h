// Datagrams that wait for the kernel to resolve their sender
// (DeviceAdmission::deferUntilResolved), oldest first, bounded in all and
// per sender address. When all places are held, the address holding the
// most gives up its oldest datagram (dropped) to a newcomer from an address
// holding at least two fewer, so that many addresses parked at once (forged
// sources nobody answers for) cannot push a TV's first announcements out;
// where none does, the datagram parked longest gives its place and is handed
// back to be decided at once. A newcomer is never refused for want of room.
//
// Not thread-safe: the owner guards it. Each step O(log n).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kst::upnp {

template <typename T>
class ParkedDatagrams {
 public:
  ParkedDatagrams(size_t maxInAll, size_t maxPerAddress)
      : maxInAll_(maxInAll), maxPerAddress_(maxPerAddress) {}

  enum class Parked {
    kNo,     // past its address's bound: to be decided now
    kFirst,  // parked, and nothing else was: the owner schedules the release
    kYes,    // parked
  };
  // `released`: the datagram that gave its place, with its address.
  Parked park(const std::string& address, T item, int64_t nowNs,
              std::optional<std::pair<std::string, T>>& released) {
    released.reset();
    const auto found = byAddress_.find(address);
    const size_t held = found == byAddress_.end() ? 0 : found->second.size();
    if (held >= maxPerAddress_ || maxInAll_ == 0) return Parked::kNo;
    if (entries_.size() >= maxInAll_) {
      const auto most = counts_.rbegin();
      if (most != counts_.rend() && most->first > held + 1) {
        dropOldestOf(most->second);
      } else {
        // The oldest may be this address's own only datagram: its index
        // entry goes with it, so the address is looked up again below.
        auto& oldest = entries_.front();
        forget(oldest.address);
        released.emplace(std::move(oldest.address), std::move(oldest.item));
        entries_.pop_front();
      }
    }
    const bool first = entries_.empty();
    auto& mine = byAddress_[address];
    counts_.erase({mine.size(), address});
    entries_.push_back({address, std::move(item), nowNs});
    mine.push_back(std::prev(entries_.end()));
    counts_.emplace(mine.size(), address);
    return first ? Parked::kFirst : Parked::kYes;
  }

  // What was parked `waitNs` before `nowNs` or earlier, oldest first, with
  // its address; `nextNs` is set to the wait until the next one (-1: none).
  std::vector<std::pair<std::string, T>> takeDue(int64_t nowNs, int64_t waitNs, int64_t& nextNs) {
    std::vector<std::pair<std::string, T>> due;
    while (!entries_.empty() && nowNs - entries_.front().parkedNs >= waitNs) {
      auto& front = entries_.front();
      forget(front.address);
      due.emplace_back(std::move(front.address), std::move(front.item));
      entries_.pop_front();
    }
    nextNs = entries_.empty() ? -1 : entries_.front().parkedNs + waitNs - nowNs;
    return due;
  }

  size_t size() const { return entries_.size(); }
  // Whether the bounds hold and the indexes match the list, entry for entry
  // in order (for tests and the fuzz target: O(n log n)).
  bool checkInvariants() const {
    if (entries_.size() > maxInAll_ || counts_.size() != byAddress_.size()) return false;
    std::map<std::string, size_t, std::less<>> seen;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      const auto at = byAddress_.find(it->address);
      if (at == byAddress_.end()) return false;
      size_t& n = seen[it->address];
      if (n >= at->second.size() || at->second[n] != it) return false;
      ++n;
    }
    for (const auto& [address, mine] : byAddress_) {
      if (mine.empty() || mine.size() > maxPerAddress_ || seen[address] != mine.size() ||
          !counts_.count({mine.size(), address}))
        return false;
    }
    return true;
  }
  void clear() {
    entries_.clear();
    byAddress_.clear();
    counts_.clear();
  }

 private:
  struct Entry {
    std::string address;
    T item;
    int64_t parkedNs = 0;
  };
  using Iterator = typename std::list<Entry>::iterator;

  // The address's oldest entry leaves its index (the caller removes it from the list).
  void forget(const std::string& address) {
    auto it = byAddress_.find(address);
    if (it == byAddress_.end()) return;
    counts_.erase({it->second.size(), address});
    it->second.pop_front();
    if (it->second.empty())
      byAddress_.erase(it);
    else
      counts_.emplace(it->second.size(), address);
  }
  void dropOldestOf(std::string address) {
    auto it = byAddress_.find(address);
    if (it == byAddress_.end() || it->second.empty()) return;
    const Iterator oldest = it->second.front();
    forget(address);
    entries_.erase(oldest);
  }

  const size_t maxInAll_;
  const size_t maxPerAddress_;
  std::list<Entry> entries_;  // oldest first
  std::map<std::string, std::deque<Iterator>> byAddress_;
  std::set<std::pair<size_t, std::string>> counts_;  // (parked, address)
};

}  // namespace kst::upnp
