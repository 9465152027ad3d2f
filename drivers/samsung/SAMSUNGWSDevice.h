// The renderer device of a Samsung Tizen TV whose companion receiver app can
// play our stream. It stands in the registry in place of the TV's DLNA
// renderer and answers `alias`, `uuid` and `mrType` afresh on every call: the
// receiver-app face (type 5, the TV's address as uuid) once the app was found
// installed, else the DLNA face (type 1, the DLNA renderer's uuid).
//
// Over the TV's REST interface (http://<host>:8001/api/v2/applications/<id>)
// it checks whether the app is installed, opens the app's store page and
// launches the app; the app then connects back to the receiver-app server
// (WSServer), which hands its status messages to processMessage.
//
// Threads: state changes run on the MainQueue; REST requests and the address
// publication run on the WorkerPool and report back to the MainQueue, so the
// main queue never waits on the TV. The presentation may be read from any
// thread (the fields it reads are atomic or locked). Always held in a
// std::shared_ptr (callbacks hold it weakly).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "KSTNModel/KSTNRendererAliases.h"
#include "KSTNModel/KSTNRendererDevice.h"
#include "drivers/receiverapp/ReceiverAppDevice.h"
#include "platform/Executor.h"

namespace kst {

class SAMSUNGWSDevice;

// What a Samsung device tells its finder.
class WSDeviceDelegate {
 public:
  virtual ~WSDeviceDelegate() = default;
  virtual void WSDeviceDetected(const std::shared_ptr<SAMSUNGWSDevice>& device, bool isActive) = 0;
  virtual void WSDeviceRemoved(const std::shared_ptr<SAMSUNGWSDevice>& device) = 0;
  virtual void WSDeviceDidBecomeActive(const std::shared_ptr<SAMSUNGWSDevice>& device) = 0;
};

// The renderer registry as the Samsung driver uses it (the library's registry
// by default; tests record the calls). Called on the MainQueue.
class SamsungRegistry {
 public:
  virtual ~SamsungRegistry() = default;
  virtual void addMediaRenderer(const std::shared_ptr<KSTNRendererDevice>& device);
  virtual void removeDeviceWithUUID(const std::string& uuid);
  virtual std::optional<std::string> currentDeviceHost();
  virtual void unsetCurrentDevice();
  static std::shared_ptr<SamsungRegistry> library();
};

class SAMSUNGWSDevice : public KSTNRendererDevice,
                        public ReceiverAppDevice,
                        public std::enable_shared_from_this<SAMSUNGWSDevice> {
 public:
  static constexpr std::string_view kNativeAlias = aliases::kSamsungTVNative;
  static constexpr std::string_view kManualAlias = aliases::kSamsungTVNativeManual;
  static constexpr std::string_view kDLNAAlias = aliases::kSamsungTV;
  static constexpr const char* kRelaySuffix = "_oon";
  static constexpr const char* kChannelId = "com.kestrovia.samsung.channel";
  static constexpr uint16_t kRESTPort = 8001;
  static constexpr int64_t kInstallCheckTimeoutMs = 3'000;
  // The launch request waits as long as a URL session's default; a setting.
  static constexpr const char* kLaunchTimeoutKey = "samsungLaunchTimeoutMs";
  static constexpr int64_t kDefaultLaunchTimeoutMs = 60'000;
  static constexpr size_t kMaxRESTBodyBytes = 64 * 1024;
  static constexpr int64_t kInstallPollNs = 5 * kNsPerSec;
  static constexpr uint64_t kMaxInstallPolls = 10;  // 11 re-checks in all
  static constexpr const char* kProgressNotification =
      "KSTNWSMediaPlaybackProgressNotificationForDeviceAndMedia";
  static constexpr const char* kUnauthorizedNotification = "RendererUnauthorizedDeviceNotification";
  static constexpr const char* kDeviceStateNotification = "KSTNDeviceStateNotification";

  enum NativeAppState : int32_t {
    kAppNotInstalled = 0,
    kAppInstalled = 1,
    kAppConnected = 3,
    kAppServerClosed = 4,
  };

  struct Config {
    std::string appId, appIdWAS;
    std::shared_ptr<SamsungRegistry> registry;  // none: the library's
    // Tests: the certificate authority of their publishing service.
    std::string publishCAFile;
  };
  // appId and appIdWAS from the library's feature object.
  static Config libraryConfig();

  SAMSUNGWSDevice(const KSTNRendererDevice& renderer, std::weak_ptr<WSDeviceDelegate> delegate,
                  Config config);
  static std::shared_ptr<SAMSUNGWSDevice> initWithDevice(const KSTNRendererDevice& renderer,
                                                         std::weak_ptr<WSDeviceDelegate> delegate,
                                                         Config config = libraryConfig());

  // ---- presentation, computed on every call ----
  String alias() const override;
  String uuid() const override;
  int32_t mrType() const override;
  bool isActive() const override { return isActiveWSDevice_; }
  const char* className() const override { return "SAMSUNGWSDevice"; }
  // The stored uuid: the TV's address ("_oon" added for a relay TV).
  String storedUUID() const { return KSTNRendererDevice::uuid(); }
  bool isRelayDevice() const;

  // ---- KSTNPlayerPresentation ----
  String iconURL() const override { return std::nullopt; }
  std::optional<bool> isIOSDevice() const override { return false; }
  bool canControlVolume() const override { return false; }
  bool canMute() const override { return false; }
  std::optional<bool> isNativePlayerRequiredForDevice() const override { return false; }
  std::optional<bool> doesNativePlayerNeedOriginalResolution() const override { return false; }
  // Both clear the playback URL first, so the device answers type 1 until the next one.
  bool supportsNativePlayer() const override;
  std::optional<bool> doesSupportNativePlayerForDevice() const override;
  void setSupportsNativePlayer(bool value) override { supportNativePlayer_ = value; }
  std::optional<bool> isConnected() const override { return isConnectionAllowOnTV_.load(); }
  std::optional<bool> isNativeAppConnected() const override {
    return isConnectionNativeAppAllowOnTV_.load();
  }
  bool isNativePlayerInstalled(BoolBlock completion) override;
  bool requestNativePlayerInstallation() override;
  bool launchNativePlayerIfRequired(BoolBlock completion) override;
  bool doesNativePlayerSupportAds(BoolBlock completion) override;
  std::optional<std::string> getDLNAUUID() const override;
  std::optional<bool> getIsNativeAppInstallOnDeviceCheckedFlag() const override {
    return isNativeAppInstallOnDeviceChecked_.load();
  }
  bool sendAppInformationUpdate(const nlohmann::json& information) override;
  std::optional<bool> doesNativePlayerHandleStreamOrientation() const override {
    return isReceiverAppRotationEnabled_.load();
  }
  // Main queue. Re-registers the device when the face flips.
  bool setPlaybackURL(std::optional<std::string> url) override;
  std::optional<std::string> playbackURL() const;

  // ---- ReceiverAppDevice (main queue) ----
  ReceiverAppFamily receiverAppFamily() const override { return ReceiverAppFamily::kSamsung; }
  void processMessage(const nlohmann::json& message) override;
  void wsServerSocketClosed() override;
  std::function<void()> socketServerReady() const override;

  // ---- the finder's and the façade's calls (main queue) ----
  void setIsActiveWSDevice(bool value);
  bool doesSupportCMAF() const { return isCMAF_; }
  void playMedia(const std::string& url, const std::string& contentType);
  void play();
  void pauseMedia();
  void seekMedia(uint64_t seconds);
  void stopMedia();
  void resumeMedia() {}
  void getPosition() {}
  void checkReceiverAppInstalledOrNot();
  void setReceiverAppInstallStatusCB(BoolBlock callback);
  void checkDeviceStateAfterInstallCommand();
  bool isSamsungNativeAppInstalledOnTV() const;
  bool isCommunicationChannelActive() const { return false; }
  // Relay TVs: "_oon" added to the stored uuid and the DLNA uuid.
  void markAsRelayDevice();

  // YES for a file URL or the software-encoder stream, unless the URL says "ferlaxo".
  static bool shouldForceDLNAwithURL(const std::optional<std::string>& url);
  // "http://<host>:8001/api/v2/applications/<id, percent-encoded>"
  static std::string applicationURL(const std::string& host, const std::string& appId);

  // ---- state, any thread ----
  int32_t playbackState() const { return playbackState_; }
  int32_t nativeAppState() const { return nativeAppState_; }
  bool isReceiverAppFound() const { return isReceiverAppFound_; }
  bool isInstallPageLaunched() const { return isInstallPageLaunched_; }
  uint64_t installationPollingFlag() const { return installationPollingFlag_; }
  bool shouldPlayOnReady() const { return shouldPlayOnReady_; }
  const std::string& appId() const { return config_.appId; }
  const std::string& appIdWAS() const { return config_.appIdWAS; }

  nlohmann::json descriptionDict() const override;

 private:
  void checkWhetherAppInstalledInDevice(const std::function<void()>& completion);
  void connectAppAsync(const BoolBlock& completion);
  void launchAppStoreInstallPage();
  void launchAppWithCompletion(std::function<void(bool)> completion);
  void sendLoad(const std::string& url);
  bool send(const nlohmann::json& command);
  void postProgress(const nlohmann::json& status);
  void postUnauthorized(int code);
  SamsungRegistry& registry() const;
  bool isCurrentHost() const;
  // The host and the app id as the REST requests need them.
  std::string restURL(const std::string& appId) const;

  const Config config_;
  std::weak_ptr<WSDeviceDelegate> delegate_;
  mutable std::mutex mutex_;                 // the fields below
  mutable std::optional<std::string> pURL_;  // cleared by the const supportsNativePlayer
  std::string DLNAuuid_;
  std::function<void(bool)> connectionCompletionBlock_;  // main queue
  std::function<void()> socketServerReady_;
  BoolBlock receiverAppInstallStatusCB_;

  std::atomic<bool> supportNativePlayer_{true};
  std::atomic<bool> isActiveWSDevice_{false};
  std::atomic<bool> shouldPlayOnReady_{false};
  std::atomic<bool> isInstallPageLaunched_{false};
  std::atomic<bool> isReceiverAppFound_{false};
  std::atomic<bool> isReceiverAppRotationEnabled_{false};
  std::atomic<bool> isCMAF_{false};
  std::atomic<bool> isConnectionAllowOnTV_{false};
  std::atomic<bool> isConnectionNativeAppAllowOnTV_{false};
  std::atomic<bool> isNativeAppInstallOnDeviceChecked_{false};
  std::atomic<int32_t> playbackState_{0};
  std::atomic<int32_t> nativeAppState_{kAppNotInstalled};
  std::atomic<uint64_t> installationPollingFlag_{0};
};

}  // namespace kst
