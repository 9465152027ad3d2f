// Datagrams that wait for the kernel to resolve their sender
// (DeviceAdmission::deferUntilResolved), oldest first, bounded in all and
// per sender address. When all places are held, the address holding the
// most gives up its oldest datagram (dropped) to a newcomer from an address
// holding at least two fewer, so that many addresses parked at once (forged
// sources nobody answers for) cannot push a TV's first announcements out.
// Among addresses holding as many, the one first by a random rank drawn when
// it began to park gives its datagram, so no choice of a forger's addresses
// makes the TV's the one more often than chance. Where no address holds two
// more, the datagram parked longest gives its place and is handed back to be
// decided at once. A newcomer is never refused for want of room.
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
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/SecureRandom.h"

namespace kst::upnp {

template <typename T>
class ParkedDatagrams {
 public:
  ParkedDatagrams(size_t maxInAll, size_t maxPerAddress, uint64_t seed = secureRandomUInt64())
      : maxInAll_(maxInAll), maxPerAddress_(maxPerAddress), random_(seed) {}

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
    const size_t held = found == byAddress_.end() ? 0 : found->second.entries.size();
    if (held >= maxPerAddress_ || maxInAll_ == 0) return Parked::kNo;
    if (entries_.size() >= maxInAll_) {
      const auto most = counts_.rbegin();
      if (most != counts_.rend() && std::get<0>(*most) > held + 1) {
        dropOldestOf(std::get<2>(*most));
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
    auto [at, added] = byAddress_.try_emplace(address);
    Address& mine = at->second;
    if (added)
      mine.rank = random_();
    else
      counts_.erase({mine.entries.size(), mine.rank, address});
    entries_.push_back({address, std::move(item), nowNs});
    mine.entries.push_back(std::prev(entries_.end()));
    counts_.emplace(mine.entries.size(), mine.rank, address);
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
      if (n >= at->second.entries.size() || at->second.entries[n] != it) return false;
      ++n;
    }
    for (const auto& [address, mine] : byAddress_) {
      const size_t count = mine.entries.size();
      if (count == 0 || count > maxPerAddress_ || seen[address] != count ||
          !counts_.count({count, mine.rank, address}))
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
  struct Address {
    std::deque<Iterator> entries;  // oldest first
    uint64_t rank = 0;             // breaks ties among addresses holding as many
  };

  // The address's oldest entry leaves its index (the caller removes it from the list).
  void forget(const std::string& address) {
    auto it = byAddress_.find(address);
    if (it == byAddress_.end()) return;
    Address& mine = it->second;
    counts_.erase({mine.entries.size(), mine.rank, address});
    mine.entries.pop_front();
    if (mine.entries.empty())
      byAddress_.erase(it);
    else
      counts_.emplace(mine.entries.size(), mine.rank, address);
  }
  void dropOldestOf(std::string address) {
    auto it = byAddress_.find(address);
    if (it == byAddress_.end() || it->second.entries.empty()) return;
    const Iterator oldest = it->second.entries.front();
    forget(address);
    entries_.erase(oldest);
  }

  const size_t maxInAll_;
  const size_t maxPerAddress_;
  std::mt19937_64 random_;
  std::list<Entry> entries_;  // oldest first
  std::map<std::string, Address> byAddress_;
  std::set<std::tuple<size_t, uint64_t, std::string>> counts_;  // (parked, rank, address)
};

}  // namespace kst::upnp
