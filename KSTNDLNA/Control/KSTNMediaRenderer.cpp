#include "KSTNDLNA/Control/KSTNMediaRenderer.h"

#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNNotifications.h"
#include "KSTNCommon/KSTNStringUtils.h"
#include "KSTNCommon/KestroviaDelegate.h"
#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "KSTNDLNA/Control/KSTNMediaRendererTask.h"
#include "KSTNDLNA/Control/KSTNTaskManager.h"
#include "KSTNDLNA/Control/Kestrovia_DevicesAndMedia.h"
#include "KSTNDLNA/UPnP/KSTNMediaController.h"
#include "KSTNModel/KSTNRendererCapabilitiesManager.h"
#include "KSTNModel/KSTNRendererResponseTimeouts.h"
#include "KSTNModel/KSTNRendererWorkarounds.h"
#include "KSTNModel/MediaItems/KSTNMediaItem.h"
#include "KSTNModel/MediaItems/KSTNMediaPlayList.h"
#include "platform/MainQueue.h"
#include "platform/StringFormat.h"

namespace kst {

namespace {

std::string logText(const std::optional<std::string>& s) {
  return s ? escapeControlCharacters(*s) : std::string("(null)");
}

int64_t nowNs() { return MainQueue::get().clock().nowNs(); }

}  // namespace

KSTNMediaRenderer::KSTNMediaRenderer(const DevicePtr& device,
                                     const std::shared_ptr<KSTNMediaController>& bridge)
    : rendererDevice_(device), mediaController_(bridge) {}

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
  if (device->mrType() == 1 && alias != "FireTVOON") r->deviceData_ = deviceData;
  r->supportsNativeHLS_ = device->supportsNativeHLS();
  r->maxDLNAURLLength_ = device->maxDLNAURLLength();
  r->lastStateUpdateTimeNs_ = nowNs();
  r->sequences_ = capabilities.getSequencesForDevice(*device);
  r->capabilities_ = capabilities.getCapabilitiesForDevice(*device);
  r->workarounds_ = capabilities.getWorkaroundsForDevice(*device);
  r->timeouts_ = capabilities.getResponseTimeoutsForDevice(*device);
  r->keyValueSettings_ = capabilities.keyValueSettingsForDevice(*device);
  r->neverBuffering_ = r->isWorkaroundEnabled("BrokenGetPositionInfo");
  std::string enabled;
  if (r->workarounds_)
    for (const auto& name : r->workarounds_->workarounds())
      enabled += (enabled.empty() ? "" : ", ") + name;
  KSTNLog(r.get(), "Workarounds enabled: " + (r->workarounds_ ? "(" + enabled + ")" : "(null)"));
  KSTNLog(r.get(), "Key/value settings: " + (r->keyValueSettings_ ? r->keyValueSettings_->dump()
                                                                  : std::string("(null)")));
  return r;
}

KSTNMediaRenderer::~KSTNMediaRenderer() { KSTNNotifications::UnregisterObserver(this); }

void KSTNMediaRenderer::initRenderer(bool) {
  initializing_ = true;
  loggingOut_ = false;
  lastError_ = 0;
  isRetryFlagSet_ = false;
  isStopRetry_ = false;
  taskManager_->addInitTask();
}

bool KSTNMediaRenderer::isWorkaroundEnabled(const std::string& name) const {
  return workarounds_ && workarounds_->isWorkaroundEnabled(name);
}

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
  KSTNLog(this, "addPlaybackTask mediarenderer");
  taskManager_->addPlaybackTask(item, flags, options);
}

void KSTNMediaRenderer::addSeekTask(double seconds) {
  if (!finishing()) taskManager_->addSeekTask(seconds);
}

void KSTNMediaRenderer::addPauseTask() {
  if (!finishing()) taskManager_->addPauseTask();
}

void KSTNMediaRenderer::addStopTask() {
  if (!finishing()) taskManager_->addStopTask();
}

void KSTNMediaRenderer::setVolume(float volume) {
  if (finishing()) return;
  updateVolumeState(volume);
  taskManager_->addChangeVolumeTask(volume);
}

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

void KSTNMediaRenderer::setLastRequestedMediaItem(const ItemPtr& item) {
  if (item == lastRequestedMediaItem_) return;
  lastRequestedMediaItem_ = item;
  KSTNNotifications::Post(kPlaybackStartedNotification, shared_from_this(), true);
}

// ---- UPnP actions ----

std::shared_ptr<KSTNMediaController> KSTNMediaRenderer::sender(KSTNMediaRendererTask& task) {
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
  KSTNLog(this, "SetAVTransportURI:" + escapeControlCharacters(uri) +
                    " metadata:" + escapeControlCharacters(metadata));
  task.setNextAction(ActionSetAVTransportURI, uri + " metadata:" + metadata);
  bridge->SendSetAVTransportURI(deviceData_, task, uri, metadata);
}

void KSTNMediaRenderer::play(KSTNMediaRendererTask& task) {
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
  if (!bridge->SendSetVolume(deviceData_, task, volume)) {
    rendererDevice_->setCanControlVolume(false);
    task.onSetVolumeResult();
  }
}

void KSTNMediaRenderer::setMute(KSTNMediaRendererTask& task, bool mute) {
  auto bridge = sender(task);
  if (!bridge) return;
  task.setNextAction(ActionSetMute, std::string(mute ? "ON" : "OFF"));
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
    task.onGetVolumeResult(0.0f);
  }
}

void KSTNMediaRenderer::getMute(KSTNMediaRendererTask& task) {
  auto bridge = sender(task);
  if (!bridge) return;
  task.setNextAction(ActionGetMute, std::nullopt);
  if (!bridge->SendGetMute(deviceData_, task)) {
    rendererDevice_->setCanMute(false);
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
  const auto state = state_.transportState();
  const auto status = state_.transportStatus();
  if (initializing_) handleInitalisationComplete();
  if (state == KSTNRendererTransportStatePlaying ||
      state == KSTNRendererTransportStateTransitioning ||
      state == KSTNRendererTransportStateNoMediaPresent)
    isRetryFlagSet_ = false;
  if (status != KSTNRendererTransportStatusErrorOccurred && !isRetryFlagSet_) {
    if (state == KSTNRendererTransportStateStopped) isStopRetry_ = false;
    KSTNNotifications::Post(kDeviceStateChangedNotification, shared_from_this(), true);
  }
  if (playlist_) playlist_->setCurrentTrackPosition(state_.trackPosition());
}

void KSTNMediaRenderer::handleInitalisationComplete() {
  taskManager_->setPollingTimeInteval(currentMediaItem_ ? currentMediaItem_->mediaType()
                                                        : KSTNMediaTypeUnknown);
  taskManager_->startPollingTimer();
  initializing_ = false;
  lastError_ = 0;
}

void KSTNMediaRenderer::forwardErrorToEnclosingApp(int32_t code) {
  if (auto delegate = libraryDelegate()) delegate->playbackFailedWithError(code);
}

void KSTNMediaRenderer::timeoutError(KSTNMediaRendererTask& task) {
  KSTNLog(this, "taskTimeoutError:lastActionSend: " + task.lastActionSent());
  KSTNLog(this, "taskState " + std::to_string(task.taskState()) + ": : taskType " +
                    task.taskTypeString());
  if (deviceData_)
    if (auto* r = registry()) r->handleActionResponseTimeout(deviceData_);
}

void KSTNMediaRenderer::postRenderingControlUpdateNotification() {
  KSTNNotifications::Post(kRenderingControlChangedNotification, shared_from_this(), false);
}

// ---- ending ----

bool KSTNMediaRenderer::finishing() const { return taskManager_->finishing(); }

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

void KSTNMediaRenderer::finished() {
  KSTNLog(this, "Media Renderer finished: " + logText(friendlyName()));
  if (auto* r = registry()) r->removeMediaRendererWithUUID(uuid().value_or(""));
}

void KSTNMediaRenderer::setRegistry(KSTNMediaControllerWrapper* registry,
                                    std::weak_ptr<bool> alive) {
  registry_ = registry;
  registryAlive_ = std::move(alive);
}

KSTNMediaControllerWrapper* KSTNMediaRenderer::registry() const {
  if (!registry_) return &KSTNMediaControllerWrapper::defaultWrapper();
  return registryAlive_.lock() ? registry_ : nullptr;
}

void KSTNMediaRenderer::clear() { KSTNLog(this, "Renderer clear: " + logText(friendlyName())); }

}  // namespace kst
