// The casting library's core: starts the library once, keeps the host's
// delegate (weak) and feature flags, publishes the library status and
// re-posts a few internal notifications under public names.
//
// Start runs on the caller's thread (the main queue in the application);
// notification handlers run where the notification center delivers them (the
// main queue). Status changes reach the delegate and
// "KestroviaStatusChangedNotification" on the thread that made them; no
// delegate call is made under the core's lock.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "KSTNCommon/FeatureProtocol.h"
#include "KSTNCommon/KestroviaDelegate.h"

namespace kst {

struct Notification;

class KestroviaPrivate {
 public:
  static constexpr int kStatusNotStarted = 0;
  static constexpr int kStatusWiFiLost = 7;
  static constexpr int kStatusStarting = 8;
  static constexpr int kStatusRunning = 9;
  static constexpr int kLogUploadAlertType = 3;
  static constexpr const char* kStatusChangedNotification = "KestroviaStatusChangedNotification";
  static constexpr const char* kFallbackCapabilitiesResource = "FallbackCapabilities";

  // Created on first use; applies the fallback capability list when the
  // Library holds no "RendererCapabilities.plist".
  static KestroviaPrivate& sharedInstance();

  KestroviaPrivate(const KestroviaPrivate&) = delete;
  KestroviaPrivate& operator=(const KestroviaPrivate&) = delete;

  // Once per process; a second start logs two lines and changes nothing.
  void startWithDelegate(std::weak_ptr<KestroviaDelegate> delegate,
                         std::shared_ptr<FeatureProtocol> features);
  void startWithDocumentRoot(const std::string& documentRoot,
                             std::weak_ptr<KestroviaDelegate> delegate,
                             std::shared_ptr<FeatureProtocol> features);
  void startWithDelegateAndAppName(std::weak_ptr<KestroviaDelegate> delegate,
                                   const std::string& name,
                                   std::shared_ptr<FeatureProtocol> features);
  void startWithDelegateChromecastAppID(std::weak_ptr<KestroviaDelegate> delegate,
                                        const std::string& id,
                                        std::shared_ptr<FeatureProtocol> features);
  void startWithDelegateRokuChannelID(std::weak_ptr<KestroviaDelegate> delegate,
                                      const std::string& id,
                                      std::shared_ptr<FeatureProtocol> features);

  std::shared_ptr<KestroviaDelegate> delegate() const;
  std::shared_ptr<FeatureProtocol> features() const;
  int status() const { return status_; }
  // None before start; "" after the plain start.
  std::optional<std::string> documentRoot() const;
  bool getExtension() const { return extension_; }
  void setExtension(bool extension) { extension_ = extension; }
  std::optional<std::string> preferredDeviceUuid() const;
  void setPreferredDeviceUUID(const std::string& uuid);
  bool runUPNPInExtension() const { return true; }

  // Stores the status, tells the delegate, then posts the status notification here.
  void setStatus(int status);

  std::optional<std::string> httpServerUrl() const;
  void refreshServices();
  void enterBackground();
  void terminateAllServices();
  void loadDevices();
  void reloadDevices();
  void connectToOONSession(const std::string& sessionID);

  // For the movie-player observer: the delegate's answer, NO when it has none.
  bool automaticDevicePicker();
  void willStartPlayURL();

 private:
  KestroviaPrivate();
  void wifiAvailabilityChanged();
  void logResultReceived(const Notification& notification);
  void relay(const char* from, const char* to, const char* logLine);

  static std::atomic_flag started_;
  std::atomic<int> status_{kStatusNotStarted};
  std::atomic<bool> extension_{false};

  mutable std::mutex mutex_;  // the fields below
  std::shared_ptr<FeatureProtocol> features_;
  std::optional<std::string> documentRoot_, preferredDeviceUUID_;
  int savedStatus_ = kStatusNotStarted;
  // The availability the Wi-Fi handler last acted on: a report that arrives
  // late, after start already saw the same state, changes nothing.
  bool wifiAvailableSeen_ = false;
};

}  // namespace kst
