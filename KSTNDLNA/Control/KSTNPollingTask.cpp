/*
 * Runs one poll of a renderer as a chain of asynchronous answers, where each answer handler stores
 * its values and sends the next request. start() asks for the transport info, whose answer opens a
 * batch on the renderer's state and asks for the position. The position answer completes the
 * batch, and endBatch() commits it and posts notifyUpdateEnd(), which informs the renderer and
 * then the task manager. A task that is no longer valid, or a time-out, leaves the chain through
 * abortAndFinish().
 */
#include "KSTNDLNA/Control/KSTNPollingTask.h"

#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNLogRedaction.h"
#include "KSTNDLNA/Control/KSTNMediaRenderer.h"
#include "KSTNDLNA/Control/KSTNTaskManager.h"
#include "platform/MainQueue.h"

namespace kst {

void KSTNPollingTask::start() {
  KSTNMediaRendererTask::start();
  // Values left from an earlier run must not pass for this poll's media info.
  mediaInfoURI_.reset();
  mediaInfoMetadata_.reset();
  ++taskState_;
  if (auto renderer = mediaRenderer()) renderer->getTransportInfo(*this);
}

// Closes the batch without committing it, so readers keep the last applied values. The manager is
// told even when the renderer is gone.
void KSTNPollingTask::abortAndFinish() {
  if (auto renderer = mediaRenderer()) renderer->state().abortUpdates();
  if (auto manager = taskManager()) manager->taskDidFinish(shared_from_this());
}

void KSTNPollingTask::onGetTransportInfoResult(const std::string& state, const std::string& status,
                                               int64_t speed) {
  auto renderer = mediaRenderer();
  if (!renderer) return;
  // The batch must be open before the next call, which throws std::logic_error outside one.
  renderer->state().beginUpdates();
  renderer->state().didReceiveTransportInfo(state, status, speed);
  if (!isValid_) return abortAndFinish();
  ++taskState_;
  renderer->getPositionInfo(*this);
}

void KSTNPollingTask::onGetMediaInfoResultCurrentURI(const std::string& uri,
                                                     const std::string& metadata) {
  mediaInfoURI_ = uri;
  mediaInfoMetadata_ = metadata;
  if (auto renderer = mediaRenderer()) renderer->getPositionInfo(*this);
}

void KSTNPollingTask::onGetPositionInfoResult(int64_t track, const std::string& trackURI,
                                              const std::string& trackMetadata,
                                              double trackDuration, double trackPosition) {
  auto renderer = mediaRenderer();
  if (!renderer) return;
  if (!isValid_) return abortAndFinish();
  ++taskState_;
  // A poll that failed after its transport answer left no batch open here.
  if (!renderer->state().isUpdating()) renderer->state().beginUpdates();
  renderer->state().didReceivePositionInfo(track, trackURI, trackMetadata, trackDuration,
                                           trackPosition);
  // The volume is left alone: a poll does not read it, and zeroing it here
  // would make the façade's volume read 0 after every poll.
  endBatch();
}

void KSTNPollingTask::onGetVolumeResult(float volume) {
  auto renderer = mediaRenderer();
  if (!renderer) return;
  renderer->updateVolumeState(volume);
  if (renderer->rendererDevice()->canMute())
    renderer->getMute(*this);
  else
    endBatch();
}

void KSTNPollingTask::onGetMuteResult(bool mute) {
  auto renderer = mediaRenderer();
  if (!renderer) return;
  actionsSent();
  if (renderer->mute() != mute) renderer->updateMuteState(mute);
  endBatch();
}

void KSTNPollingTask::endBatch() {
  auto renderer = mediaRenderer();
  if (!renderer) return;
  // Committing twice would compare equal copies and clear the changed flags before the posted
  // handler runs.
  if (renderer->state().isUpdating()) renderer->state().endUpdates();
  renderer->postRenderingControlUpdateNotification();
  // The queued block holds no ownership, so a task destroyed before its turn is skipped.
  std::weak_ptr<KSTNMediaRendererTask> weak = weak_from_this();
  MainQueue::post([weak] {
    if (auto task = std::static_pointer_cast<KSTNPollingTask>(weak.lock())) task->notifyUpdateEnd();
  });
}

void KSTNPollingTask::notifyUpdateEnd() {
  stopActionResponseTimer();
  // An invalidated task skips the renderer's state handling but still reports its end to the
  // manager.
  if (isValid_)
    if (auto renderer = mediaRenderer()) renderer->didUpdateRendererState();
  if (auto manager = taskManager()) manager->taskDidFinish(shared_from_this());
}

void KSTNPollingTask::actionResponseTimeout() {
  // A time-out that arrives once the task has stopped running must not finish it again.
  if (!isRunning()) return;
  KSTNLog(this, "Poll got no answer: " + redactedURLsInText(lastActionSent_));
  abortAndFinish();
}

}  // namespace kst
