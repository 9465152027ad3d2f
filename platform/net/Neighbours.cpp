#include "platform/net/Neighbours.h"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "platform/Clock.h"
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
// `index`; none when it holds none (or the look-up failed).
std::optional<LinkLayerAddress> readEntry(in_addr address, unsigned index) {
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
    if (entry->ndm_family != AF_INET || !usable(*entry)) return false;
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

std::optional<std::string> linkLayerAddressNow(std::string_view ipv4) {
  if (ipv4.empty() || ipv4.size() > 15) return std::nullopt;
  const auto address = parseIPv4(std::string(ipv4));
  if (!address) return std::nullopt;
  const auto route = routeTo(*address);
  if (!route || route->local || route->hasGateway) return std::nullopt;
  const auto found = readEntry(*address, route->outputInterface);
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
// oldest first, and how many were asked for in the current second.
struct Asked {
  int64_t atNs = 0;
  bool neighbour = false;
};
struct Requests {
  std::mutex mutex;
  std::unordered_map<uint32_t, Asked> asked;
  std::deque<std::pair<uint32_t, int64_t>> order;
  int64_t secondStartNs = 0;
  size_t inSecond = 0;
};

Requests& requests() {
  static Requests* instance = new Requests();  // used from any thread until the process ends
  return *instance;
}

enum class Ask { kNow, kAskedBefore, kNotNow };

// Whether `address` may be asked for now (noted when so), was asked for
// within kResolveAgainNs (`neighbour` then says what was found), or is past
// the second's bound.
Ask mayAsk(uint32_t address, int64_t nowNs, bool& neighbour) {
  auto& r = requests();
  std::lock_guard lock(r.mutex);
  while (!r.order.empty() && nowNs - r.order.front().second >= kResolveAgainNs) {
    if (auto it = r.asked.find(r.order.front().first);
        it != r.asked.end() && it->second.atNs == r.order.front().second)
      r.asked.erase(it);
    r.order.pop_front();
  }
  if (auto it = r.asked.find(address); it != r.asked.end()) {
    neighbour = it->second.neighbour;
    return Ask::kAskedBefore;
  }
  if (nowNs - r.secondStartNs >= kNsPerSec) {
    r.secondStartNs = nowNs;
    r.inSecond = 0;
  }
  if (r.inSecond >= kMaxResolvesPerSecond) return Ask::kNotNow;
  ++r.inSecond;
  r.asked[address] = {nowNs, false};
  r.order.emplace_back(address, nowNs);
  return Ask::kNow;
}

void noteNeighbour(uint32_t address) {
  auto& r = requests();
  std::lock_guard lock(r.mutex);
  if (auto it = r.asked.find(address); it != r.asked.end()) it->second.neighbour = true;
}

}  // namespace

bool resolveLinkLayerAddress(std::string_view ipv4) {
  if (ipv4.empty() || ipv4.size() > 15) return false;
  const auto address = parseIPv4(std::string(ipv4));
  if (!address) return false;
  bool neighbour = false;
  switch (mayAsk(address->s_addr, hostTimeNs(), neighbour)) {
    case Ask::kAskedBefore:
      return neighbour;
    case Ask::kNotNow:
      return false;
    case Ask::kNow:
      break;
  }
  // Only a neighbour: a routed host's link-layer address would be the router's.
  const auto route = routeTo(*address);
  if (!route || route->local || route->hasGateway) return false;
  noteNeighbour(address->s_addr);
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
