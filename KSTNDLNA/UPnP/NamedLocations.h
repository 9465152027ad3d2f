// Which locations each sender address named in its datagrams, and since
// when: a device search's memory of the senders it cannot tell apart yet
// (no link-layer address, no answer), so that a TV is told from a flood of
// forged sources by what the flood does not do: name the same location from
// the same address again, at least kAgainAfterNs after the first time (a
// TV's announcements come again in a burst's second round, ~100 ms later,
// and every few minutes; a forged datagram sent twice back to back is no
// second naming, and a flood naming a fresh location each time names none
// again).
//
// An address is remembered for kKeepNs after it was last heard, with up to
// kLocations locations (the first ones it named: a newer one takes the place
// of the newest, so that a stream of fresh locations from one address never
// pushes out the first). Addresses are kept in a table of fixed size (four
// places in each of two buckets a secret hash of the address picks, the
// fuller one left alone): a flood of fresh addresses fills only the places
// its hash gives it, and when both buckets of a newcomer are full it takes a
// random place of them, so that no order or number of forged addresses
// washes a given address out within seconds; the table holds a /16's worth
// of addresses. Locations are kept as 32-bit keyed hashes, times in
// milliseconds modulo 2^32 (a record lives for minutes).
//
// Not thread-safe: the owner guards it. Each step O(1); time is the
// caller's. The table is allocated at the first address remembered.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "platform/Clock.h"
#include "platform/SecureRandom.h"

namespace kst::upnp {

class NamedLocations {
 public:
  // A second naming this soon after the first is the same datagram again.
  static constexpr int64_t kAgainAfterNs = 50 * kNsPerMs;
  // An address unheard this long is forgotten.
  static constexpr int64_t kKeepNs = 120 * kNsPerSec;
  static constexpr size_t kLocations = 3;
  static constexpr size_t kWays = 4;
  static constexpr size_t kDefaultAddresses = 65536;

  explicit NamedLocations(size_t maxAddresses = kDefaultAddresses,
                          uint64_t seed = secureRandomUInt64())
      : buckets_(std::max<size_t>(maxAddresses / kWays, 2)),
        salt1_(mix(seed ^ 0x243f6a8885a308d3ULL)),
        salt2_(mix(seed ^ 0x13198a2e03707344ULL)),
        random_(mix(seed ^ 0xa4093822299f31d0ULL)) {}

  // `ip` names `location` now: whether it named it before, at least
  // kAgainAfterNs ago, and was heard within kKeepNs each time since. False
  // (and nothing kept) for anything but a dotted IPv4 address, or an empty
  // location.
  bool named(std::string_view ip, std::string_view location, int64_t nowNs) {
    const auto address = parse(ip);
    if (!address || location.empty()) return false;
    const uint32_t now = msOf(nowNs);
    const uint32_t print = fingerprint(location);
    Entry* e = find(*address, now);
    if (!e) {
      e = place(*address, now);
      *e = Entry{};
      e->address = *address;
      ++size_;
    }
    e->lastMs = now;
    for (size_t i = 0; i < kLocations; ++i)
      if (e->prints[i] == print) return now - e->firstMs[i] >= kAgainAfterMs;
    // A new one: in a free place, else in the newest one's.
    size_t at = kLocations;
    for (size_t i = 0; i < kLocations && at == kLocations; ++i)
      if (e->prints[i] == 0) at = i;
    if (at == kLocations) {
      at = 0;
      for (size_t i = 1; i < kLocations; ++i)
        if (now - e->firstMs[i] < now - e->firstMs[at]) at = i;
    }
    e->prints[at] = print;
    e->firstMs[at] = now;
    return false;
  }

  // Addresses remembered (live or not yet taken over), for tests.
  size_t size() const { return size_; }
  // The places of the table, its bound.
  size_t capacity() const { return buckets_ * kWays; }
  void clear() {
    table_.reset();
    size_ = 0;
  }

 private:
  static constexpr uint32_t kAgainAfterMs = kAgainAfterNs / kNsPerMs;
  static constexpr uint32_t kKeepMs = kKeepNs / kNsPerMs;

  struct Entry {
    uint32_t address = 0;  // 0: a free place
    uint32_t lastMs = 0;
    std::array<uint32_t, kLocations> prints{};  // 0: none
    std::array<uint32_t, kLocations> firstMs{};
  };
  struct Free {
    void operator()(Entry* p) const { std::free(p); }
  };

  static uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
  }
  static uint32_t msOf(int64_t ns) {
    return static_cast<uint32_t>(static_cast<uint64_t>(ns / kNsPerMs));
  }
  static std::optional<uint32_t> parse(std::string_view ip) {
    if (ip.empty() || ip.size() > 15) return std::nullopt;
    in_addr a{};
    if (inet_pton(AF_INET, std::string(ip).c_str(), &a) != 1 || a.s_addr == 0) return std::nullopt;
    return a.s_addr;
  }
  uint32_t fingerprint(std::string_view location) const {
    uint64_t h = salt1_ ^ 0xcbf29ce484222325ULL;
    for (const char c : location) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    const auto print = static_cast<uint32_t>(mix(h ^ salt2_));
    return print == 0 ? 1 : print;
  }
  bool live(const Entry& e, uint32_t now) const {
    return e.address != 0 && now - e.lastMs < kKeepMs;
  }
  Entry* bucket(uint32_t address, uint64_t salt) {
    return &table_.get()[(mix(address ^ salt) % buckets_) * kWays];
  }
  Entry* find(uint32_t address, uint32_t now) {
    if (!table_) return nullptr;
    for (Entry* b : {bucket(address, salt1_), bucket(address, salt2_)})
      for (size_t i = 0; i < kWays; ++i)
        if (b[i].address == address && live(b[i], now)) return &b[i];
    return nullptr;
  }
  // A place for a newcomer: a free one of the emptier of its two buckets,
  // else one of their places at random.
  Entry* place(uint32_t address, uint32_t now) {
    if (!table_) {
      table_.reset(static_cast<Entry*>(std::calloc(buckets_ * kWays, sizeof(Entry))));
      if (!table_) std::abort();
    }
    Entry* a = bucket(address, salt1_);
    Entry* b = bucket(address, salt2_);
    Entry* freeA = nullptr;
    Entry* freeB = nullptr;
    size_t usedA = 0, usedB = 0;
    for (size_t i = 0; i < kWays; ++i) {
      if (live(a[i], now))
        ++usedA;
      else if (!freeA)
        freeA = &a[i];
      if (live(b[i], now))
        ++usedB;
      else if (!freeB)
        freeB = &b[i];
    }
    Entry* chosen = usedA <= usedB ? (freeA ? freeA : freeB) : (freeB ? freeB : freeA);
    if (chosen) {
      if (chosen->address != 0) --size_;  // a forgotten one's place
      return chosen;
    }
    const size_t pick = std::uniform_int_distribution<size_t>(0, 2 * kWays - 1)(random_);
    --size_;
    return pick < kWays ? &a[pick] : &b[pick - kWays];
  }

  const size_t buckets_;
  const uint64_t salt1_;
  const uint64_t salt2_;
  std::mt19937_64 random_;
  std::unique_ptr<Entry, Free> table_;
  size_t size_ = 0;
};

}  // namespace kst::upnp
