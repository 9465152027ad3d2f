// The webOS SSDP search: every 10 s six M-SEARCH datagrams for
// "urn:lge-com:service:webos-second-screen:1" (at +0, +1 and +2 s, one from
// an ephemeral port and one from 1900 each time), each new TV's description
// fetched once, found and lost TVs reported as ServiceDescription records.
//
// Threads: startDiscovery()/stopDiscovery() and the search timers run on the
// MainQueue; datagrams are handled on the listeners' io_context, and so are
// description fetches and identity checks: transfers on that io_context
// (HttpClient::stream), never a blocking request on the shared worker pool,
// so that a silent host holds no thread another family needs. The two
// tables are each guarded by a lock of their own; the check of both and the
// insertion of a pending record are one step under both locks. Reports are
// posted to the MainQueue. The delegate is held weakly.
//
// Beyond the plain search: a Location is fetched only when it is http and
// names the datagram's sender as its host (no redirects); descriptions, the
// fetches under way and the TVs kept are capped. SSDP ties no datagram to its
// sender: a byebye for a found TV, or its UUID announced at another
// Location, is a claim, believed only once the TV's known Location no longer
// answers for its UUID (fetched again after kIdentityCheckDelayNs). Claims
// and checks follow the UPnP control point's rules (upnp::DeviceAdmission):
// held per claimant machine and charged to it (at most kMaxChecksPerClaimant
// checks under way, kMaxIdentityChecks for other machines' claims), the TV's
// own machine on checks no other machine takes and believed first. While
// the TV answers a claim is refused with one log line, and its sender and
// Location are not heard on it for kClaimRefusalHoldNs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "KSTNDLNA/UPnP/DeviceAdmission.h"
#include "drivers/lg/SSDPSocketListener.h"
#include "drivers/lg/ServiceDescription.h"
#include "platform/Executor.h"
#include "platform/Result.h"

namespace kst {

class DiscoveryProviderDelegate {
 public:
  virtual ~DiscoveryProviderDelegate() = default;
  virtual void didFindWebOSService(const ServiceDescription& service) = 0;
  virtual void didLoseWebOSService(const ServiceDescription& service) = 0;
  // Never called by the provider.
  virtual void didFailWithError(const Error& error) { (void)error; }
};

// What a datagram says about a webOS TV (pure reading, for tests and fuzzing).
struct WebOSNotice {
  std::string uuid;
  std::string type;
  bool byebye = false;
  std::optional<std::string> location;  // absent or empty: none
};

// The device fields of a description document.
struct WebOSDescription {
  std::string friendlyName, modelName, modelNumber, modelDescription, manufacturer, udn;
  nlohmann::json serviceList = nlohmann::json::array();
};

class SSDPDiscoveryProvider : public SocketListenerDelegate,
                              public std::enable_shared_from_this<SSDPDiscoveryProvider> {
 public:
  static constexpr const char* kServiceFilter = "urn:lge-com:service:webos-second-screen:1";
  static constexpr const char* kServiceId = "webOS TV";
  static constexpr const char* kGroupAddress = "239.255.255.250";
  static constexpr uint16_t kSSDPPort = 1900;
  static constexpr uint64_t kWebOSPort = 3001;
  static constexpr int64_t kCycleNs = 10 * kNsPerSec;
  static constexpr size_t kMaxDescriptionBytes = 256 * 1024;
  static constexpr size_t kMaxPendingFetches = 10;
  static constexpr size_t kMaxFoundServices = 256;
  static constexpr int64_t kDescriptionTimeoutMs = 10'000;
  static constexpr size_t kMaxIdentityChecks = 16;
  static constexpr size_t kMaxChecksPerClaimant = 4;
  static constexpr int64_t kIdentityCheckDelayNs = 2 * kNsPerSec;
  static constexpr int64_t kClaimRefusalHoldNs = 60 * kNsPerSec;
  static constexpr size_t kMaxClaimRefusals = 64;
  static constexpr size_t kMaxClaimRefusalsPerSender = 16;

  // `io` runs the listeners (the library's network thread by default).
  static std::shared_ptr<SSDPDiscoveryProvider> create();
  static std::shared_ptr<SSDPDiscoveryProvider> create(boost::asio::io_context& io);
  ~SSDPDiscoveryProvider() override;

  void setDelegate(std::weak_ptr<DiscoveryProviderDelegate> delegate);

  // ---- main queue ----
  void startDiscovery();
  void stopDiscovery();
  bool isRunning() const { return isRunning_; }
  std::shared_ptr<SSDPSocketListener> searchSocket() const;
  std::shared_ptr<SSDPSocketListener> multicastSocket() const;

  // ---- any thread ----
  std::vector<ServiceDescription> foundServices() const;
  size_t pendingCount() const;
  size_t identityChecksUnderWay() const;

  // The M-SEARCH datagram, byte for byte.
  static std::string searchRequest();
  // The UUID of a USN: between the first "uuid:" and the last "::" after it,
  // else the value without its first five characters; none when empty.
  static std::optional<std::string> uuidFromUSN(std::string_view usn);
  // A search answer (200) or NOTIFY for the webOS type with a usable USN.
  static std::optional<WebOSNotice> readNotice(std::string_view datagram);
  // The `device` of a document whose root is `root`; none otherwise.
  static std::optional<WebOSDescription> readDescription(std::string_view body);
  // The Location when it may be fetched: http, and its host is `sender`.
  static bool locationAllowed(const std::string& location, const std::string& sender);

  // SocketListenerDelegate (the listeners' io_context).
  void socketDidReceiveData(SSDPSocketListener& socket, const std::string& data,
                            const std::string& fromAddress) override;

 private:
  explicit SSDPDiscoveryProvider(boost::asio::io_context& io);
  void sendSearchRequests();
  void sendFrom(const std::shared_ptr<SSDPSocketListener>& listener, const std::string& datagram);
  // A description at `location` (bounded in size and time); `done` once, on
  // io_, unless the search stops first.
  void fetchDescription(const std::string& location,
                        std::function<void(Result<struct HttpResponse>)> done);
  void getLocationData(const std::string& location, const std::string& uuid,
                       const std::string& type);
  void descriptionArrived(const std::string& uuid, const std::string& type,
                          const Result<struct HttpResponse>& result);
  void notifyDelegateOfLostService(const ServiceDescription& service);
  // A byebye (no location) or another Location for the found `uuid`, by
  // `sender`, whose known Location is `known`. No lock held.
  void claim(const std::string& uuid, const std::string& sender,
             const std::optional<std::string>& location, const std::string& known);
  // The check of `uuid`'s known Location, after kIdentityCheckDelayNs.
  void startCheck(const std::string& uuid, const std::string& known);
  void identityChecked(const std::string& uuid, const std::string& known,
                       const Result<struct HttpResponse>& result);
  // `uuid` is no longer the TV at `known`: reported lost, and fetched at
  // `location` when it moved there.
  void believe(const std::string& uuid, const std::string& known, const std::string& sender,
               const std::string& location);
  void startHeldChecks();

  boost::asio::io_context& io_;
  bool isRunning_ = false;  // main queue
  TimerHandle refreshTimer_;
  std::vector<TimerHandle> delayedSends_;

  mutable std::mutex socketsMutex_;
  std::shared_ptr<SSDPSocketListener> searchSocket_, multicastSocket_;

  mutable std::mutex foundMutex_;
  std::map<std::string, ServiceDescription> foundServices_;
  // Claims, checks and refusals; thread-safe on its own.
  upnp::DeviceAdmission admission_;
  mutable std::mutex helloMutex_;
  std::map<std::string, ServiceDescription> helloDevices_;
  uint64_t generation_ = 0;  // under helloMutex_; a stop forgets fetches under way

  // Transfers under way, by number; dropping one cancels it.
  std::mutex fetchesMutex_;
  uint64_t lastFetch_ = 0;
  std::map<uint64_t, std::shared_ptr<class HttpStream>> fetches_;

  mutable std::mutex delegateMutex_;
  std::weak_ptr<DiscoveryProviderDelegate> delegate_;
};

}  // namespace kst
