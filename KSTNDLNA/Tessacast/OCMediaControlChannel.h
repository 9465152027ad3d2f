// The media namespace of a Cast connection: LOAD, PLAY, PAUSE, STOP, SEEK,
// the stream volume, GET_STATUS and the companion app's status namespace; and
// a fresh media status from every message received on it.
//
// Threads: received texts and the delegate calls run on the connection's
// strand; commands come from any thread. The media status and information
// are immutable objects replaced whole, so a reader gets the old or the new.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "KSTNDLNA/Tessacast/OCCastChannel.h"
#include "KSTNDLNA/Tessacast/OCMediaStatus.h"
#include "platform/Result.h"

namespace kst {

class OCMediaControlChannel;

// Every operation has an empty default. Called on the connection's strand.
class OCMediaControlChannelDelegate {
 public:
  virtual ~OCMediaControlChannelDelegate() = default;
  // A MEDIA_STATUS answered a pending LOAD.
  virtual void mediaControlChannel(OCMediaControlChannel&,
                                   int64_t /*didCompleteLoadWithSessionID*/) {}
  // A LOAD_FAILED answered a pending LOAD ("load_failed", -1).
  virtual void mediaControlChannel(OCMediaControlChannel&,
                                   const Error& /*didFailToLoadMediaWithError*/) {}
  virtual void mediaControlChannelDidUpdateStatus(OCMediaControlChannel&) {}
  virtual void mediaControlChannelDidUpdateMetadata(OCMediaControlChannel&) {}
  // After every MEDIA_STATUS, with its "requestId" (0 when absent).
  virtual void mediaControlChannelRequestDidCompleteWithID(OCMediaControlChannel&, int64_t) {}
  virtual void mediaControlChannel(OCMediaControlChannel&, int64_t /*requestDidFailWithID*/,
                                   const Error& /*error*/) {}
};

class OCMediaControlChannel : public OCCastChannel {
 public:
  static constexpr int64_t kRefused = -1;
  static constexpr const char* kLoadFailedDomain = "load_failed";

  OCMediaControlChannel();

  void setDelegate(std::weak_ptr<OCMediaControlChannelDelegate> delegate);

  void didReceiveTextMessage(const std::string& message) override;
  void didConnect() override {}

  // Every command answers its request id, or kRefused (-1, nothing sent) for
  // a guarded command while there is no media status.
  int64_t loadMedia(const std::shared_ptr<const OCMediaInformation>& media, bool autoplay = false,
                    double playPosition = 0, const nlohmann::json& customData = nlohmann::json());
  int64_t pause();
  int64_t stop();
  int64_t play();
  int64_t playWithCustomData(const nlohmann::json& customData);
  // The resume state is accepted and not sent.
  int64_t seekToTimeInterval(double position, int64_t resumeState = 2);
  int64_t setStreamVolume(float level);
  int64_t setStreamMuted(bool muted);
  // Makes `status` (possibly none) the current status, then requestStatus.
  int64_t requestStatusForID(std::shared_ptr<const OCMediaStatus> status);
  int64_t requestStatus();
  int64_t sendAppDetails(const std::string& details);
  void sendKill();
  void sendStop();

  double approximateStreamPosition() const;
  // The LOAD "media" object for this information.
  static nlohmann::json dictionaryFromMediaInformation(const OCMediaInformation& media);

  void addPendingRequest(const std::string& type, int64_t requestId);
  void removePendingRequest(const std::string& type, int64_t requestId);
  std::map<int64_t, std::string> pendingRequests() const;

  std::shared_ptr<const OCMediaStatus> mediaStatus() const;
  std::shared_ptr<const OCMediaInformation> mediaInformation() const;
  int32_t supportedMediaCommands() const;
  double streamDuration() const;
  int32_t streamType() const;

 private:
  std::shared_ptr<OCMediaControlChannelDelegate> delegate() const;
  bool guarded() const { return mediaStatus() == nullptr; }
  int64_t currentSessionID() const;
  void send(const nlohmann::json& message);
  void sendThroughConnection(const nlohmann::json& message, const std::string& ns,
                             const std::string& sourceId, const std::string& destinationId);
  int64_t volumeCommand(const nlohmann::json& volume);
  // APP_UPDATE on the companion namespace with one key of its own; unguarded.
  int64_t appUpdate(const char* key, const nlohmann::json& value);
  int64_t twoIdCommand(const char* type, bool throughConnection, std::optional<double> position);

  mutable std::mutex mutex_;
  std::weak_ptr<OCMediaControlChannelDelegate> delegate_;
  std::map<int64_t, std::string> pendingRequests_;
  std::shared_ptr<const OCMediaStatus> mediaStatus_;
  std::shared_ptr<const OCMediaInformation> mediaInformation_;
  double currentStreamPosition_ = 0;
  int32_t supportedMediaCommands_ = 0;
  // The media values remembered across messages.
  std::optional<std::string> contentID_;
  int32_t streamType_ = 0;
  std::optional<std::string> contentType_;
  nlohmann::json metadata_;
  double streamDuration_ = 0;
  nlohmann::json customData_;
};

}  // namespace kst
