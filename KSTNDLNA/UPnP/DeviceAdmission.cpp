#include "KSTNDLNA/UPnP/DeviceAdmission.h"

#include <algorithm>

#include "KSTNDLNA/UPnP/NPT_HttpUrl.h"
#include "platform/net/Neighbours.h"

namespace kst::upnp {

namespace {

// The machine of each entry, resolved once per decision.
template <typename T>
std::vector<std::string> machinesOf(const DeviceAdmission& admission, std::span<const T> entries) {
  std::map<std::string_view, std::string, std::less<>> cache;
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    auto it = cache.find(e.sender);
    if (it == cache.end()) it = cache.emplace(e.sender, admission.machineOf(e.sender)).first;
    out.push_back(it->second);
  }
  return out;
}

std::map<std::string, size_t, std::less<>> countsOf(const std::vector<std::string>& machines) {
  std::map<std::string, size_t, std::less<>> counts;
  for (const auto& m : machines) ++counts[m];
  return counts;
}

}  // namespace

DeviceAdmission::DeviceAdmission(Clock& clock, Limits limits, Resolver resolver)
    : clock_(clock),
      limits_(limits),
      resolver_(resolver ? std::move(resolver) : Resolver(&net::linkLayerAddressResolving)) {}

// ---- machines ----

std::optional<std::string> DeviceAdmission::resolve(std::string_view ip) const {
  if (ip.empty()) return std::nullopt;
  // Decisions ask about the same few addresses many times a second.
  constexpr size_t kMaxResolved = 1024;
  const int64_t now = clock_.nowNs();
  {
    std::lock_guard lock(resolvedMutex_);
    if (auto it = resolved_.find(ip); it != resolved_.end() && now >= it->second.atNs &&
                                      now - it->second.atNs < limits_.resolvedForNs)
      return it->second.linkLayer;
  }
  auto ll = resolver_(ip);
  if (ll && ll->empty()) ll.reset();
  std::lock_guard lock(resolvedMutex_);
  if (resolved_.size() >= kMaxResolved) resolved_.clear();
  resolved_[std::string(ip)] = {ll, now};
  return ll;
}

std::string DeviceAdmission::machineOf(std::string_view ip) const {
  if (auto ll = resolve(ip)) return "ll:" + *ll;
  return std::string(ip);
}

bool DeviceAdmission::sameMachine(std::string_view ipA, std::string_view ipB) const {
  return onMachine(ipA, ipB, std::nullopt);
}

bool DeviceAdmission::onMachine(std::string_view ip, std::string_view knownIp,
                                const std::optional<std::string>& knownLinkLayer) const {
  if (ip == knownIp) return true;
  const auto ll = resolve(ip);
  if (!ll) return false;
  if (knownLinkLayer && *knownLinkLayer == *ll) return true;
  const auto known = resolve(knownIp);
  return known && *known == *ll;
}

// ---- description fetches ----

DeviceAdmission::FetchAdmission DeviceAdmission::admitFetch(std::span<const Fetch> fetches,
                                                            std::string_view sender,
                                                            const FetchPlaces& places) const {
  const auto machines = machinesOf(*this, fetches);
  auto held = countsOf(machines);
  const std::string own = machineOf(sender);
  const size_t ownHeld = held[own];
  FetchAdmission answer;
  if (ownHeld >= places.maxPerSender) return answer;
  const size_t underWay = static_cast<size_t>(
      std::count_if(fetches.begin(), fetches.end(), [](const Fetch& f) { return f.underWay; }));
  if (underWay < places.maxUnderWay) {
    answer.verdict = FetchVerdict::kStart;
    return answer;
  }
  if (fetches.size() - underWay < places.maxWaiting) {
    answer.verdict = FetchVerdict::kWait;
    return answer;
  }
  // The newest waiting fetch of the sender holding the most, at least two
  // more than the newcomer's: each step evens the shares out.
  size_t most = ownHeld + 1;
  for (size_t i = fetches.size(); i-- > 0;) {
    if (fetches[i].underWay) continue;
    if (const size_t h = held[machines[i]]; h > most) {
      most = h;
      answer.displace = i;
    }
  }
  if (answer.displace) answer.verdict = FetchVerdict::kWait;
  return answer;
}

std::optional<size_t> DeviceAdmission::nextFetch(std::span<const Fetch> fetches) const {
  const auto machines = machinesOf(*this, fetches);
  std::map<std::string, size_t, std::less<>> underWay;
  for (size_t i = 0; i < fetches.size(); ++i)
    if (fetches[i].underWay) ++underWay[machines[i]];
  std::optional<size_t> next;
  size_t fewest = 0;
  for (size_t i = 0; i < fetches.size(); ++i) {
    if (fetches[i].underWay) continue;
    const size_t n = underWay[machines[i]];
    if (!next || n < fewest) {
      next = i;
      fewest = n;
    }
  }
  return next;
}

// ---- list places and budget ----

DeviceAdmission::ListPlace DeviceAdmission::admitToList(std::span<const Listed> listed,
                                                        std::string_view sender, size_t maxListed,
                                                        size_t maxPerSender) const {
  const auto machines = machinesOf(*this, listed);
  auto held = countsOf(machines);
  const size_t own = held[machineOf(sender)];
  ListPlace answer;
  if (own >= maxPerSender) {
    answer.why = "per sender";
    return answer;
  }
  if (listed.size() < maxListed) {
    answer.admitted = true;
    return answer;
  }
  const auto consider = [&](size_t i, const char* why) {
    if (!answer.evict || listed[i].heardNs < listed[*answer.evict].heardNs) {
      answer.evict = i;
      answer.why = why;
    }
  };
  for (size_t i = 0; i < listed.size(); ++i) {
    if (listed[i].kept) continue;
    if (listed[i].unreachable)
      consider(i, "its service descriptions could not be fetched");
    else if (listed[i].lapsed)
      consider(i, "not heard from within its lease");
  }
  if (!answer.evict) {
    size_t most = 0;
    for (size_t i = 0; i < listed.size(); ++i)
      if (!listed[i].kept) most = std::max(most, held[machines[i]]);
    if (most > own + 1)
      for (size_t i = 0; i < listed.size(); ++i)
        if (!listed[i].kept && held[machines[i]] == most)
          consider(i, "its sender has the most devices listed");
  }
  answer.admitted = answer.evict.has_value();
  if (!answer.admitted) answer.why = "full";
  return answer;
}

std::vector<size_t> DeviceAdmission::budgetVictims(std::span<const Listed> listed,
                                                   size_t budgetBytes) const {
  size_t total = 0;
  for (const auto& d : listed) total += d.bytes;
  std::vector<size_t> victims;
  if (total <= budgetBytes) return victims;
  const auto machines = machinesOf(*this, listed);
  auto count = countsOf(machines);
  std::map<std::string, size_t, std::less<>> bytes;
  for (size_t i = 0; i < listed.size(); ++i) bytes[machines[i]] += listed[i].bytes;
  std::vector<bool> chosen(listed.size(), false);
  while (total > budgetBytes) {
    std::optional<size_t> victim;
    // The newest device of the sender of two or more holding the most.
    for (size_t i = listed.size(); i-- > 0;) {
      if (chosen[i] || listed[i].kept || count[machines[i]] < 2) continue;
      if (!victim || bytes[machines[i]] > bytes[machines[*victim]]) victim = i;
    }
    // Else the largest only device of its sender, renderers last.
    for (const bool renderers : {false, true}) {
      if (victim) break;
      for (size_t i = 0; i < listed.size(); ++i) {
        if (chosen[i] || listed[i].kept || listed[i].renderer != renderers) continue;
        if (!victim || listed[i].bytes > listed[*victim].bytes) victim = i;
      }
    }
    if (!victim) break;
    chosen[*victim] = true;
    victims.push_back(*victim);
    --count[machines[*victim]];
    bytes[machines[*victim]] -= listed[*victim].bytes;
    total -= listed[*victim].bytes;
  }
  return victims;
}

// ---- refused and dropped devices ----

void DeviceAdmission::pruneLocked(int64_t nowNs) {
  std::erase_if(remembered_, [&](const auto& r) { return r.untilNs != 0 && nowNs >= r.untilNs; });
}

void DeviceAdmission::remember(Memory kind, std::string_view ip, std::string_view location,
                               int64_t untilNs) {
  std::string machine = machineOf(ip);
  std::lock_guard lock(mutex_);
  pruneLocked(clock_.nowNs());
  std::erase_if(remembered_, [&](const auto& r) { return r.ip == ip && r.location == location; });
  const size_t perSender =
      kind == Memory::kRefused ? limits_.maxRefusalsPerSender : limits_.maxDropsPerSender;
  const size_t most = kind == Memory::kRefused ? limits_.maxRefusals : limits_.maxDrops;
  size_t ofKind = 0, fromSender = 0;
  for (const auto& r : remembered_)
    if (r.kind == kind) {
      ++ofKind;
      fromSender += r.machine == machine;
    }
  if (fromSender >= perSender)
    remembered_.erase(std::find_if(remembered_.begin(), remembered_.end(), [&](const auto& r) {
      return r.kind == kind && r.machine == machine;
    }));
  else if (ofKind >= most)
    remembered_.erase(std::find_if(remembered_.begin(), remembered_.end(),
                                   [&](const auto& r) { return r.kind == kind; }));
  remembered_.push_back(
      {kind, std::string(ip), std::move(machine), std::string(location), untilNs});
}

bool DeviceAdmission::isRemembered(std::string_view ip, std::string_view location) const {
  std::lock_guard lock(mutex_);
  const int64_t now = clock_.nowNs();
  return std::any_of(remembered_.begin(), remembered_.end(), [&](const auto& r) {
    return r.ip == ip && r.location == location && (r.untilNs == 0 || now < r.untilNs);
  });
}

void DeviceAdmission::forget(std::string_view ip, std::string_view location) {
  std::lock_guard lock(mutex_);
  std::erase_if(remembered_, [&](const auto& r) { return r.ip == ip && r.location == location; });
}

// ---- UUIDs and their machines ----

void DeviceAdmission::noteListed(std::string_view uuid, std::string_view ip) {
  if (uuid.empty()) return;
  {
    std::lock_guard lock(mutex_);
    if (holders_.find(uuid) != holders_.end()) return;
  }
  auto linkLayer = resolve(ip);
  std::string machine = linkLayer ? "ll:" + *linkLayer : std::string(ip);
  std::lock_guard lock(mutex_);
  if (!holders_.emplace(std::string(uuid), Holder{std::string(ip), std::move(linkLayer), machine})
           .second)
    return;
  holderOrder_.emplace_back(uuid);
  if (holderOrder_.size() <= limits_.maxHolders) return;
  // A machine listing ever new UUIDs pushes out its own.
  std::map<std::string, size_t, std::less<>> held;
  for (const auto& [u, h] : holders_) ++held[h.machine];
  size_t most = 0;
  for (const auto& [m, n] : held) most = std::max(most, n);
  for (auto it = holderOrder_.begin(); it != holderOrder_.end(); ++it) {
    auto h = holders_.find(*it);
    if (h != holders_.end() && held[h->second.machine] == most) {
      holders_.erase(h);
      holderOrder_.erase(it);
      return;
    }
  }
}

bool DeviceAdmission::isFirstHolder(std::string_view uuid, std::string_view ip) const {
  Holder holder;
  {
    std::lock_guard lock(mutex_);
    auto it = holders_.find(uuid);
    if (it == holders_.end()) return false;
    holder = it->second;
  }
  return onMachine(ip, holder.ip, holder.linkLayer);
}

// ---- claims ----

DeviceAdmission::Check* DeviceAdmission::findCheckLocked(std::string_view device) {
  auto it = std::find_if(checks_.begin(), checks_.end(),
                         [&](const auto& c) { return c.device == device; });
  return it == checks_.end() ? nullptr : &*it;
}

bool DeviceAdmission::mayStartLocked(bool own, const std::string& machine) const {
  size_t ofKind = 0, charged = 0;
  for (const auto& c : checks_) {
    if (!c.underWay) continue;
    ofKind += c.own == own;
    charged += c.chargedTo == machine;
  }
  return charged < limits_.maxChecksPerClaimant &&
         ofKind < (own ? limits_.maxOwnChecks : limits_.maxChecks);
}

DeviceAdmission::ClaimVerdict DeviceAdmission::admitClaim(Claim claim,
                                                          std::string_view knownLocation) {
  const std::string knownIp = NPT_HttpUrl(knownLocation).GetHost();
  const std::string claimed = claim.location.empty() ? std::string(knownLocation) : claim.location;
  if (isRemembered(claim.claimant, claimed)) return ClaimVerdict::kIgnored;
  // The first machine of the UUID takes it back from another holder, whatever
  // that one still answers.
  if (!claim.location.empty() && isFirstHolder(claim.device, claim.claimant) &&
      !isFirstHolder(claim.device, knownIp))
    return ClaimVerdict::kTakesBack;
  const bool own = onMachine(claim.claimant, knownIp, std::nullopt);
  std::string machine = machineOf(claim.claimant);

  std::lock_guard lock(mutex_);
  for (auto& held : claims_) {
    if (held.claim.device != claim.device || held.machine != machine) continue;
    // A move of its own machine stands for its byebye.
    if (held.claim.location.empty() && !claim.location.empty()) {
      held.claim = std::move(claim);
      return ClaimVerdict::kHeld;
    }
    return ClaimVerdict::kIgnored;
  }
  const auto fromClaimant = std::count_if(claims_.begin(), claims_.end(),
                                          [&](const auto& h) { return h.machine == machine; });
  if (static_cast<size_t>(fromClaimant) >= limits_.maxClaimsPerClaimant)
    return ClaimVerdict::kDropped;
  if (findCheckLocked(claim.device)) {
    claims_.push_back({std::move(claim), std::move(machine), own});
    return ClaimVerdict::kHeld;
  }
  const bool start = mayStartLocked(own, machine);
  // Another machine's claim is checked when it is made again.
  if (!start && !own) return ClaimVerdict::kDropped;
  checks_.push_back({claim.device, start, own, machine});
  claims_.push_back({std::move(claim), std::move(machine), own});
  return start ? ClaimVerdict::kCheck : ClaimVerdict::kHeld;
}

DeviceAdmission::CheckOutcome DeviceAdmission::checkEnded(std::string_view device,
                                                          std::string_view knownLocation,
                                                          CheckAnswer answer) {
  std::vector<HeldClaim> claims;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(checks_, [&](const auto& c) { return c.device == device; });
    for (auto it = claims_.begin(); it != claims_.end();) {
      if (it->claim.device == device) {
        claims.push_back(std::move(*it));
        it = claims_.erase(it);
      } else {
        ++it;
      }
    }
  }
  CheckOutcome outcome;
  if (answer == CheckAnswer::kGone) return outcome;
  if (answer == CheckAnswer::kAnswers) {
    const int64_t until = clock_.nowNs() + limits_.claimRefusalHoldNs;
    for (auto& held : claims) {
      remember(Memory::kRefused, held.claim.claimant,
               held.claim.location.empty() ? knownLocation : held.claim.location, until);
      outcome.refused.push_back(std::move(held.claim));
    }
    return outcome;
  }
  // Its own machine's move, else its byebye, else the oldest other claim.
  const auto pick = [&](bool own, bool move) -> HeldClaim* {
    for (auto& held : claims)
      if (held.own == own && held.claim.location.empty() != move) return &held;
    return nullptr;
  };
  HeldClaim* believed = pick(true, true);
  if (!believed) believed = pick(true, false);
  if (!believed && !claims.empty()) believed = &claims.front();
  if (believed) outcome.believed = std::move(believed->claim);
  return outcome;
}

std::vector<std::string> DeviceAdmission::checksToStart() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> devices;
  for (auto& check : checks_) {
    if (check.underWay || !mayStartLocked(check.own, check.chargedTo)) continue;
    check.underWay = true;
    devices.push_back(check.device);
  }
  return devices;
}

void DeviceAdmission::deviceGone(std::string_view device) {
  std::lock_guard lock(mutex_);
  std::erase_if(claims_, [&](const auto& h) { return h.claim.device == device; });
  std::erase_if(checks_, [&](const auto& c) { return c.device == device && !c.underWay; });
}

size_t DeviceAdmission::checksUnderWay() const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(
      std::count_if(checks_.begin(), checks_.end(), [](const auto& c) { return c.underWay; }));
}

size_t DeviceAdmission::claimsHeld() const {
  std::lock_guard lock(mutex_);
  return claims_.size();
}

void DeviceAdmission::reset() {
  std::lock_guard lock(mutex_);
  remembered_.clear();
  claims_.clear();
  checks_.clear();
}

}  // namespace kst::upnp
