// Which machine sent a datagram, for the shares of a device search
// (DeviceAdmission). A sender's machine is known once its link-layer address
// is ("ll:<address>": from the resolver, by default the kernel's neighbour
// table, and remembered once seen there, so that an entry the kernel evicts
// keeps its machine; the least recently seen is forgotten first), or once it
// answered at a location of its own (a host of the link or of this one
// without a link-layer address, as loopback's: its address; which addresses
// answered is kept for the whole app in MachineRates). Until then (a forged
// source, an address nobody owns, one the kernel has not resolved) it is one
// of the unknown senders, which together count as one machine
// (kUnknownMachine). An address off the link (no neighbour entry, on none of
// this namespace's networks, neither loopback nor local: reached through a
// router, or forged) is never a machine of its own, whatever it answered:
// the off-link senders together count as one machine (kOffLinkMachine),
// which is never sent a search of its own. A datagram from a neighbour the
// kernel may still resolve waits for it first (deferUntilResolved); the
// kernel is asked through platform/net/Neighbours, which rations the asking.
//
// Each table bounded (maxKnownAddresses), each step on it O(log n).
// Thread-safe; the resolver is called without the lock held and may be
// called with the caller's locks held (it must not call back).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "KSTNDLNA/UPnP/MachineRates.h"
#include "KSTNDLNA/UPnP/NamedLocations.h"
#include "KSTNDLNA/UPnP/RecentlySeen.h"
#include "platform/Clock.h"

namespace kst::upnp {

struct SenderMachinesLimits {
  // A link-layer address found is used for this long.
  int64_t resolvedForNs = 1 * kNsPerSec;
  // Addresses whose link-layer address was seen, and that answered (the
  // least recently seen goes first), and senders waiting for the kernel.
  size_t maxKnownAddresses = 4096;
};

class SenderMachines {
 public:
  // The link-layer address of an IPv4 address, none when unknown.
  using Resolver = std::function<std::optional<std::string>(std::string_view ipv4)>;
  // Whether `ip` is the address of a TV the app knows: asked for first.
  using KnownTV = std::function<bool(std::string_view ip)>;
  // Whether an IPv4 address is off the link (see net::isOffLink).
  using OffLink = std::function<bool(std::string_view ipv4)>;
  // What is asked of the kernel for a neighbour it has not resolved: by
  // default platform/net/Neighbours (resolveLinkLayerAddress and
  // linkLayerAddressNow); tests give a scripted kernel in virtual time.
  struct Kernel {
    std::function<bool(std::string_view ipv4, bool first, bool* passedOver)> ask;
    std::function<std::optional<std::string>(std::string_view ipv4, bool* resolving)> readNow;
  };

  using Limits = SenderMachinesLimits;

  // The unknown senders' one machine, and the off-link senders'.
  static constexpr const char* kUnknownMachine = MachineRates::kUnknownMachine;
  static constexpr const char* kOffLinkMachine = MachineRates::kOffLinkMachine;
  // How long a datagram waits for the kernel to resolve its sender before
  // the kernel's entry is read.
  static constexpr int64_t kResolveWaitNs = 300 * kNsPerMs;
  // While the kernel is still asking for the sender (no answer yet: a
  // machine slow to answer, or whose answer to the kernel's first request
  // was lost), its entry is read again at most this often, the kernel's own
  // interval between requests...
  static constexpr int64_t kLookAgainNs = 1 * kNsPerSec;
  // ... until this long after the sender was asked for, past the kernel's
  // third request (its last by default, a second apart).
  static constexpr int64_t kMaxResolveWaitNs = 2500 * kNsPerMs;

  // Without `resolver`, the kernel's neighbour table, asking the kernel to
  // resolve a sender it does not know; a given resolver is asked nothing
  // more (no datagram waits) unless `kernel` is given too, which is then
  // asked as the kernel would be. Without `offLink`, net::isOffLink when no
  // resolver is given, else no address is off the link (tests' addresses
  // stand for any machine). `rates` keeps which addresses answered (shared
  // with the other searches that take their turns from it); without it, one
  // of its own.
  explicit SenderMachines(Clock& clock = Clock::system(), Limits limits = {},
                          Resolver resolver = {}, OffLink offLink = {},
                          std::shared_ptr<MachineRates> rates = {}, Kernel kernel = {});
  SenderMachines(const SenderMachines&) = delete;
  SenderMachines& operator=(const SenderMachines&) = delete;

  // "ll:<link-layer address>", kOffLinkMachine, the address of a host that
  // answered, or kUnknownMachine.
  std::string machineOf(std::string_view ip) const;
  // `ip` is off the link (no link-layer address known for it): never a
  // machine of its own, never sent a search of its own.
  bool isOffLink(std::string_view ip) const;
  // The machines' rates and the addresses that answered.
  const std::shared_ptr<MachineRates>& rates() const { return rates_; }
  // The same address, or the same link-layer address.
  bool sameMachine(std::string_view ipA, std::string_view ipB) const;
  // The link-layer address of `ip`: the resolver's answer, asked again after
  // resolvedForNs; where it has none, the one last seen for `ip`.
  std::optional<std::string> linkLayerOf(std::string_view ip) const;
  // `ip` answered at a location of its own (a TCP exchange): not forged,
  // and a machine of its own unless it is off the link.
  void noteAnswered(std::string_view ip);
  // A datagram from `ip` names `location`: whether that address named it
  // before, at least NamedLocations::kAgainAfterNs ago (see NamedLocations),
  // while it is still one of the unknown senders (no link-layer address, no
  // answer, on the link). Such a sender is asked for among the first, and
  // its location goes before the unknown senders' others. Call it once per
  // datagram, as it comes.
  bool namedAgain(std::string_view ip, std::string_view location);
  // Whether what `ip` sent is to be decided later: its link-layer address
  // is unknown, it is on an attached network, and the kernel was asked for
  // it (once per address; the addresses for which `knownTV` holds, and a
  // sender the caller heard again, `heardAgain`: a TV's datagram naming
  // again what it named before, or one the SSDP listener marked, before any
  // other). The caller hands the datagram back after kResolveWaitNs; the
  // kernel's entry is then read afresh, and the answer is false once it is
  // resolved, once the kernel has given up (or holds none), or
  // kMaxResolveWaitNs after the kernel was asked; while the kernel is still
  // asking the answer is true again (the entry read at most once every
  // kLookAgainNs). An off-link sender never waits and spends no look-up;
  // when the table of senders waiting is full, the one waiting longest
  // gives its place.
  bool deferUntilResolved(std::string_view ip, const KnownTV& knownTV = {},
                          bool heardAgain = false);
  // A datagram of `ip`, which waits for the kernel, is to be decided before
  // its wait is over (its parking's bound): the kernel's entry is read once
  // more, unless it was read within `minIntervalNs` or is resolved already,
  // so that a sender the kernel resolved meanwhile counts as itself.
  void lookAgain(std::string_view ip, int64_t minIntervalNs = 0);
  // The senders waiting are forgotten (the searches stop); what is known of
  // machines stays.
  void forgetWaiting();

  // Whether each table holds within its bound and the senders waiting are
  // indexed once each (for tests and the fuzz target).
  bool checkInvariants() const;

 private:
  // Look-ups kept for resolvedForNs (decisions ask about the same few
  // addresses many times a second); all forgotten past the bound.
  static constexpr size_t kMaxResolved = 1024;

  struct Resolved {
    std::optional<std::string> linkLayer;
    int64_t atNs = 0;
  };
  struct Awaited {
    int64_t askedNs = 0;
    // When the kernel's entry was last read (none yet: -1), and whether the
    // sender is decided (what it sends is no longer held back).
    int64_t lookedNs = -1;
    bool decided = false;
  };

  // `found` for `ip`, remembered; else the link-layer address last found for it.
  std::optional<std::string> keepLinkLayer(std::string_view ip,
                                           std::optional<std::string> found) const;

  Clock& clock_;
  const Limits limits_;
  // Read before resolver_ takes the given one: the kernel's table is read,
  // and the kernel (or the one given) is asked for what it has not resolved.
  const bool kernelsTable_;
  const bool asksKernel_;
  const Kernel kernel_;
  const Resolver resolver_;
  const OffLink offLink_;
  const std::shared_ptr<MachineRates> rates_;

  mutable std::mutex mutex_;
  mutable std::unordered_map<std::string, Resolved> resolved_;
  // Link-layer addresses seen.
  mutable RecentlySeen<std::string> linkLayers_;
  // What the unknown senders named, and since when.
  NamedLocations names_;
  std::unordered_map<std::string, Awaited> awaited_;
  std::deque<std::pair<std::string, int64_t>> awaitedOrder_;
};

}  // namespace kst::upnp
