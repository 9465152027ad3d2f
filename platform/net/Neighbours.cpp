#include "platform/net/Neighbours.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/Clock.h"
#include "platform/SecureRandom.h"
#include "platform/net/AskRation.h"
#include "platform/net/Routes.h"
#include "platform/net/Rtnetlink.h"

namespace kst::net {
namespace {

using LinkLayerAddress = std::array<uint8_t, 6>;
using Table = std::unordered_map<uint32_t, LinkLayerAddress>;

// Asked per SSDP datagram under floods: the table is read at most this often,
// hits and misses alike, and holds at most this many entries (the kernel's
// own default bound is 1,024).
constexpr int64_t kRereadAfterNs = kNsPerSec;
constexpr size_t kMaxEntries = 4096;

bool usable(const ndmsg& entry) {
  return (entry.ndm_state & (NUD_INCOMPLETE | NUD_FAILED)) == 0 && entry.ndm_state != NUD_NONE;
}

// Reads the IPv4 entries of this thread's network namespace; false when the
// dump could not be had (the old table is then kept).
bool readTable(Table& table) {
  struct {
    nlmsghdr header;
    ndmsg neighbour;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
  request.header.nlmsg_type = RTM_GETNEIGH;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.neighbour.ndm_family = AF_INET;

  Table fresh;
  bool failed = false;
  const bool read = rtnetlinkExchange(request.header, [&](const nlmsghdr& h) {
    if (h.nlmsg_type == NLMSG_ERROR) {
      failed = true;
      return false;
    }
    if (h.nlmsg_type != RTM_NEWNEIGH || h.nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) return true;
    const auto* entry = static_cast<const ndmsg*>(NLMSG_DATA(&h));
    if (entry->ndm_family != AF_INET || !usable(*entry)) return true;
    const uint8_t* destination = nullptr;
    const uint8_t* link = nullptr;
    int length = static_cast<int>(h.nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg)));
    for (auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(entry) +
                                                   NLMSG_ALIGN(sizeof(ndmsg)));
         RTA_OK(a, length); a = RTA_NEXT(a, length)) {
      if (a->rta_type == NDA_DST && RTA_PAYLOAD(a) == 4)
        destination = static_cast<const uint8_t*>(RTA_DATA(a));
      else if (a->rta_type == NDA_LLADDR && RTA_PAYLOAD(a) == 6)
        link = static_cast<const uint8_t*>(RTA_DATA(a));
    }
    // A NOARP or loopback entry carries no address, or one of zeros.
    if (!destination || !link) return true;
    LinkLayerAddress address;
    std::memcpy(address.data(), link, address.size());
    if (address == LinkLayerAddress{} || fresh.size() >= kMaxEntries) return true;
    uint32_t key;
    std::memcpy(&key, destination, sizeof key);
    fresh[key] = address;
    return true;
  });
  if (!read || failed) return false;
  table = std::move(fresh);
  return true;
}

struct Cache {
  std::mutex mutex;
  Table table;
  int64_t readAtNs = 0;
  bool read = false;
};

Cache& cache() {
  static Cache* instance = new Cache();  // used from any thread until the process ends
  return *instance;
}

std::string formatted(const LinkLayerAddress& a) {
  char out[18];
  std::snprintf(out, sizeof out, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4],
                a[5]);
  return out;
}

// The usable link-layer address the kernel holds for `address` on interface
// `index`; none when it holds none (or the look-up failed). `resolving` is
// set when the entry is one the kernel is still resolving.
std::optional<LinkLayerAddress> readEntry(in_addr address, unsigned index, bool& resolving) {
  struct {
    nlmsghdr header;
    ndmsg neighbour;
    rtattr destination;
    in_addr value;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETNEIGH;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.neighbour.ndm_family = AF_INET;
  request.neighbour.ndm_ifindex = static_cast<int>(index);
  request.destination.rta_type = NDA_DST;
  request.destination.rta_len = RTA_LENGTH(sizeof(in_addr));
  request.value = address;
  std::optional<LinkLayerAddress> found;
  (void)rtnetlinkExchange(request.header, [&](const nlmsghdr& h) {
    if (h.nlmsg_type != RTM_NEWNEIGH || h.nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) return false;
    const auto* entry = static_cast<const ndmsg*>(NLMSG_DATA(&h));
    if (entry->ndm_family != AF_INET) return false;
    resolving = (entry->ndm_state & NUD_INCOMPLETE) != 0;
    if (!usable(*entry)) return false;
    int length = static_cast<int>(h.nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg)));
    for (auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(entry) +
                                                   NLMSG_ALIGN(sizeof(ndmsg)));
         RTA_OK(a, length); a = RTA_NEXT(a, length)) {
      if (a->rta_type != NDA_LLADDR || RTA_PAYLOAD(a) != 6) continue;
      LinkLayerAddress link;
      std::memcpy(link.data(), RTA_DATA(a), link.size());
      if (link != LinkLayerAddress{}) found = link;
    }
    return false;
  });
  return found;
}

}  // namespace

std::optional<std::string> linkLayerAddressNow(std::string_view ipv4, bool* resolving) {
  if (resolving) *resolving = false;
  if (ipv4.empty() || ipv4.size() > 15) return std::nullopt;
  const auto address = parseIPv4(std::string(ipv4));
  if (!address) return std::nullopt;
  const auto route = routeTo(*address);
  if (!route || route->local || route->hasGateway) return std::nullopt;
  bool incomplete = false;
  const auto found = readEntry(*address, route->outputInterface, incomplete);
  if (resolving) *resolving = incomplete;
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  if (!found) {
    c.table.erase(address->s_addr);
    return std::nullopt;
  }
  if (c.table.size() < kMaxEntries || c.table.count(address->s_addr))
    c.table[address->s_addr] = *found;
  return formatted(*found);
}

std::optional<std::string> linkLayerAddressOf(std::string_view ipv4) {
  if (ipv4.empty() || ipv4.size() > 15) return std::nullopt;
  const std::string text(ipv4);
  in_addr parsed{};
  if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return std::nullopt;

  LinkLayerAddress found;
  {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    const int64_t now = hostTimeNs();
    if (!c.read || now - c.readAtNs >= kRereadAfterNs) {
      // Failed or not, the next try waits its turn.
      readTable(c.table);
      c.read = true;
      c.readAtNs = now;
    }
    const auto it = c.table.find(parsed.s_addr);
    if (it == c.table.end()) return std::nullopt;
    found = it->second;
  }
  return formatted(found);
}

namespace {

// When each address was last asked for (and whether it is a neighbour),
// oldest first, and who of the addresses that want a place this second is
// asked (those given first apart).
struct Asked {
  int64_t atNs = 0;
  bool neighbour = false;
};
struct Requests {
  std::mutex mutex;
  std::unordered_map<uint32_t, Asked> asked;
  std::deque<std::pair<uint32_t, int64_t>> order;
  AskRation ration{kMaxResolvesPerSecond, kMaxFirstResolvesPerSecond, secureRandomUInt64()};
};

// Addresses remembered as asked for (neighbours or not) within kResolveAgainNs.
constexpr size_t kMaxAsked = 16384;

Requests& requests() {
  static Requests* instance = new Requests();  // used from any thread until the process ends
  return *instance;
}

// Whether `address` was asked for (or found off-link) within
// kResolveAgainNs; `neighbour` then says what was found.
bool askedBefore(Requests& r, uint32_t address, int64_t nowNs, bool& neighbour) {
  while (!r.order.empty() && nowNs - r.order.front().second >= kResolveAgainNs) {
    if (auto it = r.asked.find(r.order.front().first);
        it != r.asked.end() && it->second.atNs == r.order.front().second)
      r.asked.erase(it);
    r.order.pop_front();
  }
  const auto it = r.asked.find(address);
  if (it == r.asked.end()) return false;
  neighbour = it->second.neighbour;
  return true;
}

void noteAsked(Requests& r, uint32_t address, int64_t nowNs, bool neighbour) {
  while (r.asked.size() >= kMaxAsked && !r.order.empty()) {
    if (auto it = r.asked.find(r.order.front().first);
        it != r.asked.end() && it->second.atNs == r.order.front().second)
      r.asked.erase(it);
    r.order.pop_front();
  }
  r.asked[address] = {nowNs, neighbour};
  r.order.emplace_back(address, nowNs);
}

// The IPv4 networks of this namespace's interfaces (their own addresses
// apart), read at most once a second, so that an address on none of them
// (routed, or one of ours) is known not to be a neighbour without a route
// look-up: a flood of such sources costs no netlink exchange each.
struct Network {
  uint32_t local = 0;  // network byte order, as the addresses
  uint32_t prefix = 0;
  uint32_t mask = 0;
};
struct Networks {
  std::mutex mutex;
  std::vector<Network> networks;
  int64_t readAtNs = 0;
  bool read = false;
};
constexpr size_t kMaxNetworks = 256;

Networks& networks() {
  static Networks* instance = new Networks();  // used from any thread until the process ends
  return *instance;
}

// False when the dump could not be had (the old list is then kept).
bool readNetworks(std::vector<Network>& networks) {
  struct {
    nlmsghdr header;
    ifaddrmsg address;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  request.header.nlmsg_type = RTM_GETADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.address.ifa_family = AF_INET;

  std::vector<Network> fresh;
  bool failed = false;
  const bool read = rtnetlinkExchange(request.header, [&](const nlmsghdr& h) {
    if (h.nlmsg_type == NLMSG_ERROR) {
      failed = true;
      return false;
    }
    if (h.nlmsg_type != RTM_NEWADDR || h.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return true;
    const auto* entry = static_cast<const ifaddrmsg*>(NLMSG_DATA(&h));
    // Loopback's (scope host) reach no other machine.
    if (entry->ifa_family != AF_INET || entry->ifa_scope >= RT_SCOPE_HOST) return true;
    std::optional<uint32_t> local;
    std::optional<uint32_t> address;  // the peer's on a point-to-point link
    int length = static_cast<int>(IFA_PAYLOAD(&h));
    for (auto* a = IFA_RTA(entry); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
      if (RTA_PAYLOAD(a) != 4) continue;
      uint32_t value;
      std::memcpy(&value, RTA_DATA(a), sizeof value);
      if (a->rta_type == IFA_LOCAL) local = value;
      if (a->rta_type == IFA_ADDRESS) address = value;
    }
    if (!address || fresh.size() >= kMaxNetworks) return true;
    const unsigned bits = std::min<unsigned>(entry->ifa_prefixlen, 32);
    const uint32_t mask = bits == 0 ? 0 : htonl(~uint32_t{0} << (32 - bits));
    fresh.push_back({local.value_or(*address), *address & mask, mask});
    return true;
  });
  if (!read || failed) return false;
  networks = std::move(fresh);
  return true;
}

// Under n.mutex: the list read again when a second has passed since the
// last try. Failed or not, the next try waits its turn.
void readNetworksAtMostEachSecondLocked(Networks& n, int64_t nowNs) {
  if (n.read && nowNs - n.readAtNs < kNsPerSec) return;
  readNetworks(n.networks);
  n.read = true;
  n.readAtNs = nowNs;
}

// Whether `address` is on one of this namespace's networks and not one of
// its own addresses: only such an address may be a neighbour.
bool mayBeNeighbour(uint32_t address, int64_t nowNs) {
  auto& n = networks();
  std::lock_guard lock(n.mutex);
  readNetworksAtMostEachSecondLocked(n, nowNs);
  bool attached = false;
  for (const auto& network : n.networks) {
    if (address == network.local) return false;
    attached |= (address & network.mask) == network.prefix;
  }
  return attached;
}

// Whether `address` is one of this namespace's own addresses or on one of
// its networks (the list mayBeNeighbour reads, at most once a second).
bool attachedOrOwn(uint32_t address, int64_t nowNs) {
  auto& n = networks();
  std::lock_guard lock(n.mutex);
  readNetworksAtMostEachSecondLocked(n, nowNs);
  return std::any_of(n.networks.begin(), n.networks.end(), [&](const Network& network) {
    return address == network.local || (address & network.mask) == network.prefix;
  });
}

}  // namespace

bool isOffLink(std::string_view ipv4) {
  if (ipv4.empty() || ipv4.size() > 15) return false;
  const auto address = parseIPv4(std::string(ipv4));
  if (!address) return false;
  // Loopback reaches no other machine; a forged 127.x source cannot come
  // from the LAN.
  if ((ntohl(address->s_addr) >> 24) == 127) return false;
  if (attachedOrOwn(address->s_addr, hostTimeNs())) return false;
  return !linkLayerAddressOf(ipv4);
}

bool resolveLinkLayerAddress(std::string_view ipv4, bool first, bool* passedOver) {
  if (ipv4.empty() || ipv4.size() > 15) return false;
  const auto address = parseIPv4(std::string(ipv4));
  if (!address) return false;
  auto& r = requests();
  {
    std::lock_guard lock(r.mutex);
    bool neighbour = false;
    if (askedBefore(r, address->s_addr, hostTimeNs(), neighbour)) return neighbour;
  }
  // Only a neighbour: a routed host's link-layer address would be the
  // router's. An address on none of our networks (or one of ours) is not
  // one and spends nothing of the second's bound; any other spends its
  // place before the route look-up that tells, so that a flood of new
  // sources costs no more netlink exchanges a second than the bound.
  if (!mayBeNeighbour(address->s_addr, hostTimeNs())) return false;
  {
    std::lock_guard lock(r.mutex);
    const auto cls = first ? AskRation::Class::kFirst : AskRation::Class::kNew;
    if (!r.ration.draw(address->s_addr, cls, hostTimeNs())) {
      if (passedOver) *passedOver = true;
      return false;
    }
  }
  const auto route = routeTo(*address);
  const bool neighbour = route && !route->local && !route->hasGateway;
  {
    std::lock_guard lock(r.mutex);
    noteAsked(r, address->s_addr, hostTimeNs(), neighbour);
  }
  if (!neighbour) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return true;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);  // discard
  to.sin_addr = *address;
  (void)::sendto(fd, nullptr, 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
  return true;
}

std::optional<std::string> linkLayerAddressResolving(std::string_view ipv4) {
  auto found = linkLayerAddressOf(ipv4);
  if (!found) resolveLinkLayerAddress(ipv4);
  return found;
}

}  // namespace kst::net
