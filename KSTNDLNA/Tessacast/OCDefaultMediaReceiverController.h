// The receiver namespace of one Cast connection: keeps the receiver's status
// from RECEIVER_STATUS, finds the configured application in it, opens the
// virtual connection to that application's transport and registers the media
// channel addressed to it; then forwards the media commands and reports the
// media status to its delegate.
//
// Threads: received texts and the media channel's delegate calls arrive on
// the connection's strand; commands come from the main queue. The receiver
// status is guarded by the controller's lock and handed out as a copy. The
// 1.0 s status poll while PLAYING runs on the main queue's clock, so tests
// move it in virtual time.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KSTNDLNA/Tessacast/OCCastChannel.h"
#include "KSTNDLNA/Tessacast/OCMediaControlChannel.h"

namespace kst {

// One entry of the receiver's application list.
struct OCMediaReceiverApplication {
  std::string appId;
  std::string displayName;
  nlohmann::json namespaces;  // as received (an array), null when absent
  std::string sessionId;      // not filled from messages
  std::string statusText;
  std::string transportId;
};

// The receiver as its status messages describe it.
struct OCMediaReceiverStatus {
  // Receivers list a handful of applications; a status naming more is cut.
  static constexpr size_t kMaxApplications = 32;
  // Ids, names and texts longer than this are cut (on a UTF-8 boundary).
  static constexpr size_t kMaxTextBytes = 256;
  static constexpr size_t kMaxNamespaces = 32;

  int32_t lastRequestId = 0;
  std::vector<OCMediaReceiverApplication> applications;
  bool isActiveInput = false;
  bool isStandBy = false;
  float volumeLevel = 0;
  bool volumeMuted = false;

  // Takes the members present in a RECEIVER_STATUS "status" object; absent
  // members (and members of the wrong type) keep their previous value.
  void update(const nlohmann::json& status);
};

class OCDefaultMediaReceiverController;

class OCDefaultMediaReceiverControllerDelegate {
 public:
  virtual ~OCDefaultMediaReceiverControllerDelegate() = default;
  virtual void applicationDidLaunchSuccessfully() = 0;
  // The "reason" of a LAUNCH_ERROR (empty when it had none or not a text).
  virtual void applicationFailedToLaunchWithError(const std::string& reason) = 0;
  virtual void mediaDidLoadSuccessfully(int64_t sessionID) = 0;
  virtual void mediaReceiverController(OCDefaultMediaReceiverController& controller,
                                       const OCMediaReceiverStatus& statusDidUpdate) = 0;
  virtual void mediaReceiverController(
      OCDefaultMediaReceiverController& controller,
      const std::shared_ptr<const OCMediaStatus>& mediaStatusDidUpdate) = 0;
};

class OCDefaultMediaReceiverController : public OCCastChannel,
                                         public OCMediaControlChannelDelegate {
 public:
  static constexpr const char* kReadyToCast = "Ready To Cast";
  static constexpr int64_t kStatusPollNs = 1'000'000'000;

  // On the receiver namespace unless another is given.
  static std::shared_ptr<OCDefaultMediaReceiverController> create();
  static std::shared_ptr<OCDefaultMediaReceiverController> create(std::string protocolNamespace);
  // "sender-N", N a random number from 0 up to, not including, 99999.
  static std::string generateSenderId();

  void setDelegate(std::weak_ptr<OCDefaultMediaReceiverControllerDelegate> delegate);
  void setChromecastAppID(std::string id);
  std::string chromecastAppID() const;

  const std::shared_ptr<OCMediaControlChannel>& mediaChannel() const { return mediaChannel_; }
  std::shared_ptr<const OCMediaStatus> mediaStatus() const { return mediaChannel_->mediaStatus(); }
  OCMediaReceiverStatus status() const;
  const std::string& senderId() const { return senderId_; }
  std::string transportId() const;
  bool applicationHasLaunched() const { return applicationHasLaunched_.load(); }

  void play();
  void pause();
  // The companion namespace's stop, then STOP of the media session.
  void stop();
  void seekToPosition(double seconds);
  void loadMediaFromURL(const std::string& url, const std::string& contentType, bool autoplay);
  void loadMediaFromURL(const std::string& url, bool autoplay);
  void loadMediaFromURL(const std::string& url);
  void setVolume(double level);
  void mute(bool muted);
  void sendAppDetails(const std::string& details);
  void requestMediaStatus();
  void requestMediaStatus(std::shared_ptr<const OCMediaStatus> status);
  // The first application with the configured id (its status text becomes
  // "Ready To Cast"); none when it is not listed.
  std::optional<OCMediaReceiverApplication> mediaReceiverApplication();

  void didReceiveTextMessage(const std::string& message) override;

  // ---- OCMediaControlChannelDelegate ----
  void mediaControlChannel(OCMediaControlChannel& channel, int64_t sessionID) override;
  void mediaControlChannelDidUpdateStatus(OCMediaControlChannel& channel) override;

 private:
  explicit OCDefaultMediaReceiverController(std::string protocolNamespace);
  std::shared_ptr<OCDefaultMediaReceiverControllerDelegate> delegate() const;
  void connectApplication(const std::string& transportId);

  const std::shared_ptr<OCMediaControlChannel> mediaChannel_;
  const std::string senderId_;
  std::atomic<bool> applicationHasLaunched_{false};

  mutable std::mutex mutex_;
  std::weak_ptr<OCDefaultMediaReceiverControllerDelegate> delegate_;
  OCMediaReceiverStatus status_;
  std::string transportId_;
  std::string chromecastAppID_;
};

}  // namespace kst
