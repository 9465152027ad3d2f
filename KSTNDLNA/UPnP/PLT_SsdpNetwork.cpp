/*
 * Decides which interfaces SSDP uses and which local port a search socket gets.
 * GetNetworkInterfaces passes the machine's IPv4 addresses and the user's allow list to
 * SelectNetworkInterfaces, which groups the addresses by interface name and then filters the
 * groups. PickSearchPort reaches randomness and sockets only through its callbacks. No state is
 * kept between calls.
 */
#include "KSTNDLNA/UPnP/PLT_SsdpNetwork.h"

#include <algorithm>

#include "platform/Settings.h"

namespace kst::upnp {

std::vector<std::string> SsdpInterfaceAllowList() {
  std::vector<std::string> names;
  auto value = Settings::standard().object(kSsdpInterfaceAllowListKey);
  if (!value) return names;
  // A lone string counts as a list of one. Values of other types and empty strings yield no names,
  // which reads as no restriction.
  if (value->is_string()) {
    if (!value->get<std::string>().empty()) names.push_back(value->get<std::string>());
  } else if (value->is_array()) {
    for (const auto& e : *value)
      if (e.is_string() && !e.get<std::string>().empty()) names.push_back(e.get<std::string>());
  }
  return names;
}

std::vector<PLT_NetworkInterface> SelectNetworkInterfaces(
    const std::vector<net::InterfaceAddress>& addresses,
    const std::vector<std::string>& allowList) {
  // Group the addresses by interface, keeping the enumeration order.
  std::vector<PLT_NetworkInterface> all;
  std::vector<bool> usable;
  for (const auto& a : addresses) {
    if (!allowList.empty() &&
        std::find(allowList.begin(), allowList.end(), a.name) == allowList.end())
      continue;
    auto it = std::find_if(all.begin(), all.end(), [&](const auto& i) { return i.name == a.name; });
    if (it == all.end()) {
      PLT_NetworkInterface i;
      i.name = a.name;
      i.loopback = a.loopback;
      i.multicast = a.multicast;
      i.broadcast = a.broadcast;
      all.push_back(std::move(i));
      // Runs parallel to `all`; the flags of an interface's first entry decide for its later
      // addresses too.
      usable.push_back(a.up && a.multicast && !a.pointToPoint);
      // push_back may reallocate, so the iterator is taken anew.
      it = all.end() - 1;
    }
    it->addresses.push_back(a.ipv4);
  }

  std::vector<PLT_NetworkInterface> chosen, loopbacks;
  for (size_t k = 0; k < all.size(); ++k) {
    auto& i = all[k];
    if (!usable[k] || i.addresses.empty()) continue;
    if (i.loopback) {
      loopbacks.push_back(i);
      continue;
    }
    if (i.addresses.front() == "0.0.0.0") continue;
    chosen.push_back(i);
  }
  // Loopback takes part when nothing else does, or when the user named it.
  if (chosen.empty()) return loopbacks;
  // Unnamed loopbacks were already skipped in the first loop.
  if (!allowList.empty()) chosen.insert(chosen.end(), loopbacks.begin(), loopbacks.end());
  return chosen;
}

std::vector<PLT_NetworkInterface> GetNetworkInterfaces() {
  return SelectNetworkInterfaces(net::ipv4Interfaces(), SsdpInterfaceAllowList());
}

std::optional<uint16_t> PickSearchPort(const std::function<uint32_t()>& draw,
                                       const std::function<bool(uint16_t)>& tryBind) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Ports 1024 to 16023; a draw of 876 gives 1900 and is skipped below.
    auto port = static_cast<uint16_t>(1024 + (draw() % 15000));
    // SSDP itself and the ports of our own HTTP server and media proxy.
    if (port == 1900 || (port >= 8080 && port <= 8083)) continue;
    if (tryBind(port)) return port;
  }
  return std::nullopt;
}

}  // namespace kst::upnp
