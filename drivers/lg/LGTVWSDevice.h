// The driver object of one LG webOS TV: the record the registry holds (in
// its native receiver-app face or its DLNA face) and the SSAP control
// connection to the TV over a secure WebSocket on port 3001: registration
// with the permission manifest, PIN pairing, the client key, the app list,
// the store page, and launching and closing the receiver app.
//
// Threads: created on the finder's thread; everything after runs on the
// MainQueue (the WebSocket client calls its delegate there, timers and delayed
// steps are posted there). Flags read by the engine and the screens are
// atomic. Always held in a std::shared_ptr (the socket's delegate is weak).
//
// Keys: the TV's client key lives in the SecretStore under "key_for_<uuid>"
// and goes only to a TV whose certificate key is the pinned one
// (LGTVCertificatePins); any other TV is registered without it, so it pairs
// by PIN, and its certificate is pinned once it accepts. Neither key nor PIN
// is logged.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "KSTNModel/KSTNRendererDevice.h"
#include "drivers/lg/LGSRWebSocket.h"
#include "drivers/lg/ServiceDescription.h"
#include "drivers/receiverapp/ReceiverAppDevice.h"
#include "platform/Executor.h"

namespace kst {

class LGTVWSDevice;
class SecretStore;
class Settings;

// What the LG finder answers to its devices.
class LGTVWSDeviceDelegate {
 public:
  virtual ~LGTVWSDeviceDelegate() = default;
  virtual void LGTVWSDeviceDetected(const std::shared_ptr<LGTVWSDevice>& device, bool isActive) {
    (void)device;
    (void)isActive;
  }
  virtual void LGTVWSDeviceRemoved(const std::shared_ptr<LGTVWSDevice>& device) { (void)device; }
  virtual void LGTVWSDeviceDidBecomeActive(const std::shared_ptr<LGTVWSDevice>& device) = 0;
  // Whether the receiver app supports this webOS release.
  virtual bool isVersionAvailableForNativeApp(double version) = 0;
};

class OONDevice;

class LGTVWSDevice : public KSTNRendererDevice,
                     public ReceiverAppDevice,
                     public LGSRWebSocketDelegate,
                     public std::enable_shared_from_this<LGTVWSDevice> {
 public:
  using BoolBlock = std::function<void(bool)>;
  // The app-list answer text, the time-out text, or none when no registration could be made.
  using TextBlock = std::function<void(const std::optional<std::string>&)>;

  static constexpr const char* kServiceId = "webOS TV";
  static constexpr uint16_t kSSAPPort = 3001;
  static constexpr const char* kDeviceStateNotification = "KSTNDeviceStateNotification";
  static constexpr const char* kAppCheckTimedOut = "App Check Timed Out";
  static constexpr const char* kKeyPrefix = "key_for_";
  // The remote-control edition's bundle identifier (it opens no socket at creation).
  static constexpr const char* kRemoteEditionIdentifier = "tv.kestrov.lgremote";
  static constexpr int64_t kAppListTimeoutNs = 3 * kNsPerSec;
  static constexpr int64_t kInstallPollNs = 5 * kNsPerSec;
  // Reopening after failed opens: 1 s, doubling, at most 30 s; reset by a successful open.
  static constexpr int64_t kFirstReopenDelayNs = kNsPerSec;
  static constexpr int64_t kMaxReopenDelayNs = 30 * kNsPerSec;
  static constexpr uint64_t kDefaultAcceptableDelayNs = 2'000'000'000;
  static constexpr uint64_t kOldWebOSAcceptableDelayNs = 4'000'000'000;
  static constexpr uint64_t kOldWebOSMinAcceptableDelayNs = 500'000'000;
  static constexpr double kOldWebOSBelow = 3.49;
  static constexpr const char* kProgressNotification =
      "KSTNLGTVWSMediaPlaybackProgressNotificationForDeviceAndMedia";
  static constexpr const char* kNoDataRestartNotification = "KSTNLGTVNoDataRestartMirroring";
  static constexpr int64_t kLoadRepeatNs = 4 * kNsPerSec;
  static constexpr int64_t kFirstSegmentWaitNs = 10 * kNsPerSec;
  static constexpr uint64_t kMissedBeats = 8;
  static constexpr uint64_t kOldWebOSMissedBeats = 22;
  static constexpr uint64_t kStallSpacingNs = 2'000'000'000;
  static constexpr uint64_t kStallDelayStepNs = 500'000'000;
  static constexpr uint64_t kMaxMinAcceptableDelayNs = 6'000'000'000;
  static constexpr uint64_t kMaxSkipNs = 250'000'000;

  enum PlaybackState : int32_t {
    kNone = 0,
    kReady = 1,
    kPlaying = 2,
    kBuffering = 3,
    kPaused = 4,
    kFinished = 5,
    kStopped = 6,
    kError = 7
  };

  enum LaunchState : int32_t { kNotLaunched = 0, kLaunched = 1 };
  enum InstallationState : int32_t { kInstalled = 0, kNotInstalled = 1, kUndetermined = 2 };
  enum ConectionState : int32_t { kPaired = 0, kNotPaired = 1, kRefused = 2 };

  // Where keys, pins and the receiver app id come from. Tests install their own.
  struct Environment {
    SecretStore* secrets = nullptr;  // SecretStore::standard() when null
    Settings* settings = nullptr;    // Settings::standard() when null (the pins)
    uint16_t port = kSSAPPort;
  };
  static void setEnvironment(Environment environment);
  // The receiver app's webOS id, shared by all devices: the feature value,
  // read at every creation; set directly where no features exist (tests).
  static std::string receiverAppId();
  static void setReceiverAppId(const std::string& id);

  // None when "serviceId" is not "webOS TV". A LAN device outside the remote
  // edition opens its socket at once.
  static std::shared_ptr<LGTVWSDevice> initWithDictionary(
      const nlohmann::json& dictionary, std::weak_ptr<LGTVWSDeviceDelegate> delegate);
  static std::shared_ptr<LGTVWSDevice> initWithService(
      const ServiceDescription& service, std::weak_ptr<LGTVWSDeviceDelegate> delegate);
  // A TV reached through the relay: created paired, installed and launched,
  // with no SSAP socket; asks the TV's app through the relay to connect back.
  static std::shared_ptr<LGTVWSDevice> initWithOONDevice(
      const std::shared_ptr<OONDevice>& relayDevice, std::weak_ptr<LGTVWSDeviceDelegate> delegate);
  // CONNECTSOCKET {"ip","port","extension":false}, retried every 0.5 s on the
  // MainQueue until the receiver-app server has started.
  void sendOONDeviceConnectRequest(const std::shared_ptr<OONDevice>& relayDevice);
  ~LGTVWSDevice() override;

  // ---- faces ----
  static bool shouldForceDLNAwithURL(const std::optional<std::string>& url);
  // The remote-control edition keeps the receiver app running between playbacks.
  static bool isRemoteEdition();
  String alias() const override;
  int32_t mrType() const override;
  String uuid() const override;
  String serviceUuid() const { return KSTNRendererDevice::uuid(); }
  std::optional<std::string> getDLNAUUID() const override;
  void setDLNAuuid(String value);
  std::optional<bool> matchesUUID(const std::string& uuid) const override;
  bool isActive() const override { return isActiveLGTVWSDevice_; }
  void setIsActiveLGTVWSDevice(bool value);
  bool oonDevice() const { return isOON_; }
  const char* className() const override { return "LGTVWSDevice"; }
  nlohmann::json descriptionDict() const override;

  // ---- KSTNPlayerPresentation ----
  std::optional<std::string> iconURL() const override { return std::nullopt; }
  std::optional<bool> isIOSDevice() const override { return false; }
  bool supportsNativePlayer() const override { return supportNativePlayer_ && !isActive(); }
  void setSupportsNativePlayer(bool value) override { supportNativePlayer_ = value; }
  std::optional<bool> doesSupportNativePlayerForDevice() const override {
    return supportsNativePlayer();
  }
  std::optional<bool> isNativePlayerRequiredForDevice() const override { return false; }
  std::optional<bool> isConnectionRequired() const override { return !connected_; }
  std::optional<bool> isConnecting() const override { return connecting_.load(); }
  std::optional<bool> isConnected() const override { return connected_.load(); }
  std::optional<double> getDeviceOSVersion() const override { return deviceOSReleaseVersion_; }
  bool isNativePlayerInstalled(BoolBlock completion) override;
  bool requestNativePlayerInstallation() override;
  bool doesNativePlayerSupportAds(BoolBlock completion) override;
  bool sendPin(const std::string& pin, BoolBlock completion) override;
  std::optional<bool> getIsNativeAppInstallOnDeviceCheckedFlag() const override {
    return isNativeAppInstallOnDeviceChecked_.load();
  }
  bool setTVConnectionState(uint8_t state) override;
  bool setTVInstallationState(uint8_t state) override;
  bool setTVLaunchState(uint8_t state) override;
  // Stores the URL the faces look at (the playback itself comes with the receiver app's playback).
  bool setPlaybackURL(std::optional<std::string> url) override;

  // ---- SSAP connection (main queue) ----
  void openSocket(BoolBlock completion);
  void closeSocket();
  void connectApp(const BoolBlock& completion);
  void connectAppWithKey(const std::optional<std::string>& key, const BoolBlock& completion);
  void defaultActionsAfterConnectingResponse(bool success);
  std::optional<std::string> pairingKeyForUUID(const std::optional<std::string>& uuid) const;
  void setPairingForUUID(const std::optional<std::string>& uuid,
                         const std::optional<std::string>& key);
  nlohmann::json manifest() const;

  // ---- receiver app (main queue) ----
  void fetchAPPListWithCompletion(TextBlock completion);
  void appInstallationCheckTimerTimedOut();
  bool isAppInstalledInDevice(const BoolBlock& completion);
  void launchAppStoreIfNotInstalled();
  void launchAppStore();
  void pollToCheckAppInstallationStatus();
  void launchAppWithCompletion(BoolBlock completion, const nlohmann::json& params);
  // With {"ip", "port", "tvIp"} from the receiver-app server.
  void launchAppWithCompletion(BoolBlock completion);
  void closeAppWithCompletion(BoolBlock completion);

  // ---- receiver-app playback (main queue) ----
  void playMedia(const std::string& url, const std::string& contentType);
  void playMediaOnReceiverApp(const std::optional<std::string>& url,
                              const std::string& contentType);
  void play();
  void pauseMedia();
  void resumeMedia() {}
  void seekMedia(uint64_t position);
  void stopMedia();
  void getPosition() {}
  void sendHeartBeat();
  bool isAlive() const;
  bool doesSupportCMAF() const;
  bool sendAppInformationUpdate(const nlohmann::json& information) override;
  void sendWebSocketDetailViaAppLaunch();
  int32_t playbackState() const { return playbackState_; }
  bool shouldPlayOnReady() const { return shouldPlayOnReady_; }
  bool gotFirstSegment() const { return gotFirstSegment_; }
  std::optional<std::string> sessionId() const;

  // ---- ReceiverAppDevice (main queue) ----
  ReceiverAppFamily receiverAppFamily() const override { return ReceiverAppFamily::kLG; }
  void processMessage(const nlohmann::json& message) override;
  std::optional<std::string> alternateHost() const override;
  void setAlternateHost(const std::string& host) override;
  bool isReceiverAppLaunched() const override { return launchState_ == kLaunched; }

  // ---- latency model (any thread) ----
  std::optional<uint64_t> durationToSkipFrameInNanoSec(uint64_t startTimeNs,
                                                       uint64_t accumulatedSkippedFrameTime,
                                                       uint32_t fps,
                                                       uint32_t maxKeyFrameInterval) override;
  uint64_t durationToSkipFrameInNanoSecForCMAFStream(uint64_t startTimeNs,
                                                     uint64_t accumulatedSkippedFrameTime,
                                                     uint32_t fps, uint32_t maxKeyFrameInterval);
  double playbackAccelerationMarginSec() const override;
  void setPlaybackAccelerationMarginSec(double seconds) override;
  // What a status's "position" and "buffer" (seconds) tell the model, at `now`.
  void takeStatusTimes(const nlohmann::json& position, const nlohmann::json& buffer, uint64_t now);
  // A counted or ignored stall at `now`.
  void bufferingStarted(uint64_t now);
  // PLAY resets the stall count and instants.
  void resetStallsAt(uint64_t now);
  uint64_t buffer() const { return buffer_; }
  uint64_t totalBuffer() const { return totalBuffer_; }
  uint64_t totalBufferCount() const { return totalBufferCount_; }
  uint64_t lastKnownPosition() const { return lastKnownPosition_; }
  uint64_t lastPositionUpdateTime() const { return lastPositionUpdateTime_; }
  // Tests: the webOS release the TV reported.
  void setDeviceOSReleaseVersionForTests(double version) { deviceOSReleaseVersion_ = version; }

  // ---- LGSRWebSocketDelegate (main queue) ----
  void webSocketDidOpen(LGSRWebSocket& webSocket) override;
  void webSocketDidReceiveMessage(LGSRWebSocket& webSocket, const LGSRMessage& message) override;
  void webSocketDidFailWithError(LGSRWebSocket& webSocket, const Error& error) override;
  void webSocketDidClose(LGSRWebSocket& webSocket, int code,
                         const std::optional<std::string>& reason, bool wasClean) override;
  void webSocketDidGetCertificates(LGSRWebSocket& webSocket,
                                   const std::optional<std::vector<std::string>>& list) override;
  void webSocketDidGetPeerKeySHA256(LGSRWebSocket& webSocket, const std::string& sha256) override;

  // ---- state, readable from any thread ----
  bool connected() const { return connected_; }
  bool connecting() const { return connecting_; }
  bool socketOpened() const { return socketOpened_; }
  bool socketOpening() const { return socketOpening_; }
  bool supportNativePlayer() const { return supportNativePlayer_; }
  bool didReceiveInvalidPinError() const { return didReceiveInvalidPinError_; }
  int32_t launchState() const { return launchState_; }
  int32_t installationState() const { return installationState_; }
  int32_t conectionState() const { return conectionState_; }
  double deviceOSReleaseVersion() const { return deviceOSReleaseVersion_; }
  uint64_t acceptableDelay() const { return acceptableDelay_; }
  uint64_t minAcceptableDelay() const { return minAcceptableDelay_; }
  std::optional<std::string> curLaunchSessionId() const;
  bool connectedWithReceiverApp() const { return connectedWithReceiverApp_; }
  // How many sockets this device has opened (reopen pacing, tests).
  uint64_t socketOpenCount() const { return socketOpenCount_; }

 private:
  LGTVWSDevice() = default;
  void setUp(const nlohmann::json& dictionary, std::weak_ptr<LGTVWSDeviceDelegate> delegate);
  void openAtCreation();
  int64_t nextReopenDelay();
  bool isCurrent(const LGSRWebSocket& webSocket) const { return socket_.get() == &webSocket; }
  // The current socket failed or was closed.
  void socketEnded();
  bool sendText(const std::string& text);
  bool sendObject(const nlohmann::json& object);
  // Whether the stored key may go to the TV at the other end of the socket.
  bool keyMayGo() const;
  void handleAnswer(const std::string& text);
  void tellDelegateBecameActive();
  std::shared_ptr<LGTVWSDeviceDelegate> delegate() const { return delegate_.lock(); }
  void flushAppListCompletions(const std::optional<std::string>& text);
  void markInstalledFromAnswer(const std::optional<std::string>& answer);
  bool sendCommand(const nlohmann::json& command);
  void startHeartBeatChain();
  void heartBeat(uint64_t generation);
  void observeServerStarts();
  void closeAppAfter(const std::string& why, bool clearLaunchSession);
  uint64_t nowNs() const;

  // Flags the engine and the screens read.
  std::atomic<bool> supportNativePlayer_{true};
  std::atomic<bool> isActiveLGTVWSDevice_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> isOON_{false};
  std::atomic<bool> isNativeAppInstallOnDeviceChecked_{false};
  std::atomic<bool> socketOpened_{false};
  std::atomic<bool> socketOpening_{false};
  std::atomic<bool> connecting_{false};
  std::atomic<bool> didReceiveInvalidPinError_{false};
  std::atomic<bool> connectedWithReceiverApp_{false};
  std::atomic<int32_t> launchState_{kNotLaunched};
  std::atomic<int32_t> installationState_{kUndetermined};
  std::atomic<int32_t> conectionState_{kNotPaired};
  std::atomic<double> deviceOSReleaseVersion_{0};
  std::atomic<uint64_t> acceptableDelay_{kDefaultAcceptableDelayNs};
  std::atomic<uint64_t> minAcceptableDelay_{kDefaultAcceptableDelayNs / 2};
  std::atomic<uint64_t> secondsBetweenHeartBeat_{1};
  std::atomic<uint64_t> lastHearingTime_{0};
  std::atomic<uint64_t> socketOpenCount_{0};
  std::atomic<int32_t> playbackState_{kNone};
  std::atomic<bool> shouldPlayOnReady_{false};
  std::atomic<bool> isLoadCalledWithoutUrl_{false};
  std::atomic<bool> gotFirstSegment_{false};
  std::atomic<bool> sendNewWebSocketDetail_{false};
  // Latency model.
  std::atomic<uint64_t> buffer_{0}, totalBuffer_{0}, totalBufferCount_{0}, lastKnownPosition_{0},
      lastPositionUpdateTime_{0}, lastStalledTime_{0}, lastDelayModificationTime_{0};

  // Main queue only.
  BoolBlock socketOpenCB_, registeredCB_, openedAppCB_, closedAppCB_;
  std::optional<std::string> registeredKey_;
  BoolBlock registeredCompletion_;
  std::weak_ptr<LGTVWSDeviceDelegate> delegate_;
  std::shared_ptr<LGSRWebSocket> socket_;
  std::optional<std::string> peerKeySHA256_;  // of the current socket's TV
  TimerHandle AppInstallationCheckTimer_;
  int64_t reopenDelayNs_ = kFirstReopenDelayNs;
  TimerHandle reopenTimer_;
  uint64_t heartBeatGeneration_ = 0;
  bool observingServerStarts_ = false;
  std::string pType_;
  std::optional<std::string> pStringUrl_;

  std::mutex appListMutex_;  // guards gotAppListCBs_
  std::vector<TextBlock> gotAppListCBs_;

  mutable std::mutex mutex_;  // the texts below
  String DLNAuuid_, pURL_, curLaunchSessionId_, sessionId_, alternateHost_;
};

}  // namespace kst
