// The one object through which the library drives Cast receivers.
//
// Discovery: every receiver the scanner finds becomes a ChromecastDevice,
// listed here and registered with the renderer registry once its
// description is read; devices that go offline are removed again.
// Playback: one receiver at a time. A play request opens a connection,
// launches the receiver application (1.0 s after the connection), loads the
// media (1.0 s after the application is up) and arms a 20.0 s watchdog; a
// broken connection is reconnected 1.0 s later until the device goes offline
// or `disconnect` ends the session. State, failures and availability reach
// the façade as notifications on the default center.
//
// Threads: lives on the main queue. The connection's and the receiver
// controller's callbacks arrive on the connection's strand and are posted to
// the main queue before they touch anything; a device's heartbeat reports
// offline from a worker. The device list is guarded by its own lock, which is
// never held while waiting for the main queue. Every delay runs on the main
// queue's clock.
#pragma once

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KSTNDLNA/Control/Kestrovia_DevicesAndMedia.h"
#include "KSTNDLNA/Tessacast/ChromecastDevice.h"
#include "KSTNDLNA/Tessacast/OCDefaultMediaReceiverController.h"
#include "KSTNDLNA/Tessacast/OCDeviceManager.h"
#include "KSTNDLNA/Tessacast/OCDeviceScanner.h"
#include "KSTNModel/MediaItems/KSTNPlaybackOptions.h"
#include "platform/Executor.h"

namespace kst {

class ChromecastController : public ChromecastDeviceDelegate,
                             public OCDeviceManagerDelegate,
                             public OCDefaultMediaReceiverControllerDelegate,
                             public std::enable_shared_from_this<ChromecastController> {
 public:
  // The reports the façade follows, under its names.
  using Facade = Kestrovia_DevicesAndMedia;
  static constexpr const char* kStateNotification = Facade::kCastStateNotification;
  static constexpr const char* kFailureNotification = Facade::kCastFailureNotification;
  static constexpr const char* kAvailabilityNotification = Facade::kCastAvailabilityNotification;
  static constexpr const char* kStateKey = Facade::kCastStateKey;
  static constexpr const char* kDurationKey = Facade::kCastDurationKey;
  static constexpr const char* kFailureReasonKey = Facade::kCastFailureReasonKey;
  static constexpr const char* kFailureHeaderKey = Facade::kCastFailureHeaderKey;
  static constexpr const char* kFailureMessageKey = Facade::kCastFailureMessageKey;
  static constexpr const char* kCurrentDeviceChangedNotification =
      "KSTNCurrentDeviceChangedNotification";
  // The application launched until the service manager sets the feature's id.
  static constexpr const char* kDefaultAppIDSetting = "KSTNChromecastDefaultAppID";
  static constexpr const char* kBuiltInAppID = "CC1AD845";
  static constexpr const char* kClientPackageName = "tv.kestrov.Kestrovia";
  static constexpr int64_t kStepNs = 1'000'000'000;
  static constexpr int64_t kWatchdogNs = 20'000'000'000;

  static std::shared_ptr<ChromecastController> sharedInstance();
  // A controller of its own (tests); sharedInstance() is the library's.
  static std::shared_ptr<ChromecastController> create();
  ~ChromecastController() override;
  ChromecastController(const ChromecastController&) = delete;
  ChromecastController& operator=(const ChromecastController&) = delete;

  // Connections on this io_context instead of the library's network context (tests).
  void setNetworkContext(boost::asio::io_context* context) { networkContext_ = context; }
  OCDeviceScanner& scanner() { return *scanner_; }

  // ---- discovery ----
  void scanChromecastDevices();
  void stopScanningChromecastDevices();
  // Clears the list; restarts the scan only when it was scanning.
  void reloadChromecastDevice();
  void clearDeviceList();
  std::shared_ptr<ChromecastDevice> deviceAtIndex(int64_t index) const;
  int64_t indexOfOCDeviceWithfriendlyName(const std::shared_ptr<OCDevice>& device) const;
  std::vector<std::shared_ptr<ChromecastDevice>> devices() const;
  bool allowNewDevices() const { return allowNewDevices_; }
  // Takes devices without browsing (tests report devices themselves).
  void acceptNewDevices(bool accept) { allowNewDevices_ = accept; }
  void deviceDidComeOnline(const std::shared_ptr<OCDevice>& device);
  // From any thread (a heartbeat reports from a worker).
  void deviceDidGoOffline(const std::shared_ptr<OCDevice>& device) override;

  // ---- playback (main queue) ----
  void setAppID(std::string id);
  const std::string& appID() const { return appID_; }
  void playOnDevice(const std::shared_ptr<KSTNRendererDevice>& device, const std::string& url,
                    const std::string& title,
                    const std::shared_ptr<const KSTNPlaybackOptions>& options);
  void continuePlayback(const std::shared_ptr<ChromecastDevice>& device, const std::string& url,
                        const std::string& title,
                        const std::shared_ptr<const KSTNPlaybackOptions>& options);
  void loadMedia(const std::string& url, const std::shared_ptr<const KSTNPlaybackOptions>& options);
  static bool isHLSURL(const std::string& url);
  // The media URL and content type a load sends for `url`, the HLS proxy
  // aside; none when the streaming server has no URL (mirroring).
  struct MediaChoice {
    std::string url, contentType;
    bool viaHLSProxy = false;
  };
  static std::optional<MediaChoice> chooseMedia(const std::string& url,
                                                const KSTNPlaybackOptions* options,
                                                const std::optional<std::string>& serverURL);
  void connectToDevice(const std::shared_ptr<OCDevice>& device, std::function<void()> completion,
                       bool startApplication);
  void connectToDevice(const std::shared_ptr<OCDevice>& device);
  void launchApplication();
  void stopApplication();
  void disconnect();
  void cleanup();
  void pause();
  void seekToPosition(double seconds);
  void stop();
  void play();
  void sendAppDetails(const std::string& details) override;
  void handlePlaybackFailure(const std::optional<Error>& error);
  void updateStatus(std::shared_ptr<const OCMediaStatus> status);

  // ---- read by tests ----
  int32_t playbackAttempt() const { return playbackAttempt_; }
  std::shared_ptr<OCDeviceManager> deviceManager() const { return deviceManager_; }
  std::shared_ptr<OCDefaultMediaReceiverController> receiverApp() const { return receiverApp_; }
  std::shared_ptr<const OCMediaStatus> status() const { return status_; }
  bool reconnectPending() const { return disconnectReceived_; }

  // ---- OCDeviceManagerDelegate (strand) ----
  void deviceManagerDidConnect(OCDeviceManager& manager) override;
  void deviceManager(OCDeviceManager& manager, const std::optional<Error>& error) override;
  void deviceManagerDidDisconnectWithError(OCDeviceManager& manager,
                                           const std::optional<Error>& error) override;

  // ---- OCDefaultMediaReceiverControllerDelegate (strand) ----
  void applicationDidLaunchSuccessfully() override;
  void applicationFailedToLaunchWithError(const std::string& reason) override;
  void mediaDidLoadSuccessfully(int64_t sessionID) override;
  void mediaReceiverController(OCDefaultMediaReceiverController& controller,
                               const OCMediaReceiverStatus& status) override;
  void mediaReceiverController(OCDefaultMediaReceiverController& controller,
                               const std::shared_ptr<const OCMediaStatus>& status) override;

 private:
  ChromecastController();
  void start();
  // Runs work on the main queue while this controller lives.
  void onMain(std::function<void(ChromecastController&)> work);
  void sendLoad(const std::string& url, const std::string& contentType);
  void reconnect();
  bool isCurrentManager(const OCDeviceManager& manager) const;

  // Main queue only.
  bool allowNewDevices_ = false;
  int32_t playbackAttempt_ = 0;
  // The attempt whose failure was last reported: one report per attempt.
  int32_t failureReportedAttempt_ = -1;
  bool disconnectReceived_ = false;
  // A session the user wants: reconnects go on only while it holds.
  bool sessionWanted_ = false;
  TimerHandle reconnectTimer_;
  bool shouldStartApplication_ = false;
  int64_t sessionID_ = 0;
  std::function<void()> completion_;
  std::shared_ptr<OCDeviceManager> deviceManager_;
  std::shared_ptr<OCDevice> device_;
  std::shared_ptr<const OCMediaStatus> status_;
  std::shared_ptr<OCDefaultMediaReceiverController> receiverApp_;
  std::string urlToPlay_;
  std::string appID_;
  std::string previousURL_;
  boost::asio::io_context* networkContext_ = nullptr;

  std::unique_ptr<OCDeviceScanner> scanner_;
  std::shared_ptr<OCDeviceScannerListener> listener_;

  mutable std::mutex listMutex_;
  std::vector<std::shared_ptr<ChromecastDevice>> chromeCastDevices_;
};

}  // namespace kst
