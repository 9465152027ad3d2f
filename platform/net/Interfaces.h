// The machine's IPv4 interfaces and the interface of the default route.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kst::net {

struct InterfaceAddress {
  std::string name;
  std::string ipv4;  // dotted decimal
  unsigned index = 0;
  bool up = false;
  bool loopback = false;
  bool multicast = false;
  bool broadcast = false;
  bool pointToPoint = false;
};

std::vector<InterfaceAddress> ipv4Interfaces();
// The interface that carries the default IPv4 route (from /proc/net/route).
std::optional<std::string> defaultRouteInterface();

}  // namespace kst::net
