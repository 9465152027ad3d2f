/*
 * Turns dotted-decimal text into an address and asks the kernel, in a single RTM_GETROUTE
 * exchange, how it would reach that address; the first route message settles the answer.
 */
#include "platform/net/Routes.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>

#include "platform/net/Rtnetlink.h"

namespace kst::net {

std::optional<in_addr> parseIPv4(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return a;
}

std::optional<RouteToAddress> routeTo(in_addr address) {
  struct {
    nlmsghdr header;
    rtmsg route;
    char attributes[RTA_SPACE(sizeof(in_addr))];
  } request{};
  // The length covers header, rtmsg and one padded attribute: 16 + 12 + 8 = 36 bytes for a
  // four-byte address.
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

  std::optional<RouteToAddress> result;
  (void)rtnetlinkExchange(request.header, [&](const nlmsghdr& h) {
    // Returning true only moves on to the next message. As the request is no dump, the exchange
    // ends after one read and the result stays empty.
    if (h.nlmsg_type != RTM_NEWROUTE) return true;  // NLMSG_ERROR: no route
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(&h));
    // Blackhole, unreachable and prohibit routes also come as RTM_NEWROUTE, so the type has to be
    // checked before the route counts as usable.
    if (route->rtm_type != RTN_UNICAST && route->rtm_type != RTN_LOCAL) return false;
    RouteToAddress r;
    r.local = route->rtm_type == RTN_LOCAL;
    int length = static_cast<int>(RTM_PAYLOAD(&h));
    for (auto* a = RTM_RTA(route); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
      if (a->rta_type == RTA_GATEWAY) r.hasGateway = true;
      if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int))
        r.outputInterface = *static_cast<const unsigned*>(RTA_DATA(a));
    }
    result = r;
    return false;
  });
  return result;
}

}  // namespace kst::net
