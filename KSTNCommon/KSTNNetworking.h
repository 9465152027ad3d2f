// The network monitor: the machine's LAN IPv4 address and the casting
// library's network thread (one Asio io_context, "kst-network").
//
// The address is that of the interface named by the setting
// "networkInterface", else of the interface carrying the default IPv4 route.
// Address and link changes (rtnetlink) are watched on the network thread;
// each change posts "KSTNNetworkingWiFiIPAddressChangedNotification".
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kst {

class KSTNNetworking {
 public:
  static constexpr const char* kAddressChangedNotification =
      "KSTNNetworkingWiFiIPAddressChangedNotification";
  static constexpr const char* kInterfaceSettingKey = "networkInterface";

  static KSTNNetworking& instance();

  // Dotted decimal; read from the interfaces when nothing is cached; none when no interface
  // qualifies.
  std::optional<std::string> wifiIPAddress();
  // The interface the address belongs to.
  std::optional<std::string> interfaceName();
  // Re-reads the interfaces; posts the notification when the address changed.
  void refresh();

  // Tests: answer this address whatever the interfaces say (none: back to the interfaces).
  void setAddressOverride(std::optional<std::string> address);

  // The network thread's io_context, started on first use; lives for the process.
  static boost::asio::io_context& networkContext();
  static bool networkThreadRunning();

  // Starts watching rtnetlink for address and link changes (idempotent).
  void startMonitoring();

 private:
  KSTNNetworking() = default;
  struct Choice {
    std::optional<std::string> address, interface;
  };
  static Choice readInterfaces();

  std::mutex mutex_;
  bool cached_ = false;
  Choice current_;
  std::optional<std::string> override_;
  bool monitoring_ = false;
};

}  // namespace kst
