// Process-wide constants of the UPnP layer (our own implementation).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kst::upnp {

class PLT_Constants {
 public:
  static constexpr int64_t kDefaultDeviceLeaseSec = 1800;
  static constexpr int64_t kDefaultSubscribeLeaseSec = 1800;
  static constexpr int kSearchMulticastTimeToLive = 4;
  // Leases below this many seconds are replaced by the default device lease.
  static constexpr int64_t kMinimumDeviceLeaseSec = 10;

  // The whole User-Agent value of every UPnP HTTP request created after the
  // change ("Kestrovia" until set). Thread-safe.
  static std::string GetDefaultUserAgent();
  static void SetDefaultUserAgent(std::string_view agent);
};

}  // namespace kst::upnp
