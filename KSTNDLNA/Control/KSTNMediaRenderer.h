// The controller of one selected renderer: its task queue, its transport
// state record, the capability-database entries of its device, and the one
// way tasks send UPnP actions (each recorded in the task, which arms its
// response timer, then handed to the bridge with the task as the answer's
// owner). After every poll it reads what the renderer reported: the current
// item, buffering, whether the awaited task took effect, errors (replayed or
// reported), the proxy watchdog and the end of a proxied HLS stream. It
// plays the playlist posted to the current controller and follows its
// autoplay value when an item ends.
//
// Main queue only; its timers are MainQueue timers on the injectable clock.
// The registry keeps controllers in its lists; a controller owns its task
// manager, state record and playlist and shares the UPnP device record with
// the control point; it holds the bridge weakly.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "KSTNDLNA/Control/KSTNPlayRequest.h"
#include "KSTNDLNA/Control/KSTNRendererDeviceState.h"
#include "KSTNDLNA/UPnP/PLT_DeviceData.h"
#include "KSTNModel/KSTNRendererDevice.h"
#include "KSTNModel/KSTNRendererUPnPActions.h"
#include "KSTNModel/MediaItems/KSTNMediaPlayList.h"
#include "platform/Executor.h"

namespace kst {

class KSTNMediaController;
class KSTNMediaControllerWrapper;
class KSTNMediaItem;
class KSTNMediaItemList;
class KSTNMediaRendererTask;
class KSTNPlaybackOptions;
class KSTNRendererCapabilityList;
class KSTNRendererResponseTimeouts;
class KSTNRendererSequences;
class KSTNRendererWorkarounds;
class KSTNTaskManager;
struct Notification;

// A TV its own driver plays (Cast, Roku, a receiver app, the relay, a relay
// Fire TV): no UPnP description stands behind it, and a play is one "Play".
bool isPlayedByItsDriver(const KSTNRendererDevice& device);

class KSTNMediaRenderer : public std::enable_shared_from_this<KSTNMediaRenderer>,
                          public KSTNMediaPlaylistDelegate {
 public:
  using DevicePtr = std::shared_ptr<KSTNRendererDevice>;
  using ItemPtr = std::shared_ptr<KSTNMediaItem>;

  static constexpr const char* kDeviceStateChangedNotification = "KSTN_DEVICE_STATE_CHANGED";
  static constexpr const char* kRenderingControlChangedNotification =
      "KSTN_DEVICE_STATE_RENDERING_CONTROL_CHANGED";
  static constexpr const char* kPlaybackStartedNotification = "KSTN_MEDIA_ITEM_PLAYBACK_STARTED";
  static constexpr const char* kBufferingChangedNotification =
      "KSTN_MEDIA_RENDERER_BUFFERING_CHANGED";
  // Carries a KSTNPlaylistHandOver; the current controller takes its items and plays.
  static constexpr const char* kSetRendererPlaylistNotification = "KSTN_SET_RENDERER_PLAYLIST";
  // The host's names, on the default center.
  static constexpr const char* kHostPlaybackStartedNotification = "KestroviaPlaybackStarted";
  static constexpr const char* kHostDidStopPlayingNotification = "KestroviaDidStopPlayingContent";
  static constexpr const char* kDidStopPlayingContentNotification = "KSTNDidStopPlayingContent";
  // Host error codes of playbackFailedWithError.
  static constexpr int32_t kErrorWhileStarting = 6;
  static constexpr int32_t kErrorAfterStart = 7;
  static constexpr int32_t kMaxReplays = 3;
  static constexpr double kProxyResponseSeconds = 8.0;
  static constexpr double kHLSStopDelaySeconds = 4.0;
  // Error states of a report.
  static constexpr int32_t kNoError = 0;
  static constexpr int32_t kDeviceError = 1;
  static constexpr int32_t kContentError = 2;

  // `initWithRendererDevice:mediaController:deviceData:`
  static std::shared_ptr<KSTNMediaRenderer> initWithRendererDevice(
      const DevicePtr& device, const std::shared_ptr<KSTNMediaController>& mediaController,
      const upnp::PLT_DeviceDataReference& deviceData);
  ~KSTNMediaRenderer() override;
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
  // A seek to the playlist's current track position.
  void addSeekTask();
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

  // ---- state handling ----
  // After each applied batch of a poll.
  void didUpdateRendererState();
  void updateCurrentMediaItem();
  void checkBuffering();
  void checkTaskAccomplished();
  int32_t getErrorState() const;
  void handleInitalisationComplete();
  void forwardErrorToEnclosingApp(int32_t code);
  void timeoutError(KSTNMediaRendererTask& task);
  void postRenderingControlUpdateNotification();
  // "KSTN_SET_RENDERER_PLAYLIST" and "KSTN_PROXY_CONNECTION_STARTED_NOTIFICATION".
  void didReceiveNotification(const Notification& notification);

  // ---- proxy watchdog: a renderer told to play proxied media that never fetches it ----
  void startProxyResponseTimer(double seconds);
  void stopProxyResponseTimer();
  void proxyResponseTimeout();

  // ---- playlist ----
  // A KSTNMediaPlayList is taken as it is; any other list is wrapped in a
  // new playlist; none drops the playlist.
  void setMediaItemList(const std::shared_ptr<KSTNMediaItemList>& list);
  void playCurrent();
  void playNext();
  void playPrevious();
  void playAtIndex(int64_t position);
  void playlistItemReady(const ItemPtr& item, bool ok) override;

  // ---- ending ----
  void finish();
  bool finishing() const;
  void finished();
  void clear();
  // Drops the playlist, then queues a stop.
  void stopRenderer();
  // The logo instead of the item when the renderer has stopped; whether it asked for it.
  bool stopWithLogo();
  bool shouldDisplayLogo() const;
  void resetRenderer();
  void haltPlayback();
  void stopWithLogoForced() {}
  // A current item that is not the logo, and the renderer playing.
  bool isPlaying() const;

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
  const std::optional<std::string>& currentURI() const { return currentURI_; }
  const std::shared_ptr<KSTNMediaPlayList>& playlist() const { return playlist_; }
  // Stored as it is: neither its delegate nor its autoplay value change.
  void setPlaylist(std::shared_ptr<KSTNMediaPlayList> v) { playlist_ = std::move(v); }
  int64_t lastStateUpdateTimeNs() const { return lastStateUpdateTimeNs_; }
  int32_t retryCount() const { return retryCount_; }
  void setRetryCount(int32_t value) { retryCount_ = value; }
  bool proxyTimerStarted() const { return proxyTimerStarted_; }
  bool proxyTimerArmed() const { return proxyResponseTimer_.valid(); }
  double proxyStartInterval() const { return proxyStartInterval_; }
  bool shouldStopHLSPlayback() const { return shouldStopHLSPlayback_; }
  bool neverBuffering() const { return neverBuffering_; }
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
  void registerForNotifications();
  void proxyConnectionStarted(const Notification& notification);
  void setRendererPlaylist(const Notification& notification);
  // After an item ended: the playlist's autoplay value says what follows.
  void continueByAutoplay();
  void stopHLSPlaybackLater();
  // Replays the current item (content errors and the watchdog).
  void replayCurrentItem();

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
  bool shouldStopHLSPlayback_ = false;
  TimerHandle proxyResponseTimer_;
  double proxyStartInterval_ = 0;
  double lastTrackPosition_ = 0;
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
  // Held by the buffering check and the playlist operations.
  mutable std::recursive_mutex mutex_;
  KSTNMediaControllerWrapper* registry_ = nullptr;
  std::weak_ptr<bool> registryAlive_;
};

}  // namespace kst
