// The driver object of one Roku player: the record the registry holds, the
// player's external control (ECP, plain HTTP on port 8060) and the TCP
// command channel to our channel once it runs (port 54321).
//
// Threads: ECP requests block, so they run on the WorkerPool and never on the
// MainQueue (the request function asserts it). Delays run on the MainQueue's
// clock. The command channel lives on the library's network thread: its
// socket, pending writer, write queue and counters are touched only there. Flags read by
// the engine and the screens are atomic. Always held in a std::shared_ptr.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "KSTNModel/KSTNRendererDevice.h"
#include "platform/Clock.h"
#include "platform/HttpClient.h"
#include "platform/NotificationCenter.h"

namespace kst {

class RokuDevice;

// What the Roku finder answers to its devices; called on the MainQueue.
class RokuDeviceDelegate {
 public:
  virtual ~RokuDeviceDelegate() = default;
  virtual void rokuDeviceDetected(const std::shared_ptr<RokuDevice>& device, bool isActive) = 0;
  virtual void rokuDeviceDidBecomeActive(const std::shared_ptr<RokuDevice>& device) = 0;
  virtual void rokuDeviceDidBecomeLost(const std::shared_ptr<RokuDevice>& device) = 0;
};

class RokuDevice : public KSTNRendererDevice, public std::enable_shared_from_this<RokuDevice> {
 public:
  using DevicePtr = std::shared_ptr<KSTNRendererDevice>;

  static constexpr const char* kProgressNotification =
      "KSTNRokuMediaPlaybackProgressNotificationForDeviceAndMedia";
  static constexpr uint16_t kECPPort = 8060;
  static constexpr uint16_t kChannelPort = 54321;
  static constexpr int64_t kECPTimeoutMs = 1500;
  static constexpr int64_t kHeartbeatIntervalNs = 2 * kNsPerSec;
  static constexpr int64_t kHeartbeatRetryNs = 100 * kNsPerMs;
  static constexpr int kHeartbeatMissesToLose = 5;
  static constexpr int64_t kInstallPollFirstNs = 10 * kNsPerSec;
  static constexpr int64_t kInstallPollNs = 5 * kNsPerSec;
  static constexpr int64_t kChannelConnectTimeoutMs = 30'000;
  static constexpr int kChannelMaxAttempts = 40;
  static constexpr int64_t kChannelRetryNs = 1 * kNsPerSec;
  static constexpr int64_t kPositionAfterConnectNs = 1 * kNsPerSec;
  // A command not written whole within this closes the channel.
  static constexpr int64_t kChannelWriteTimeoutMs = 200;
  // Commands waiting for the channel to take them, at most: past that the
  // player is taken as not reading and the channel is closed.
  static constexpr size_t kMaxQueuedCommands = 32;
  // An unterminated report tail kept for the next read at most.
  static constexpr size_t kMaxReportTail = 64 * 1024;
  // Channel-list and launch answers beyond this are not ours to read.
  static constexpr size_t kMaxECPBody = 1u << 20;

  // `record`: a renderer record from discovery (or a relay record);
  // `channelStoreID`: our channel's id in the Roku channel store.
  static std::shared_ptr<RokuDevice> initWithDevice(const DevicePtr& record,
                                                    std::weak_ptr<RokuDeviceDelegate> delegate,
                                                    std::string channelStoreID);
  ~RokuDevice() override;

  // ---- ECP ----
  // The channel-list search; stores the id found in `appID`.
  bool appIDFoundInData(std::string_view body);
  std::optional<bool> isConnected() const override { return true; }
  // One blocking channel-list request (off the MainQueue); whether it found the channel.
  bool checkWhetherDeviceIsActive();
  // One heartbeat step, run on the WorkerPool.
  void heartBeat();
  // Checks on the WorkerPool, answers on the MainQueue.
  bool isNativePlayerInstalled(BoolBlock completion) override;
  bool doesNativePlayerSupportAds(BoolBlock completion) override {
    completion(true);
    return true;
  }
  // The first check of a new device and its report (blocking, off the MainQueue).
  void fetchKestrovAppID();
  // The installation poll (blocking, off the MainQueue); repeats every 5 s until found.
  void checkDeviceStateAfterInstallCommand();
  // Opens the channel's page in the player's channel store (WorkerPool).
  void addChannel(const std::string& channelStoreID);
  // Launches the channel with the media (WorkerPool), then opens the command channel.
  void playMedia(const std::string& url, const std::string& contentType);

  // The launch request's target (exposed for its table of formats).
  std::string launchURLFor(std::string url, const std::string& contentType) const;

  // ---- command channel ----
  void sendMessage(const std::string& message);
  void pauseMedia() { sendMessage("action/pause"); }
  void resumeMedia() { sendMessage("action/resume"); }
  void stopMedia() { sendMessage("action/stop"); }
  void seekMedia(uint64_t seconds) { sendMessage("action/seek " + std::to_string(seconds)); }
  void getPosition();
  bool sendAppInformationUpdate(const nlohmann::json& info) override;
  bool isCommunicationChannelActive() const { return channelConnected_; }
  // Tests whose player is slow to read on purpose lengthen it.
  void setChannelWriteTimeoutMs(int64_t ms) { channelWriteTimeoutMs_ = ms; }
  void initiateCommunicationChannel();

  // Splits the channel's bytes into reports and posts one progress
  // notification per report. `tail` carries an unterminated piece over to the
  // next read. Exposed for the fuzz target.
  static std::vector<nlohmann::json> reportsFromData(std::string& tail, std::string_view data);
  // The notification's user info for one report (status, session, position, duration).
  static UserInfo userInfoForReport(const nlohmann::json& report);

  // ---- KSTNPlayerPresentation ----
  String iconURL() const override { return std::nullopt; }
  int32_t mrType() const override { return KSTNMediaRendererTypeRoku; }
  std::optional<bool> isIOSDevice() const override { return false; }
  bool isActive() const override { return isActiveRokuDevice_; }
  bool canControlVolume() const override { return false; }
  bool canMute() const override { return false; }
  bool supportsNativeHLS() const override { return true; }
  nlohmann::json descriptionDict() const override;
  const char* className() const override { return "RokuDevice"; }

  // ---- fields ----
  std::string ipAddress() const;
  std::string url() const;
  std::string appID() const;
  std::string channelStoreID() const { return channelStoreID_; }
  bool isActiveRokuDevice() const { return isActiveRokuDevice_; }
  void setIsActiveRokuDevice(bool value) { isActiveRokuDevice_ = value; }
  bool isReachable() const { return isReachable_; }
  bool isLimitedAccess() const { return isLimitedAccess_; }
  int flatlineCounter() const { return flatlineCounter_; }
  String originalUUID() const;
  void setOriginalUUID(String value);

 private:
  struct Channel;
  RokuDevice() = default;

  // The ECP request every call goes through: never on the MainQueue.
  static Result<HttpResponse> ecpRequest(const std::string& method, const std::string& url);
  // A store or launch POST; false (logged) on a transport error.
  bool postLaunch(const std::string& request);
  std::shared_ptr<RokuDeviceDelegate> delegate() const;
  void reportOnMain(
      std::function<void(RokuDeviceDelegate&, const std::shared_ptr<RokuDevice>&)> call);
  // Channel-list checks may overlap (a heartbeat and an asked-for check): each
  // takes a number before its request, and only the latest answer is stored.
  uint64_t startCheck();
  bool isLatestCheckLocked(uint64_t check);  // under mutex_; marks it stored
  void scheduleHeartbeat(int64_t delayNs);
  void scheduleInstallPoll(int64_t delayNs);
  void postProgress(UserInfo info);

  // Channel steps, on the network thread.
  void channelSend(const std::string& message);
  void channelOpen();
  void channelConnected();
  void channelClosed(const std::string& error);
  void channelRead();
  // Queues one command; a write error, a write not done in time or a full
  // queue closes the channel.
  void channelWrite(const std::string& message);
  void channelWriteNext(const std::shared_ptr<Channel>& channel);
  void channelData(std::string_view data);

  mutable std::mutex mutex_;
  std::string url_;
  std::string appID_;
  std::string channelStoreID_;
  String originalUUID_;
  std::weak_ptr<RokuDeviceDelegate> delegate_;
  uint64_t checksStarted_ = 0;  // the channel-list checks begun
  uint64_t checkStored_ = 0;    // the latest one whose answer was stored

  std::atomic<int> flatlineCounter_{0};
  std::atomic<bool> isActiveRokuDevice_{false};
  std::atomic<bool> isReachable_{false};
  std::atomic<bool> isLimitedAccess_{false};
  std::atomic<bool> channelConnected_{false};
  std::atomic<bool> heartbeatRunning_{false};
  std::atomic<int64_t> channelWriteTimeoutMs_{kChannelWriteTimeoutMs};

  // Network thread only.
  std::shared_ptr<Channel> channel_;
  bool didConnect_ = false;
  int socketConnectionAttempts_ = 0;
  bool isMessageSent_ = false;
  std::optional<std::string> pendingCommand_;
};

}  // namespace kst
