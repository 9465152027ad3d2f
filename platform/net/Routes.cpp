#include "platform/net/Routes.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

namespace kst::net {

std::optional<in_addr> parseIPv4(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return a;
}

std::optional<RouteToAddress> routeTo(in_addr address) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::nullopt;
  // The kernel answers at once; the limit only guards against a lost answer.
  timeval timeout{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  struct {
    nlmsghdr header;
    rtmsg route;
    char attributes[RTA_SPACE(sizeof(in_addr))];
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg)) + RTA_SPACE(sizeof(in_addr));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.route.rtm_family = AF_INET;
  request.route.rtm_dst_len = 32;
  auto* dst = reinterpret_cast<rtattr*>(request.attributes);
  dst->rta_type = RTA_DST;
  dst->rta_len = RTA_LENGTH(sizeof(in_addr));
  std::memcpy(RTA_DATA(dst), &address, sizeof address);

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<RouteToAddress> result;
  if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    ::close(fd);
    return result;
  }
  alignas(nlmsghdr) char buffer[8192];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  ::close(fd);
  if (n <= 0) return result;
  int remaining = static_cast<int>(n);
  // NLMSG_OK compares the header's unsigned length with this signed count
  // (signed so that NLMSG_NEXT cannot wrap it); clang warns inside the macro.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, remaining);
       h = NLMSG_NEXT(h, remaining)) {
#pragma GCC diagnostic pop
    if (h->nlmsg_type != RTM_NEWROUTE) continue;  // NLMSG_ERROR: no route
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(h));
    if (route->rtm_type != RTN_UNICAST && route->rtm_type != RTN_LOCAL) return result;
    RouteToAddress r;
    r.local = route->rtm_type == RTN_LOCAL;
    int length = static_cast<int>(RTM_PAYLOAD(h));
    for (auto* a = RTM_RTA(route); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
      if (a->rta_type == RTA_GATEWAY) r.hasGateway = true;
      if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int))
        r.outputInterface = *static_cast<const unsigned*>(RTA_DATA(a));
    }
    result = r;
    break;
  }
  return result;
}

}  // namespace kst::net
