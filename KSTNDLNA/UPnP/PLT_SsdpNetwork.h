// Which interfaces SSDP uses, and the sockets it sends and listens on.
//
// Every multicast-capable interface takes part unless the user default
// "ssdpInterfaceAllowList" (a list of interface names) is set: then only the
// named interfaces are joined and searched, and nothing is sent elsewhere.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/Interfaces.h"

namespace kst::upnp {

inline constexpr const char* kSsdpInterfaceAllowListKey = "ssdpInterfaceAllowList";

struct PLT_NetworkInterface {
  std::string name;
  bool loopback = false;
  bool multicast = false;
  bool broadcast = false;
  std::vector<std::string> addresses;  // IPv4, dotted decimal, in enumeration order
};

// The allow list from the user defaults; empty when unset (every interface).
std::vector<std::string> SsdpInterfaceAllowList();

// The interfaces SSDP uses, from the machine's addresses: up, with an
// address, multicast-capable and not point-to-point; a non-loopback
// interface whose first address is 0.0.0.0 is dropped; loopback interfaces
// alone when nothing else qualifies. With an allow list only the named
// interfaces are candidates, and there is no fallback beyond them.
std::vector<PLT_NetworkInterface> SelectNetworkInterfaces(
    const std::vector<net::InterfaceAddress>& addresses, const std::vector<std::string>& allowList);
// SelectNetworkInterfaces over the machine's interfaces and the allow list.
std::vector<PLT_NetworkInterface> GetNetworkInterfaces();

// The local port of a search socket: 1024 + (draw() mod 15000) as an unsigned
// 16-bit value, never 1900 or 8080 to 8083 (a skipped port uses up a draw),
// at most 20 draws; none when no bind succeeded.
std::optional<uint16_t> PickSearchPort(const std::function<uint32_t()>& draw,
                                       const std::function<bool(uint16_t)>& tryBind);

}  // namespace kst::upnp
