// Reachability of an IPv4 address, the internet and the link-local network,
// in the flag and status terms the library's callers expect.
//
// Flags come from a route look-up (rtnetlink): a route makes the address
// reachable; no gateway makes it direct; a local route makes it one of this
// machine's addresses. Flags with no Linux meaning (transient, connection
// required, on traffic, on demand, intervention, WWAN) stay clear. Host names
// are never resolved: a name that is not a dotted IPv4 address has no object,
// so URL checks send no DNS query.
//
// The notifier watches rtnetlink on the library's network thread; its change
// handler runs there, and "kNetworkReachabilityChangedNotification" is posted
// to the main queue with the object.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kst {

class KSTNReachability : public std::enable_shared_from_this<KSTNReachability> {
 public:
  static constexpr const char* kChangedNotification = "kNetworkReachabilityChangedNotification";

  // The system's reachability flag bits.
  static constexpr uint32_t kTransientConnection = 1u << 0;
  static constexpr uint32_t kReachable = 1u << 1;
  static constexpr uint32_t kConnectionRequired = 1u << 2;
  static constexpr uint32_t kConnectionOnTraffic = 1u << 3;
  static constexpr uint32_t kInterventionRequired = 1u << 4;
  static constexpr uint32_t kConnectionOnDemand = 1u << 5;
  static constexpr uint32_t kIsLocalAddress = 1u << 16;
  static constexpr uint32_t kIsDirect = 1u << 17;

  // Statuses.
  static constexpr int kNotReachable = 0;
  static constexpr int kReachableStatus = 1;
  static constexpr int kReachableDirect = 2;

  // None for anything but a dotted IPv4 address (nothing is resolved).
  static std::shared_ptr<KSTNReachability> reachabilityWithHostName(const std::string& host);
  static std::shared_ptr<KSTNReachability> reachabilityWithAddress(in_addr address);
  // 0.0.0.0: reachable while a default route exists.
  static std::shared_ptr<KSTNReachability> reachabilityForInternetConnection();
  // 169.254.0.0, answered by the link-local rule.
  static std::shared_ptr<KSTNReachability> reachabilityForLocalWiFi();

  ~KSTNReachability();
  KSTNReachability(const KSTNReachability&) = delete;
  KSTNReachability& operator=(const KSTNReachability&) = delete;

  // Runs on the network thread after each batch of rtnetlink changes.
  void setChangeHandler(std::function<void()> handler);
  // Starts watching rtnetlink; false when the socket cannot be opened.
  bool startNotifier();
  void stopNotifier();

  // None when the flags cannot be read.
  std::optional<uint32_t> reachabilityFlags() const;
  int currentReachabilityStatus() const;
  bool connectionRequired() const;
  bool localWiFiRef() const { return localWiFi_; }

  // Both log the flag line first.
  static int networkStatusForFlags(uint32_t flags);
  static int localWiFiStatusForFlags(uint32_t flags);
  // "KSTNReachability Flag Status: WR tcCiDld operation\n".
  static std::string flagStatusLine(uint32_t flags, const char* operation);

  // The URL's host is on a directly attached network / is this machine.
  static bool isLocalNetworkURL(const std::string& url);
  static bool isLocalURL(const std::string& url);

 private:
  KSTNReachability(in_addr address, bool internet, bool localWiFi);
  struct Watcher;

  in_addr address_{};
  bool internet_ = false;
  bool localWiFi_ = false;
  std::shared_ptr<Watcher> watcher_;
};

}  // namespace kst
