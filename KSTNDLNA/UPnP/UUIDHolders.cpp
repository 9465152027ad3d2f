/*
 * Keeps a table of UUIDs and their holders, and beside it ordered indexes by machine, count,
 * proven time, location, address and endpoint. An answer enters through proven and a stored record
 * through remembered; both add by addLocked, which evicts past the bound, while a missing answer
 * only starts a silence that heldByAnother later measures. The indexes are keyed by values copied
 * from the holder, so those fields change through reindexLocked, relocateLocked and
 * readdressLocked, under mutex_. Link-layer look-ups run between two locked sections, and the
 * holder is found afresh in the second.
 */
#include "KSTNDLNA/UPnP/UUIDHolders.h"

#include <arpa/inet.h>

#include <algorithm>
#include <vector>

#include "KSTNDLNA/UPnP/NPT_HttpUrl.h"

namespace kst::upnp {

// linkLayerOf must hold a callable: it is called without a test, and an empty std::function throws
// std::bad_function_call.
UUIDHolders::UUIDHolders(Clock& clock, size_t maxHolders, LinkLayerOf linkLayerOf)
    : clock_(clock), maxHolders_(maxHolders), linkLayerOf_(std::move(linkLayerOf)) {}

void UUIDHolders::unindexLocked(const std::string& uuid, const Holder& holder) const {
  byProven_.erase({holder.provenNs, uuid});
  const auto of = ofMachine_.find(holder.machine);
  if (holder.machine.empty() || of == ofMachine_.end()) return;
  // The count is part of the key in counts_, so the old pair goes before the set shrinks: with 3
  // UUIDs, {3, machine} is erased and {2, machine} put back. A machine left with none keeps no
  // entry in either index.
  counts_.erase({of->second.size(), holder.machine});
  of->second.erase({holder.provenNs, uuid});
  if (of->second.empty())
    ofMachine_.erase(of);
  else
    counts_.emplace(of->second.size(), holder.machine);
}

void UUIDHolders::reindexLocked(const std::string& uuid, Holder& holder, std::string machine,
                                int64_t provenNs) const {
  // Runs while the holder still has its old machine and time, the keys to remove; assigned first,
  // the new values would leave stale entries behind.
  unindexLocked(uuid, holder);
  holder.machine = std::move(machine);
  holder.provenNs = provenNs;
  byProven_.emplace(provenNs, uuid);
  auto& of = ofMachine_[holder.machine];
  counts_.erase({of.size(), holder.machine});
  of.emplace(provenNs, uuid);
  counts_.emplace(of.size(), holder.machine);
}

std::string UUIDHolders::endpointOf(std::string_view location) {
  const NPT_HttpUrl url(location);
  if (!url.IsValid()) return {};
  return "http://" + url.GetHost() + ":" + std::to_string(url.GetPort()) + "/";
}

void UUIDHolders::relocateLocked(const std::string& uuid, Holder& holder, std::string location) {
  if (holder.location == location) return;
  if (auto at = atLocation_.find(holder.location); at != atLocation_.end()) {
    at->second.erase(uuid);
    if (at->second.empty()) atLocation_.erase(at);
  }
  // The decrement is part of the condition: it happens for each holder that leaves, and the entry
  // goes at zero because isHolderEndpoint takes an entry's mere presence for a holder. Locations
  // that differ only in their path share one endpoint, hence a count.
  if (auto at = atEndpoint_.find(endpointOf(holder.location));
      at != atEndpoint_.end() && --at->second == 0)
    atEndpoint_.erase(at);
  holder.location = std::move(location);
  if (holder.location.empty()) return;
  atLocation_[holder.location].insert(uuid);
  if (std::string endpoint = endpointOf(holder.location); !endpoint.empty())
    ++atEndpoint_[endpoint];
}

void UUIDHolders::readdressLocked(Holder& holder, std::string ip) {
  if (holder.ip == ip) return;
  if (auto at = atAddress_.find(holder.ip); at != atAddress_.end() && --at->second == 0)
    atAddress_.erase(at);
  holder.ip = std::move(ip);
  if (!holder.ip.empty()) ++atAddress_[holder.ip];
}

void UUIDHolders::addLocked(const std::string& uuid, Holder holder, const KeptUUID& kept) {
  std::string machine = std::move(holder.machine);
  std::string location = std::move(holder.location);
  std::string ip = std::move(holder.ip);
  const int64_t provenNs = holder.provenNs;
  // The holder goes in with blank fields and a {0, uuid} entry, which reindexLocked takes out
  // again. Were the location or address left filled in, relocateLocked and readdressLocked would
  // see no change, return early and index nothing.
  holder.machine.clear();
  holder.location.clear();
  holder.ip.clear();
  holder.provenNs = 0;
  byProven_.emplace(0, uuid);
  auto& stored = holders_.emplace(uuid, std::move(holder)).first->second;
  reindexLocked(uuid, stored, std::move(machine), provenNs);
  relocateLocked(uuid, stored, std::move(location));
  readdressLocked(stored, std::move(ip));
  // Eviction comes last, with the new holder fully indexed, since it may be the one chosen;
  // `stored` would then dangle.
  if (holders_.size() > maxHolders_) evictLocked(kept);
}

void UUIDHolders::eraseLocked(const std::string& uuid) {
  auto it = holders_.find(uuid);
  if (it == holders_.end()) return;
  Holder& h = it->second;
  unindexLocked(uuid, h);
  relocateLocked(uuid, h, {});
  readdressLocked(h, {});
  holders_.erase(it);
}

void UUIDHolders::evictLocked(const KeptUUID& kept) {
  // The least recently proven UUID, not kept, of the machine holding the
  // most (a machine holding only kept ones gives way to the next); among
  // machines of one UUID each, the least recently proven of all.
  for (auto m = counts_.rbegin(); m != counts_.rend() && m->first > 1; ++m) {
    const auto of = ofMachine_.find(m->second);
    if (of == ofMachine_.end()) continue;
    for (const auto& [proven, uuid] : of->second) {
      if (kept && kept(uuid)) continue;
      // The copy is needed: `uuid` refers to a set node that unindexLocked erases while the name
      // is still in use. The loop is left at once for the same reason.
      eraseLocked(std::string(uuid));
      return;
    }
  }
  // Machines of several UUIDs get this far only when all of theirs are kept, so they are skipped
  // here. When every UUID is kept nothing goes, and the table stays above maxHolders_.
  for (const auto& [proven, uuid] : byProven_) {
    const auto it = holders_.find(uuid);
    if (it == holders_.end() || ofMachine_[it->second.machine].size() > 1) continue;
    if (kept && kept(uuid)) continue;
    eraseLocked(std::string(uuid));
    return;
  }
}

void UUIDHolders::proven(std::span<const std::string> uuids, std::string_view ip,
                         std::string_view location, const KeptUUID& kept) {
  if (ip.empty()) return;
  const auto linkLayer = linkLayerOf_(ip);
  const std::string machine = linkLayer ? "ll:" + *linkLayer : std::string(ip);
  // The link-layer addresses of holders proven before the kernel knew
  // theirs, looked up without the lock (by address: what a look-up finds
  // holds whichever holder is at that address when it is used).
  std::map<std::string, std::optional<std::string>, std::less<>> lookedUp;
  {
    std::lock_guard lock(mutex_);
    for (const auto& uuid : uuids)
      if (auto it = holders_.find(uuid);
          it != holders_.end() && !it->second.linkLayer && it->second.ip != ip)
        lookedUp.emplace(it->second.ip, std::nullopt);
  }
  for (auto& [address, ll] : lookedUp) ll = linkLayerOf_(address);
  const int64_t now = clock_.nowNs();
  // Each UUID is added, or its holder renewed when `ip` is on its machine,
  // in one step: the holder checked is the holder renewed.
  std::lock_guard lock(mutex_);
  for (const auto& uuid : uuids) {
    if (uuid.empty()) continue;
    auto it = holders_.find(uuid);
    if (it == holders_.end()) {
      addLocked(
          uuid,
          Holder{std::string(ip), linkLayer, machine, std::string(location), now, 0, std::nullopt},
          kept);
      continue;
    }
    Holder& h = it->second;
    // A holder at `ip` shares the answer already found for it; one elsewhere takes what was looked
    // up for its address. One that appeared or moved between the two locks may have no entry in
    // lookedUp, and then still goes by its address.
    if (!h.linkLayer) {
      if (h.ip == ip) {
        h.linkLayer = linkLayer;
      } else if (auto found = lookedUp.find(h.ip); found != lookedUp.end()) {
        h.linkLayer = found->second;
      }
    }
    // Another machine answered, so nothing is renewed. A link-layer address learned just above
    // must still move the holder to its "ll:" machine, at its old provenNs, or checkInvariants
    // would find the two at odds.
    if (!onHolder(ip, linkLayer, h)) {
      if (h.linkLayer && h.machine != "ll:" + *h.linkLayer)
        reindexLocked(it->first, h, "ll:" + *h.linkLayer, h.provenNs);
      continue;
    }
    readdressLocked(h, std::string(ip));
    h.silentSinceNs = 0;
    reindexLocked(it->first, h, h.linkLayer ? "ll:" + *h.linkLayer : h.ip, now);
    relocateLocked(it->first, h, std::string(location));
  }
}

bool UUIDHolders::isRememberedMachine(std::string_view machine, std::string_view location) {
  if (machine.substr(0, 3) == "ll:") {
    // Six octets of two lower-case hexadecimal digits, as the neighbour table gives them.
    const std::string_view ll = machine.substr(3);
    // Six pairs and five colons make 17 characters; the colons stand at indexes 2, 5, 8, 11 and
    // 14, where i % 3 is 2.
    if (ll.size() != 17) return false;
    for (size_t i = 0; i < ll.size(); ++i) {
      const char c = ll[i];
      if (i % 3 == 2 ? c != ':' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
  }
  in_addr address{};
  const std::string text(machine);
  const NPT_HttpUrl url(location);
  return url.IsValid() && inet_pton(AF_INET, text.c_str(), &address) == 1 && text == url.GetHost();
}

void UUIDHolders::remembered(std::string_view uuid, std::string_view machine,
                             std::string_view location, const KeptUUID& kept) {
  const NPT_HttpUrl url(location);
  if (uuid.empty() || !url.IsValid()) return;
  Holder holder;
  holder.location = std::string(location);
  // The record counts as proven now, and silentSinceNs stays 0: another machine's copy is held
  // back until this location has been reported silent and kSilenceNs has passed.
  holder.provenNs = clock_.nowNs();
  holder.ip = url.GetHost();
  // A record naming no machine (or none that is one) stands for its location's address.
  if (isRememberedMachine(machine, location) && machine.substr(0, 3) == "ll:") {
    holder.linkLayer = std::string(machine.substr(3));
    holder.machine = std::string(machine);
  } else {
    holder.machine = holder.ip;
  }
  std::lock_guard lock(mutex_);
  if (holders_.count(uuid)) return;
  addLocked(std::string(uuid), std::move(holder), kept);
}

void UUIDHolders::silent(std::string_view uuid, std::string_view location) {
  std::lock_guard lock(mutex_);
  auto it = holders_.find(uuid);
  // A silence already running keeps its start, so repeated failures do not put off the end of
  // kSilenceNs.
  if (it == holders_.end() || it->second.location != location || it->second.silentSinceNs) return;
  // 0 stands for "not silent", so a clock reading of 0 is stored as 1.
  it->second.silentSinceNs = std::max<int64_t>(clock_.nowNs(), 1);
}

void UUIDHolders::silentAt(std::string_view location) {
  std::lock_guard lock(mutex_);
  const auto at = atLocation_.find(location);
  if (at == atLocation_.end()) return;
  const int64_t now = std::max<int64_t>(clock_.nowNs(), 1);
  for (const auto& uuid : at->second)
    if (auto it = holders_.find(uuid); it != holders_.end() && !it->second.silentSinceNs)
      it->second.silentSinceNs = now;
}

std::optional<UUIDHolders::Holder> UUIDHolders::holderOf(std::string_view uuid) const {
  Holder holder;
  {
    std::lock_guard lock(mutex_);
    auto it = holders_.find(uuid);
    if (it == holders_.end()) return std::nullopt;
    holder = it->second;
  }
  if (holder.linkLayer) return holder;
  // Proven before the kernel knew its link-layer address: looked up until it does.
  auto linkLayer = linkLayerOf_(holder.ip);
  if (!linkLayer) return holder;
  std::lock_guard lock(mutex_);
  auto it = holders_.find(uuid);
  // The lock was released for the look-up. If the holder was erased or changed its address
  // meanwhile, what was found may be another machine's, so it is not stored and the earlier copy
  // is returned.
  if (it == holders_.end() || it->second.ip != holder.ip) return holder;
  it->second.linkLayer = linkLayer;
  // provenNs is passed on unchanged: learning a link-layer address is no proof, and must not
  // shield the UUID from eviction.
  reindexLocked(it->first, it->second, "ll:" + *linkLayer, it->second.provenNs);
  return it->second;
}

bool UUIDHolders::onHolder(std::string_view ip, const std::optional<std::string>& linkLayer,
                           const Holder& holder) {
  // Its link-layer address, once known, is the machine: an address proves nothing then.
  if (holder.linkLayer) return linkLayer && *linkLayer == *holder.linkLayer;
  return ip == holder.ip;
}

bool UUIDHolders::isHolder(std::string_view uuid, std::string_view ip) const {
  const auto holder = holderOf(uuid);
  return holder && onHolder(ip, holder->linkLayer ? linkLayerOf_(ip) : std::nullopt, *holder);
}

bool UUIDHolders::heldByAnother(std::string_view uuid, std::string_view ip) const {
  const auto holder = holderOf(uuid);
  if (!holder || onHolder(ip, holder->linkLayer ? linkLayerOf_(ip) : std::nullopt, *holder))
    return false;
  // A holder silent since 100 s still counts at 129 s and no longer at 130 s.
  return !holder->silentSinceNs || clock_.nowNs() - holder->silentSinceNs < kSilenceNs;
}

bool UUIDHolders::isHolderLocation(std::string_view location) const {
  std::lock_guard lock(mutex_);
  return atLocation_.count(location) > 0;
}

bool UUIDHolders::isHolderAddress(std::string_view ip) const {
  std::lock_guard lock(mutex_);
  return atAddress_.count(ip) > 0;
}

bool UUIDHolders::isHolderEndpoint(std::string_view endpoint) const {
  std::lock_guard lock(mutex_);
  return atEndpoint_.count(endpoint) > 0;
}

bool UUIDHolders::checkInvariants() const {
  std::lock_guard lock(mutex_);
  // Finding each holder in an index would not reveal leftover entries; equal sizes, and the sums
  // compared below, do.
  if (byProven_.size() != holders_.size() || counts_.size() != ofMachine_.size()) return false;
  size_t ofMachines = 0, atLocations = 0;
  std::map<std::string, size_t, std::less<>> addresses, endpoints;
  for (const auto& [uuid, h] : holders_) {
    if (!byProven_.count({h.provenNs, uuid})) return false;
    if (h.linkLayer && h.machine != "ll:" + *h.linkLayer) return false;
    if (!h.machine.empty()) {
      const auto of = ofMachine_.find(h.machine);
      if (of == ofMachine_.end() || !of->second.count({h.provenNs, uuid})) return false;
      ++ofMachines;
    }
    if (!h.location.empty()) {
      const auto at = atLocation_.find(h.location);
      if (at == atLocation_.end() || !at->second.count(uuid)) return false;
      ++atLocations;
      if (std::string endpoint = endpointOf(h.location); !endpoint.empty()) ++endpoints[endpoint];
    }
    if (!h.ip.empty()) ++addresses[h.ip];
  }
  size_t indexed = 0;
  for (const auto& [machine, of] : ofMachine_) {
    if (of.empty() || !counts_.count({of.size(), machine})) return false;
    indexed += of.size();
  }
  if (indexed != ofMachines) return false;
  indexed = 0;
  for (const auto& [location, uuids] : atLocation_) {
    if (uuids.empty()) return false;
    indexed += uuids.size();
  }
  // Both maps sort alike, so std::equal compares keys and counts pair by pair, and fails on
  // different lengths.
  return indexed == atLocations &&
         std::equal(addresses.begin(), addresses.end(), atAddress_.begin(), atAddress_.end()) &&
         std::equal(endpoints.begin(), endpoints.end(), atEndpoint_.begin(), atEndpoint_.end());
}

std::optional<std::string> UUIDHolders::locationToAsk(std::string_view uuid) {
  std::lock_guard lock(mutex_);
  auto it = holders_.find(uuid);
  if (it == holders_.end() || it->second.location.empty()) return std::nullopt;
  const int64_t now = clock_.nowNs();
  // askedNs is optional, so a first request passes even at clock time 0. A refusal leaves it
  // alone: asked at 5 s, a call at 5.9 s gets none and one at 6 s gets the location. Test and
  // stamp share one lock, so two callers at once cannot both be let through.
  if (auto& asked = it->second.askedNs; asked && now - *asked < kAskIntervalNs) return std::nullopt;
  it->second.askedNs = now;
  return it->second.location;
}

size_t UUIDHolders::size() const {
  std::lock_guard lock(mutex_);
  return holders_.size();
}

}  // namespace kst::upnp
