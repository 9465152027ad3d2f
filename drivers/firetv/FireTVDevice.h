// The record of one Amazon Fire TV: up to three detections of the same TV in
// one object (its DIAL server, our receiver app's DLNA renderer, the relay)
// and the DIAL requests that find out whether the receiver app is installed
// or running and launch it. With the receiver app the TV is played as a plain
// DLNA renderer ("FireTV", type 1); a DIAL-only TV stands as "FIRETVDIAL",
// type 5.
//
// Threads: DIAL requests block, so they run on the WorkerPool and never on the
// MainQueue (the request function asserts it); their answers, the readiness
// ticks and the registry changes run on the MainQueue. Fields are read from
// any thread under the record's lock. Always held in a std::shared_ptr.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "KSTNModel/KSTNRendererDevice.h"
#include "drivers/receiverapp/ReceiverAppDevice.h"
#include "platform/Clock.h"

namespace kst {

class FireTVDevice;
class KSTNMediaControllerWrapper;

// The Fire TV finder as its devices see it; called on the MainQueue.
class FireTVDeviceDelegate {
 public:
  virtual ~FireTVDeviceDelegate() = default;
  virtual void FireTVDeviceDetected(const std::shared_ptr<FireTVDevice>& device, bool isActive) = 0;
  virtual void FireTVDeviceRemoved(const std::shared_ptr<FireTVDevice>& device) = 0;
  virtual void FireTVDeviceDidBecomeActive(const std::shared_ptr<FireTVDevice>& device) = 0;
};

class OONDevice;

class FireTVDevice : public KSTNRendererDevice,
                     public ReceiverAppDevice,
                     public std::enable_shared_from_this<FireTVDevice> {
 public:
  using DevicePtr = std::shared_ptr<KSTNRendererDevice>;
  static constexpr const char* kNoIP = "FireTVFlingNoIP";
  // Set when readiness fails and cleared with the receiver app lost (read by the screens).
  static constexpr const char* kAliasFireTVKey = "AliasFireTV";
  // Readiness after a launch: 1,200 questions 1/60 s apart, nominally 20 s.
  static constexpr double kReadinessRate = 60.0;
  static constexpr double kReadinessDurationSec = 20.0;
  static constexpr int kReadinessQuestions = 1200;
  static constexpr int64_t kPlayRetryNs = 500 * kNsPerMs;
  // A PLAY waits for the server and the TV's app this many tries (20 s) at most.
  static constexpr int kMaxPlayTries = 40;
  static constexpr size_t kMaxDialBody = 1u << 20;

  // `registry`: none → the process's. `finder` gets the removal of a failed DIAL check.
  static std::shared_ptr<FireTVDevice> initFireTVDialDevice(
      const DevicePtr& record, std::weak_ptr<FireTVDeviceDelegate> delegate,
      const std::string& dialAppName, KSTNMediaControllerWrapper* registry = nullptr);
  static std::shared_ptr<FireTVDevice> initWithFireTVDMRDevice(
      const DevicePtr& record, KSTNMediaControllerWrapper* registry = nullptr);
  // A Fire TV reached through the relay: "FireTVOON", identity the relay
  // device's uuid; asks the TV's app through the relay to connect back
  // (with FIRETV_SUPPORT), and is registered when the app reports "connected".
  static std::shared_ptr<FireTVDevice> initWithOONDevice(
      const std::shared_ptr<OONDevice>& relayDevice,
      KSTNMediaControllerWrapper* registry = nullptr);
  // CONNECTSOCKET {"ip","port"} of the receiver-app server, through the relay;
  // retried every 0.5 s on the MainQueue until the server has started.
  void sendOONDeviceConnectRequest(const std::shared_ptr<OONDevice>& relayDevice);
  void updateFireTVDialDevicePropertiesInDevice(const DevicePtr& record,
                                                const std::string& dialAppName);
  void updateFireTVDMRDevicePropertiesInDevice(const DevicePtr& record);
  // The finder that hears of a failed DIAL check (the DIAL delegate or not).
  void setFinder(std::weak_ptr<FireTVDeviceDelegate> finder);

  // ---- DIAL (blocking: off the MainQueue) ----
  // The app's DIAL URL: `appUrl` + `dialAppName`, only while `appUrl` is http
  // on the description's host; none otherwise.
  std::optional<std::string> dialURL() const;
  bool launchFireTVApp();
  bool isFireTVAppRunningThroughDial();
  std::optional<std::string> requestToURL(const std::string& url, const std::string& method);
  // Runs on the WorkerPool, completes on the MainQueue.
  void isFireTVAppInstalledThroughDial(const BoolBlock& completion);

  // MainQueue: forgets the receiver app (back to "FIRETVDIAL").
  void resetBackToBaseDeviceState();

  // ---- identity ----
  String uuid() const override;
  std::string firstAddedDeviceUuid() const;
  int32_t mrType() const override;
  String alias() const override;
  std::string ipAddress() const;
  String host() const override { return ipAddress(); }
  bool isActive() const override { return isActiveFireTVDevice_; }
  String iconURL() const override { return std::nullopt; }
  bool supportsNativePlayer() const override { return true; }
  std::optional<bool> doesSupportNativePlayerForDevice() const override { return true; }
  std::optional<bool> isNativePlayerRequiredForDevice() const override { return true; }

  // ---- KSTNPlayerPresentation ----
  bool isNativePlayerInstalled(BoolBlock completion) override;
  // Asks DIAL, so off the MainQueue only; asked on it, it answers NO without
  // asking (the main queue never waits on the network, nor answers an old
  // DIAL answer).
  std::optional<bool> isNativePlayerReady() const override;
  // The same question asked on the WorkerPool, the answer posted to the MainQueue.
  bool checkNativePlayerReady(BoolBlock completion) override;
  bool requestNativePlayerInstallation() override { return true; }
  bool launchNativePlayerIfRequired(BoolBlock completion) override;
  bool sendAppInformationUpdate(const nlohmann::json& info) override;

  // ---- receiver app (MainQueue) ----
  ReceiverAppFamily receiverAppFamily() const override { return ReceiverAppFamily::kFireTV; }
  void processMessage(const nlohmann::json& message) override;
  // Retried every 0.5 s until sent, kMaxPlayTries at most; a newer play ends
  // the retries of an older one.
  void playMedia(const std::string& url, const std::string& contentType);

  const char* className() const override { return "FireTVDevice"; }

  // ---- fields ----
  bool isFirstDetectedDeviceDial() const { return isFirstDetectedDeviceDial_; }
  bool isOON() const { return isOON_; }
  bool isActiveFireTVDevice() const { return isActiveFireTVDevice_; }
  void setIsActiveFireTVDevice(bool value) { isActiveFireTVDevice_ = value; }
  double progress() const { return progress_; }
  std::string url() const;
  std::string dialUuid() const;
  std::string appUrl() const;
  std::string dialAppName() const;
  std::string dlnaUuid() const;
  std::string flingUuid() const;

 private:
  explicit FireTVDevice(KSTNMediaControllerWrapper* registry) : registry_(registry) {}
  KSTNMediaControllerWrapper& registry() const;
  void copyDescription(const DevicePtr& record);
  bool readyOffMain() const;
  void readinessTick(int tick, const BoolBlock& completion);
  void sendPlay(const std::string& url, const std::string& contentType, uint64_t play, int tries);

  KSTNMediaControllerWrapper* registry_;
  std::weak_ptr<FireTVDeviceDelegate> delegate_;
  std::weak_ptr<FireTVDeviceDelegate> finder_;

  std::atomic<bool> isFirstDetectedDeviceDial_{false};
  std::atomic<bool> isOON_{false};
  std::atomic<bool> isActiveFireTVDevice_{false};
  std::atomic<double> progress_{0};
  std::atomic<uint64_t> plays_{0};  // the latest playMedia's number

  mutable std::mutex mutex_;  // the strings below
  std::string url_;
  std::string flingUuid_;
  std::string dialUuid_;
  std::string appUrl_;
  std::string dialAppName_;
  std::string dlnaUuid_;
};

}  // namespace kst
