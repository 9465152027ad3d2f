/*
 * Lists the IPv4 addresses of the machine's interfaces from getifaddrs and finds the default
 * route's interface in the kernel's route table. Both functions read afresh on each call and share
 * no state.
 */
#include "platform/net/Interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <fstream>
#include <sstream>

namespace kst::net {

// An interface with two IPv4 addresses gives two entries; a failed getifaddrs gives an empty list.
std::vector<InterfaceAddress> ipv4Interfaces() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
    InterfaceAddress ia;
    ia.name = a->ifa_name;
    ia.ipv4 = buf;
    ia.index = if_nametoindex(a->ifa_name);
    ia.up = (a->ifa_flags & IFF_UP) && (a->ifa_flags & IFF_RUNNING);
    ia.loopback = a->ifa_flags & IFF_LOOPBACK;
    ia.multicast = a->ifa_flags & IFF_MULTICAST;
    ia.broadcast = a->ifa_flags & IFF_BROADCAST;
    ia.pointToPoint = a->ifa_flags & IFF_POINTOPOINT;
    out.push_back(std::move(ia));
  }
  freeifaddrs(list);
  return out;
}

std::optional<std::string> defaultRouteInterface() {
  std::ifstream in("/proc/net/route");
  std::string line;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, dest, gateway;
    if (fields >> iface >> dest >> gateway && dest == "00000000") return iface;
  }
  return std::nullopt;
}

}  // namespace kst::net
