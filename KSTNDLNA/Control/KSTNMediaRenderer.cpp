/*
 * Runs playback on one renderer: requests become tasks in a queue, the tasks come back here to
 * send their UPnP actions, and the state the renderer reports decides what happens next. A report
 * enters at didUpdateRendererState, which settles the current item and the buffering flag, then
 * compares the report with taskToFinish_ to tell a start, a pause, a natural end or an error. A
 * natural end goes on through the playlist, whose prepared item returns as a new playback task.
 * Create a controller with initWithRendererDevice, then call initRenderer; finish() closes the
 * queue to further playback, seek, pause, stop and volume requests.
 */
#include "KSTNDLNA/Control/KSTNMediaRenderer.h"

#include <cmath>

#include "KSTNCommon/KSTNCommon.h"
#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNLogRedaction.h"
#include "KSTNCommon/KSTNNotifications.h"
#include "KSTNCommon/KSTNStringUtils.h"
#include "KSTNCommon/KestroviaDelegate.h"
#include "KSTNDLNA/Control/KSTNFamilyDriver.h"
#include "KSTNDLNA/Control/KSTNMediaController.h"
#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "KSTNDLNA/Control/KSTNMediaRendererTask.h"
#include "KSTNDLNA/Control/KSTNPlaybackTask.h"
#include "KSTNDLNA/Control/KSTNTaskManager.h"
#include "KSTNDLNA/Control/Kestrovia_DevicesAndMedia.h"
#include "KSTNDLNA/Server/KSTNProxyConnection.h"
#include "KSTNModel/KSTNRendererAliases.h"
#include "KSTNModel/KSTNRendererCapabilitiesManager.h"
#include "KSTNModel/KSTNRendererResponseTimeouts.h"
#include "KSTNModel/KSTNRendererWorkarounds.h"
#include "KSTNModel/MediaItems/KSTNMediaItem.h"
#include "KSTNModel/MediaItems/KSTNMediaPlayList.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/SecureRandom.h"
#include "platform/StringFormat.h"

namespace kst {

namespace {

// Names come from the device itself, so control characters are escaped before they reach the log.
std::string logText(const std::optional<std::string>& s) {
  return s ? escapeControlCharacters(*s) : std::string("(null)");
}

std::string logURI(const std::optional<std::string>& uri) {
  return uri ? redactedURL(*uri) : std::string("(null)");
}

int64_t nowNs() { return MainQueue::get().clock().nowNs(); }

// Rounds to the nearest nanosecond instead of truncating: 1.5 seconds gives 1500000000.
int64_t secondsToNs(double seconds) {
  return static_cast<int64_t>(std::llround(seconds * kNsPerSec));
}

// The host's notifications: on the default center, at once, without object.
void postToHost(const char* name) { NotificationCenter::defaultCenter().deliver({name, {}, {}}); }

const char* const kDeviceErrorTitle = "Error occurred on device.";
const char* const kDeviceErrorMessage = "Please try again or reset your play-out device.";
const char* const kContentErrorTitle = "Device cannot play the content.";
const char* const kContentErrorMessage = "Please try again or choose another piece of content.";

}  // namespace

// The bridge is held weakly, so a controller does not keep it alive; sender() checks for it before
// a UPnP action goes out.
KSTNMediaRenderer::KSTNMediaRenderer(const DevicePtr& device,
                                     const std::shared_ptr<KSTNMediaController>& bridge)
    : rendererDevice_(device), mediaController_(bridge) {}

// True for the types a family driver plays, and for the kFireTVOON alias whatever the device's
// type is.
bool isPlayedByItsDriver(const KSTNRendererDevice& device) {
  const int32_t type = device.mrType();
  return type == KSTNMediaRendererTypeCast || type == KSTNMediaRendererTypeRoku ||
         type == KSTNMediaRendererTypeReceiverApp || type == KSTNMediaRendererTypeRelay ||
         device.alias() == aliases::kFireTVOON;
}

// A factory instead of a public constructor, because the task manager and the weak_from_this()
// handlers need an object that a shared_ptr already owns. Returns null without a device.
std::shared_ptr<KSTNMediaRenderer> KSTNMediaRenderer::initWithRendererDevice(
    const DevicePtr& device, const std::shared_ptr<KSTNMediaController>& mediaController,
    const upnp::PLT_DeviceDataReference& deviceData) {
  if (!device) return nullptr;
  auto& capabilities = KSTNRendererCapabilitiesManager::defaultManager();
  const auto alias = capabilities.aliasForRendererDevice(*device);
  std::shared_ptr<KSTNMediaRenderer> r(new KSTNMediaRenderer(device, mediaController));
  KSTNLog(r.get(), "Renderer init. (friendlyname=\"" + logText(device->friendlyName()) +
                       "\", modelname=\"" + logText(device->modelName()) + "\", host=\"" +
                       logText(device->host()) + "\" alias=\"" + logText(alias) + "\")");
  r->taskManager_ = std::make_shared<KSTNTaskManager>(r);
  r->taskManager_->initPollingTask();
  // Devices of other types, and a DLNA device with the kFireTVOON alias, keep no device data.
  // sender() then ends their UPnP tasks with an error at once.
  if (device->mrType() == KSTNMediaRendererTypeDLNA && alias != aliases::kFireTVOON)
    r->deviceData_ = deviceData;
  // Drivers hear of the controller before the values below are read from the device, so a change
  // they make to it here is still picked up.
  KSTNFamilyDrivers::forEach(
      [&](KSTNFamilyDriver& driver) { driver.controllerStarting(device, alias); });
  r->supportsNativeHLS_ = device->supportsNativeHLS();
  r->maxDLNAURLLength_ = device->maxDLNAURLLength();
  // Starts the clock that checkBuffering measures a stalled position against.
  r->lastStateUpdateTimeNs_ = nowNs();
  r->sequences_ = capabilities.getSequencesForDevice(*device);
  r->capabilities_ = capabilities.getCapabilitiesForDevice(*device);
  r->workarounds_ = capabilities.getWorkaroundsForDevice(*device);
  r->timeouts_ = capabilities.getResponseTimeoutsForDevice(*device);
  r->keyValueSettings_ = capabilities.keyValueSettingsForDevice(*device);
  // With this workaround the reported position is not used to detect stalls: checkBuffering then
  // always answers false.
  r->neverBuffering_ = r->isWorkaroundEnabled("BrokenGetPositionInfo");
  std::string enabled;
  if (r->workarounds_)
    for (const auto& name : r->workarounds_->workarounds())
      enabled += (enabled.empty() ? "" : ", ") + name;
  KSTNLog(r.get(), "Workarounds enabled: " + (r->workarounds_ ? "(" + enabled + ")" : "(null)"));
  KSTNLog(r.get(), "Key/value settings: " + (r->keyValueSettings_ ? r->keyValueSettings_->dump()
                                                                  : std::string("(null)")));
  r->registerForNotifications();
  return r;
}

// The handler holds the controller weakly, so being registered does not keep it alive, and a
// notification arriving after its end is dropped.
void KSTNMediaRenderer::registerForNotifications() {
  std::weak_ptr<KSTNMediaRenderer> weak = weak_from_this();
  auto handler = [weak](const Notification& n) {
    if (auto self = weak.lock()) self->didReceiveNotification(n);
  };
  KSTNNotifications::RegisterObserver(this, kSetRendererPlaylistNotification, handler);
  KSTNNotifications::RegisterObserver(this, KSTNProxyConnection::kStartedNotification, handler);
}

// Observers are registered under the raw pointer, so they must be removed before the address can
// be reused. A controller destroyed without finish() still ends its playlist here.
KSTNMediaRenderer::~KSTNMediaRenderer() {
  KSTNNotifications::UnregisterObserver(this);
  proxyResponseTimer_.cancel();
  if (playlist_) playlist_->finish();
}

// While initializing_ is set, the next state report goes to handleInitalisationComplete instead of
// being judged as playback. The flags are cleared before the init task is queued, so nothing left
// from an earlier run affects it.
void KSTNMediaRenderer::initRenderer(bool) {
  initializing_ = true;
  loggingOut_ = false;
  lastError_ = 0;
  isRetryFlagSet_ = false;
  isStopRetry_ = false;
  taskManager_->addInitTask();
}

// A device without a workaround list has none enabled.
bool KSTNMediaRenderer::isWorkaroundEnabled(const std::string& name) const {
  return workarounds_ && workarounds_->isWorkaroundEnabled(name);
}

// Uses the device's own timeouts when the capability database has them, otherwise the default for
// that action.
double KSTNMediaRenderer::timeoutForAction(int32_t action) const {
  return timeouts_ ? timeouts_->timeoutForAction(action)
                   : KSTNRendererUPnPActions::defaultTimeoutForAction(action);
}

// ---- queueing ----

void KSTNMediaRenderer::addUpdateTask() {
  if (!finishing()) taskManager_->addUpdateTask();
}

void KSTNMediaRenderer::addPlaybackTask(const ItemPtr& item, uint32_t flags,
                                        const std::shared_ptr<const KSTNPlaybackOptions>& options) {
  if (finishing()) return;
  // Cancels a pending HLS stop: the delayed callback in stopHLSPlaybackLater finds the flag
  // cleared and leaves the new playback alone.
  shouldStopHLSPlayback_ = false;
  KSTNLog(this, "addPlaybackTask mediarenderer");
  taskManager_->addPlaybackTask(item, flags, options);
}

void KSTNMediaRenderer::addSeekTask(double seconds) {
  if (!finishing()) taskManager_->addSeekTask(seconds);
}

// Seeks to the position last noted in the playlist, which didUpdateRendererState refreshes with
// each report; without a playlist this is the start.
void KSTNMediaRenderer::addSeekTask() {
  addSeekTask(playlist_ ? playlist_->currentTrackPosition() : 0.0);
}

void KSTNMediaRenderer::addPauseTask() {
  if (!finishing()) taskManager_->addPauseTask();
}

void KSTNMediaRenderer::addStopTask() {
  if (!finishing()) taskManager_->addStopTask();
}

// The local volume changes before the task is queued, so readers see the wanted value without
// waiting for the renderer.
void KSTNMediaRenderer::setVolume(float volume) {
  if (finishing()) return;
  updateVolumeState(volume);
  taskManager_->addChangeVolumeTask(volume);
}

// Flips the local state first and then queues the task, so two quick toggles cancel out locally
// even while the first task is still waiting.
void KSTNMediaRenderer::toggleMute() {
  if (finishing()) return;
  updateMuteState(!mute_);
  taskManager_->addToggleMuteTask();
}

void KSTNMediaRenderer::updateMuteState(bool mute) {
  KSTNLog(this, std::string("updated mute state: ") + (mute ? "ON" : "OFF"));
  mute_ = mute;
}

void KSTNMediaRenderer::setLastStateUpdateTimeToNow() { lastStateUpdateTimeNs_ = nowNs(); }

// Items are compared by identity, so asking again for the same object posts no second
// playback-started notification, while an equal copy does.
void KSTNMediaRenderer::setLastRequestedMediaItem(const ItemPtr& item) {
  if (item == lastRequestedMediaItem_) return;
  lastRequestedMediaItem_ = item;
  KSTNNotifications::Post(kPlaybackStartedNotification, shared_from_this(), true);
}

// ---- UPnP actions ----

std::shared_ptr<KSTNMediaController> KSTNMediaRenderer::sender(KSTNMediaRendererTask& task) {
  // Shared gate of the UPnP actions. A null result means the task has already received its error,
  // so the caller must return without sending or recording anything.
  auto bridge = mediaController_.lock();
  if (deviceData_ && bridge) return bridge;
  // Nothing would ever answer: end the task now instead of stalling the queue.
  task.handleActionResponseError(-1, "No device data");
  return nullptr;
}

void KSTNMediaRenderer::setAVTransportURI(KSTNMediaRendererTask& task, const std::string& uri,
                                          const std::string& metadata) {
  auto bridge = sender(task);
  if (!bridge) return;
  // The log gets redacted URLs, whereas the action text noted on the task below keeps them in
  // full; timeoutError redacts that text again before logging it.
  KSTNLog(this,
          "SetAVTransportURI:" + redactedURL(uri) + " metadata:" + redactedURLsInText(metadata));
  task.setNextAction(ActionSetAVTransportURI, uri + " metadata:" + metadata);
  bridge->SendSetAVTransportURI(deviceData_, task, uri, metadata);
}

void KSTNMediaRenderer::play(KSTNMediaRendererTask& task) {
  // Allows a new proxy watchdog for this Play. After a timeout the flag stays set on purpose, and
  // this is where it is released.
  proxyTimerStarted_ = false;
  auto bridge = sender(task);
  if (!bridge) return;
  task.setNextAction(ActionPlay, std::nullopt);
  bridge->SendPlay(deviceData_, task);
}

void KSTNMediaRenderer::stop(KSTNMediaRendererTask& task) {
  auto bridge = sender(task);
  if (!bridge) return;
  task.setNextAction(ActionStop, std::nullopt);
  bridge->SendStop(deviceData_, task);
}

void KSTNMediaRenderer::pause(KSTNMediaRendererTask& task) {
  auto bridge = sender(task);
  if (!bridge) return;
  task.setNextAction(ActionPause, std::nullopt);
  bridge->SendPause(deviceData_, task);
}

void KSTNMediaRenderer::seek(KSTNMediaRendererTask& task, double position) {
  auto bridge = sender(task);
  if (!bridge) return;
  task.setNextAction(ActionSeek, std::nullopt);
  bridge->SendSeek(deviceData_, task, static_cast<float>(position));
}

void KSTNMediaRenderer::getCurrentTransportActions(KSTNMediaRendererTask& task) {
  task.setNextAction(ActionGetCurrentTransportActions, std::nullopt);
}

void KSTNMediaRenderer::getTransportInfo(KSTNMediaRendererTask& task) {
  auto bridge = sender(task);
  if (!bridge) return;
  task.setNextAction(ActionGetTransportInfo, std::nullopt);
  bridge->SendGetTransportInfo(deviceData_, task);
}

void KSTNMediaRenderer::getPositionInfo(KSTNMediaRendererTask& task) {
  auto bridge = sender(task);
  if (!bridge) return;
  task.setNextAction(ActionGetPositionInfo, std::nullopt);
  bridge->SendGetPositionInfo(deviceData_, task);
}

void KSTNMediaRenderer::getMediaInfo(KSTNMediaRendererTask& task) {
  auto bridge = sender(task);
  if (!bridge) return;
  task.setNextAction(ActionGetMediaInfo, std::nullopt);
  bridge->SendGetMediaInfo(deviceData_, task);
}

void KSTNMediaRenderer::setVolume(KSTNMediaRendererTask& task, float volume) {
  auto bridge = sender(task);
  if (!bridge) return;
  task.setNextAction(ActionSetVolume, strprintf("%f", static_cast<double>(volume)));
  // False means the action could not be sent, so no answer will follow. The device is marked as
  // lacking volume control and the task is given its result here, or it would go on waiting.
  if (!bridge->SendSetVolume(deviceData_, task, volume)) {
    rendererDevice_->setCanControlVolume(false);
    task.onSetVolumeResult();
  }
}

void KSTNMediaRenderer::setMute(KSTNMediaRendererTask& task, bool mute) {
  auto bridge = sender(task);
  if (!bridge) return;
  task.setNextAction(ActionSetMute, std::string(mute ? "ON" : "OFF"));
  // Set to the value being sent, so mute_ matches the request even if the task differs from the
  // last local toggle.
  mute_ = mute;
  if (!bridge->SendSetMute(deviceData_, task, mute)) {
    rendererDevice_->setCanMute(false);
    task.onSetMuteResult();
  }
}

void KSTNMediaRenderer::getVolume(KSTNMediaRendererTask& task) {
  auto bridge = sender(task);
  if (!bridge) return;
  task.setNextAction(ActionGetVolume, std::nullopt);
  if (!bridge->SendGetVolume(deviceData_, task)) {
    rendererDevice_->setCanControlVolume(false);
    // Volume 0 stands in for the missing answer so that the task can go on.
    task.onGetVolumeResult(0.0f);
  }
}

void KSTNMediaRenderer::getMute(KSTNMediaRendererTask& task) {
  auto bridge = sender(task);
  if (!bridge) return;
  task.setNextAction(ActionGetMute, std::nullopt);
  if (!bridge->SendGetMute(deviceData_, task)) {
    rendererDevice_->setCanMute(false);
    // Likewise answered as unmuted, so that the task does not wait for a reply.
    task.onGetMuteResult(false);
  }
}

void KSTNMediaRenderer::getProtocolInfo(KSTNMediaRendererTask& task) {
  auto bridge = sender(task);
  if (!bridge) return;
  task.setNextAction(ActionGetProtocolInfo, std::nullopt);
  bridge->SendGetProtocolInfo(deviceData_, task);
}

// ---- state handling ----

void KSTNMediaRenderer::didUpdateRendererState() {
  // Entry point for each new state report. The order matters: the current item is settled first,
  // because checkBuffering needs its media type and checkTaskAccomplished may replay it.
  if (auto delegate = libraryDelegate()) delegate->updateTransportStatus(state_.transportStatus());
  const auto reportedURI = state_.trackURI();
  if (state_.trackURIChanged()) {
    KSTNLog(this, "[UPnP]: -- AVTransportService (" + logText(friendlyName()) +
                      ") update - CurrentTrackURI: " + logURI(reportedURI));
    // The item is looked up again when the URI really differs or either side is missing. A repeat
    // of the known URI only helps to fill in a duration.
    if (!currentURI_ || !reportedURI || *currentURI_ != *reportedURI) {
      updateCurrentMediaItem();
      currentURI_ = reportedURI;
    } else if (currentMediaItem_ && currentMediaItem_->mainResource()->duration() == 0) {
      // A duration of 0 means unknown, so the renderer's own figure is taken over; a known
      // duration is never overwritten here.
      currentMediaItem_->ensureMainResource()->setDuration(
          static_cast<int64_t>(state_.trackDuration()));
    }
  }
  const auto state = state_.transportState();
  const auto status = state_.transportStatus();
  if (state_.transportStateChanged() || state_.transportStatusChanged()) {
    KSTNLog(this, "[UPnP]: -- AVTransportService (" + logText(friendlyName()) +
                      ") update - TransportState: " + state_.transportStateString() +
                      ", TransportStatus: " + logText(state_.transportStatusString()));
    const bool hls = currentMediaItem_ && currentMediaItem_->mainResource()->isHLSProxy();
    KSTNLog(this, std::string("CurrentMediaItem is HLS Proxy ") + (hls ? "YES" : "NO"));
  }
  checkBuffering();
  checkTaskAccomplished();
  // These three states end a retry. Stopped and paused do not, so while the retry flag is set such
  // reports are kept from the observers below.
  if (state == KSTNRendererTransportStatePlaying ||
      state == KSTNRendererTransportStateTransitioning ||
      state == KSTNRendererTransportStateNoMediaPresent)
    isRetryFlagSet_ = false;
  if (status != KSTNRendererTransportStatusErrorOccurred && !isRetryFlagSet_) {
    if (state == KSTNRendererTransportStateStopped) isStopRetry_ = false;
    KSTNNotifications::Post(kDeviceStateChangedNotification, shared_from_this(), true);
  }
  const double position = state_.trackPosition();
  // Keeps the position in the playlist, where addSeekTask() without an argument finds it again.
  if (playlist_) playlist_->setCurrentTrackPosition(position);

  // A proxied HLS stream has no end the renderer would report: stop it ourselves.
  if (currentMediaItem_) {
    const auto resource = currentMediaItem_->mainResource();
    const int64_t duration = resource->duration();
    // The last second counts as the end: with a duration of 600, a report at 599 triggers the stop
    // and one at 598 does not. A duration of 0 is skipped, as the end is unknown.
    if (duration > 0 && position >= static_cast<double>(duration - 1) && resource->isHLSProxy()) {
      KSTNLog(this, "will stop HLS");
      // Without a current item the next report skips this block, so the stop is not scheduled
      // twice.
      currentMediaItem_ = nullptr;
      shouldStopHLSPlayback_ = true;
      stopHLSPlaybackLater();
    }
  }
}

// The stop is delayed and conditional. The callback holds the controller weakly and does nothing
// if it is gone or if addPlaybackTask has cleared the flag meanwhile.
void KSTNMediaRenderer::stopHLSPlaybackLater() {
  std::weak_ptr<KSTNMediaRenderer> weak = weak_from_this();
  MainQueue::postAfter(secondsToNs(kHLSStopDelaySeconds), [weak] {
    auto self = weak.lock();
    // A playback request in between cleared the flag.
    if (!self || !self->shouldStopHLSPlayback_) return;
    self->addStopTask();
    postToHost(kDidStopPlayingContentNotification);
    self->shouldStopHLSPlayback_ = false;
  });
}

void KSTNMediaRenderer::updateCurrentMediaItem() {
  const auto reportedURI = state_.trackURI();
  // When the renderer reports the URI we asked for, our own item is used, with whatever it holds
  // beyond the reported metadata.
  if (reportedURI && lastRequestedURI_ && *reportedURI == *lastRequestedURI_) {
    KSTNLog(this, "the current media item is the last requested media item");
    currentMediaItem_ = lastRequestedMediaItem_;
  } else if (const auto metadata = state_.trackMetadata(); !metadata.empty()) {
    KSTNLog(this, "getting current media item from metadata");
    // Another URI means content not started by the last request. An item is built from the
    // renderer's metadata and marked as not shareable.
    currentMediaItem_ = KSTNMediaItem::initWithMetadata(metadata);
    currentMediaItem_->setShareable(false);
  } else {
    KSTNLog(this, "empty metadata");
    currentMediaItem_ = nullptr;
  }
  KSTNLog(this, "mediaItem title: " +
                    logText(currentMediaItem_ ? currentMediaItem_->title() : std::nullopt));
}

// Decides whether playback is stalled and posts only when the answer changes. Stopped never counts
// as buffering. Photos and unknown items have no moving position, so for them only the
// transitioning state counts.
void KSTNMediaRenderer::checkBuffering() {
  std::lock_guard lock(mutex_);
  const bool was = state_.isBuffering();
  const auto state = state_.transportState();
  const auto type = currentMediaItem_ ? currentMediaItem_->mediaType() : KSTNMediaTypeUnknown;
  bool buffering = false;
  if (state == KSTNRendererTransportStateStopped || neverBuffering_) {
    buffering = false;
  } else if (type == KSTNMediaTypeUnknown || type == KSTNMediaTypePhoto) {
    buffering = state == KSTNRendererTransportStateTransitioning;
  } else if (const double p = state_.trackPosition(); p == 0) {
    // Audio or video still at position 0 has not begun to run, so it counts as buffering in any
    // state but stopped.
    buffering = true;
  } else if (p != lastTrackPosition_) {
    // Progress restarts the stall clock. If position 42 is first seen at 10.0 s, a report of 42 at
    // 10.5 s is still fine, while one at 11.0 s in the playing state means buffering. A paused
    // renderer stands still without being reported.
    lastTrackPosition_ = p;
    lastStateUpdateTimeNs_ = nowNs();
  } else {
    // A position that stood still for a second while playing.
    buffering =
        nowNs() - lastStateUpdateTimeNs_ >= kNsPerSec && state == KSTNRendererTransportStatePlaying;
  }
  state_.setIsBuffering(buffering);
  if (buffering != was)
    KSTNNotifications::Post(kBufferingChangedNotification, shared_from_this(), true);
}

// The XBMC workaround hides the general error status but not the URI status, which still yields a
// content error.
int32_t KSTNMediaRenderer::getErrorState() const {
  const auto status = state_.transportStatus();
  if (status == KSTNRendererTransportStatusErrorOccurred &&
      !isWorkaroundEnabled("XBMCPictureDisplayBug"))
    return kDeviceError;
  if (status == KSTNRendererTransportStatusURI) return kContentError;
  return kNoError;
}

void KSTNMediaRenderer::checkTaskAccomplished() {
  // The first report after initRenderer completes the initialisation and is not examined for
  // errors or finished tasks.
  if (initializing_) {
    handleInitalisationComplete();
    return;
  }
  const int32_t error = getErrorState();
  const auto state = state_.transportState();
  const auto status = state_.transportStatus();
  // Each error acts once, on the report where it first shows.
  if (lastError_ == kNoError && error != kNoError) {
    stopProxyResponseTimer();
    // Only a content error is replayed, and only while the renderer has not stopped and retries
    // remain. A device error goes straight to the alert.
    if (retryCount_ >= kMaxReplays || state == KSTNRendererTransportStateStopped ||
        error == kDeviceError) {
      // taskToFinish_ tells the host when the failure came: PlaybackFinished means playback had
      // already started, Playback means it was still starting. Other tasks raise the alert without
      // informing the host.
      if (taskToFinish_ == TaskTypePlaybackFinished)
        forwardErrorToEnclosingApp(kErrorAfterStart);
      else if (taskToFinish_ == TaskTypePlayback)
        forwardErrorToEnclosingApp(kErrorWhileStarting);
      if (error == kDeviceError) {
        KSTNCommon::showAlertWithType(1, kDeviceErrorTitle, kDeviceErrorMessage);
        retryCount_ = 0;
      } else {
        KSTNCommon::showAlertWithType(1, kContentErrorTitle, kContentErrorMessage);
      }
    } else {
      KSTNLog(this, "RETRYING: " + std::to_string(retryCount_));
      // The counter goes up after the replay is requested, so the log shows the retries made
      // before this one: the first prints 0.
      replayCurrentItem();
      ++retryCount_;
    }
  }
  if (error == kNoError) {
    switch (state) {
      case KSTNRendererTransportStatePlaying:
        // Playing proves that the stream arrives, so the watchdog is no longer needed.
        if (proxyTimerStarted_) stopProxyResponseTimer();
        // From here on the controller waits for the end: PlaybackFinished makes the next stop
        // count as a natural one. The host is told only after a start or an initialisation, not
        // when playback goes on after a seek, pause or volume change.
        if (taskToFinish_ == TaskTypePlayback || taskToFinish_ == TaskTypeInit) {
          KSTNLog(this, "KSTNMediaRenderer: PLAYING");
          postToHost(kHostPlaybackStartedNotification);
          taskToFinish_ = TaskTypePlaybackFinished;
        } else if (taskToFinish_ == TaskTypeSeek || taskToFinish_ == TaskTypePause ||
                   taskToFinish_ == TaskTypeVolume || taskToFinish_ == TaskTypeMute) {
          taskToFinish_ = TaskTypePlaybackFinished;
        }
        break;
      case KSTNRendererTransportStatePaused:
        // Leaving Unknown behind means that a stop following this pause is not mistaken for the
        // end of the item, so autoplay does not move on.
        if (taskToFinish_ == TaskTypePause || taskToFinish_ == TaskTypeInit) {
          KSTNLog(this, "KSTNMediaRenderer: PAUSED");
          taskToFinish_ = TaskTypeUnknown;
        }
        break;
      case KSTNRendererTransportStateStopped:
      case KSTNRendererTransportStateNoMediaPresent:
        // A stop with the prepare status belongs to getting ready for playback and must not count
        // as the end.
        if (taskToFinish_ == TaskTypePlaybackFinished &&
            status != KSTNRendererTransportStatusPrepare) {
          KSTNLog(this, "KSTNMediaRenderer: STOPPED, NOT PREPARE");
          usingProxy_ = false;
          // Cleared before autoplay runs, so a repeated stopped report does not skip a further
          // item.
          taskToFinish_ = TaskTypeUnknown;
          postToHost(kHostDidStopPlayingNotification);
          continueByAutoplay();
        } else if (taskToFinish_ == TaskTypeInit) {
          // An idle renderer found at initialisation: nothing was playing, so there is nothing to
          // continue.
          taskToFinish_ = TaskTypeUnknown;
        } else if (taskToFinish_ == TaskTypePlayback &&
                   isWorkaroundEnabled("XBMCPictureDisplayBug")) {
          KSTNLog(this, "KSTNMediaRenderer: XBMC workaround, taskToFinish: PLAYBACK");
          taskToFinish_ = TaskTypeUnknown;
        }
        break;
      case KSTNRendererTransportStateTransitioning:
        // Repeated transitioning reports do not extend the wait, because startProxyResponseTimer
        // ignores calls once the timer has started.
        if (taskToFinish_ == TaskTypePlayback) startProxyResponseTimer(kProxyResponseSeconds);
        KSTNLog(this, "TRANSITIONING");
        break;
      default:
        break;
    }
  }
  // Remembering the error keeps it from acting again while it lasts; a report without an error
  // makes the next one count as new.
  lastError_ = error;
}

// Picks what follows a natural end from the playlist's autoplay value: 1 repeats the item, 2 takes
// the next and 3 a random one. Other values, and the 0 used without a playlist, end playback and
// tell the host.
void KSTNMediaRenderer::continueByAutoplay() {
  const int32_t autoplay = playlist_ ? playlist_->autoplay() : 0;
  switch (autoplay) {
    case 2:
      KSTNLog(this, "KSTNMediaRenderer: PLAY NEXT");
      playNext();
      break;
    case 1:
      KSTNLog(this, "KSTNMediaRenderer: PLAY AGAIN");
      playCurrent();
      break;
    case 3:
      KSTNLog(this, "KSTNMediaRenderer: PLAY RANDOM");
      // Guards the modulo against an empty playlist. With 5 items a random value of 12 picks index
      // 2, and the current item may come up again.
      if (playlist_->count() > 0)
        playAtIndex(static_cast<int64_t>(secureRandomUInt32() % playlist_->count()));
      break;
    default:
      KSTNLog(this, "KSTNMediaRenderer: STOP WITH LOGO FORCED");
      postToHost(kDidStopPlayingContentNotification);
      break;
  }
}

// Takes the same path as a freshly prepared item, so the replay is silently dropped if the current
// item is no longer the playlist's current one.
void KSTNMediaRenderer::replayCurrentItem() { playlistItemReady(currentMediaItem_, true); }

void KSTNMediaRenderer::handleInitalisationComplete() {
  taskManager_->setPollingTimeInteval(currentMediaItem_ ? currentMediaItem_->mediaType()
                                                        : KSTNMediaTypeUnknown);
  taskManager_->startPollingTimer();
  // A playlist stored while playback was halted is taken up again now that the renderer answers.
  if (auto* r = registry())
    if (auto stored = r->storedPlaylistForMediaRenderer(*this)) {
      setMediaItemList(stored);
      playCurrent();
      // Removed once taken over, so a later initialisation does not start it again.
      r->clearPlaybackInfoForRenderer(*this);
      taskToFinish_ = TaskTypePlaybackFinished;
    }
  initializing_ = false;
  lastError_ = 0;
}

// ---- proxy watchdog ----

void KSTNMediaRenderer::startProxyResponseTimer(double seconds) {
  KSTNLog(this, "Start requested");
  // There is no watchdog without the proxy, and a running one keeps its deadline. The flag also
  // blocks a restart after a timeout until play() clears it.
  if (!usingProxy_ || proxyTimerStarted_) return;
  stopProxyResponseTimer();
  proxyStartInterval_ = seconds;
  std::weak_ptr<KSTNMediaRenderer> weak = weak_from_this();
  proxyResponseTimer_ = MainQueue::postAfter(secondsToNs(seconds), [weak] {
    if (auto self = weak.lock()) self->proxyResponseTimeout();
  });
  proxyTimerStarted_ = true;
  KSTNLog(this, strprintf("Start proxy response timer %f", seconds));
}

void KSTNMediaRenderer::stopProxyResponseTimer() {
  KSTNLog(this, "Stop requested");
  // With no timer pending this returns before touching proxyTimerStarted_, which keeps the block
  // set after a timeout in place.
  if (!proxyResponseTimer_.valid()) return;
  proxyResponseTimer_.cancel();
  proxyResponseTimer_ = TimerHandle();
  proxyTimerStarted_ = false;
  KSTNLog(this, "Stop proxy response timer");
}

void KSTNMediaRenderer::proxyResponseTimeout() {
  // Forgotten, but proxyTimerStarted stays set: no new watchdog before the next Play.
  proxyResponseTimer_ = TimerHandle();
  // The proxy may have gone out of use since the timer was started, in which case its silence
  // means nothing.
  if (!usingProxy_) return;
  KSTNLog(this, "TIMEOUT: NO REQUEST FROM RENDERER");
  // Shares retryCount_ with the content errors in checkTaskAccomplished, so both kinds of failure
  // draw on the same kMaxReplays.
  if (retryCount_ < kMaxReplays) {
    KSTNLog(this, "RETRYING " + std::to_string(retryCount_));
    replayCurrentItem();
    ++retryCount_;
    return;
  }
  std::weak_ptr<KSTNMediaRenderer> weak = weak_from_this();
  // The alert appears even if the controller is gone by then; only the reset of the counter needs
  // it alive.
  MainQueue::post([weak] {
    KSTNCommon::showAlertWithType(1, kDeviceErrorTitle, kDeviceErrorMessage);
    if (auto self = weak.lock()) self->retryCount_ = 0;
  });
}

void KSTNMediaRenderer::didReceiveNotification(const Notification& notification) {
  if (notification.name == KSTNProxyConnection::kStartedNotification)
    proxyConnectionStarted(notification);
  else if (notification.name == kSetRendererPlaylistNotification)
    setRendererPlaylist(notification);
}

// Learns that some client has started fetching through the proxy, and restarts the watchdog if the
// fetch is for this renderer's current URI.
void KSTNMediaRenderer::proxyConnectionStarted(const Notification& notification) {
  const auto* connection = notification.objectAs<std::shared_ptr<KSTNProxyConnection>>();
  if (!connection || !*connection) return;
  KSTNLog(this, "proxy passed by notification " + logURI((*connection)->reqURL()));
  if (state_.transportState() != KSTNRendererTransportStateTransitioning) return;
  std::string path = (*connection)->reqURL();
  // Query and fragment are cut off before comparing: a request for /a/b.mp4?t=5 is matched as
  // /a/b.mp4.
  if (const size_t query = path.find_first_of("?#"); query != std::string::npos) path.resize(query);
  const std::string url = (*connection)->proxyURL() + path;
  KSTNLog(this, "proxyURL: " + logURI(url) + " | currentURI: " + logURI(currentURI_));
  if (currentURI_ && *currentURI_ == url) {
    // The renderer has begun fetching: the wait starts over.
    KSTNLog(this, "URI is the same");
    // Stopping must come first, as it clears the flag that would make the start below return at
    // once.
    stopProxyResponseTimer();
    startProxyResponseTimer(kProxyResponseSeconds);
  }
}

// ---- playlist ----

void KSTNMediaRenderer::setRendererPlaylist(const Notification& notification) {
  KSTNLog(this, "KSTNMediaRenderer: SetRendererPlaylistNotification");
  auto* r = registry();
  // The notification reaches all registered controllers, so only the registry's selected one may
  // take the playlist, and not while it is finishing.
  if (!r || r->currentMediaRenderer().get() != this || finishing()) return;
  KSTNLog(this, "KSTNMediaRenderer: SETTING PLAYLIST");
  const auto* handOver = notification.objectAs<KSTNPlaylistHandOver>();
  // A notification without a hand-over clears the playlist, and playCurrent then does nothing.
  setMediaItemList(handOver ? handOver->items : nullptr);
  playCurrent();
}

// Replaces the playlist; null just removes it. The old one is finished before the new one is set
// up, and polling is stopped for the exchange.
void KSTNMediaRenderer::setMediaItemList(const std::shared_ptr<KSTNMediaItemList>& list) {
  std::lock_guard lock(mutex_);
  taskManager_->stopPollingTimer();
  if (playlist_) {
    playlist_->finish();
    playlist_.reset();
  }
  if (!list) return;
  std::weak_ptr<KSTNMediaPlaylistDelegate> delegate = weak_from_this();
  // A ready playlist is adopted with its position and only gets this controller as its delegate.
  // Any other list is wrapped in a new playlist starting at position 0.
  if (auto playlist = std::dynamic_pointer_cast<KSTNMediaPlayList>(list)) {
    playlist_ = playlist;
    playlist_->setDelegate(delegate);
  } else {
    const auto current = list->itemAtIndex(list->currentMediaIndex());
    // The current item decides the type of the whole playlist; without one, or for anything
    // neither video nor audio, it is a photo playlist.
    const KSTNPlaylistType type = current && current->isVideo()   ? KSTNPlaylistTypeVideo
                                  : current && current->isAudio() ? KSTNPlaylistTypeAudio
                                                                  : KSTNPlaylistTypePhoto;
    playlist_ = KSTNMediaPlayList::initWithPlayListType(type, rendererDevice_, delegate);
    playlist_->setCurrentTrackPosition(0);
    playlist_->setMediaPlaylist(list);
  }
  // The registry may be gone, in which case the playlist keeps its own autoplay value.
  if (auto* r = registry()) {
    playlist_->setAutoplay(r->autoplay());
    r->setCurrentMediaPlaylist(playlist_);
  }
}

void KSTNMediaRenderer::playCurrent() {
  // The local copy keeps the playlist alive if preparing the item leads to playlist_ being
  // replaced. The three methods below rely on the same.
  if (auto playlist = playlist_) playlist->prepareCurrentItem();
}

void KSTNMediaRenderer::playNext() {
  if (auto playlist = playlist_) {
    playlist->setNext();
    playlist->prepareCurrentItem();
  }
}

void KSTNMediaRenderer::playPrevious() {
  if (auto playlist = playlist_) {
    playlist->setPrevious();
    playlist->prepareCurrentItem();
  }
}

void KSTNMediaRenderer::playAtIndex(int64_t position) {
  if (auto playlist = playlist_) {
    playlist->setAtIndex(position);
    playlist->prepareCurrentItem();
  }
}

void KSTNMediaRenderer::playlistItemReady(const ItemPtr& item, bool ok) {
  auto playlist = playlist_;
  // Preparation can finish late. An item that failed, or that is no longer the playlist's current
  // one, must not start playing.
  if (!ok || !item || !playlist || item != playlist->currentMediaItem()) return;
  // Queued: the request runs after this call and the neighbours' preparation.
  std::weak_ptr<KSTNMediaRenderer> weak = weak_from_this();
  MainQueue::post([weak, item] {
    auto self = weak.lock();
    if (!self) return;
    KSTNLog(self.get(), "add playback task from playCurrent");
    self->addPlaybackTask(item, KSTNPlaybackFlagSendMetadata, item->playbackOptions());
    // Resumes a playlist at its stored position, for example at 90 seconds. The seek is queued
    // behind the playback task, and seekAtStart is cleared so that it happens once.
    if (auto list = self->playlist_;
        list && list->currentTrackPosition() > 0 && list->seekAtStart()) {
      list->setSeekAtStart(false);
      self->addSeekTask(list->currentTrackPosition());
    }
  });
  playlist->preparePrevious();
  // Preparing the previous item may already have exchanged the playlist; the old one's next item
  // is then no longer of interest.
  if (playlist == playlist_) playlist->prepareNext();
  if (playlist != playlist_)
    KSTNLog(this,
            "KSTNMediaRenderer: PLAYLIST CHANGED WHILE PREPARING PREVIOUS OR NEXT MEDIAITEM! THIS "
            "IS CAUSED BY KSTNAsyncTask!");
}

// The playlist goes first: with none left, the stopped report finds autoplay 0 and does not start
// another item.
void KSTNMediaRenderer::stopRenderer() {
  setMediaItemList(nullptr);
  addStopTask();
}

// True only for a stopped or empty renderer that shows no splash item, shows no photo under the
// XBMC workaround, and has no stored playlist waiting to resume.
bool KSTNMediaRenderer::shouldDisplayLogo() const {
  const auto state = state_.transportState();
  if (state != KSTNRendererTransportStateStopped &&
      state != KSTNRendererTransportStateNoMediaPresent)
    return false;
  if (currentMediaItem_ &&
      (currentMediaItem_->isSplash() ||
       (currentMediaItem_->isPhoto() && isWorkaroundEnabled("XBMCPictureDisplayBug"))))
    return false;
  auto* r = registry();
  return !r || !r->storedPlaylistForMediaRenderer(*this);
}

// Returns whether it acted. The registry supplies no logo item, so the forced request carries a
// null item and acts as a stop.
bool KSTNMediaRenderer::stopWithLogo() {
  if (!shouldDisplayLogo()) return false;
  setMediaItemList(nullptr);
  auto* r = registry();
  addPlaybackTask(r ? r->logoMediaItem() : nullptr, KSTNPlaybackFlagForce, nullptr);
  return true;
}

// Unlike stopWithLogo this does not look at the renderer's state first, and it adds the reset flag
// to the request.
void KSTNMediaRenderer::resetRenderer() {
  setMediaItemList(nullptr);
  auto* r = registry();
  addPlaybackTask(r ? r->logoMediaItem() : nullptr, KSTNPlaybackFlagForce | KSTNPlaybackFlagReset,
                  nullptr);
}

void KSTNMediaRenderer::haltPlayback() {
  // Only playback through the proxy is halted; a renderer fetching from elsewhere is left running.
  // The playlist is kept, unlike in stopWithLogo.
  if (!usingProxy_) {
    KSTNLog(this, "NOT USING PROXY, NOT HALTING");
    return;
  }
  auto* r = registry();
  // No logo item exists to point at the reopen picture: the request becomes a stop.
  addPlaybackTask(r ? r->logoMediaItem() : nullptr, KSTNPlaybackFlagForce, nullptr);
}

// A splash item does not count as playing, even while the renderer reports that it plays.
bool KSTNMediaRenderer::isPlaying() const {
  return currentMediaItem_ && !currentMediaItem_->isSplash() &&
         state_.transportState() == KSTNRendererTransportStatePlaying;
}

void KSTNMediaRenderer::forwardErrorToEnclosingApp(int32_t code) {
  if (auto delegate = libraryDelegate()) delegate->playbackFailedWithError(code);
}

void KSTNMediaRenderer::timeoutError(KSTNMediaRendererTask& task) {
  KSTNLog(this, "taskTimeoutError:lastActionSend: " + redactedURLsInText(task.lastActionSent()));
  KSTNLog(this, "taskState " + std::to_string(task.taskState()) + ": : taskType " +
                    task.taskTypeString());
  // Only a renderer driven over UPnP has device data to hand to the registry; for others the
  // timeout is merely logged.
  if (deviceData_)
    if (auto* r = registry()) r->handleActionResponseTimeout(deviceData_);
}

void KSTNMediaRenderer::postRenderingControlUpdateNotification() {
  KSTNNotifications::Post(kRenderingControlChangedNotification, shared_from_this(), false);
}

// ---- ending ----

bool KSTNMediaRenderer::finishing() const { return taskManager_->finishing(); }

// Ends the controller once; further calls return at once. The finishing flag is set first, so
// nothing stopped below can queue new work. The current task is invalidated but left in the queue,
// and checkFinished comes last, when the other tasks are gone.
void KSTNMediaRenderer::finish() {
  if (finishing()) return;
  KSTNLog(this, "Media Renderer finishing: " + logText(friendlyName()));
  taskManager_->setFinishing(true);
  Kestrovia_DevicesAndMedia::copyState(KSTNRendererTransportStateStopped);
  KSTNNotifications::UnregisterObserver(this);
  taskManager_->stopPollingTimer();
  taskManager_->invalidateCurrentTask();
  if (playlist_) playlist_->finish();
  taskManager_->removeAllTasksButCurrent();
  taskManager_->checkFinished();
}

// Has the registry drop this controller by UUID. With the registry already destroyed there is
// nothing to do.
void KSTNMediaRenderer::finished() {
  KSTNLog(this, "Media Renderer finished: " + logText(friendlyName()));
  if (auto* r = registry()) r->removeMediaRendererWithUUID(uuid().value_or(""));
}

// The registry passes a token together with its raw pointer; once the token expires, the pointer
// is no longer used.
void KSTNMediaRenderer::setRegistry(KSTNMediaControllerWrapper* registry,
                                    std::weak_ptr<bool> alive) {
  registry_ = registry;
  registryAlive_ = std::move(alive);
}

// Without an assigned registry the default one serves. An assigned registry that has been
// destroyed gives null rather than the default, so callers must check the result.
KSTNMediaControllerWrapper* KSTNMediaRenderer::registry() const {
  if (!registry_) return &KSTNMediaControllerWrapper::defaultWrapper();
  return registryAlive_.lock() ? registry_ : nullptr;
}

void KSTNMediaRenderer::clear() { KSTNLog(this, "Renderer clear: " + logText(friendlyName())); }

}  // namespace kst
