#include "KSTNDLNA/UPnP/SenderMachines.h"

#include "platform/net/Neighbours.h"

namespace kst::upnp {

namespace {

SenderMachines::Kernel kernelOr(SenderMachines::Kernel kernel) {
  if (!kernel.ask)
    kernel.ask = [](std::string_view ip, bool first, bool* passedOver) {
      return net::resolveLinkLayerAddress(ip, first, passedOver);
    };
  if (!kernel.readNow)
    kernel.readNow = [](std::string_view ip, bool* resolving) {
      return net::linkLayerAddressNow(ip, resolving);
    };
  return kernel;
}

}  // namespace

SenderMachines::SenderMachines(Clock& clock, Limits limits, Resolver resolver, OffLink offLink,
                               std::shared_ptr<MachineRates> rates, Kernel kernel)
    : clock_(clock),
      limits_(limits),
      kernelsTable_(!resolver),
      asksKernel_(!resolver || kernel.ask),
      kernel_(kernelOr(std::move(kernel))),
      resolver_(resolver ? std::move(resolver) : Resolver(&net::linkLayerAddressOf)),
      offLink_(offLink         ? std::move(offLink)
               : kernelsTable_ ? OffLink(&net::isOffLink)
                               : OffLink([](std::string_view) { return false; })),
      rates_(rates ? std::move(rates)
                   : std::make_shared<MachineRates>(MachineRates::kMaxMachines,
                                                    limits.maxKnownAddresses)),
      linkLayers_(limits.maxKnownAddresses) {}

std::optional<std::string> SenderMachines::keepLinkLayer(std::string_view ip,
                                                         std::optional<std::string> found) const {
  std::lock_guard lock(mutex_);
  if (found) {
    linkLayers_.see(ip, *found);
    return found;
  }
  // Evicted from the kernel's table (or not read again yet): still that machine.
  if (const auto* kept = linkLayers_.touch(ip)) return *kept;
  return std::nullopt;
}

std::optional<std::string> SenderMachines::linkLayerOf(std::string_view ip) const {
  if (ip.empty()) return std::nullopt;
  const int64_t now = clock_.nowNs();
  const std::string key(ip);
  {
    std::lock_guard lock(mutex_);
    if (auto it = resolved_.find(key); it != resolved_.end() && now >= it->second.atNs &&
                                       now - it->second.atNs < limits_.resolvedForNs)
      return it->second.linkLayer;
  }
  auto ll = resolver_(ip);
  if (ll && ll->empty()) ll.reset();
  ll = keepLinkLayer(ip, std::move(ll));
  std::lock_guard lock(mutex_);
  if (resolved_.size() >= kMaxResolved) resolved_.clear();
  resolved_[key] = {ll, now};
  return ll;
}

std::string SenderMachines::machineOf(std::string_view ip) const {
  if (auto ll = linkLayerOf(ip)) {
    std::string machine = "ll:" + *ll;
    rates_->resolved(ip, machine);
    return machine;
  }
  if (ip.empty()) return kUnknownMachine;
  // Beyond a router whatever it answered: one machine with every other.
  if (offLink_(ip)) return kOffLinkMachine;
  if (!rates_->answered(ip)) return kUnknownMachine;
  return std::string(ip);
}

bool SenderMachines::isOffLink(std::string_view ip) const {
  return !ip.empty() && !linkLayerOf(ip) && offLink_(ip);
}

bool SenderMachines::sameMachine(std::string_view ipA, std::string_view ipB) const {
  if (ipA == ipB) return true;
  const auto a = linkLayerOf(ipA);
  if (!a) return false;
  const auto b = linkLayerOf(ipB);
  return b && *a == *b;
}

void SenderMachines::noteAnswered(std::string_view ip) {
  if (ip.empty() || offLink_(ip)) return;
  rates_->noteAnswered(ip);
}

bool SenderMachines::namedAgain(std::string_view ip, std::string_view location) {
  // Only the senders that cannot be told apart yet: a machine is itself
  // already, and an address off the link is no machine whatever it names.
  if (ip.empty() || location.empty() || linkLayerOf(ip) || rates_->answered(ip) || offLink_(ip))
    return false;
  const int64_t now = clock_.nowNs();
  std::lock_guard lock(mutex_);
  return names_.named(ip, location, now);
}

void SenderMachines::lookAgain(std::string_view ip, int64_t minIntervalNs) {
  if (!asksKernel_ || ip.empty()) return;
  const int64_t now = clock_.nowNs();
  const std::string key(ip);
  {
    std::lock_guard lock(mutex_);
    const auto waiting = awaited_.find(key);
    if (waiting == awaited_.end() || waiting->second.decided) return;
    if (const auto it = resolved_.find(key);
        it != resolved_.end() && now >= it->second.atNs &&
        (it->second.linkLayer || now - it->second.atNs < minIntervalNs))
      return;
  }
  auto ll = keepLinkLayer(ip, kernel_.readNow(ip, nullptr));
  std::lock_guard lock(mutex_);
  if (resolved_.size() >= kMaxResolved) resolved_.clear();
  resolved_[key] = {std::move(ll), now};
}

bool SenderMachines::deferUntilResolved(std::string_view ip, const KnownTV& knownTV,
                                        bool heardAgain) {
  if (!asksKernel_ || ip.empty()) return false;
  if (linkLayerOf(ip)) return false;
  const int64_t now = clock_.nowNs();
  const std::string key(ip);
  bool waited = false;
  if (rates_->answered(ip)) return false;
  {
    std::lock_guard lock(mutex_);
    while (!awaitedOrder_.empty() && now - awaitedOrder_.front().second >= net::kResolveAgainNs) {
      if (auto it = awaited_.find(awaitedOrder_.front().first);
          it != awaited_.end() && it->second.askedNs == awaitedOrder_.front().second)
        awaited_.erase(it);
      awaitedOrder_.pop_front();
    }
    if (auto it = awaited_.find(key); it != awaited_.end()) {
      const Awaited& a = it->second;
      if (a.decided) return false;
      const int64_t waitedNs = now - a.askedNs;
      if (waitedNs < kResolveWaitNs) return true;
      if (a.lookedNs >= 0 && now - a.lookedNs < kLookAgainNs && waitedNs < kMaxResolveWaitNs)
        return true;
      waited = true;
    }
  }
  if (waited) {
    // The wait is over: the kernel's answer as it stands now. A machine
    // that answers the kernel's next request (its first answer lost, or
    // slow on a loaded machine) still counts as itself: what it sent waits
    // on while the kernel asks, within kMaxResolveWaitNs.
    bool resolving = false;
    auto ll = keepLinkLayer(ip, kernel_.readNow(ip, &resolving));
    std::lock_guard lock(mutex_);
    const bool found = ll.has_value();
    if (resolved_.size() >= kMaxResolved) resolved_.clear();
    resolved_[key] = {std::move(ll), now};
    auto it = awaited_.find(key);
    if (it == awaited_.end()) return false;
    if (found || !resolving || now - it->second.askedNs >= kMaxResolveWaitNs) {
      it->second.decided = true;
      return false;
    }
    it->second.lookedNs = now;
    return true;
  }
  // Only a neighbour the kernel is asked for now is worth the wait (a routed
  // or local address never resolves). A TV the app knows is asked first,
  // and so is a sender the caller heard again: one naming again what it
  // named before (a TV's next round of announcements), or one the SSDP
  // listener marked. A flood of new addresses, each heard once or sent
  // twice back to back, takes nothing of those places.
  const bool first = heardAgain || (knownTV && knownTV(ip));
  if (!kernel_.ask(ip, first, nullptr)) return false;
  std::lock_guard lock(mutex_);
  if (awaited_.size() >= limits_.maxKnownAddresses) {
    // The sender waiting longest gives its place.
    while (!awaitedOrder_.empty()) {
      const auto [oldest, at] = awaitedOrder_.front();
      awaitedOrder_.pop_front();
      if (auto it = awaited_.find(oldest); it != awaited_.end() && it->second.askedNs == at) {
        awaited_.erase(it);
        break;
      }
    }
  }
  awaited_[key] = {now, -1, false};
  awaitedOrder_.emplace_back(key, now);
  return true;
}

bool SenderMachines::checkInvariants() const {
  std::lock_guard lock(mutex_);
  if (resolved_.size() > kMaxResolved || !linkLayers_.checkInvariants() ||
      names_.size() > names_.capacity() || !rates_->checkInvariants())
    return false;
  if (awaited_.size() > limits_.maxKnownAddresses || awaitedOrder_.size() != awaited_.size())
    return false;
  for (const auto& [ip, askedNs] : awaitedOrder_) {
    const auto it = awaited_.find(ip);
    if (it == awaited_.end() || it->second.askedNs != askedNs) return false;
  }
  return true;
}

void SenderMachines::forgetWaiting() {
  std::lock_guard lock(mutex_);
  awaited_.clear();
  awaitedOrder_.clear();
}

}  // namespace kst::upnp
