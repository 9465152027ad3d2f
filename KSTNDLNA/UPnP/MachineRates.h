// What each machine of the LAN may be sent by the app's device searches, one
// record a machine for the whole app: the UPnP control point and the webOS
// search take their turns from it, so that their bounds do not add up.
//
// - Requests: description fetches, identity checks and direct searches (an
//   M-SEARCH sent to the machine) together, at most kRequestsPerSec a second
//   with a burst of kRequestBurst (a virtual scheduling of the token bucket,
//   GCRA), so that no second holds more than kRequestBurst +
//   kRequestsPerSec (10) requests to one machine whatever is forged in its
//   name and however many searches ask.
// - Direct searches: besides their request turn, at most one a
//   kSearchIntervalNs after a burst of kSearchBurst.
// - Which addresses are machines of their own by answering (a host that
//   answered at a location of its own over TCP, without a link-layer
//   address: see SenderMachines), for the whole app: a search that did not
//   see the answer counts the address as the other did.
// - A machine new here goes on from the unknown senders' rate, never with a
//   burst of its own: its requests may have taken their turns until then
//   (an address until it answered, a neighbour until the kernel resolved
//   it). The off-link senders' machine is never among them.
// - An address that answered and then got a link-layer address from the
//   kernel is that machine: its turns go on under the link-layer address,
//   and a search that still knows it by its address takes that machine's
//   turns.
//
// Machines are keys as SenderMachines gives them ("ll:<link-layer
// address>", an address that answered, kUnknownMachine, kOffLinkMachine).
// A machine whose turns are all rested is as new; past kMaxMachines the
// most rested is forgotten first (it gets back no more than a fresh burst).
// Each step O(log n). Thread-safe, with a leaf lock of its own; it calls
// nothing back. Time is the caller's (nowNs), so one instance serves every
// search on one clock: app() is the one for the system clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "KSTNDLNA/UPnP/RecentlySeen.h"
#include "platform/Clock.h"

namespace kst::upnp {

class MachineRates {
 public:
  // A TV with three or four root devices and a known location is fetched at
  // once from the burst; past it one request every 250 ms.
  static constexpr int64_t kRequestsPerSec = 4;
  static constexpr int64_t kRequestBurst = 6;
  static constexpr int64_t kTurnNs = kNsPerSec / kRequestsPerSec;
  // A turn that reserve, asked for no later than nowNs, gave later than
  // nowNs (the machine's turns were spent: this is its next) may still be
  // used up to this long after its time, as when the caller's timer runs
  // late: asked for then, it would have been given all the same, with every
  // later turn where it is, so it counts as a request made when it goes, and
  // no second holds more than 10 requests to the machine.
  static constexpr int64_t kLateTurnNs = (kRequestBurst - 1) * kTurnNs;
  static constexpr int64_t kSearchIntervalNs = 1 * kNsPerSec;
  static constexpr int64_t kSearchBurst = 2;
  // Machines whose turns are kept, and addresses that answered.
  static constexpr size_t kMaxMachines = 4096;
  static constexpr size_t kMaxAnswered = 4096;
  // The unknown senders' one machine, and the off-link senders'.
  static constexpr const char* kUnknownMachine = "unknown";
  static constexpr const char* kOffLinkMachine = "off-link";

  // The instance every search on the system clock shares.
  static std::shared_ptr<MachineRates> app();

  explicit MachineRates(size_t maxMachines = kMaxMachines, size_t maxAnswered = kMaxAnswered);
  MachineRates(const MachineRates&) = delete;
  MachineRates& operator=(const MachineRates&) = delete;

  // When `machine` may be sent its next request: `nowNs` or later.
  int64_t nextTurnNs(std::string_view machine, int64_t nowNs) const;
  // A request to `machine` goes now, when it has a turn to give (taken):
  // false when its turns are spent (another search may have taken the one
  // the caller saw).
  bool tryTake(std::string_view machine, int64_t nowNs);
  // A request to `machine` that is to go at `atNs`: when it may go, at
  // `atNs` or later, that turn taken.
  int64_t reserve(std::string_view machine, int64_t nowNs, int64_t atNs);
  // A direct search of `machine`: none while its searches' rate is spent;
  // else that turn taken and a request turn reserved, and the time the
  // search's datagram may go (`nowNs` or later).
  std::optional<int64_t> takeSearch(std::string_view machine, int64_t nowNs);

  // `ip` answered at a location of its own: a machine of its own.
  void noteAnswered(std::string_view ip);
  bool answered(std::string_view ip) const;
  // The kernel gave `ip` the machine `linkLayerMachine` ("ll:..."): when
  // `ip` answered, its turns are that machine's from now on.
  void resolved(std::string_view ip, std::string_view linkLayerMachine);

  size_t machines() const;
  // Whether the tables hold within their bounds and the index agrees (for
  // tests and the fuzz target: O(n log n)).
  bool checkInvariants() const;

 private:
  // A request may go when the next turn's time is no more than the burst's
  // turns ahead of now.
  static constexpr int64_t kBurstToleranceNs = (kRequestBurst - 1) * kTurnNs;
  static constexpr int64_t kSearchToleranceNs = (kSearchBurst - 1) * kSearchIntervalNs;
  static constexpr int64_t kNeverNs = INT64_MIN / 2;

  struct Machine {
    int64_t tatNs = kNeverNs;  // the requests' next theoretical time
    int64_t searchTatNs = kNeverNs;
  };
  using Machines = std::map<std::string, Machine, std::less<>>;

  // When the machine is as new: its turns all rested.
  static int64_t restedNs(const Machine& m) { return std::max(m.tatNs, m.searchTatNs); }
  // Under mutex_: the machine `machine` stands for (an address that
  // answered stands for its link-layer address once the kernel gave one).
  std::string_view keyLocked(std::string_view machine) const;
  // Under mutex_: the record of `machine` as it stands, or as a new one
  // would start (an address that answered, from the unknown senders' rate).
  Machine recordLocked(std::string_view machine) const;
  // Under mutex_: `m` kept as `machine`'s record, the most rested forgotten
  // first past the bound.
  void storeLocked(std::string_view machine, const Machine& m);

  const size_t maxMachines_;
  mutable std::mutex mutex_;
  Machines machines_;
  std::set<std::pair<int64_t, std::string>, std::less<>> byRested_;
  // Addresses that answered, with the link-layer machine each turned out
  // to be ("" while none is known).
  mutable RecentlySeen<std::string> answered_;
};

}  // namespace kst::upnp
