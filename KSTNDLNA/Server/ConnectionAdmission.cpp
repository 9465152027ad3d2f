/*
 * Counts the held connections and finds the longest-waiting ones in one pass, then applies the
 * first limit reached: per address, then the share open to other hosts, then the total. The
 * current TV's host is exempt from the first two.
 */
#include "KSTNDLNA/Server/ConnectionAdmission.h"

namespace kst {

Admission admitConnection(const ConnectionLimits& limits, std::span<const HeldConnection> held,
                          std::string_view peer, bool peerIsTV) {
  size_t total = 0, fromPeer = 0, others = 0;
  std::optional<size_t> oldest, oldestOther, oldestOfPeer;
  auto older = [&](size_t a, const std::optional<size_t>& b) {
    return !b || held[a].awaitingRequestSince < held[*b].awaitingRequestSince;
  };
  for (size_t i = 0; i < held.size(); ++i) {
    const auto& c = held[i];
    ++total;
    if (!c.fromTV) ++others;
    if (c.host == peer) ++fromPeer;
    // A connection being served has already been counted but cannot become a candidate, so a limit
    // filled only by served connections ends in a refusal instead of an eviction.
    if (c.awaitingRequestSince == 0) continue;
    if (older(i, oldest)) oldest = i;
    if (!c.fromTV && older(i, oldestOther)) oldestOther = i;
    if (c.host == peer && older(i, oldestOfPeer)) oldestOfPeer = i;
  }
  Admission answer;
  if (!peerIsTV && fromPeer >= limits.maxPerAddress) {
    if (!oldestOfPeer) answer.refusal = Admission::Refusal::kPerAddress;
    answer.evict = oldestOfPeer;
  } else if (!peerIsTV && others >= limits.maxConnections - limits.reservedForCurrentTV) {
    if (!oldestOther) answer.refusal = Admission::Refusal::kKeptForTV;
    answer.evict = oldestOther;
  } else if (total >= limits.maxConnections) {
    answer.evict = oldestOther ? oldestOther : oldest;
    if (!answer.evict) answer.refusal = Admission::Refusal::kFull;
  }
  return answer;
}

}  // namespace kst
