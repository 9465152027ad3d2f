// What nl80211 tells of a wireless interface, for log lines only.
#pragma once

#include <optional>
#include <string>

namespace kst::net {

struct WirelessInfo {
  std::string ssid;  // empty when not associated
  // The transmit rate of the link to the access point, whole Mbps; 0 when unknown.
  int rateMbps = 0;
  // 1 802.11a, 2 b, 3 g, 4 n, 5 ac, 6 and above newer; 0 unknown.
  int phyMode = 0;
};

// None when the interface is not a wireless one (or nl80211 is absent).
std::optional<WirelessInfo> wirelessInfo(const std::string& interface);

}  // namespace kst::net
