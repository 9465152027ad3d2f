/*
 * Brings the library's network services up and down from one process-wide object. start() asks for
 * the feature flags first, then, holding mutex_, starts the HTTP server, the proxy, the Cast scan,
 * the family finders and last the UPnP discovery. Services that came up are noted by
 * serviceStarted() and passed to the observer by reportStartedServices() after the lock is
 * released. mutex_ has to be recursive, since start() holds it while its helpers take it again.
 * refresh() and the Cast scan finish in blocks on the main queue and do their own reporting.
 */
#include "KSTNDLNA/Control/KSTNServiceManager.h"

#include "KSTNCommon/KSTNCore.h"
#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNNetworking.h"
#include "KSTNCommon/KSTNNotifications.h"
#include "KSTNDLNA/Control/ChromecastController.h"
#include "KSTNDLNA/Control/KSTNFamilyDriver.h"
#include "KSTNDLNA/Control/KSTNLibraryServerEnvironment.h"
#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "KSTNDLNA/Control/KSTNPlaybackTask.h"
#include "KSTNDLNA/Control/KSTNUPnPServiceWrapper.h"
#include "KSTNDLNA/Control/KestroviaPrivate.h"
#include "KSTNDLNA/Control/Kestrovia_DevicesAndMedia.h"
#include "KSTNDLNA/Server/KSTNHTTPServer.h"
#include "KSTNDLNA/Server/KSTNProxyService.h"
#include "KSTNModel/KSTNRendererCapabilitiesManager.h"
#include "platform/HttpClient.h"
#include "platform/MainQueue.h"

namespace kst {

KSTNServiceManager& KSTNServiceManager::defaultManager() {
  // Never deleted, so the raw pointers that the constructor's handlers capture stay valid until
  // the process ends.
  static auto* manager = new KSTNServiceManager;  // lives for the process
  return *manager;
}

// The order matters: the registry is built from the UPnP wrapper's media controller, and both
// handlers capture the registry's address, so each object must exist before the next step. Nothing
// is started here except the network monitor.
KSTNServiceManager::KSTNServiceManager() {
  KSTNNetworking::instance();  // creates the monitor and its thread
  upnpManagerWrapper_ = std::make_unique<KSTNUPnPServiceWrapper>();
  mediaControllerWrapper_ =
      std::make_unique<KSTNMediaControllerWrapper>(upnpManagerWrapper_->mediaController());
  KSTNRendererCapabilitiesManager::defaultManager().setRecheckUnsupportedDevicesHandler(
      [registry = mediaControllerWrapper_.get()] { registry->recheckUnsupportedDevices(); });
  // HTTP connections read the current device on their own threads: the
  // registry's published copy, never its lock. The manager lives for the process.
  KSTNRendererDevice::setCurrentDeviceProvider(
      [registry = mediaControllerWrapper_.get()] { return registry->publishedCurrentDevice(); });
  proxyService_ = &KSTNProxyService::sharedInstance();  // made now, started with the services
}

std::shared_ptr<KSTNMediaController> KSTNServiceManager::mediaController() const {
  return upnpManagerWrapper_->mediaController();
}

// ---- start and stop ----

void KSTNServiceManager::start() {
  // The flags are the host's: asked before the lock is taken.
  const Flags flags = readFlags();
  {
    std::lock_guard lock(mutex_);
    if (started_) return;
    KSTNLog(this, "start");
    KSTNPlaybackTask::installFactory();
    // Runs with mutex_ held, so a second start() waits here and then returns early on started_.
    startServices(flags);
    started_ = true;
  }
  reportStartedServices();
}

// Turns the host's features into plain values, so that startServices() needs no further question
// to the host. Without a features object the result is empty: no Cast and no families, while the
// HTTP server, proxy and discovery still start. A driver that returns no start is left out of the
// list.
KSTNServiceManager::Flags KSTNServiceManager::readFlags() {
  Flags f;
  auto features = KestroviaPrivate::sharedInstance().features();
  if (!features) return f;
  f.chromecast = features->CHROMECAST_SUPPORT();
  if (f.chromecast) f.chromecastAppID = features->CCAppID();
  KSTNFamilyDrivers::forEach([&](KSTNFamilyDriver& driver) {
    if (auto start = driver.start(*features)) f.families.push_back(std::move(*start));
  });
  return f;
}

void KSTNServiceManager::stop() {
  std::lock_guard lock(mutex_);
  if (!started_) return;
  KSTNLog(this, "stop");
  KSTNNotifications::UnregisterObserver(this);
  stopServices();
  started_ = false;
}

// Puts a new server in place and records how its start went. httpServer_ is set even on failure,
// with the reason in httpServerError_; a success clears an earlier error. Callers follow with
// reportStartedServices(), as this only notes the service.
std::shared_ptr<KSTNHTTPServer> KSTNServiceManager::startHTTPServer() {
  auto server = std::make_shared<KSTNHTTPServer>(std::make_shared<KSTNLibraryServerEnvironment>());
  auto result = server->start();
  std::lock_guard lock(mutex_);
  httpServer_ = server;
  if (result) {
    httpServerError_.reset();
    serviceStarted("KSTNHTTPServer");
  } else {
    // The other services start regardless; refresh replaces a server that does not answer.
    httpServerError_ = result.error();
    KSTNLog(this, "ERROR: HTTP server did not start: " + result.error().describe());
  }
  return server;
}

void KSTNServiceManager::startServices(const Flags& flags) {
  Kestrovia_DevicesAndMedia::setBackend(
      Kestrovia_DevicesAndMedia::libraryBackend(*mediaControllerWrapper_));
  startHTTPServer();
  KSTNNetworking::networkThread();  // waits until the thread has published itself
  if (proxyService_->start()) serviceStarted("KSTNProxyService");
  if (flags.chromecast) startChromecastScan(flags.chromecastAppID);
  for (const auto& family : flags.families) {
    KSTNLog(this, family.log);
    // A family may come without a run function; it is logged and noted as started all the same.
    if (family.run) family.run();
    serviceStarted(family.service);
  }
  upnpManagerWrapper_->start();
  serviceStarted("KSTNUPnPServiceWrapper");
}

// Moving the server out leaves httpServer_ null, so httpServer() returns none from here on, while
// the local pointer keeps the object alive through its stop().
void KSTNServiceManager::stopServices() {
  std::shared_ptr<KSTNHTTPServer> server;
  {
    std::lock_guard lock(mutex_);
    server = std::move(httpServer_);
  }
  if (server) server->stop();
  upnpManagerWrapper_->stop();
  proxyService_->stop();
}

// ---- refreshing ----

void KSTNServiceManager::refresh(std::function<void()> done) {
  // The server checked is the one held now. It travels with the callbacks, so the object that gets
  // stopped on a failure is the same one that was asked, even if httpServer_ has changed
  // meanwhile.
  auto server = httpServer();
  auto url = server ? server->serverURL() : std::nullopt;
  // The shared ending of both paths, run on the main queue: replace the server if the check
  // failed, then search, then call done. The old server is stopped before its successor starts.
  auto finish = [this, done = std::move(done)](bool failed,
                                               const std::shared_ptr<KSTNHTTPServer>& old) {
    if (failed) {
      KSTNLog(this, "The HTTP server does not answer: starting a new one");
      if (old) old->stop();
      startHTTPServer();
      reportStartedServices();
    }
    upnpManagerWrapper_->searchForRenderers();
    if (done) done();
  };
  if (!url) {
    // Posted and not called directly, so done runs after refresh() has returned here too, as it
    // does after a real check.
    MainQueue::post([finish, server] { finish(true, server); });
    return;
  }
  HttpRequest request;
  request.method = "HEAD";
  request.url = *url;
  request.connectTimeoutMs = kServerCheckTimeoutMs;
  request.timeoutMs = kServerCheckTimeoutMs;
  // The answer is posted back: the main queue never waits on the network.
  HttpClient::performAsync(std::move(request), [finish, server](const Result<HttpResponse>& r) {
    const bool failed = !r.ok();
    MainQueue::post([finish, server, failed] { finish(failed, server); });
  });
}

void KSTNServiceManager::stopDeviceDiscovery() {
  KSTNLog(this, "-------- Stopping Device discovery ----------");
  upnpManagerWrapper_->stopLookingForRenderers();
  // Clearing the flag lets a later start() get past its early return.
  started_ = false;
  if (readFlags().chromecast) stopChromecastScan();
}

void KSTNServiceManager::scanForDevices() { upnpManagerWrapper_->searchForRenderers(); }
void KSTNServiceManager::lookForKnownDevices() { upnpManagerWrapper_->lookForKnownDevices(); }
void KSTNServiceManager::backgroundMode() { upnpManagerWrapper_->stopLookingForRenderers(); }

void KSTNServiceManager::refreshDevices() {
  KSTNLog(this, "Refreshing device list\n");
  mediaControllerWrapper_->removePlatinumRendererDevicesAndReload(true);
  // One Show per pending timer: a refresh within the 5 s re-arms it instead
  // of showing the activity a second time.
  if (deviceRefreshTimer_.valid() && !deviceRefreshTimer_.cancelled())
    deviceRefreshTimer_.cancel();
  else
    KSTNNetworkIndicator::Show();
  deviceRefreshTimer_ = MainQueue::postAfter(kDeviceRefreshNs, [this] {
    KSTNLog(this, "deviceListRefreshed");
    // Emptied before the Hide so that the next refresh finds no pending timer and calls Show
    // again; otherwise Show and Hide would no longer pair up.
    deviceRefreshTimer_ = TimerHandle();
    KSTNNetworkIndicator::Hide();
  });
}

// ---- accessors ----

std::shared_ptr<KSTNHTTPServer> KSTNServiceManager::httpServer() const {
  std::lock_guard lock(mutex_);
  return httpServer_;
}

std::optional<Error> KSTNServiceManager::httpServerError() const {
  std::lock_guard lock(mutex_);
  return httpServerError_;
}

std::string KSTNServiceManager::applicationName() const {
  std::lock_guard lock(mutex_);
  return applicationName_;
}
void KSTNServiceManager::setApplicationName(std::string name) {
  std::lock_guard lock(mutex_);
  applicationName_ = std::move(name);
}
std::string KSTNServiceManager::chromecastAppID() const {
  std::lock_guard lock(mutex_);
  return chromecastAppID_;
}
void KSTNServiceManager::setChromecastAppID(std::string id) {
  std::lock_guard lock(mutex_);
  chromecastAppID_ = std::move(id);
}
std::string KSTNServiceManager::rokuChannelID() const {
  std::lock_guard lock(mutex_);
  return rokuChannelID_;
}
void KSTNServiceManager::setRokuChannelID(std::string id) {
  std::lock_guard lock(mutex_);
  rokuChannelID_ = std::move(id);
}

void KSTNServiceManager::setServiceObserver(std::function<void(const std::string&)> observer) {
  std::lock_guard lock(mutex_);
  serviceObserver_ = std::move(observer);
}

void KSTNServiceManager::serviceStarted(const std::string& service) {
  std::lock_guard lock(mutex_);
  startedServices_.push_back(service);
}

// Swapping the list out under the lock means each noted start is told once, even if two reports
// run close together. With no observer set, the names are dropped and not kept for a later one.
void KSTNServiceManager::reportStartedServices() {
  std::function<void(const std::string&)> observer;
  std::vector<std::string> started;
  {
    std::lock_guard lock(mutex_);
    observer = serviceObserver_;
    started.swap(startedServices_);
  }
  if (observer)
    for (const auto& s : started) observer(s);
}

// ---- services built elsewhere ----

void KSTNServiceManager::startChromecastScan(const std::string& appID) {
  KSTNLog(this, "ChromecastController setAppID: " + appID);
  ChromecastController::sharedInstance()->setAppID(appID);
  // The app ID is set before this block is queued, so the scan finds it in place. The block
  // reports for itself because start() has normally made its own report by the time it runs.
  MainQueue::post([this] {
    KSTNLog(this, "ChromecastController scanChromecastDevices");
    ChromecastController::sharedInstance()->scanChromecastDevices();
    serviceStarted("ChromecastController");
    reportStartedServices();
  });
}

void KSTNServiceManager::stopChromecastScan() {
  KSTNLog(this, "ChromecastController stopScanningChromecastDevices");
  MainQueue::post([] { ChromecastController::sharedInstance()->stopScanningChromecastDevices(); });
}

}  // namespace kst
