#include "KSTNCommon/ConnectionAdmission.h"

#include <algorithm>
#include <functional>

namespace kst {

namespace {

constexpr double kNsPerSecond = 1e9;

bool givesNothing(const HeldConnection& c) { return c.awaitingRequestSince != 0 || c.belowFloor; }

// Whether a is the better one to close than b: a waiting connection before a
// slow reader, the longest-waiting and the slowest first.
bool closesBefore(const HeldConnection& a, const HeldConnection& b) {
  const bool aWaits = a.awaitingRequestSince != 0, bWaits = b.awaitingRequestSince != 0;
  if (aWaits != bWaits) return aWaits;
  if (aWaits) return a.awaitingRequestSince < b.awaitingRequestSince;
  return a.bytesPerSec < b.bytesPerSec;
}

}  // namespace

Admission admitConnection(const ConnectionLimits& limits, std::span<const HeldConnection> held,
                          std::string_view peer, bool peerServed) {
  auto countOf = [&](std::string_view host) {
    size_t n = 0;
    for (const auto& c : held) n += c.host == host;
    return n;
  };
  size_t others = 0;
  for (const auto& c : held) others += !c.served;
  const size_t fromPeer = countOf(peer);

  // The connection that gives nothing among those `eligible`, from the host
  // that holds the most.
  auto pick = [&](const std::function<bool(const HeldConnection&, size_t)>& eligible) {
    std::optional<size_t> best;
    size_t bestCount = 0;
    for (size_t i = 0; i < held.size(); ++i) {
      const auto& c = held[i];
      if (!givesNothing(c)) continue;
      const size_t count = countOf(c.host);
      if (!eligible(c, count)) continue;
      if (!best || count > bestCount || (count == bestCount && closesBefore(c, held[*best]))) {
        best = i;
        bestCount = count;
      }
    }
    return best;
  };
  // A host's place goes to a newcomer of its own, or of a host holding fewer.
  auto fromFuller = [&](const HeldConnection& c, size_t count) {
    return c.host == peer || count > fromPeer;
  };

  Admission answer;
  if (!peerServed && fromPeer >= limits.maxPerAddress) {
    answer.evict = pick([&](const HeldConnection& c, size_t) { return c.host == peer; });
    if (!answer.evict) answer.refusal = Admission::Refusal::kPerAddress;
  } else if (!peerServed && others + limits.reservedForServed >= limits.maxConnections) {
    answer.evict = pick(
        [&](const HeldConnection& c, size_t count) { return !c.served && fromFuller(c, count); });
    if (!answer.evict) answer.refusal = Admission::Refusal::kKeptForTV;
  } else if (held.size() >= limits.maxConnections) {
    // A host we serve makes room among the others first; another newcomer
    // only finds the served beyond their share here.
    answer.evict = pick([&](const HeldConnection& c, size_t count) {
      return !c.served && (peerServed || fromFuller(c, count));
    });
    if (!answer.evict)
      answer.evict = pick(
          [&](const HeldConnection& c, size_t count) { return c.served && fromFuller(c, count); });
    if (!answer.evict) answer.refusal = Admission::Refusal::kFull;
  }
  return answer;
}

void ReaderMeter::reset() {
  std::lock_guard lock(mutex_);
  waitedNs_ = 0;
  waiting_ = false;
  bytes_ = 0;
  last_.reset();
}

void ReaderMeter::waitBegins(int64_t nowNs) {
  std::lock_guard lock(mutex_);
  if (waiting_) return;
  waiting_ = true;
  waitingSince_ = nowNs;
}

void ReaderMeter::waitEnds(int64_t nowNs) {
  std::lock_guard lock(mutex_);
  if (!waiting_) return;
  rollLocked(nowNs);
  waitedNs_ += nowNs - waitingSince_;
  waiting_ = false;
}

void ReaderMeter::taken(uint64_t bytes, int64_t nowNs) {
  std::lock_guard lock(mutex_);
  rollLocked(nowNs);
  bytes_ += bytes;
}

ReaderMeter::Reading ReaderMeter::read(int64_t nowNs) const {
  if (floorBytesPerSec_ == 0 || windowNs_ <= 0) return {};
  std::lock_guard lock(mutex_);
  rollLocked(nowNs);
  return last_.value_or(Reading{});
}

void ReaderMeter::rollLocked(int64_t nowNs) const {
  if (floorBytesPerSec_ == 0 || windowNs_ <= 0) return;
  const int64_t waited = waitedNs_ + (waiting_ ? nowNs - waitingSince_ : 0);
  // A reader that caught up waits the answer little: its window would take
  // ages to fill. Once it has taken a whole window's floor worth, the window
  // can no longer end below the floor, so it ends now.
  const bool tookFloorWorth =
      static_cast<double>(bytes_) * kNsPerSecond >=
      static_cast<double>(floorBytesPerSec_) * static_cast<double>(windowNs_);
  if (waited < windowNs_ && !tookFloorWorth) return;
  const double rate = static_cast<double>(bytes_) * kNsPerSecond /
                      static_cast<double>(std::max<int64_t>(waited, 1));
  last_ = Reading{rate < static_cast<double>(floorBytesPerSec_), static_cast<uint64_t>(rate)};
  waitedNs_ = 0;
  bytes_ = 0;
  if (waiting_) waitingSince_ = nowNs;
}

}  // namespace kst
