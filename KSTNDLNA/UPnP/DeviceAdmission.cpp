/*
 * Shares the limited places of a UPnP device search out by machine and decides when word against a
 * listed device is believed. The decisions over fetches, list places and budget keep no state:
 * they turn the caller's entries into machines and counts and answer with indexes into its list.
 * Claims, byebyes and lapsed leases share one check per device: an admit call opens it, kCheck or
 * checksToStart tells the caller to ask the known location, and checkEnded must follow to free the
 * place and settle what was held. mutex_ guards memories, claims and checks; it is not recursive,
 * so machines_ and holders_ are asked before it is taken or after it is released.
 */
#include "KSTNDLNA/UPnP/DeviceAdmission.h"

#include <algorithm>
#include <cassert>
#include <set>
#include <utility>

#include "KSTNDLNA/UPnP/NPT_HttpUrl.h"

namespace kst::upnp {

namespace {

// The machine of each entry, resolved once per decision.
template <typename T>
std::vector<std::string> machinesOf(const DeviceAdmission& admission, std::span<const T> entries) {
  // Keyed by views into the entries' sender strings, which outlive the call. Entries with the same
  // address get the same machine even if its resolution changes midway.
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

// Callers look machines up with operator[], so one that holds nothing reads as 0 instead of
// needing a test.
std::map<std::string, size_t, std::less<>> countsOf(const std::vector<std::string>& machines) {
  std::map<std::string, size_t, std::less<>> counts;
  for (const auto& m : machines) ++counts[m];
  return counts;
}

}  // namespace

// limits_ and machines_ are declared before holders_ and so are built first; the lambda given to
// holders_ reaches machines_ through this. Keep that order in the class. The captured this is also
// why the object must stay where it was built.
DeviceAdmission::DeviceAdmission(Clock& clock, Limits limits, Resolver resolver, OffLink offLink,
                                 std::shared_ptr<MachineRates> rates, Kernel kernel)
    : clock_(clock),
      limits_(limits),
      machines_(clock, static_cast<const SenderMachinesLimits&>(limits), std::move(resolver),
                std::move(offLink), std::move(rates), std::move(kernel)),
      holders_(clock, limits.maxHolders,
               [this](std::string_view ip) { return machines_.linkLayerOf(ip); }) {}

bool DeviceAdmission::deferUntilResolved(std::string_view ip, bool heardAgain) {
  return machines_.deferUntilResolved(
      ip, [this](std::string_view address) { return holders_.isHolderAddress(address); },
      heardAgain);
}

// ---- description fetches ----

DeviceAdmission::FetchAdmission DeviceAdmission::admitFetch(std::span<const Fetch> fetches,
                                                            std::string_view sender,
                                                            const FetchPlaces& places) const {
  // The newcomer is not part of `fetches`: the counts are what is held before it gets a place.
  const auto machines = machinesOf(*this, fetches);
  auto held = countsOf(machines);
  const std::string own = machineOf(sender);
  const size_t ownHeld = held[own];
  FetchAdmission answer;
  // The answer starts as kRefused, so an early return refuses. With maxPerSender 3, a machine
  // holding 3 is refused even when places are free.
  if (ownHeld >= places.maxPerSender) return answer;
  const size_t underWay = static_cast<size_t>(
      std::count_if(fetches.begin(), fetches.end(), [](const Fetch& f) { return f.underWay; }));
  if (underWay < places.maxUnderWay) {
    answer.verdict = FetchVerdict::kStart;
    return answer;
  }
  // The subtraction cannot wrap, since underWay counts a subset of the same list.
  if (fetches.size() - underWay < places.maxWaiting) {
    answer.verdict = FetchVerdict::kWait;
    return answer;
  }
  // The newest waiting fetch of the sender holding the most, at least two
  // more than the newcomer's: each step evens the shares out.
  size_t most = ownHeld + 1;
  // Walks from the newest, and the strict comparison keeps the first fetch found for a given
  // count, so the newest one goes. With the newcomer's machine at 1, one at 3 gives a place and
  // both end at 2; one at 2 gives none, because the two would merely swap.
  for (size_t i = fetches.size(); i-- > 0;) {
    if (fetches[i].underWay) continue;
    if (const size_t h = held[machines[i]]; h > most) {
      most = h;
      answer.displace = i;
    }
  }
  // Without a fetch to displace the verdict stays kRefused. With one, the caller has to remove the
  // fetch at that index for the waiting list to keep its bound.
  if (answer.displace) answer.verdict = FetchVerdict::kWait;
  return answer;
}

// Picks by machine first and age second: if A has two under way and B none, B's waiting fetch
// starts even when A's is older. Gives nullopt when nothing waits; whether a place is free is for
// the caller to know.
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
    // Strictly fewer, so that among machines with equal counts the earliest entry, the one waiting
    // longest, stays chosen.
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
  // Kept devices count towards the machine's share too, although they are never evicted.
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
  // Keeps the device heard longest ago, and the earlier entry on equal times. The reason is set
  // together with the index, so it tells of the device finally chosen.
  const auto consider = [&](size_t i, const char* why) {
    if (!answer.evict || listed[i].heardNs < listed[*answer.evict].heardNs) {
      answer.evict = i;
      answer.why = why;
    }
  };
  // Unreachable and lapsed devices compete in one pass by heardNs alone. A device that is both is
  // logged as unreachable.
  for (size_t i = 0; i < listed.size(); ++i) {
    if (listed[i].kept) continue;
    if (listed[i].unreachable)
      consider(i, "its service descriptions could not be fetched");
    else if (listed[i].lapsed)
      consider(i, "not heard from within its lease");
  }
  // Nobody is unreachable or lapsed, so shares are evened out. Machines whose devices are all kept
  // are left out of `most`; otherwise they could set a maximum for which no device could be
  // evicted.
  if (!answer.evict) {
    size_t most = 0;
    for (size_t i = 0; i < listed.size(); ++i)
      if (!listed[i].kept) most = std::max(most, held[machines[i]]);
    // At own 1 and most 3 the exchange gives 2 and 2. At own 1 and most 2 it would only turn the
    // shares round, so the newcomer is refused as "full".
    if (most > own + 1)
      for (size_t i = 0; i < listed.size(); ++i)
        if (!listed[i].kept && held[machines[i]] == most)
          consider(i, "its sender has the most devices listed");
  }
  answer.admitted = answer.evict.has_value();
  if (!answer.admitted) answer.why = "full";
  return answer;
}

// Drops one device per round and recounts, since each drop can change which machine holds the
// most. With a budget of 100, A holding 60 and a newer 50, and B holding 30, the total is 140: A's
// 50 goes, and 90 fits.
std::vector<size_t> DeviceAdmission::budgetVictims(std::span<const Listed> listed,
                                                   size_t budgetBytes) const {
  size_t total = 0;
  for (const auto& d : listed) total += d.bytes;
  std::vector<size_t> victims;
  // Within the budget no sender has to be resolved.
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
      // The count falls with each victim, so a machine is spared here once it is down to one
      // device.
      if (chosen[i] || listed[i].kept || count[machines[i]] < 2) continue;
      // Compares what the machines hold, not the devices: a small device goes first if its machine
      // holds the most. Strictly more keeps the newest of that machine, as the walk starts at the
      // end.
      if (!victim || bytes[machines[i]] > bytes[machines[*victim]]) victim = i;
    }
    // Else the largest only device of its sender, renderers last.
    for (const bool renderers : {false, true}) {
      // Skips both passes when the loop above found a victim, and the renderers' pass when another
      // device was found.
      if (victim) break;
      for (size_t i = 0; i < listed.size(); ++i) {
        // Whatever passes this test is its machine's only remaining device, since the loop above
        // would have taken one of several.
        if (chosen[i] || listed[i].kept || listed[i].renderer != renderers) continue;
        if (!victim || listed[i].bytes > listed[*victim].bytes) victim = i;
      }
    }
    // Only kept devices are left, so the result may still exceed the budget; the caller cannot
    // count on fitting.
    if (!victim) break;
    chosen[*victim] = true;
    victims.push_back(*victim);
    // All three totals must follow the drop: the count decides who still has two, the bytes who
    // holds the most, and the total when to stop.
    --count[machines[*victim]];
    bytes[machines[*victim]] -= listed[*victim].bytes;
    total -= listed[*victim].bytes;
  }
  return victims;
}

// ---- refused, failed and dropped ----

namespace {

// The kind is not part of the key, so an address and location have one memory at a time, and a
// later one of another kind replaces it. rememberFailedFetch also passes a host and port in place
// of the location.
std::string memoryKey(std::string_view ip, std::string_view location) {
  std::string key;
  key.reserve(ip.size() + 1 + location.size());
  key.append(ip).push_back('\n');
  key.append(location);
  return key;
}

}  // namespace

// The share of one machine comes first, the bound in all second. kDropped leaves the switch for
// the last return, which gives the function a value on every path.
std::pair<size_t, size_t> DeviceAdmission::memoryBounds(Memory kind) const {
  switch (kind) {
    case Memory::kRefused:
      return {limits_.maxRefusalsPerSender, limits_.maxRefusals};
    case Memory::kFailed:
      return {limits_.maxFailuresPerSender, limits_.maxFailures};
    case Memory::kFalseName:
      return {limits_.maxFalseNamesPerSender, limits_.maxFalseNames};
    case Memory::kDropped:
      break;
  }
  return {limits_.maxDropsPerSender, limits_.maxDrops};
}

// Needs mutex_ held. remembered_ is erased last, because its entry supplies the kind, seq and
// machine that find the other two. A machine's map is removed once empty, as checkInvariants
// requires, so addresses seen once leave nothing behind.
void DeviceAdmission::eraseRememberedLocked(
    std::map<std::string, Remembered, std::less<>>::iterator it) {
  const auto kind = static_cast<size_t>(it->second.kind);
  rememberedOrder_[kind].erase(it->second.seq);
  if (auto by = rememberedBy_[kind].find(it->second.machine); by != rememberedBy_[kind].end()) {
    by->second.erase(it->second.seq);
    if (by->second.empty()) rememberedBy_[kind].erase(by);
  }
  remembered_.erase(it);
}

void DeviceAdmission::remember(Memory kind, std::string_view ip, std::string_view location,
                               int64_t untilNs) {
  // A false name's key also carries the UUID. Stored under the plain key, it would hold back the
  // whole location.
  assert(kind != Memory::kFalseName);
  rememberKey(kind, ip, memoryKey(ip, location), untilNs);
}

void DeviceAdmission::rememberKey(Memory kind, std::string_view ip, std::string key,
                                  int64_t untilNs) {
  // Resolved before the lock, so that a slow resolver does not stall the other users of mutex_.
  std::string machine = machineOf(ip);
  const auto k = static_cast<size_t>(kind);
  std::lock_guard lock(mutex_);
  // An entry with this key goes first: renewing it then costs no other entry its place, and it
  // becomes the newest of its kind.
  if (auto it = remembered_.find(key); it != remembered_.end()) eraseRememberedLocked(it);
  // One removal is enough, since each call adds one entry to tables within their bounds. A machine
  // at its share loses its own oldest even when there is room in all: with 16 refusals per sender,
  // the 17th pushes out the first and no other machine's.
  const auto [perSender, most] = memoryBounds(kind);
  // The sender's oldest of the kind past its share, else the oldest of all.
  if (auto by = rememberedBy_[k].find(machine);
      by != rememberedBy_[k].end() && by->second.size() >= perSender)
    eraseRememberedLocked(remembered_.find(by->second.begin()->second));
  else if (rememberedOrder_[k].size() >= most)
    eraseRememberedLocked(remembered_.find(rememberedOrder_[k].begin()->second));
  // The number only rises, so begin() of either index is the oldest entry.
  const uint64_t seq = ++rememberedSeq_;
  rememberedOrder_[k].emplace(seq, key);
  rememberedBy_[k][machine].emplace(seq, key);
  // The key and machine are moved only here, after both indexes have taken their copies.
  remembered_.emplace(std::move(key), Remembered{kind, std::move(machine), untilNs, seq});
}

bool DeviceAdmission::isRemembered(std::string_view ip, std::string_view location) const {
  return isRememberedKey(memoryKey(ip, location));
}

// An entry whose time is over reads as absent but stays stored until it is replaced, forgotten or
// pushed out. At exactly untilNs it no longer holds.
bool DeviceAdmission::isRememberedKey(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto it = remembered_.find(key);
  return it != remembered_.end() &&
         (it->second.untilNs == 0 || clock_.nowNs() < it->second.untilNs);
}

// Removes the entry whatever its kind. A memory of the host and port, or a false name there, has
// another key and stays.
void DeviceAdmission::forget(std::string_view ip, std::string_view location) {
  const std::string key = memoryKey(ip, location);
  std::lock_guard lock(mutex_);
  if (auto it = remembered_.find(key); it != remembered_.end()) eraseRememberedLocked(it);
}

void DeviceAdmission::rememberFailedFetch(std::string_view ip, std::string_view location,
                                          std::string_view uuid, bool refusedConnection) {
  (void)uuid;
  const int64_t now = clock_.nowNs();
  // A refused connection is remembered under the host and port, which isHeldBack looks up for
  // every other location there. The location itself then needs no entry of its own.
  const int64_t until = now + limits_.failedFetchHoldNs;
  // Where nothing accepted the connection, nothing else at that host and
  // port is fetched either, whoever names it.
  const std::string endpoint = refusedConnection ? UUIDHolders::endpointOf(location) : "";
  if (!endpoint.empty()) remember(Memory::kFailed, ip, endpoint, until);
  if (isKnownLocation(location)) {
    // What the app knows of a TV is silent there; it is asked again after a
    // short pause.
    holders_.silentAt(location);
    std::lock_guard lock(mutex_);
    // Pauses that ended are swept only when the table is full. If all still run, this one is not
    // recorded, which keeps the table within maxHolders.
    if (knownFailed_.size() >= limits_.maxHolders)
      std::erase_if(knownFailed_, [now](const auto& k) { return k.second <= now; });
    if (knownFailed_.size() < limits_.maxHolders)
      knownFailed_[std::string(location)] = now + kKnownLocationRetryNs;
    // Returns before the longer hold is put on the location, so a known TV is held back only for
    // kKnownLocationRetryNs by this failure.
    return;
  }
  if (endpoint.empty()) remember(Memory::kFailed, ip, location, until);
}

namespace {

// Apart from the location's own key: a false name holds nothing of the location.
std::string falseNameKey(std::string_view ip, std::string_view location, std::string_view uuid) {
  std::string key = memoryKey(ip, location);
  key.push_back('\n');
  key.append(uuid);
  return key;
}

}  // namespace

void DeviceAdmission::rememberFalseName(std::string_view ip, std::string_view location,
                                        std::string_view uuid) {
  // Uses the hold of failed fetches but a table and shares of its own, so false names push out no
  // refusals or failures.
  rememberKey(Memory::kFalseName, ip, falseNameKey(ip, location, uuid),
              clock_.nowNs() + limits_.failedFetchHoldNs);
}

bool DeviceAdmission::isFalseName(std::string_view ip, std::string_view location,
                                  std::string_view uuid) const {
  return isRememberedKey(falseNameKey(ip, location, uuid));
}

// An exact memory counts for known locations too. After that a known location is judged by its own
// retry pause alone: a closed port remembered for its host does not hold it back.
bool DeviceAdmission::isHeldBack(std::string_view ip, std::string_view location) const {
  if (isRemembered(ip, location)) return true;
  if (isKnownLocation(location)) {
    std::lock_guard lock(mutex_);
    const auto it = knownFailed_.find(location);
    return it != knownFailed_.end() && clock_.nowNs() < it->second;
  }
  const std::string endpoint = UUIDHolders::endpointOf(location);
  return !endpoint.empty() && isRemembered(ip, endpoint);
}

size_t DeviceAdmission::remembered() const {
  std::lock_guard lock(mutex_);
  return remembered_.size();
}

// Compares the tables both ways: each index entry must lead to its memory and each memory back to
// its place in the order, with equal sizes, so neither side can hold a stray. For use between
// calls, when no method is halfway through a change.
bool DeviceAdmission::checkInvariants() const {
  if (!machines_.checkInvariants() || !holders_.checkInvariants()) return false;
  std::lock_guard lock(mutex_);
  size_t inOrder = 0;
  for (size_t k = 0; k < kMemoryKinds; ++k) {
    const auto kind = static_cast<Memory>(k);
    const auto [perSender, most] = memoryBounds(kind);
    if (rememberedOrder_[k].size() > most) return false;
    inOrder += rememberedOrder_[k].size();
    size_t byMachine = 0;
    for (const auto& [machine, seqs] : rememberedBy_[k]) {
      if (seqs.empty() || seqs.size() > perSender) return false;
      byMachine += seqs.size();
      for (const auto& [seq, key] : seqs) {
        const auto it = remembered_.find(key);
        if (it == remembered_.end() || it->second.seq != seq || it->second.machine != machine ||
            it->second.kind != kind)
          return false;
      }
    }
    if (byMachine != rememberedOrder_[k].size()) return false;
  }
  if (inOrder != remembered_.size()) return false;
  for (const auto& [key, r] : remembered_) {
    const auto& order = rememberedOrder_[static_cast<size_t>(r.kind)];
    if (const auto it = order.find(r.seq); it == order.end() || it->second != key) return false;
  }
  if (knownFailed_.size() > limits_.maxHolders) return false;

  // At most one claim of a machine on a device, each on a device with a check.
  if (claims_.size() > limits_.maxClaims) return false;
  // The views point into claims_ and checks_, which cannot change while the lock is held.
  std::map<std::string_view, size_t> ofClaimant;
  std::set<std::pair<std::string_view, std::string_view>> onDevice;
  for (const auto& held : claims_) {
    // A claim whose device has no check would never be settled, since only the end of a check
    // decides it.
    if (++ofClaimant[held.machine] > limits_.maxClaimsPerClaimant ||
        !onDevice.emplace(held.machine, held.claim.device).second ||
        !checks_.count(held.claim.device))
      return false;
  }
  std::map<std::string_view, size_t> underWay;
  size_t inAll = 0;
  for (const auto& [device, check] : checks_) {
    if (!check.underWay) continue;
    ++inAll;
    ++underWay[check.machine];
  }
  // The counters are recomputed from the checks themselves. Equal sizes here and a match for each
  // machine below make checksOf_ and the recount the same map.
  if (inAll != checksUnderWay_ || inAll > limits_.maxChecks || underWay.size() != checksOf_.size())
    return false;
  for (const auto& [machine, n] : checksOf_) {
    const auto it = underWay.find(machine);
    if (n == 0 || n > limits_.maxChecksPerMachine || it == underWay.end() || it->second != n)
      return false;
  }
  return true;
}

// ---- UUIDs and their machines ----

void DeviceAdmission::noteProven(std::span<const std::string> uuids, std::string_view ip,
                                 std::string_view location, const KeptUUID& kept) {
  if (ip.empty()) return;
  noteAnswered(ip);
  holders_.proven(uuids, ip, location, kept);
  std::lock_guard lock(mutex_);
  // An answer ends the retry pause at once, so isHeldBack lets the location be fetched again.
  knownFailed_.erase(std::string(location));
}

void DeviceAdmission::noteProven(std::string_view uuid, std::string_view ip,
                                 std::string_view location) {
  // The span points at this string, so it has to live until the call returns.
  const std::string one(uuid);
  noteProven(std::span<const std::string>(&one, 1), ip, location);
}

void DeviceAdmission::rememberHolder(std::string_view uuid, std::string_view machine,
                                     std::string_view location, const KeptUUID& kept) {
  holders_.remembered(uuid, machine, location, kept);
}

void DeviceAdmission::noteSilent(std::string_view uuid, std::string_view location) {
  holders_.silent(uuid, location);
}

bool DeviceAdmission::isFirstHolder(std::string_view uuid, std::string_view ip) const {
  return holders_.isHolder(uuid, ip);
}

bool DeviceAdmission::heldByAnother(std::string_view uuid, std::string_view ip) const {
  return holders_.heldByAnother(uuid, ip);
}

// Also true while the holder is silent, unlike heldByAnother; false when nobody holds the UUID.
bool DeviceAdmission::heldElsewhere(std::string_view uuid, std::string_view ip) const {
  return holders_.holderOf(uuid).has_value() && !holders_.isHolder(uuid, ip);
}

std::optional<std::string> DeviceAdmission::holderLocation(std::string_view uuid) const {
  auto holder = holders_.holderOf(uuid);
  if (!holder || holder->location.empty()) return std::nullopt;
  return std::move(holder->location);
}

bool DeviceAdmission::isKnownLocation(std::string_view location) const {
  return holders_.isHolderLocation(location);
}

// ---- claims and checks ----

DeviceAdmission::Check DeviceAdmission::checkOf(std::string machine) {
  Check check;
  check.machine = std::move(machine);
  return check;
}

// A machine missing from checksOf_ has none under way. With the default limits, a fifth check of
// one machine waits even if 12 of the 16 places are free.
bool DeviceAdmission::mayStartLocked(const std::string& machine) const {
  if (checksUnderWay_ >= limits_.maxChecks) return false;
  const auto it = checksOf_.find(machine);
  return it == checksOf_.end() || it->second < limits_.maxChecksPerMachine;
}

// To be called after mayStartLocked agreed, and only on a waiting check. The machine must not
// change until endLocked, which finds the count by it.
void DeviceAdmission::startLocked(Check& check) {
  check.underWay = true;
  ++checksUnderWay_;
  ++checksOf_[check.machine];
}

// Does nothing for a check that never started. It leaves underWay set, so the caller has to erase
// or replace the check under the same lock. A count that reaches 0 is removed, as checkInvariants
// expects.
void DeviceAdmission::endLocked(const Check& check) {
  if (!check.underWay) return;
  --checksUnderWay_;
  if (auto it = checksOf_.find(check.machine); it != checksOf_.end() && --it->second == 0)
    checksOf_.erase(it);
}

DeviceAdmission::ClaimVerdict DeviceAdmission::admitClaim(Claim claim,
                                                          std::string_view knownLocation) {
  const std::string knownIp = NPT_HttpUrl(knownLocation).GetHost();
  if (claim.location.empty() || isRemembered(claim.claimant, claim.location))
    return ClaimVerdict::kIgnored;
  // The device's own machine (a restart on another port, a move to another
  // address): believed once the known location is silent, never remembered.
  const bool own = sameMachine(claim.claimant, knownIp);
  // Example: A proved the UUID first and B's copy is listed. A's claim takes it back without a
  // check. If the known address is the first holder's as well, nothing was taken and the claim
  // goes the usual way.
  if (!own) {
    // The UUID's first machine takes it back from whoever holds it
    // meanwhile, whatever that one still answers.
    if (isFirstHolder(claim.uuid, claim.claimant) && !isFirstHolder(claim.uuid, knownIp))
      return ClaimVerdict::kTakesBack;
  }
  std::string machine = machineOf(claim.claimant);
  std::string checked = machineOf(knownIp);

  std::unique_lock lock(mutex_);
  // Counts this machine's claims on other devices, whatever addresses they came from. One on the
  // same device is replaced in place, so a repeated claim uses up no share.
  size_t fromClaimant = 0;
  for (auto& held : claims_) {
    if (held.machine != machine) continue;
    if (held.claim.device == claim.device) {
      // Its latest location stands for it.
      held.claim = std::move(claim);
      return ClaimVerdict::kIgnored;
    }
    ++fromClaimant;
  }
  if (fromClaimant >= limits_.maxClaimsPerClaimant || claims_.size() >= limits_.maxClaims)
    return ClaimVerdict::kDropped;
  // Copied because the claim is moved into claims_ before the check is opened and the refusal
  // remembered.
  const std::string device = claim.device;
  // Another machine's claim is not fetched again while it is held.
  const auto heldUntil = clock_.nowNs() + limits_.claimRefusalHoldNs;
  const std::string claimant = claim.claimant, location = claim.location;
  claims_.push_back({std::move(claim), std::move(machine), own});
  auto [it, added] = checks_.try_emplace(device, checkOf(std::move(checked)));
  ClaimVerdict verdict = ClaimVerdict::kHeld;
  // An existing check, waiting or under way, will settle this claim too. A new one without a free
  // place stays waiting for checksToStart.
  if (added && !it->second.underWay && mayStartLocked(it->second.machine)) {
    startLocked(it->second);
    verdict = ClaimVerdict::kCheck;
  }
  // remember takes mutex_ itself and would deadlock under this lock. The location is held back
  // while the claim is still undecided; checkEnded forgets that if the claim is believed.
  lock.unlock();
  if (!own) remember(Memory::kRefused, claimant, location, heldUntil);
  return verdict;
}

DeviceAdmission::ClaimVerdict DeviceAdmission::admitByebye(std::string_view device,
                                                           std::string_view sender,
                                                           std::string_view knownLocation) {
  std::string checked = machineOf(NPT_HttpUrl(knownLocation).GetHost());
  std::lock_guard lock(mutex_);
  auto [it, added] = checks_.try_emplace(std::string(device), checkOf(std::move(checked)));
  Check& check = it->second;
  // Noted on an existing check as well, so that silence there is taken as the device's end. A
  // later byebye replaces the sender of an earlier one.
  check.byebye = true;
  check.byebyeFrom = sender;
  if (check.underWay) {
    // The answer on its way may be older than this byebye, so checkEnded queues one more check if
    // the device answers.
    check.again = true;
    return ClaimVerdict::kHeld;
  }
  if (!added || !mayStartLocked(check.machine)) return ClaimVerdict::kHeld;
  startLocked(check);
  return ClaimVerdict::kCheck;
}

bool DeviceAdmission::datagramRenews(int64_t answeredNs, int64_t answeredLeaseSec, int64_t nowNs) {
  // With a lease of 1800 s, an answer 899 s ago still lets a datagram renew and one 900 s ago does
  // not. A lease of 3600 s is counted as 1800 and gives the same limit.
  return nowNs - answeredNs < std::min(answeredLeaseSec, kDefaultLeaseSec) * kNsPerSec / 2;
}

DeviceAdmission::ClaimVerdict DeviceAdmission::admitLeaseCheck(std::string_view device,
                                                               std::string_view knownLocation) {
  std::string checked = machineOf(NPT_HttpUrl(knownLocation).GetHost());
  std::lock_guard lock(mutex_);
  auto [it, added] = checks_.try_emplace(std::string(device), checkOf(std::move(checked)));
  Check& check = it->second;
  // Lets checkEnded take silence as the device's end without any byebye. A check already under way
  // serves for this too, so no second one is asked for.
  check.lease = true;
  if (check.underWay || !added || !mayStartLocked(check.machine)) return ClaimVerdict::kHeld;
  startLocked(check);
  return ClaimVerdict::kCheck;
}

DeviceAdmission::CheckOutcome DeviceAdmission::checkEnded(std::string_view device,
                                                          std::string_view knownLocation,
                                                          CheckAnswer answer) {
  // Taken out under the lock and settled after it, because remember and forget lock mutex_
  // themselves.
  std::vector<HeldClaim> claims;
  std::optional<Check> ended;
  {
    std::lock_guard lock(mutex_);
    if (auto it = checks_.find(device); it != checks_.end()) {
      endLocked(it->second);
      // Copied before the check is replaced or erased; the byebye, lease and machine are needed
      // below.
      ended = it->second;
      // A byebye that came while it was under way: checked again.
      if (answer == CheckAnswer::kAnswers && it->second.again) {
        // A fresh waiting check that keeps the byebye but not `again`, so one late byebye causes
        // one more round, not an endless series. checksToStart picks it up.
        Check again = checkOf(it->second.machine);
        again.byebye = true;
        again.byebyeFrom = it->second.byebyeFrom;
        it->second = std::move(again);
      } else {
        checks_.erase(it);
      }
    }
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
  // The claims were already taken out above, so returning here drops them without refusing or
  // believing any.
  if (answer == CheckAnswer::kGone) return outcome;
  const std::string deviceName(device);
  if (answer == CheckAnswer::kAnswers) {
    if (ended && ended->byebye)
      outcome.refused.push_back({deviceName, deviceName, ended->byebyeFrom, {}, 0});
    // The hold starts anew from the answer, not from when the claim came in.
    const int64_t until = clock_.nowNs() + limits_.claimRefusalHoldNs;
    for (auto& held : claims) {
      // Its own machine answers at both: nothing is held against it.
      if (held.own) continue;
      remember(Memory::kRefused, held.claim.claimant, held.claim.location, until);
      outcome.refused.push_back(std::move(held.claim));
    }
    return outcome;
  }
  // Silent there: the hold of its holder on the UUID runs out in time.
  holders_.silent(device, knownLocation);
  // Its own machine's move, else a byebye, else the oldest claim of a
  // machine the UUID is not held against.
  const auto own = std::find_if(claims.begin(), claims.end(), [](const auto& h) { return h.own; });
  // Asked after the silence was noted above. The claims are in order of age, so the first match is
  // the oldest.
  const auto free = std::find_if(claims.begin(), claims.end(), [&](const auto& h) {
    return !heldByAnother(h.claim.uuid, h.claim.claimant);
  });
  if (own != claims.end()) {
    outcome.believed = std::move(own->claim);
  } else if (ended && (ended->byebye || ended->lease)) {
    // The empty location tells the caller that the device is gone and there is nothing to fetch.
    // After a lease check without a byebye the sender is empty too.
    outcome.believed = Claim{deviceName, deviceName, ended->byebyeFrom, {}, 0};
  } else if (free != claims.end()) {
    outcome.believed = std::move(free->claim);
  } else if (!claims.empty() && ended) {
    // The lock was released meanwhile, so new claims and even a new check may be there. Putting
    // the old claims in front keeps their turn, and past the bound the newest go.
    std::lock_guard lock(mutex_);
    // Held again, oldest first, ahead of any that came meanwhile.
    for (size_t i = 0; i < claims.size(); ++i)
      claims_.insert(claims_.begin() + static_cast<ptrdiff_t>(i), std::move(claims[i]));
    while (claims_.size() > limits_.maxClaims) claims_.pop_back();
    // try_emplace keeps a check opened meanwhile. If no place is free, checkAgain stays false and
    // the check waits for checksToStart.
    const auto it = checks_.try_emplace(deviceName, checkOf(ended->machine)).first;
    if (!it->second.underWay && mayStartLocked(it->second.machine)) {
      startLocked(it->second);
      outcome.checkAgain = true;
    }
  }
  // Believed: fetched at once.
  if (outcome.believed && !outcome.believed->location.empty())
    forget(outcome.believed->claimant, outcome.believed->location);
  return outcome;
}

bool DeviceAdmission::ownMoveHeld(std::string_view device) const {
  std::lock_guard lock(mutex_);
  return std::any_of(claims_.begin(), claims_.end(),
                     [&](const HeldClaim& h) { return h.own && h.claim.device == device; });
}

// Goes through the devices in key order, not by age. A machine at its limit is passed over so that
// others still get the free places. Each device returned holds a place until checkEnded is called
// for it.
std::vector<std::string> DeviceAdmission::checksToStart() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> devices;
  for (auto& [device, check] : checks_) {
    if (checksUnderWay_ >= limits_.maxChecks) break;
    if (check.underWay || !mayStartLocked(check.machine)) continue;
    startLocked(check);
    devices.push_back(device);
  }
  return devices;
}

void DeviceAdmission::deviceGone(std::string_view device) {
  std::lock_guard lock(mutex_);
  std::erase_if(claims_, [&](const auto& h) { return h.claim.device == device; });
  // A check under way stays, because checkEnded needs its entry to give the place back.
  if (auto it = checks_.find(device); it != checks_.end() && !it->second.underWay)
    checks_.erase(it);
}

size_t DeviceAdmission::checksUnderWay() const {
  std::lock_guard lock(mutex_);
  return checksUnderWay_;
}

size_t DeviceAdmission::claimsHeld() const {
  std::lock_guard lock(mutex_);
  return claims_.size();
}

void DeviceAdmission::reset() {
  {
    std::lock_guard lock(mutex_);
    remembered_.clear();
    for (auto& order : rememberedOrder_) order.clear();
    for (auto& by : rememberedBy_) by.clear();
    claims_.clear();
    checks_.clear();
    // Cleared together with checks_, from which it is counted. A checkEnded that arrives later for
    // an earlier check finds no entry and so takes nothing off the count.
    checksUnderWay_ = 0;
    checksOf_.clear();
  }
  machines_.forgetWaiting();
}

}  // namespace kst::upnp
