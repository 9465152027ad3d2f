// Who of the addresses that want the kernel to resolve them is asked for
// this second (see resolveLinkLayerAddress): each class of addresses has a
// bound a second, and when more distinct addresses want a place than the
// bound serves, the places go to a random sample of them. An address draws
// once a second in its class however many datagrams it sends and whenever
// in the second they come, and it wins with the chance the bound gives each
// of the second's addresses: the places left over the addresses still to
// draw this second, as the number of addresses a second is estimated from
// the last second and the current one (selection sampling, so that each of
// N addresses of a second is asked with the chance bound / N wherever in
// the second it comes). So neither how often an address is
// heard, nor when in the second, nor in which order the addresses come
// decides which are asked: a flood of new addresses leaves a TV the same
// chance as each of them, and the TV's class of its own (an address heard
// again, a TV the app knows) is asked whatever the new addresses number.
// With fewer addresses than the bound, each is asked at once.
//
// Not thread-safe: the owner guards it. Each step O(1); time is the caller's.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace kst::net {

class AskRation {
 public:
  enum class Class : uint8_t { kNew = 0, kFirst = 1 };
  static constexpr size_t kClasses = 2;
  // The rate is estimated over no less than this much of the current second.
  static constexpr int64_t kMinEstimateNs = 250'000'000;
  static constexpr int64_t kSecondNs = 1'000'000'000;

  // `boundNew` and `boundFirst` places a second; draws remembered for
  // `remembered` addresses (a power of two; an address whose record was
  // taken by another draws again).
  AskRation(size_t boundNew, size_t boundFirst, uint64_t seed, size_t remembered = 8192)
      : bounds_{boundNew, boundFirst},
        draws_(std::bit_ceil(std::max<size_t>(remembered, 1))),
        random_(seed),
        salt_(seed * 0x9e3779b97f4a7c15ULL + 1) {}

  // Whether `address` (its IPv4 value) may be asked now, in class `c`: its
  // draw of this second, made now if it has none. A place won is spent.
  bool draw(uint32_t address, Class c, int64_t nowNs) {
    roll(nowNs);
    ClassState& s = classes_[static_cast<size_t>(c)];
    Draw& d = draws_[slotOf(address)];
    if (d.used && d.address == address && d.second == second_ && d.cls == c) return d.won;
    ++s.draws;
    // How many addresses draw this second in all, and so how many are still
    // to come with this one.
    const size_t bound = bounds_[static_cast<size_t>(c)];
    const double draws = static_cast<double>(s.draws);
    double expected = std::max(s.estimate, draws);
    if (s.draws > bound) {
      const auto elapsed = static_cast<double>(std::max(nowNs - secondStartNs_, kMinEstimateNs));
      expected = std::max(expected, draws * kSecondNs / elapsed);
    }
    const double left = static_cast<double>(bound - std::min(bound, s.spent));
    const double chance = left / std::max(expected - draws + 1, 1.0);
    const bool won = s.spent < bound && (chance >= 1.0 || std::uniform_real_distribution<double>(
                                                              0.0, 1.0)(random_) < chance);
    if (won) ++s.spent;
    d = {address, second_, c, won, true};
    return won;
  }

  // Places spent in `c` this second (as of the last draw's time).
  size_t spent(Class c) const { return classes_[static_cast<size_t>(c)].spent; }

 private:
  struct ClassState {
    size_t spent = 0;
    size_t draws = 0;     // distinct addresses that drew this second
    double estimate = 0;  // addresses a second, from the seconds before
  };
  struct Draw {
    uint32_t address = 0;
    uint64_t second = 0;
    Class cls = Class::kNew;
    bool won = false;
    bool used = false;
  };

  // A new second: the estimate takes what the last one drew, and halves
  // for each second without a draw.
  void roll(int64_t nowNs) {
    if (started_ && nowNs - secondStartNs_ < kSecondNs && nowNs >= secondStartNs_) return;
    const int64_t gone =
        started_ && nowNs >= secondStartNs_ ? (nowNs - secondStartNs_) / kSecondNs : 64;
    for (auto& s : classes_) {
      s.estimate = std::max(static_cast<double>(s.draws), s.estimate / 2);
      for (int64_t quiet = 1; quiet < gone && quiet < 64 && s.estimate > 0; ++quiet)
        s.estimate /= 2;
      if (gone >= 64) s.estimate = 0;
      s.draws = 0;
      s.spent = 0;
    }
    secondStartNs_ = nowNs;
    ++second_;
    started_ = true;
  }
  size_t slotOf(uint32_t address) const {
    uint64_t h = (address ^ salt_) * 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 31;
    return static_cast<size_t>(h) & (draws_.size() - 1);
  }

  const std::array<size_t, kClasses> bounds_;
  std::array<ClassState, kClasses> classes_{};
  std::vector<Draw> draws_;
  std::mt19937_64 random_;
  const uint64_t salt_;
  int64_t secondStartNs_ = 0;
  uint64_t second_ = 0;
  bool started_ = false;
};

}  // namespace kst::net
