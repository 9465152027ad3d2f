// The network monitor: the machine's LAN IPv4 address, whether one is
// available, and the casting library's network thread (one Asio io_context,
// named "kst-network"; the log calls it "Kestrovia Network Thread").
//
// Which interface: the one named by the setting "networkInterface" alone when
// it is set; else the interface of the default IPv4 route, then those named
// en*, eth* and wl* in the system's order. A candidate is up, has IPv4 and is
// neither loopback nor point-to-point; self-assigned 169.254.x.x addresses are
// skipped.
//
// Between start() and stop() the address is checked every second and on each
// rtnetlink change, and the connection is described in the log every 30 s, all
// on the network thread; the updates are serialised, wherever they run.
// "KSTNNetworkingWiFiIPAddressChangedNotification" and
// "KSTNNetworkingWiFiAvailabilityChangedNotification" (object: the monitor)
// reach the main queue from the network thread; the report of start() itself
// is delivered on start()'s own thread before it returns.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/Interfaces.h"

namespace kst {

class KSTNReachability;
struct Notification;

class KSTNNetworking {
 public:
  static constexpr const char* kAddressChangedNotification =
      "KSTNNetworkingWiFiIPAddressChangedNotification";
  static constexpr const char* kAvailabilityChangedNotification =
      "KSTNNetworkingWiFiAvailabilityChangedNotification";
  static constexpr const char* kInterfaceSettingKey = "networkInterface";
  static constexpr const char* kThreadName = "kst-network";
  static constexpr const char* kThreadLabel = "Kestrovia Network Thread";
  static constexpr int64_t kAddressCheckIntervalMs = 1000;
  static constexpr int64_t kInformationLogIntervalMs = 30'000;

  // Creating it starts the network thread.
  static KSTNNetworking& instance();

  // The network thread and its io_context; each waits until the thread has
  // published itself.
  static std::thread::id networkThread();
  static boost::asio::io_context& networkRunLoop();
  // The io_context the library's sockets live on (created on first use).
  static boost::asio::io_context& networkContext();

  // Once: updates the address now (its notifications delivered on this
  // thread), logs the connection, starts the rtnetlink watch and the timers.
  void start();
  // When started: stops the watch and the timers.
  void stop();
  bool started() const { return started_; }

  bool wifiAvailable() const { return wifiAvailable_; }
  // The current address; with none stored yet, updates first on this thread.
  // Kept when no address qualifies any more.
  std::optional<std::string> wifiIPAddress();
  // The interface of the stored address.
  std::optional<std::string> interfaceName() const;
  std::optional<std::string> cellIPAdress() const;
  // The SSID of the interface when it is wireless and the internet is reachable.
  std::optional<std::string> fetchSSIDInfo(const std::string& interface);

  // Runs on the network thread: update, then the log of the connection.
  void reachabilityChanged();

  // Tests: answer this address whatever the interfaces say (none: back to the interfaces).
  void setAddressOverride(std::optional<std::string> address);

  // The address search over a list of interfaces, apart from the system (tests).
  struct Candidate {
    std::string interface, address;
  };
  // Qualifying addresses in the order they are tried.
  static std::vector<net::InterfaceAddress> candidates(
      const std::vector<net::InterfaceAddress>& interfaces, const std::string& wanted,
      const std::optional<std::string>& defaultRoute);
  struct SearchResult {
    std::optional<Candidate> found;
    std::optional<Candidate> cellular;  // a "pdp_" point-to-point interface
    std::vector<std::string> logLines;
  };
  // `ssid` answers for an interface whose address differs from `stored`.
  static SearchResult searchAddress(
      const std::vector<net::InterfaceAddress>& interfaces, const std::string& wanted,
      const std::optional<std::string>& defaultRoute, const std::optional<std::string>& stored,
      const std::function<std::optional<std::string>(const std::string&)>& ssid);
  // "802.11a" … "802.11ac"; "?unknown mode?" for any other value.
  static const char* physicalModeName(int mode);

 private:
  KSTNNetworking();
  enum class Delivery { kHere, kMainQueue };
  // Serialised by updateMutex_; notifications are sent after it is released.
  void updateAddress(Delivery delivery);
  std::vector<Notification> updateAddressLocked();
  void setAvailability(bool available, std::vector<Notification>& out);
  std::string logNetworkInformation();
  void logEthernetDetails();
  void armTimers();

  std::atomic<bool> started_{false};
  std::atomic<bool> wifiAvailable_{false};
  std::shared_ptr<KSTNReachability> wifiReachability_;

  std::recursive_mutex updateMutex_;
  mutable std::mutex mutex_;  // the fields below
  std::optional<std::string> wifiIPAddress_, interface_, cellIPAdress_, override_;

  struct Timers;
  std::shared_ptr<Timers> timers_;  // network thread only
};

}  // namespace kst
