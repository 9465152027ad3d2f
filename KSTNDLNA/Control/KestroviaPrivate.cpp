/*
 * Holds the library-wide state and turns one start call into an ordered bring-up: logger, delegate
 * and features, network monitor, capabilities list, then services. It also republishes internal
 * notifications under public names, and swaps the status for a Wi-Fi-lost one until the network is
 * back. Most other calls go on to the service manager. The mutex guards the plain fields and is
 * released before a delegate or observer runs, so those may call back in.
 */
#include "KSTNDLNA/Control/KestroviaPrivate.h"

#include "KSTNCommon/KSTNCommon.h"
#include "KSTNCommon/KSTNCore.h"
#include "KSTNCommon/KSTNLocale.h"
#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNLogger.h"
#include "KSTNCommon/KSTNNetworking.h"
#include "KSTNCommon/KSTNResourceManager.h"
#include "KSTNDLNA/Control/KSTNFamilyDriver.h"
#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "KSTNDLNA/Control/KSTNServiceManager.h"
#include "KSTNDLNA/Server/KSTNHTTPServer.h"
#include "KSTNModel/KSTNFamilyTraits.h"
#include "KSTNModel/KSTNRendererCapabilitiesManager.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"

namespace kst {

// Atomic, so of two threads starting at once only one gets through; nothing here clears it again.
std::atomic_flag KestroviaPrivate::started_ = ATOMIC_FLAG_INIT;

KestroviaPrivate& KestroviaPrivate::sharedInstance() {
  // The observers registered by the constructor capture this pointer, which stays valid because
  // the instance is not deleted.
  static auto* core = new KestroviaPrivate;  // lives for the process
  return *core;
}

KestroviaPrivate::KestroviaPrivate() {
  relay("KSTNDidCancelDeviceSelection", "KestroviaDidCancelDeviceSelection", nullptr);
  relay(KSTNCore::kDidStartNetworkActivityNotification,
        "KestroviaDidStartNetworkActivityNotification", nullptr);
  relay(KSTNCore::kDidStopNetworkActivityNotification,
        "KestroviaDidStopNetworkActivityNotification", nullptr);
  relay(KSTNHTTPServer::kDidStopPlayingContentNotification, "KestroviaDidStopPlayingContent",
        "kestroviaDidStopPlayingContent");
  relay("KSTNButtonNeedsLayoutNotification", "KestroviaButtonNeedsLayoutNotification",
        "kestroviaButtonNeedsLayoutNotification");
  auto& center = NotificationCenter::defaultCenter();
  // One handler serves both outcomes and tells them apart by the notification's name.
  for (const char* name : {KSTNLogger::kLogSentNotification, KSTNLogger::kLogNotSentNotification})
    center.addObserver(this, name, [this](const Notification& n) { logResultReceived(n); });

  auto& resources = KSTNResourceManager::sharedResourceManager();
  std::error_code ec;
  // The bundled list is loaded only when no stored one exists. An error during the check also
  // reads as not existing, so it leads to the fallback; a missing or unreadable fallback leaves
  // the list as it was.
  if (!std::filesystem::exists(resources.pathForResourceInLibrary(
                                   KSTNRendererCapabilitiesManager::kStoredResourceName, "plist"),
                               ec)) {
    if (auto fallback =
            KSTNResourceManager::requiredBundledResource(kFallbackCapabilitiesResource, "plist"))
      if (auto data = paths::readFile(*fallback))
        KSTNRendererCapabilitiesManager::defaultManager().setDevicesListFromData(*data);
  }
}

// The public name is copied into the handler, but the log line is kept as a bare pointer, so it
// must outlive the observer, as a string literal does. A null log line means no logging. The
// internal notification's payload is not passed on.
void KestroviaPrivate::relay(const char* from, const char* to, const char* logLine) {
  NotificationCenter::defaultCenter().addObserver(
      this, from, [this, to = std::string(to), logLine](const Notification&) {
        if (logLine) KSTNLog(this, logLine);
        // Delivered here, on the thread that delivered the internal one.
        NotificationCenter::defaultCenter().deliver({to, this, {}});
      });
}

// ---- start ----

void KestroviaPrivate::startWithDelegate(std::weak_ptr<KestroviaDelegate> delegate,
                                         std::shared_ptr<FeatureProtocol> features) {
  startWithDocumentRoot("", std::move(delegate), std::move(features));
}

void KestroviaPrivate::startWithDelegateAndAppName(std::weak_ptr<KestroviaDelegate> delegate,
                                                   const std::string& name,
                                                   std::shared_ptr<FeatureProtocol> features) {
  // Set before the start below, so the name is already there when the services come up. The
  // Chromecast and Roku forms do the same with their IDs.
  KSTNServiceManager::defaultManager().setApplicationName(name);
  startWithDocumentRoot("", std::move(delegate), std::move(features));
}

void KestroviaPrivate::startWithDelegateChromecastAppID(std::weak_ptr<KestroviaDelegate> delegate,
                                                        const std::string& id,
                                                        std::shared_ptr<FeatureProtocol> features) {
  KSTNServiceManager::defaultManager().setChromecastAppID(id);
  startWithDocumentRoot("", std::move(delegate), std::move(features));
}

void KestroviaPrivate::startWithDelegateRokuChannelID(std::weak_ptr<KestroviaDelegate> delegate,
                                                      const std::string& id,
                                                      std::shared_ptr<FeatureProtocol> features) {
  KSTNServiceManager::defaultManager().setRokuChannelID(id);
  startWithDocumentRoot("", std::move(delegate), std::move(features));
}

void KestroviaPrivate::startWithDocumentRoot(const std::string& documentRoot,
                                             std::weak_ptr<KestroviaDelegate> delegate,
                                             std::shared_ptr<FeatureProtocol> features) {
  // The call returns the flag's earlier value: false for the first start, which goes on, and true
  // for each later one.
  if (started_.test_and_set()) {
    KSTNLog(this, "[KSTN WARNING] Framework started twice!");
    KSTNLog(this, "Framework started twice!");
    return;
  }
  KSTNLogger::instance().prepare();
  // Set before any status change, so the delegate hears the first one of this start.
  setLibraryDelegate(std::move(delegate));
  {
    // The lock ends with this block because wifiAvailabilityChanged below takes the same mutex.
    std::lock_guard lock(mutex_);
    features_ = std::move(features);
    documentRoot_ = documentRoot;
  }
  KSTNLog(this, "Kestrovia iOS SDK starting...");
  KSTNLog(this, "");

  auto& monitor = KSTNNetworking::instance();
  NotificationCenter::defaultCenter().addObserver(
      this, KSTNNetworking::kAvailabilityChangedNotification, [this](const Notification& n) {
        // A report that names another monitor as its sender is ignored; one without a sender is
        // accepted.
        if (const auto* from = n.objectAs<KSTNNetworking*>();
            from && *from != &KSTNNetworking::instance())
          return;
        wifiAvailabilityChanged();
      });
  // Its first report is delivered during this call; an "available" posted to
  // the main queue before it would otherwise reach the handler only after 9.
  monitor.start();
  wifiAvailabilityChanged();

  setStatus(kStatusStarting);
  // The list is filled before the services start, and the running status is set only once their
  // start has returned.
  KSTNRendererCapabilitiesManager::defaultManager().setDefaultDevicesList();
  KSTNServiceManager::defaultManager().start();
  setStatus(kStatusRunning);
}

// ---- status ----

void KestroviaPrivate::setStatus(int status) {
  // The value is stored first, so a delegate or observer that asks for the status during its
  // callback gets the new one. The delegate hears of it before the observers.
  status_ = status;
  if (auto d = delegate()) d->kestroviaStatusChanged(status);
  NotificationCenter::defaultCenter().deliver({kStatusChangedNotification, this, {}});
}

// Acts on changes only. If Wi-Fi drops while the status is 9, 9 is saved and 7 is set; when it
// returns, 9 is restored. A repeated report of the same state stops at the comparison, so a second
// loss report cannot save 7 over the 9.
void KestroviaPrivate::wifiAvailabilityChanged() {
  const bool available = KSTNNetworking::instance().wifiAvailable();
  int next;
  {
    std::lock_guard lock(mutex_);
    if (available == wifiAvailableSeen_) return;
    wifiAvailableSeen_ = available;
    if (available) {
      next = savedStatus_;
    } else {
      savedStatus_ = status_;
      next = kStatusWiFiLost;
    }
  }
  setStatus(next);
}

void KestroviaPrivate::logResultReceived(const Notification& notification) {
  const bool sent = notification.name == KSTNLogger::kLogSentNotification;
  const std::string title =
      KSTNLocale::GetString(sent ? "Kestrovia log sent" : "Kestrovia log file not sent.");
  const std::string message = KSTNLocale::GetString(
      sent ? "Thank you for your cooperation!"
           : "An error occurred while sending log file. Please try again later.");
  KSTNCommon::showAlertWithType(kLogUploadAlertType, title, message);
}

// ---- accessors ----

std::shared_ptr<KestroviaDelegate> KestroviaPrivate::delegate() const { return libraryDelegate(); }

// The copy made under the lock keeps the features object alive for the caller even if the field
// changes.
std::shared_ptr<FeatureProtocol> KestroviaPrivate::features() const {
  std::lock_guard lock(mutex_);
  return features_;
}

std::optional<std::string> KestroviaPrivate::documentRoot() const {
  std::lock_guard lock(mutex_);
  return documentRoot_;
}

// Returns a copy, since the search may read this on the discovery queue while the app sets it from
// another thread.
std::optional<std::string> KestroviaPrivate::preferredDeviceUuid() const {
  std::lock_guard lock(mutex_);
  return preferredDeviceUUID_;
}

void KestroviaPrivate::setPreferredDeviceUUID(const std::string& uuid) {
  std::lock_guard lock(mutex_);
  preferredDeviceUUID_ = uuid;
}

// ---- service forwards ----

std::optional<std::string> KestroviaPrivate::httpServerUrl() const {
  auto server = KSTNServiceManager::defaultManager().httpServer();
  return server ? server->serverURL() : std::nullopt;
}

void KestroviaPrivate::refreshServices() { KSTNServiceManager::defaultManager().refresh(); }
void KestroviaPrivate::enterBackground() { KSTNServiceManager::defaultManager().backgroundMode(); }
void KestroviaPrivate::terminateAllServices() { KSTNServiceManager::defaultManager().stop(); }
void KestroviaPrivate::loadDevices() { KSTNServiceManager::defaultManager().scanForDevices(); }
void KestroviaPrivate::reloadDevices() {
  KSTNMediaControllerWrapper::defaultWrapper().removePlatinumRendererDevicesAndReload(true);
}

void KestroviaPrivate::connectToOONSession(const std::string& sessionID) {
  auto f = features();
  if (!f || !f->OON_SUPPORT()) return;
  // The ID is not logged: it admits to the relay session.
  KSTNLog(this, "OONFinder connectToDeviceWithSessionID");
  // Without a relay driver the request ends here and the caller is not told.
  if (auto relay = KSTNFamilyDrivers::get(family::keys::kRelay)) relay->joinSession(sessionID);
}

bool KestroviaPrivate::automaticDevicePicker() {
  auto d = delegate();
  // A missing delegate, or one that gives no answer, counts as false.
  return d && d->automaticDevicePicker().value_or(false);
}

void KestroviaPrivate::willStartPlayURL() {
  // The local strong pointer keeps the delegate alive until its callback returns.
  if (auto d = delegate()) d->willStartPlayURL();
}

}  // namespace kst
