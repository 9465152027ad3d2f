// Whether one of our servers (the streaming server, the media proxy, the
// receiver-app server, the event server) takes one more connection. One rule,
// each server stating its limits:
// - a bound in all, and one for each host we do not serve;
// - a share kept for the hosts we serve (the current TV, the renderer a proxy
//   context or published file was made for, a TV whose start sequence is
//   under way), which no other host may take;
// - when a bound is reached, a newcomer takes the place of a connection that
//   gives nothing: one still waiting for its request (the longest-waiting
//   first), or, where the server measures it, one whose reader took less than
//   the floor rate (the slowest first). It is taken from the host that holds
//   the most: the newcomer's own, or one holding more than it; from a host we
//   serve only for a newcomer we serve, or when the served hold more than
//   their share.
// A pure decision: the server counts its open connections, asks, and closes
// the one named.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

namespace kst {

struct ConnectionLimits {
  size_t maxConnections = 0;     // in all
  size_t reservedForServed = 0;  // no host but those we serve may take these
  size_t maxPerAddress = 0;      // for each host we do not serve
  // A reader taking less than this while the server waits on it gives
  // nothing (0: the server does not measure it).
  uint64_t floorBytesPerSec = 0;
  // Measured over this much waiting, or less once the reader took this
  // window's worth at the floor rate.
  int64_t floorWindowNs = 0;
};

// One connection the server holds (closing ones left out).
struct HeldConnection {
  std::string_view host;  // the peer's numeric address
  bool served = false;    // from a host we serve
  // When it began to wait for its request, in any ascending measure; 0 while
  // a request is answered.
  int64_t awaitingRequestSince = 0;
  // While answering: its reader took less than the floor rate (ReaderMeter).
  bool belowFloor = false;
  // The bytes per second its reader took, to find the slowest.
  uint64_t bytesPerSec = 0;
};

struct Admission {
  enum class Refusal { kNone, kPerAddress, kKeptForTV, kFull };
  Refusal refusal = Refusal::kNone;
  // Admitted: the index of the held connection to close first, if any.
  std::optional<size_t> evict;
  bool admitted() const { return refusal == Refusal::kNone; }
};

Admission admitConnection(const ConnectionLimits& limits, std::span<const HeldConnection> held,
                          std::string_view peer, bool peerServed);

// How fast a connection's reader takes what the server has for it, counted
// only while the server waits on it (a reader waiting for new data is not
// slow). The writer reports; any thread asks. Times in ns of one clock.
class ReaderMeter {
 public:
  // No floor (0): never below it.
  explicit ReaderMeter(uint64_t floorBytesPerSec = 0, int64_t windowNs = 0)
      : floorBytesPerSec_(floorBytesPerSec), windowNs_(windowNs) {}

  // A new answer begins: nothing measured yet.
  void reset();
  // The server has bytes for the reader from `nowNs` until waitEnds.
  void waitBegins(int64_t nowNs);
  void waitEnds(int64_t nowNs);
  // The reader took `bytes` (0: none since the last word, the time moved on).
  void taken(uint64_t bytes, int64_t nowNs);

  struct Reading {
    bool belowFloor = false;   // over the last whole window
    uint64_t bytesPerSec = 0;  // of that window; 0 before one
  };
  Reading read(int64_t nowNs) const;

 private:
  // Once a window's worth of waiting is measured, or the reader took a
  // window's worth at the floor rate in less, it becomes the reading.
  void rollLocked(int64_t nowNs) const;

  const uint64_t floorBytesPerSec_;
  const int64_t windowNs_;
  mutable std::mutex mutex_;
  mutable int64_t waitedNs_ = 0;  // in the window so far
  mutable int64_t waitingSince_ = 0;
  mutable bool waiting_ = false;
  mutable uint64_t bytes_ = 0;  // in the window so far
  mutable std::optional<Reading> last_;
};

}  // namespace kst
