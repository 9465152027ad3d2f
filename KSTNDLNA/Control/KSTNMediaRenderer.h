// The controller of one selected renderer: its task queue, its transport
// state record, the capability-database entries of its device, and the one
// way tasks send UPnP actions (each recorded in the task, which arms its
// response timer, then handed to the bridge with the task as the answer's
// owner).
//
// Main queue only. The registry keeps controllers in its lists; a
// controller owns its task manager and state record and shares the UPnP
// device record with the control point; it holds the bridge weakly.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "KSTNDLNA/Control/KSTNRendererDeviceState.h"
#include "KSTNDLNA/UPnP/PLT_DeviceData.h"
#include "KSTNModel/KSTNRendererDevice.h"
#include "KSTNModel/KSTNRendererUPnPActions.h"

namespace kst {

class KSTNMediaController;
class KSTNMediaControllerWrapper;
class KSTNMediaItem;
class KSTNMediaPlayList;
class KSTNMediaRendererTask;
class KSTNPlaybackOptions;
class KSTNRendererCapabilityList;
class KSTNRendererResponseTimeouts;
class KSTNRendererSequences;
class KSTNRendererWorkarounds;
class KSTNTaskManager;

class KSTNMediaRenderer : public std::enable_shared_from_this<KSTNMediaRenderer> {
 public:
  using DevicePtr = std::shared_ptr<KSTNRendererDevice>;
  using ItemPtr = std::shared_ptr<KSTNMediaItem>;

  static constexpr const char* kDeviceStateChangedNotification = "KSTN_DEVICE_STATE_CHANGED";
  static constexpr const char* kRenderingControlChangedNotification =
      "KSTN_DEVICE_STATE_RENDERING_CONTROL_CHANGED";
  static constexpr const char* kPlaybackStartedNotification = "KSTN_MEDIA_ITEM_PLAYBACK_STARTED";

  // `initWithRendererDevice:mediaController:deviceData:`
  static std::shared_ptr<KSTNMediaRenderer> initWithRendererDevice(
      const DevicePtr& device, const std::shared_ptr<KSTNMediaController>& mediaController,
      const upnp::PLT_DeviceDataReference& deviceData);
  ~KSTNMediaRenderer();
  KSTNMediaRenderer(const KSTNMediaRenderer&) = delete;
  KSTNMediaRenderer& operator=(const KSTNMediaRenderer&) = delete;

  // Starts the controller as the registry's current one.
  void initRenderer(bool silent);
  std::optional<std::string> uuid() const { return rendererDevice_->uuid(); }
  std::optional<std::string> friendlyName() const { return rendererDevice_->friendlyName(); }

  // ---- look-ups ----
  bool isWorkaroundEnabled(const std::string& name) const;
  double timeoutForAction(int32_t action) const;
  const std::shared_ptr<const KSTNRendererSequences>& sequences() const { return sequences_; }
  const std::shared_ptr<const KSTNRendererCapabilityList>& capabilities() const {
    return capabilities_;
  }
  const std::shared_ptr<const KSTNRendererResponseTimeouts>& timeouts() const { return timeouts_; }

  // ---- queueing tasks (dropped while finishing) ----
  void addUpdateTask();
  void addPlaybackTask(const ItemPtr& item, uint32_t flags,
                       const std::shared_ptr<const KSTNPlaybackOptions>& options);
  void addSeekTask(double seconds);
  void addPauseTask();
  void addStopTask();
  void setVolume(float volume);
  void toggleMute();

  // ---- state kept for the tasks ----
  void updateVolumeState(float volume) { volume_ = volume; }
  void updateMuteState(bool mute);
  void setLastStateUpdateTimeToNow();
  void setLastRequestedMediaItem(const ItemPtr& item);

  // ---- UPnP actions on behalf of a task ----
  void setAVTransportURI(KSTNMediaRendererTask& task, const std::string& uri,
                         const std::string& metadata);
  void play(KSTNMediaRendererTask& task);
  void stop(KSTNMediaRendererTask& task);
  void pause(KSTNMediaRendererTask& task);
  void seek(KSTNMediaRendererTask& task, double position);
  void getCurrentTransportActions(KSTNMediaRendererTask& task);
  void getTransportInfo(KSTNMediaRendererTask& task);
  void getPositionInfo(KSTNMediaRendererTask& task);
  void getMediaInfo(KSTNMediaRendererTask& task);
  void setVolume(KSTNMediaRendererTask& task, float volume);
  void setMute(KSTNMediaRendererTask& task, bool mute);
  void getVolume(KSTNMediaRendererTask& task);
  void getMute(KSTNMediaRendererTask& task);
  void getProtocolInfo(KSTNMediaRendererTask& task);

  // ---- state handling (what polling needs) ----
  void didUpdateRendererState();
  void handleInitalisationComplete();
  void forwardErrorToEnclosingApp(int32_t code);
  void timeoutError(KSTNMediaRendererTask& task);
  void postRenderingControlUpdateNotification();

  // ---- ending ----
  void finish();
  bool finishing() const;
  void finished();
  void clear();
  void stopRenderer() { addStopTask(); }
  void resetRenderer() { addStopTask(); }
  void stopWithLogo() { addStopTask(); }

  // ---- accessors ----
  const DevicePtr& rendererDevice() const { return rendererDevice_; }
  KSTNRendererDeviceState& state() { return state_; }
  const std::shared_ptr<KSTNTaskManager>& taskManager() const { return taskManager_; }
  const upnp::PLT_DeviceDataReference& deviceData() const { return deviceData_; }
  float volume() const { return volume_; }
  bool mute() const { return mute_; }
  int32_t taskToFinish() const { return taskToFinish_; }
  void setTaskToFinish(int32_t value) { taskToFinish_ = value; }
  int32_t lastError() const { return lastError_; }
  void setLastError(int32_t value) { lastError_ = value; }
  bool initializing() const { return initializing_; }
  void setInitializing(bool value) { initializing_ = value; }
  bool loggingOut() const { return loggingOut_; }
  void setLoggingOut(bool value) { loggingOut_ = value; }
  bool usingProxy() const { return usingProxy_; }
  void setUsingProxy(bool value) { usingProxy_ = value; }
  bool isRetryFlagSet() const { return isRetryFlagSet_; }
  void setIsRetryFlagSet(bool value) { isRetryFlagSet_ = value; }
  bool isStopRetry() const { return isStopRetry_; }
  void setIsStopRetry(bool value) { isStopRetry_ = value; }
  bool supportsNativeHLS() const { return supportsNativeHLS_; }
  int32_t maxDLNAURLLength() const { return maxDLNAURLLength_; }
  const std::optional<std::string>& lastRequestedURI() const { return lastRequestedURI_; }
  void setLastRequestedURI(std::optional<std::string> v) { lastRequestedURI_ = std::move(v); }
  const ItemPtr& lastRequestedMediaItem() const { return lastRequestedMediaItem_; }
  const ItemPtr& currentMediaItem() const { return currentMediaItem_; }
  const std::shared_ptr<KSTNMediaPlayList>& playlist() const { return playlist_; }
  void setPlaylist(std::shared_ptr<KSTNMediaPlayList> v) { playlist_ = std::move(v); }
  int64_t lastStateUpdateTimeNs() const { return lastStateUpdateTimeNs_; }
  // The registry that made this controller (the default one when unset);
  // `alive` tells whether it still exists.
  void setRegistry(KSTNMediaControllerWrapper* registry, std::weak_ptr<bool> alive);

 private:
  KSTNMediaRenderer(const DevicePtr& device, const std::shared_ptr<KSTNMediaController>& bridge);
  // The bridge and device record to send with, or none: then the task is
  // ended with an error at once instead of waiting for an answer that never comes.
  std::shared_ptr<KSTNMediaController> sender(KSTNMediaRendererTask& task);
  // None when the registry that made this controller is gone.
  KSTNMediaControllerWrapper* registry() const;

  DevicePtr rendererDevice_;
  KSTNRendererDeviceState state_;
  std::shared_ptr<KSTNTaskManager> taskManager_;
  std::weak_ptr<KSTNMediaController> mediaController_;
  upnp::PLT_DeviceDataReference deviceData_;
  ItemPtr currentMediaItem_;
  ItemPtr lastRequestedMediaItem_;
  std::optional<std::string> currentURI_;
  std::optional<std::string> lastRequestedURI_;
  std::shared_ptr<const KSTNRendererCapabilityList> capabilities_;
  std::shared_ptr<const KSTNRendererSequences> sequences_;
  std::shared_ptr<const KSTNRendererWorkarounds> workarounds_;
  std::shared_ptr<const KSTNRendererResponseTimeouts> timeouts_;
  std::optional<nlohmann::json> keyValueSettings_;
  bool initializing_ = false;
  bool loggingOut_ = false;
  bool neverBuffering_ = false;
  bool usingProxy_ = false;
  bool proxyTimerStarted_ = false;
  bool isRetryFlagSet_ = false;
  bool isStopRetry_ = false;
  bool supportsNativeHLS_ = false;
  int32_t maxDLNAURLLength_ = 0;
  int64_t lastStateUpdateTimeNs_ = 0;
  int32_t taskToFinish_ = -1;
  int32_t lastError_ = 0;
  int32_t retryCount_ = 0;
  float volume_ = 0;
  bool mute_ = false;
  std::shared_ptr<KSTNMediaPlayList> playlist_;
  KSTNMediaControllerWrapper* registry_ = nullptr;
  std::weak_ptr<bool> registryAlive_;
};

}  // namespace kst
