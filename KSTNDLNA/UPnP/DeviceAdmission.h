// Who gets what of a device search: the rules the UPnP control point and the
// webOS search share, so that they cannot drift apart.
//
// - A sender is a machine (SenderMachines): its link-layer address, or the
//   address of a host without one (loopback's) that answered at a location
//   of its own. Until then (a forged source, an address nobody owns, one the
//   kernel has not resolved) it is one of the unknown senders, which together
//   count as one machine (kUnknownMachine): they hold one share of every
//   place between them. The off-link senders (beyond a router, or forged)
//   are one machine together whatever they answered (kOffLinkMachine). A datagram from a neighbour
//   the kernel may still resolve waits for it first (deferUntilResolved), so that a TV switched on
//   amid a flood of forged sources counts as itself.
// - Shares by machine: fetches under way and waiting, list places, the
//   devices' budget, identity checks (charged to the checked device's
//   machine, never to whoever asked for them), refusals, failed fetches and
//   drops remembered.
// - SSDP ties no datagram to its sender, so a datagram proves nothing: it
//   may start a fetch, never a hold, a renewal or a refusal. A byebye for a
//   listed device only has its known location checked again: the device is
//   gone when that location no longer answers for it, and nothing is charged
//   to or remembered against the sender. An announcement of a listed UUID at
//   another location is fetched like any description; only an answer that
//   carries the UUID is a claim on the listed device, decided by a check of
//   the known location: refused while it answers, believed once it is
//   silent. The device's own machine (a restart on another port, a move to
//   another address with the same link-layer address) is believed first, and
//   nothing is held against it while it answers at both.
// - A listing's lease is renewed by a datagram naming its own location only
//   while that location answered within half a lease, and never shortened
//   by one. When it runs out, the location is asked before the listing
//   goes (admitLeaseCheck): silent, it goes; answering, it stays.
// - A UUID stays with the machine that proved it first (UUIDHolders), in this
//   run or remembered from an earlier one: it takes its UUID back from
//   another at once; another machine's copy is never listed while the
//   holder's location has not been found silent. The holder's location is a
//   known location: fetched whatever its machine's other locations hold.
// - Refused devices, failed fetches and dropped devices are remembered by
//   sender and location, so that their announcements start nothing. A
//   description without the UUID a datagram named there holds nothing of its
//   location: that UUID alone is remembered as false there (a false name).
//
// The decisions over lists (fetches, list places, budget) are pure: the
// caller describes what it holds, oldest first, and does what it is told.
// Claims, checks and memories are kept here, each table bounded in all, each
// step on it O(log n) (claims: a constant bound). Thread-safe; the resolver
// may be called with the caller's locks held (it must not call back).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "KSTNDLNA/UPnP/SenderMachines.h"
#include "KSTNDLNA/UPnP/UUIDHolders.h"
#include "platform/Clock.h"

namespace kst::upnp {

// With the machines' limits (resolvedForNs, maxKnownAddresses).
struct DeviceAdmissionLimits : SenderMachinesLimits {
  // Identity checks under way in all, and of one machine's devices.
  size_t maxChecks = 16;
  size_t maxChecksPerMachine = 4;
  // Claims held in all and from one machine (at most one on each device).
  size_t maxClaims = 64;
  size_t maxClaimsPerClaimant = 4;
  // A refused claim's sender and location are not heard for this long.
  int64_t claimRefusalHoldNs = 60 * kNsPerSec;
  // Refusals (beyond a description bound, for good; a claim, for the hold).
  size_t maxRefusals = 256;
  size_t maxRefusalsPerSender = 16;
  // Fetches that failed or ran past their bound, not started again for the
  // hold: long enough, and remembered for enough of one machine's, that a
  // machine's fetches at its rate (DescriptionFetches::kFetchesPerSec) hold
  // back every location of a forged set smaller than rate x hold.
  size_t maxFailures = 2048;
  size_t maxFailuresPerSender = 512;
  int64_t failedFetchHoldNs = 60 * kNsPerSec;
  // UUIDs a datagram named at a location whose answer lacks them, held as
  // false there for failedFetchHoldNs (the UUID, never the location).
  size_t maxFalseNames = 2048;
  size_t maxFalseNamesPerSender = 512;
  // Devices dropped (the list or the budget full), for their lease.
  size_t maxDrops = 1024;
  size_t maxDropsPerSender = 512;
  // UUIDs whose first machine is remembered (past it, the least recently
  // proven of the machine remembered for the most goes, or of all when each
  // machine holds one; never a kept one).
  size_t maxHolders = 512;
};

class DeviceAdmission {
 public:
  using Resolver = SenderMachines::Resolver;
  using OffLink = SenderMachines::OffLink;
  using Kernel = SenderMachines::Kernel;
  // Whether a UUID belongs to a kept device (the current TV, or one whose
  // start sequence is under way).
  using KeptUUID = std::function<bool(std::string_view uuid)>;

  using Limits = DeviceAdmissionLimits;

  static constexpr const char* kUnknownMachine = SenderMachines::kUnknownMachine;
  static constexpr const char* kOffLinkMachine = SenderMachines::kOffLinkMachine;
  static constexpr int64_t kResolveWaitNs = SenderMachines::kResolveWaitNs;

  // Senders' machines found with `resolver` and `offLink` (SenderMachines:
  // without a resolver, the kernel's neighbour table and networks), the
  // addresses that answered kept in `rates` (the machines' rates, which the
  // fetch table takes its turns from; without it, one of its own).
  explicit DeviceAdmission(Clock& clock = Clock::system(), Limits limits = {},
                           Resolver resolver = {}, OffLink offLink = {},
                           std::shared_ptr<MachineRates> rates = {},
                           SenderMachines::Kernel kernel = {});
  DeviceAdmission(const DeviceAdmission&) = delete;
  DeviceAdmission& operator=(const DeviceAdmission&) = delete;

  const Limits& limits() const { return limits_; }

  // ---- machines (see SenderMachines) ----
  std::string machineOf(std::string_view ip) const { return machines_.machineOf(ip); }
  bool sameMachine(std::string_view ipA, std::string_view ipB) const {
    return machines_.sameMachine(ipA, ipB);
  }
  void noteAnswered(std::string_view ip) { machines_.noteAnswered(ip); }
  bool isOffLink(std::string_view ip) const { return machines_.isOffLink(ip); }
  const std::shared_ptr<MachineRates>& rates() const { return machines_.rates(); }
  // The addresses of TVs the app knows (UUIDs' holders) are asked for
  // first, and so is a sender the caller heard again (`heardAgain`).
  bool deferUntilResolved(std::string_view ip, bool heardAgain = false);
  // See SenderMachines::namedAgain and lookAgain.
  bool namedAgain(std::string_view ip, std::string_view location) {
    return machines_.namedAgain(ip, location);
  }
  void lookAgain(std::string_view ip, int64_t minIntervalNs = 0) {
    machines_.lookAgain(ip, minIntervalNs);
  }

  // ---- description fetches (pure) ----
  struct Fetch {
    std::string_view sender;  // its IP address
    bool underWay = false;    // else waiting
  };
  struct FetchPlaces {
    size_t maxUnderWay = 0;
    size_t maxWaiting = 0;
    size_t maxPerSender = 0;  // under way and waiting together
  };
  enum class FetchVerdict { kStart, kWait, kRefused };
  struct FetchAdmission {
    FetchVerdict verdict = FetchVerdict::kRefused;
    // kWait: the index of the waiting fetch whose place it takes, if any.
    std::optional<size_t> displace;
  };
  // `fetches` oldest first. A sender holding its share is refused; when the
  // waiting places are full, the newest waiting fetch of the sender holding
  // the most gives its place, when that sender holds at least two more.
  FetchAdmission admitFetch(std::span<const Fetch> fetches, std::string_view sender,
                            const FetchPlaces& places) const;
  // The waiting fetch to start next: of the sender with the fewest under
  // way, the longest waiting.
  std::optional<size_t> nextFetch(std::span<const Fetch> fetches) const;

  // ---- list places and the devices' budget (pure) ----
  struct Listed {
    std::string_view sender;   // the IP address of its description URL
    int64_t heardNs = 0;       // last announcement
    bool unreachable = false;  // its service descriptions could not be fetched
    bool lapsed = false;       // not heard from within its lease
    size_t bytes = 0;          // its footprint
    bool renderer = false;
    bool kept = false;  // current in a family, or its start sequence under way
  };
  struct ListPlace {
    bool admitted = false;
    std::optional<size_t> evict;  // admitted in this one's place
    // Why, for the log: "its service descriptions could not be fetched", …;
    // refused: "per sender" or "full".
    const char* why = nullptr;
  };
  // A new device from `sender` in a list of `listed`: refused past the
  // sender's share; when full, in the place of the longest unheard of the
  // unreachable and lapsed, else of the least recently heard device of the
  // sender holding the most, when it holds at least two more. Kept devices
  // never give their place.
  ListPlace admitToList(std::span<const Listed> listed, std::string_view sender, size_t maxListed,
                        size_t maxPerSender) const;
  // The devices to drop, in order, until `listed` hold no more than
  // `budgetBytes`: never a kept one; first the newest device of the sender
  // holding the most bytes among senders of two devices or more, then the
  // largest only devices of their senders, renderers last.
  std::vector<size_t> budgetVictims(std::span<const Listed> listed, size_t budgetBytes) const;

  // ---- refused, failed and dropped ----
  enum class Memory {
    kRefused,  // beyond a description bound, or a refused claim
    kFailed,   // its fetch failed or ran past its bound
    kDropped,  // the list or the budget was full
    // A UUID a datagram named at a location that answered without it (only
    // through rememberFalseName: it holds the location back in nothing).
    kFalseName,
  };
  // Until `untilNs` (0: for the run); the sender's oldest of that kind goes
  // past its share, the oldest of all past the bound. Not kFalseName.
  void remember(Memory kind, std::string_view ip, std::string_view location, int64_t untilNs);
  bool isRemembered(std::string_view ip, std::string_view location) const;
  // Forgets what `ip` is remembered for at `location`.
  void forget(std::string_view ip, std::string_view location);
  // A fetch of `uuid` at `ip`'s `location` failed (no answer, or an answer
  // that is no description): not started again for failedFetchHoldNs,
  // whoever announces it. (A description without the UUID is no failure:
  // see rememberFalseName.) Where nothing
  // accepted the connection, no location at that host and port is fetched
  // for the hold, the TV's own host and port too: datagrams naming closed
  // ports there cost one fetch each per hold. A known location is asked
  // again after kKnownLocationRetryNs, under its machine's rate.
  void rememberFailedFetch(std::string_view ip, std::string_view location, std::string_view uuid,
                           bool refusedConnection = false);
  // Remembered for `location` or, after a refused connection, for its host
  // and port (a known location: only until its retry).
  bool isHeldBack(std::string_view ip, std::string_view location) const;
  // `ip` answered at `location` with a description whose tree lacks `uuid`,
  // which a datagram named there: that name is false at that location for
  // failedFetchHoldNs, so that naming it again costs nothing. Nothing else
  // is held: the location answers for the UUIDs its tree names (it is
  // neither remembered nor held back), and its machine's answer naming it
  // is followed.
  void rememberFalseName(std::string_view ip, std::string_view location, std::string_view uuid);
  bool isFalseName(std::string_view ip, std::string_view location, std::string_view uuid) const;

  // ---- UUIDs and their machines (see UUIDHolders) ----
  // `ip` answered at `location` with a description whose tree holds `uuids`:
  // the machine that proved a UUID first holds it; its holder's hold is
  // renewed. Only an answer does this, never a datagram.
  void noteProven(std::span<const std::string> uuids, std::string_view ip,
                  std::string_view location, const KeptUUID& kept = {});
  void noteProven(std::string_view uuid, std::string_view ip, std::string_view location);
  // Remembered from an earlier run (see UUIDHolders::remembered).
  void rememberHolder(std::string_view uuid, std::string_view machine, std::string_view location,
                      const KeptUUID& kept = {});
  // `location` was asked for `uuid` and did not answer with it.
  void noteSilent(std::string_view uuid, std::string_view location);
  // `ip` is on the machine that holds `uuid`.
  bool isFirstHolder(std::string_view uuid, std::string_view ip) const;
  // Another machine than `ip`'s holds `uuid`, and its location has not been
  // silent for UUIDHolders::kSilenceNs.
  bool heldByAnother(std::string_view uuid, std::string_view ip) const;
  // Another machine than `ip`'s holds `uuid`, silent or not.
  bool heldElsewhere(std::string_view uuid, std::string_view ip) const;
  // Where the holder of `uuid` last proved it.
  std::optional<std::string> holderLocation(std::string_view uuid) const;
  // The same, to be asked for a copy: at most once per UUIDHolders::kAskIntervalNs.
  std::optional<std::string> holderLocationToAsk(std::string_view uuid) {
    return holders_.locationToAsk(uuid);
  }
  // A location where a holder proved its UUID (a TV the app knows): fetched
  // whatever its machine's other locations hold, one fetch at a time, and
  // after a failure not again for kKnownLocationRetryNs.
  bool isKnownLocation(std::string_view location) const;
  static constexpr int64_t kKnownLocationRetryNs = 1 * kNsPerSec;
  const UUIDHolders& holders() const { return holders_; }

  // ---- claims on listed devices ----
  struct Claim {
    std::string device;    // the claimed listed device (its root's UUID)
    std::string uuid;      // as announced, or as found in the claimant's tree
    std::string claimant;  // IP address
    std::string location;  // empty: a byebye
    int64_t leaseSec = 0;
  };
  enum class ClaimVerdict {
    kIgnored,  // refused before, or one from that machine is held already
    kDropped,  // beyond the claimant's share or the claims' bound
    kHeld,     // held until the check of the device under way (or to come) ends
    kCheck,    // held: the caller starts the check of the device's known location
    // The UUID's first machine takes it back from another: the caller
    // removes the listing and lists the claimed location.
    kTakesBack,
  };
  // A description fetched from `claim.location` carries `claim.uuid`, which
  // is listed as (or in) `claim.device` at `knownLocation`.
  ClaimVerdict admitClaim(Claim claim, std::string_view knownLocation);
  // A byebye for `device` from `sender` (never charged to it): kCheck,
  // kHeld (a check is under way or waits), never anything else.
  ClaimVerdict admitByebye(std::string_view device, std::string_view sender,
                           std::string_view knownLocation);
  struct CheckOutcome {
    // Believed: the device is gone (a byebye) or to be fetched at its location.
    std::optional<Claim> believed;
    // Refused: one log line each (another machine's announcements are
    // remembered here for the hold; a byebye's sender never is).
    std::vector<Claim> refused;
    // Silent, with only claims held of machines that may not have the UUID
    // yet (its holder's location not silent for long enough): the device is
    // checked again (started: the caller starts it), so that its own
    // machine's announcement elsewhere goes first.
    bool checkAgain = false;
  };
  enum class CheckAnswer {
    kAnswers,  // the known location still answers for the device's UUID
    kSilent,   // it does not
    kGone,     // the device was no longer listed: its claims are dropped
  };
  // The check of `device` ended. Silent (its holder's hold on the device's
  // UUID then runs out after UUIDHolders::kSilenceNs): its own machine's move
  // is believed first, then a byebye, else the oldest claim of a machine the
  // UUID is not held against. A byebye that came while the check was under
  // way has the device checked again.
  CheckOutcome checkEnded(std::string_view device, std::string_view knownLocation,
                          CheckAnswer answer);
  // A datagram naming a listed device's own location proves nothing: it
  // renews the device's lease only while that location answered within
  // half a lease (`answeredNs`: the fetch that listed it, or a check there
  // that it answered; `answeredLeaseSec`: its lease then, counted as at
  // most kDefaultLeaseSec, so that datagrams giving a longer one widen
  // nothing), and never shortens it (AnswerFlow::ownLocationNamed: its
  // max-age, within kMinLeaseSec and kDefaultLeaseSec, counts from now
  // only where that ends later). Past that, the location is checked first
  // (admitLeaseCheck) and only its answer renews the lease, so that
  // datagrams forged with a switched-off TV's address keep it listed for
  // no more than a lease.
  static constexpr int64_t kDefaultLeaseSec = 1800;
  static constexpr int64_t kMinLeaseSec = 10;
  static bool datagramRenews(int64_t answeredNs, int64_t answeredLeaseSec, int64_t nowNs);
  // The check of `device`'s known location before its lease is renewed, or
  // once its lease ran out (charged to its machine, as every check): kCheck,
  // or kHeld while one is under way or waits. Silent, the device is gone
  // (checkEnded believes a byebye with no sender); answering, its lease is
  // renewed.
  ClaimVerdict admitLeaseCheck(std::string_view device, std::string_view knownLocation);
  // A claim of `device`'s own machine is held: it answered at its new
  // location just now, so the known location, were it still there, would
  // answer as fast (see AnswerFlow::kOwnMoveCheckBoundNs).
  bool ownMoveHeld(std::string_view device) const;
  // Devices whose check waits and may start now (each then counts as under way).
  std::vector<std::string> checksToStart();
  // The listed device is gone: its held claims are dropped (its check, if
  // one is under way, still ends with checkEnded).
  void deviceGone(std::string_view device);
  size_t checksUnderWay() const;
  size_t claimsHeld() const;
  // What the memories hold in all (refused, failed, dropped), for tests.
  size_t remembered() const;
  // Whether every table holds within its bounds (memories in all and per
  // sender, claims in all and per claimant, checks under way in all and per
  // machine, known locations' failures) and its indexes agree, with the
  // machines' and the holders' (for tests and the fuzz target).
  bool checkInvariants() const;

  // Everything forgotten but the machines and the UUIDs' first machines
  // (the searches stop): the senders waiting for the kernel too.
  void reset();

 private:
  struct Remembered {
    Memory kind;
    std::string machine;
    int64_t untilNs = 0;
    uint64_t seq = 0;
  };
  struct HeldClaim {
    Claim claim;
    std::string machine;
    bool own = false;  // from the device's own machine
  };
  struct Check {
    std::string machine;  // the checked device's, charged
    bool underWay = false;
    bool byebye = false;
    bool again = false;  // a byebye came while under way
    bool lease = false;  // asked before its lease is renewed
    std::string byebyeFrom;
  };
  void eraseRememberedLocked(std::map<std::string, Remembered, std::less<>>::iterator it);
  void rememberKey(Memory kind, std::string_view ip, std::string key, int64_t untilNs);
  bool isRememberedKey(const std::string& key) const;
  // A kind's share of one sender and bound in all.
  std::pair<size_t, size_t> memoryBounds(Memory kind) const;
  static Check checkOf(std::string machine);  // waiting, charged to `machine`
  bool mayStartLocked(const std::string& machine) const;
  void startLocked(Check& check);
  void endLocked(const Check& check);

  Clock& clock_;
  const Limits limits_;
  SenderMachines machines_;

  mutable std::mutex mutex_;
  // Remembered by "<ip>\n<location>" (a false name: "<ip>\n<location>\n<uuid>");
  // by kind and by (kind, machine), oldest first.
  static constexpr size_t kMemoryKinds = 4;
  std::map<std::string, Remembered, std::less<>> remembered_;
  std::map<uint64_t, std::string> rememberedOrder_[kMemoryKinds];
  std::map<std::string, std::map<uint64_t, std::string>, std::less<>> rememberedBy_[kMemoryKinds];
  uint64_t rememberedSeq_ = 0;
  UUIDHolders holders_;
  // Known locations whose fetch failed: not fetched again before the time.
  std::map<std::string, int64_t, std::less<>> knownFailed_;
  std::vector<HeldClaim> claims_;  // oldest first, at most limits_.maxClaims
  std::map<std::string, Check, std::less<>> checks_;
  size_t checksUnderWay_ = 0;
  std::map<std::string, size_t, std::less<>> checksOf_;  // under way, by machine
};

}  // namespace kst::upnp
