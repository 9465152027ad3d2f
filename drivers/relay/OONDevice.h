// One TV player app reached through the relay: a renderer of type 7 whose
// requests become PLAYBACKCONTROL messages, whose current uploader carries
// the live stream to the player or to its session's "playerproxy", and which
// posts the player's playback state.
//
// Created, described and re-addressed on the relay client's strand; played,
// paused, sought and stopped from the renderer control tasks on the main
// queue. The flags are atomic, the proxy ID and the uploader are guarded by
// the device's lock. The device owns its current uploader; a replaced one is
// marked stopped and finishes sending its queue on its own, for a bounded time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "KSTNModel/KSTNRendererDevice.h"
#include "drivers/relay/OONCMAFStreamer.h"

namespace kst {

class OONDeviceDelegate;

class OONDevice : public KSTNRendererDevice, public std::enable_shared_from_this<OONDevice> {
 public:
  static constexpr const char* kProgressNotification =
      "KSTNWSMediaPlaybackProgressNotificationForDeviceAndMedia";

  // Sends the INFOREQUEST once made.
  static std::shared_ptr<OONDevice> initWithRemoteID(const std::string& remoteID,
                                                     const std::string& sessionID,
                                                     std::weak_ptr<OONDeviceDelegate> delegate,
                                                     OONCMAFStreamer::Config streamerConfig = {});
  ~OONDevice() override;

  // ---- the renderer record ----
  int32_t mrType() const override { return KSTNMediaRendererTypeRelay; }
  // From the manufacturer: "SAMSUNG" → "OONSamsung", "ROKU" → "OONRoku",
  // "LG" → "OONCMAFLG" or "OONTSLG" by the CMAF flag, else "OONTS".
  String alias() const override;
  std::optional<bool> doesNativePlayerHandleStreamOrientation() const override {
    return rotateOnDevice_.load();
  }
  bool sendAppInformationUpdate(const nlohmann::json& info) override;
  const char* className() const override { return "OONDevice"; }

  // ---- messages to the player ----
  void requestPlayerProperties();
  void sendPlaybackCommand(const std::string& command, int sequence = 0);
  void playMedia(const std::string& url, const std::string& contentType);
  void pauseMedia();
  void resumeMedia();
  void seekMedia(uint64_t position);
  void getPosition();
  void stopMedia();

  // ---- answers from the player (the relay client's strand) ----
  void setProperties(const nlohmann::json& properties);
  void parsePlaybackState(const nlohmann::json& state);
  // A proxy's connection ID: the stream goes there from now on; none: the
  // proxy is gone and a fresh, idle uploader addressed to the player takes over.
  void sendVideoToProxy(const std::optional<std::string>& proxyID);
  void reloadStreamer();

  const std::string& remoteID() const { return remoteID_; }
  const std::string& sessionID() const { return sessionID_; }
  std::optional<std::string> proxyID() const;
  bool rotateOnDevice() const { return rotateOnDevice_; }
  bool proxyrequired() const { return proxyrequired_; }
  bool cMAF() const { return cMAF_; }
  bool localnetwork() const { return localnetwork_; }
  int playbackState() const { return playbackState_; }
  std::shared_ptr<OONCMAFStreamer> streamer() const;
  std::weak_ptr<OONDeviceDelegate> delegate() const { return delegate_; }

 private:
  OONDevice(std::string remoteID, std::string sessionID, std::weak_ptr<OONDeviceDelegate> delegate,
            OONCMAFStreamer::Config streamerConfig);
  void send(const std::string& content, const std::string& contentType);
  // A fresh, idle uploader of the kind the alias calls for, addressed to the player.
  std::shared_ptr<OONCMAFStreamer> makeStreamer() const;

  const std::string remoteID_;
  const std::string sessionID_;
  const std::weak_ptr<OONDeviceDelegate> delegate_;
  const OONCMAFStreamer::Config streamerConfig_;
  std::atomic<bool> rotateOnDevice_{true};
  std::atomic<bool> proxyrequired_{true};
  std::atomic<bool> cMAF_{false};
  std::atomic<bool> localnetwork_{false};
  std::atomic<int> playbackState_{0};
  mutable std::mutex mutex_;
  std::optional<std::string> proxyID_;
  std::shared_ptr<OONCMAFStreamer> streamer_;
};

}  // namespace kst
