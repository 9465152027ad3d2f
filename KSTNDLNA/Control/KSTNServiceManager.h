// The owner of the library's long-lived services: it makes sure the network
// monitor runs, owns the UPnP discovery service, the renderer registry, the
// media proxy and the streaming HTTP server, and starts the finders of the
// enabled TV families and the Cast scanner as the feature flags allow.
//
// Lives on the main queue; start and stop hold the manager's own lock, which
// is never held across a call into the host.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KSTNDLNA/Control/KSTNFamilyDriver.h"
#include "platform/Executor.h"
#include "platform/Result.h"

namespace kst {

class KSTNHTTPServer;
class KSTNMediaController;
class KSTNMediaControllerWrapper;
class KSTNProxyService;
class KSTNUPnPServiceWrapper;

class KSTNServiceManager {
 public:
  // refreshDevices shows network activity this long.
  static constexpr int64_t kDeviceRefreshNs = 5 * kNsPerSec;
  // refresh gives the HTTP server this long to answer its HEAD request.
  static constexpr int64_t kServerCheckTimeoutMs = 2'000;

  static KSTNServiceManager& defaultManager();

  KSTNServiceManager(const KSTNServiceManager&) = delete;
  KSTNServiceManager& operator=(const KSTNServiceManager&) = delete;

  // Once while not started: HTTP server, media proxy, the enabled TV families,
  // then discovery.
  void start();
  // When started: stops the HTTP server (there is none afterwards), discovery
  // and the proxy.
  void stop();
  bool started() const { return started_; }

  // HEAD to the HTTP server off the main queue; on a failure (or without a
  // server URL) the server is replaced by a new one. Then one search. `done`
  // (tests) runs on the main queue at the end.
  void refresh(std::function<void()> done = nullptr);
  // Stops the search; a later start starts every service again.
  void stopDeviceDiscovery();
  void scanForDevices();
  void lookForKnownDevices();
  void backgroundMode();
  // Drops the UPnP renderers and searches again, showing network activity for 5 s.
  void refreshDevices();

  int32_t state() const { return 0; }
  KSTNUPnPServiceWrapper& upnpManagerWrapper() { return *upnpManagerWrapper_; }
  KSTNMediaControllerWrapper& mediaControllerWrapper() { return *mediaControllerWrapper_; }
  std::shared_ptr<KSTNMediaController> mediaController() const;
  KSTNProxyService& proxyService() { return *proxyService_; }
  // None until the services start and after they stop.
  std::shared_ptr<KSTNHTTPServer> httpServer() const;
  std::optional<Error> httpServerError() const;

  std::string applicationName() const;
  void setApplicationName(std::string name);
  std::string chromecastAppID() const;
  void setChromecastAppID(std::string id);
  std::string rokuChannelID() const;
  void setRokuChannelID(std::string id);

  // Tools and tests: told the class name of each service as it starts.
  void setServiceObserver(std::function<void(const std::string& service)> observer);

 private:
  KSTNServiceManager();
  struct Flags {
    bool chromecast = false;
    std::string chromecastAppID;
    // The other families' starts, in their drivers' order.
    std::vector<KSTNFamilyDriver::Start> families;
  };
  static Flags readFlags();
  void startServices(const Flags& flags);
  void stopServices();
  std::shared_ptr<KSTNHTTPServer> startHTTPServer();
  // Noted under the lock, told to the observer after it is released.
  void serviceStarted(const std::string& service);
  void reportStartedServices();

  // The Cast scan; the other families start through their drivers.
  void startChromecastScan(const std::string& appID);
  void stopChromecastScan();

  mutable std::recursive_mutex mutex_;
  std::atomic<bool> started_{false};
  std::unique_ptr<KSTNUPnPServiceWrapper> upnpManagerWrapper_;
  std::unique_ptr<KSTNMediaControllerWrapper> mediaControllerWrapper_;
  KSTNProxyService* proxyService_ = nullptr;  // the process's proxy, never destroyed
  std::shared_ptr<KSTNHTTPServer> httpServer_;
  std::optional<Error> httpServerError_;
  std::string applicationName_, chromecastAppID_, rokuChannelID_;
  std::function<void(const std::string&)> serviceObserver_;
  std::vector<std::string> startedServices_;
  TimerHandle deviceRefreshTimer_;  // main queue
};

}  // namespace kst
