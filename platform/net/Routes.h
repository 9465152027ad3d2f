// Route look-ups over rtnetlink: how the kernel would reach an IPv4 address,
// without sending anything to it and without resolving names.
#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>

namespace kst::net {

struct RouteToAddress {
  bool local = false;       // RTN_LOCAL: the address is one of this machine's
  bool hasGateway = false;  // reached through a router, not on an attached network
  unsigned outputInterface = 0;
};

// None when the kernel has no usable route (unreachable, blackhole, prohibit)
// or the look-up itself failed.
std::optional<RouteToAddress> routeTo(in_addr address);
// Dotted decimal only; none for anything else.
std::optional<in_addr> parseIPv4(const std::string& text);

}  // namespace kst::net
