// Who gets what of a device search: the rules the UPnP control point and the
// webOS search share, so that they cannot drift apart.
//
// - A sender is a machine: the link-layer address its IP address resolves to
//   in the kernel's neighbour table ("ll:<address>"), or the IP address where
//   none is known (a routed host). Resolved at each decision, so an address
//   unknown at first counts with its machine once the kernel learnt it; the
//   default resolver asks the kernel to learn a neighbour it does not know
//   (a host that only multicasts), so that one machine's many addresses
//   count as one within about a second.
// - Shares by sender: fetches under way and waiting, list places, the
//   devices' budget, identity checks (charged to the claimant, never to the
//   checked host), refusals and drops remembered.
// - Claims on a listed device (a byebye, or its UUID at another location) are
//   held per claimant; the device's own machine (the address of its known
//   location, or the same link-layer address) is checked on checks no other
//   machine may take (its claim waits for one, where another machine's is
//   dropped), and wins when the known location no longer answers. A UUID remembers the first
//   machine that held it: that machine takes it back from whoever holds it meanwhile.
// - Refused and dropped devices are remembered by sender and location, so
//   that their announcements start nothing.
//
// The decisions over lists (fetches, list places, budget) are pure: the
// caller describes what it holds, oldest first, and does what it is told.
// Claims, checks and memories are kept here. Thread-safe; the resolver may
// be called with the caller's locks held (it must not call back), its
// answers used for DeviceAdmissionLimits::resolvedForNs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Clock.h"

namespace kst::upnp {

struct DeviceAdmissionLimits {
  // Identity checks under way for other machines' claims; for devices'
  // own machines' claims (a TV's restart or move: a pool no other machine
  // takes); charged to one claimant machine, of both.
  size_t maxChecks = 16;
  size_t maxOwnChecks = 16;
  size_t maxChecksPerClaimant = 4;
  // Claims held from one machine (at most one on each device).
  size_t maxClaimsPerClaimant = 4;
  // A refused claim's sender and location are not heard for this long.
  int64_t claimRefusalHoldNs = 60 * kNsPerSec;
  // Refusals (beyond a description bound, for good; a claim, for the hold).
  size_t maxRefusals = 256;
  size_t maxRefusalsPerSender = 16;
  // Devices dropped (the list or the budget full), for their lease.
  size_t maxDrops = 1024;
  size_t maxDropsPerSender = 512;
  // UUIDs whose first machine is remembered (past it, the oldest of the
  // machine remembered for the most goes).
  size_t maxHolders = 512;
  // A link-layer address found is used for this long.
  int64_t resolvedForNs = 1 * kNsPerSec;
};

class DeviceAdmission {
 public:
  // The link-layer address of an IPv4 address, none when unknown.
  using Resolver = std::function<std::optional<std::string>(std::string_view ipv4)>;

  using Limits = DeviceAdmissionLimits;

  explicit DeviceAdmission(Clock& clock = Clock::system(), Limits limits = {},
                           Resolver resolver = {});
  DeviceAdmission(const DeviceAdmission&) = delete;
  DeviceAdmission& operator=(const DeviceAdmission&) = delete;

  const Limits& limits() const { return limits_; }

  // ---- machines ----
  // "ll:<link-layer address>", or `ip` where none is known.
  std::string machineOf(std::string_view ip) const;
  bool sameMachine(std::string_view ipA, std::string_view ipB) const;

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

  // ---- refused and dropped devices ----
  enum class Memory {
    kRefused,  // beyond a description bound, or a refused claim
    kDropped,  // the list or the budget was full
  };
  // Until `untilNs` (0: for the run); the sender's oldest of that kind goes
  // past its share, the oldest of all past the bound.
  void remember(Memory kind, std::string_view ip, std::string_view location, int64_t untilNs);
  bool isRemembered(std::string_view ip, std::string_view location) const;
  // Forgets what `ip` is remembered for at `location` (a device listed there
  // after all, by its own machine's claim).
  void forget(std::string_view ip, std::string_view location);

  // ---- UUIDs and their machines ----
  // A root device of `uuid` is listed from `ip`: its machine is remembered
  // when it is the first to hold the UUID.
  void noteListed(std::string_view uuid, std::string_view ip);
  // `ip` is on the machine that first held `uuid`.
  bool isFirstHolder(std::string_view uuid, std::string_view ip) const;

  // ---- claims on listed devices ----
  struct Claim {
    std::string device;    // the claimed listed device (its root's UUID)
    std::string uuid;      // as announced
    std::string claimant;  // IP address
    std::string location;  // empty: a byebye
    int64_t leaseSec = 0;
  };
  enum class ClaimVerdict {
    kIgnored,  // refused before, or one from that machine is held already
    kDropped,  // beyond the claimant's share or the checks' bounds
    kHeld,     // held until the check of the device under way (or to come) ends
    kCheck,    // held: the caller starts the check of the device's known location
    // The device's first machine takes it back: the caller removes the
    // listing and fetches the claimed location.
    kTakesBack,
  };
  // `knownLocation`: the listed device's description URL (a byebye's
  // refusal is remembered with it).
  ClaimVerdict admitClaim(Claim claim, std::string_view knownLocation);
  struct CheckOutcome {
    // Believed: the device is gone (a byebye) or to be fetched at its location.
    std::optional<Claim> believed;
    // Refused (remembered here for the hold): one log line each.
    std::vector<Claim> refused;
  };
  enum class CheckAnswer {
    kAnswers,  // the known location still answers for the device's UUID
    kSilent,   // it does not
    kGone,     // the device was no longer listed: its claims are dropped
  };
  // The check of `device` ended. Its own machine's claims go first: while
  // its machine answers (at the known location, or one it claims), another
  // machine's claim is not believed. `knownLocation` stands for a byebye's.
  CheckOutcome checkEnded(std::string_view device, std::string_view knownLocation,
                          CheckAnswer answer);
  // Devices with claims held and no check under way that may have one now
  // (each then counts as under way).
  std::vector<std::string> checksToStart();
  // The listed device is gone: its held claims are dropped (its check, if
  // one is under way, still ends with checkEnded).
  void deviceGone(std::string_view device);
  size_t checksUnderWay() const;
  size_t claimsHeld() const;

  // Everything forgotten but the UUIDs' first machines (the searches stop).
  void reset();

 private:
  struct Remembered {
    Memory kind;
    std::string ip, machine, location;
    int64_t untilNs = 0;
  };
  struct HeldClaim {
    Claim claim;
    std::string machine;
    bool own = false;  // from the device's own machine
  };
  struct Check {
    std::string device;
    bool underWay = false;
    bool own = false;       // started for its own machine's claim
    std::string chargedTo;  // the claimant machine
  };
  struct Holder {
    std::string ip;
    std::optional<std::string> linkLayer;
    std::string machine;
  };
  struct Resolved {
    std::optional<std::string> linkLayer;
    int64_t atNs = 0;
  };

  std::optional<std::string> resolve(std::string_view ip) const;
  // Whether `ip` is on the machine of `knownIp` (its link-layer address
  // recorded `knownLinkLayer`, if any).
  bool onMachine(std::string_view ip, std::string_view knownIp,
                 const std::optional<std::string>& knownLinkLayer) const;
  void pruneLocked(int64_t nowNs);
  Check* findCheckLocked(std::string_view device);
  bool mayStartLocked(bool own, const std::string& machine) const;
  void startLocked(Check& check);

  Clock& clock_;
  const Limits limits_;
  const Resolver resolver_;
  mutable std::mutex mutex_;
  std::deque<Remembered> remembered_;  // oldest first
  std::map<std::string, Holder, std::less<>> holders_;
  std::deque<std::string> holderOrder_;  // oldest first
  std::vector<HeldClaim> claims_;        // oldest first
  std::vector<Check> checks_;
  mutable std::mutex resolvedMutex_;
  mutable std::map<std::string, Resolved, std::less<>> resolved_;
};

}  // namespace kst::upnp
