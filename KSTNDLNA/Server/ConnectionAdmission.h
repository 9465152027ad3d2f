// Whether one of our servers (the streaming server, the receiver-app server)
// takes one more connection: a host other than the current TV's holds at most
// a few, a share is kept for the current TV's host, and a newcomer may take
// the place of a connection still waiting for its request (the longest-waiting
// first, those of the TV's host last). A pure decision: the server counts its
// open connections, asks, and closes the one named.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kst {

struct ConnectionLimits {
  size_t maxConnections = 0;        // in all
  size_t reservedForCurrentTV = 0;  // no host but the current TV's may take these
  size_t maxPerAddress = 0;         // for each host other than the current TV's
};

// One connection the server holds (closing ones left out).
struct HeldConnection {
  std::string_view host;  // the peer's numeric address
  bool fromTV = false;    // from the current TV's host
  // When it began to wait for its request, in any ascending measure; 0 while
  // it is served (such a connection is never closed for a newcomer).
  int64_t awaitingRequestSince = 0;
};

struct Admission {
  enum class Refusal { kNone, kPerAddress, kKeptForTV, kFull };
  Refusal refusal = Refusal::kNone;
  // Admitted: the index of the held connection to close first, if any.
  std::optional<size_t> evict;
  bool admitted() const { return refusal == Refusal::kNone; }
};

Admission admitConnection(const ConnectionLimits& limits, std::span<const HeldConnection> held,
                          std::string_view peer, bool peerIsTV);

}  // namespace kst
