/*
 * Runs a renderer's actions one at a time from a queue whose front is the current task. For polled
 * renderers, startUpdate() starts a status poll and the end of that poll starts the waiting task;
 * for the others it starts the task directly. Finished and failed tasks come back through
 * taskDidFinish(), which hops to the main queue before the queue is touched and the next step
 * chosen. The queue itself has no lock; the mutex here guards the playback factory alone.
 */
#include "KSTNDLNA/Control/KSTNTaskManager.h"

#include <cmath>
#include <mutex>

#include "KSTNCommon/KSTNCommon.h"
#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNStringUtils.h"
#include "KSTNDLNA/Control/KSTNMediaRenderer.h"
#include "KSTNDLNA/Control/KSTNPollingTask.h"
#include "KSTNDLNA/Server/KSTNProxyService.h"
#include "KSTNModel/KSTNRendererAliases.h"
#include "KSTNModel/MediaItems/KSTNMediaItem.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"

namespace kst {

namespace {

std::mutex gFactoryMutex;
KSTNTaskManager::PlaybackTaskFactory gPlaybackTaskFactory;

// A TV's own fault text is shown as plain text and kept short.
constexpr size_t kMaxShownFaultChars = 256;

// Keeps empty pieces: "a||b" gives "a", "" and "b", and an empty text gives one empty piece. The
// result therefore has at least one element, which front() and back() rely on.
std::vector<std::string> splitBar(const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    const size_t bar = text.find('|', start);
    pieces.push_back(
        text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return pieces;
}

}  // namespace

KSTNTaskManager::KSTNTaskManager(const std::shared_ptr<KSTNMediaRenderer>& renderer)
    : mediaRenderer_(renderer) {}

KSTNTaskManager::~KSTNTaskManager() { pollingTimer_.cancel(); }

void KSTNTaskManager::setPlaybackTaskFactory(PlaybackTaskFactory factory) {
  std::lock_guard lock(gFactoryMutex);
  gPlaybackTaskFactory = std::move(factory);
}

// Looks at the renderer type alone, so a DLNA device with the kFireTVOON alias gets a polling task
// too, though isPollingRenderer() keeps startUpdate() from using it.
void KSTNTaskManager::initPollingTask() {
  auto renderer = mediaRenderer_.lock();
  if (renderer && renderer->rendererDevice()->mrType() == KSTNMediaRendererTypeDLNA)
    pollingTask_ = std::make_shared<KSTNPollingTask>(renderer);
}

bool KSTNTaskManager::isPollingRenderer() const {
  auto renderer = mediaRenderer_.lock();
  if (!renderer) return false;
  const auto device = renderer->rendererDevice();
  return device->mrType() == KSTNMediaRendererTypeDLNA && device->alias() != aliases::kFireTVOON;
}

KSTNTaskManager::TaskPtr KSTNTaskManager::currentTask() const {
  return taskQueue_.empty() ? nullptr : taskQueue_.front();
}

// Switches to the active interval and polls at once, without waiting for the timer, so that the
// effect of the actions is picked up early.
void KSTNTaskManager::actionsSent() {
  pollingInterval_ = kActiveInterval;
  startUpdate();
}

void KSTNTaskManager::startUpdate() {
  if (isPollingRenderer()) {
    // A poll already in flight is left alone: its end goes through handleUpdateFinish(), which
    // looks at the queue anyway.
    if (pollingTask_ && !pollingTask_->isRunning()) {
      pollingTask_->clear();
      pollingTask_->start();
    }
    return;
  }
  if (auto task = currentTask(); task && !task->isRunning()) {
    if (auto renderer = mediaRenderer_.lock()) renderer->setTaskToFinish(task->taskType());
    task->start();
  }
}

void KSTNTaskManager::runQueue() {
  // Only a task that has just become the head needs a push. With two or more entries the head is
  // already being dealt with, and handleQueueTaskFinish() moves on to the next.
  if (taskQueue_.size() == 1) startUpdate();
}

void KSTNTaskManager::taskDidFinish(const TaskPtr& task) {
  // The weak pointer keeps a queued finish from prolonging the manager's life; if the manager is
  // gone, the finish is dropped. The manager must be owned by a shared_ptr, or weak_from_this() is
  // empty and no finish arrives.
  std::weak_ptr<KSTNTaskManager> weak = weak_from_this();
  MainQueue::post([weak, task] {
    if (auto manager = weak.lock()) manager->_taskDidFinish(task);
  });
}

void KSTNTaskManager::_taskDidFinish(const TaskPtr& task) {
  // The null check matters for renderers without a polling task: a null task would otherwise equal
  // the null pollingTask_ and be dereferenced as a poll.
  if (task && task == pollingTask_) {
    handleUpdateFinish(task);
  } else {
    setIntervalFromCurrentItem();
    handleQueueTaskFinish(task);
  }
  if (finishing_) checkFinished();
}

void KSTNTaskManager::handleQueueTaskFinish(const TaskPtr& task) {
  // A task retired earlier by removeAllTasksButCurrent() can still report its end. Comparing with
  // the head keeps that late finish from removing its successor.
  if (task && task == currentTask()) moveCurrentToDeadTasks();
  if (!taskQueue_.empty()) {
    startUpdate();
    return;
  }
  auto renderer = mediaRenderer_.lock();
  if (task && task->taskType() == TaskTypeStop && renderer && renderer->loggingOut())
    renderer->finish();
}

// Decides what follows a poll. With an empty queue the next poll is timed by the current item. A
// waiting head is started and the timer stopped. A running head whose actions are out is polled
// again, unless the poll was refused as unauthorized, which finishes the renderer. A running head
// still sending gets no timer here; actionsSent() starts the next poll.
void KSTNTaskManager::handleUpdateFinish(const TaskPtr& task) {
  task->clear();
  auto renderer = mediaRenderer_.lock();
  auto current = currentTask();
  if (!current) {
    setIntervalFromCurrentItem();
    startPollingTimer();
  } else if (!current->isRunning()) {
    stopPollingTimer();
    if (renderer) renderer->setTaskToFinish(current->taskType());
    current->start();
  } else if (current->areActionsSent()) {
    if (pollingTask_->isTaskGotUnauthorizedError()) {
      stopPollingTimer();
      if (renderer) renderer->finish();
    } else {
      startPollingTimer();
    }
  }
}

// Holds on to the two latest retired tasks: with A and B kept, retiring C leaves B and C.
void KSTNTaskManager::moveCurrentToDeadTasks() {
  if (taskQueue_.empty()) return;
  deadTasks_.push_back(taskQueue_.front());
  if (deadTasks_.size() > 2) deadTasks_.pop_front();
  taskQueue_.pop_front();
}

void KSTNTaskManager::append(TaskPtr task) {
  taskQueue_.push_back(std::move(task));
  runQueue();
}

void KSTNTaskManager::addUpdateTask() { startUpdate(); }

void KSTNTaskManager::addInitTask() {
  if (!isPollingRenderer()) return;
  append(std::make_shared<KSTNInitializationTask>(mediaRenderer_.lock()));
}

void KSTNTaskManager::addPlaybackTask(const ItemPtr& item, uint32_t flags,
                                      const OptionsPtr& options) {
  if (!item) {
    KSTNLog(this, "Attempt to add a playback task without a media item. Adding stop taks instead");
    addStopTask();
    return;
  }
  KSTNLog(this, "add playback task from taskManager");
  pollingInterval_ = kActiveInterval;
  // An initialization task keeps its validity when playback is requested; any other current task
  // is invalidated. addStopTask() makes no such exception.
  if (auto current = currentTask(); current && current->taskType() != TaskTypeInit)
    current->setIsValid(false);
  removeAllTasksButCurrent();
  // The factory is copied so that it runs without gFactoryMutex; one that called
  // setPlaybackTaskFactory() under the lock would deadlock.
  PlaybackTaskFactory factory;
  {
    std::lock_guard lock(gFactoryMutex);
    factory = gPlaybackTaskFactory;
  }
  if (item->isLocalNetworkFile()) flags |= KSTNPlaybackFlagLocal;
  TaskPtr task = factory ? factory(mediaRenderer_.lock(), item, flags, options) : nullptr;
  if (!task) {
    KSTNLog(this, "No playback task for this request");
    return;
  }
  append(std::move(task));
}

void KSTNTaskManager::addStopTask() {
  if (auto current = currentTask()) current->setIsValid(false);
  removeAllTasksButCurrent();
  append(std::make_shared<KSTNStopTask>(mediaRenderer_.lock()));
}

void KSTNTaskManager::addSeekTask(double position) {
  auto task = std::make_shared<KSTNSeekTask>(mediaRenderer_.lock());
  task->setSeekPosition(position);
  append(std::move(task));
}

void KSTNTaskManager::addChangeVolumeTask(float volume) {
  auto task = std::make_shared<KSTNChangeVolumeTask>(mediaRenderer_.lock());
  task->setTargetVolume(volume);
  append(std::move(task));
}

// Two toggles cancel out: with a seek at the head and a pause waiting behind it, another call
// removes the pause and leaves the seek.
void KSTNTaskManager::addPauseTask() {
  if (taskOfTypeExists(TaskTypePause)) {
    removeTaskOfType(TaskTypePause);
    return;
  }
  if (auto renderer = mediaRenderer_.lock()) renderer->setLastStateUpdateTimeToNow();
  append(std::make_shared<KSTNTogglePauseTask>(mediaRenderer_.lock()));
}

void KSTNTaskManager::addToggleMuteTask() {
  if (taskOfTypeExists(TaskTypeMute)) {
    removeTaskOfType(TaskTypeMute);
    return;
  }
  append(std::make_shared<KSTNToggleMuteTask>(mediaRenderer_.lock()));
}

void KSTNTaskManager::removeTaskOfType(KSTNTaskType type) {
  // Only entries of that kind: a toggled-away pause never takes a queued seek with it.
  for (size_t i = 1; i < taskQueue_.size();) {
    if (taskQueue_[i]->taskType() == type)
      taskQueue_.erase(taskQueue_.begin() + static_cast<std::ptrdiff_t>(i));
    else
      ++i;
  }
}

void KSTNTaskManager::removeAllTasksButCurrent() {
  while (taskQueue_.size() > 1) {
    taskQueue_[1]->clear();
    taskQueue_.erase(taskQueue_.begin() + 1);
  }
  // A head whose actions are out is retired, so the queue becomes empty and the next append()
  // starts its task at once. A head that has not sent them stays, and the new task waits behind it
  // for its finish.
  if (auto head = currentTask(); head && head->areActionsSent()) moveCurrentToDeadTasks();
}

bool KSTNTaskManager::taskOfTypeExists(KSTNTaskType type) const {
  for (const auto& task : taskQueue_)
    if (task->taskType() == type) return true;
  return false;
}

void KSTNTaskManager::invalidateCurrentTask() {
  if (auto task = currentTask()) task->setIsValid(false);
}

void KSTNTaskManager::setPollingTimeInteval(KSTNMediaType type) {
  pollingInterval_ = (type == KSTNMediaTypeUnknown || type == KSTNMediaTypePhoto) ? kIdleInterval
                                                                                  : kActiveInterval;
}

// A missing renderer or item counts as unknown media, which selects the idle interval.
void KSTNTaskManager::setIntervalFromCurrentItem() {
  auto renderer = mediaRenderer_.lock();
  auto item = renderer ? renderer->currentMediaItem() : nullptr;
  setPollingTimeInteval(item ? item->mediaType() : KSTNMediaTypeUnknown);
}

// Goes further than invalidateTimer(): the polling task is marked invalid as well.
void KSTNTaskManager::stopPollingTimer() {
  if (pollingTask_) pollingTask_->setIsValid(false);
  invalidateTimer();
}

// Replaces any pending timer, so at most one is armed. The interval is in seconds: 0.5 becomes
// 500,000,000 ns. Once finishing_ is set no further poll is scheduled, which lets checkFinished()
// find the poll idle.
void KSTNTaskManager::startPollingTimer() {
  invalidateTimer();
  if (finishing_) return;
  std::weak_ptr<KSTNTaskManager> weak = weak_from_this();
  pollingTimer_ = MainQueue::postAfter(
      static_cast<int64_t>(std::llround(pollingInterval_ * kNsPerSec)), [weak] {
        if (auto manager = weak.lock()) {
          manager->pollingTimer_ = TimerHandle();
          manager->pollingTimerTimeOut();
        }
      });
}

void KSTNTaskManager::invalidateTimer() {
  pollingTimer_.cancel();
  pollingTimer_ = TimerHandle();
}

void KSTNTaskManager::pollingTimerTimeOut() { startUpdate(); }

void KSTNTaskManager::handleErrorInTask(const TaskPtr& task, int32_t type, int32_t code,
                                        const std::string& description) {
  if (!task) return;
  KSTNLog(this, "task error (code: " + std::to_string(static_cast<uint64_t>(code)) +
                    "): " + escapeControlCharacters(description));
  auto renderer = mediaRenderer_.lock();
  const auto device = renderer ? renderer->rendererDevice() : nullptr;
  if (code == 0) task->setActionFailureCount(task->actionFailureCount() + 1);
  // Failures with code 0 are counted per task. On a device whose product capability contains
  // "Y2013", the fifth one (5 > 4) is treated as a refused connection and the count starts over.
  if (device && device->productCap().value_or("").find("Y2013") != std::string::npos && code == 0 &&
      task->actionFailureCount() > 4) {
    task->setIsTaskGotUnauthorizedError(true);
    task->setActionFailureCount(0);
  }
  if (code == 401 && description == "Unauthorized") task->setIsTaskGotUnauthorizedError(true);
  // The service manager's proxy is this one; asked directly, so a task
  // error never has to bring the service manager up.
  if (device)
    KSTNProxyService::sharedInstance().closeAllConnectionsFromHost(device->host().value_or(""));

  const bool playback = task->taskType() == TaskTypePlayback;
  std::string title = "Error occurred";
  std::optional<std::string> message;
  // Only our own texts carry "title|…|message"; a TV's fault text (an action
  // error with a UPnP code) is shown whole, as plain text, under our title.
  const bool fromTV = type == 0 && code != 0;
  const auto pieces = splitBar(description);
  // Example: our own "Oops|7|Try again" shows the title "Oops" with the message "Try again", and
  // the middle piece is dropped. The same text from a TV is shown whole, up to the length limit,
  // under "Error occurred". A description without a bar is not shown: playback gets the general
  // message and other tasks no alert.
  if (fromTV && pieces.size() >= 2) {
    message = description.substr(0, kMaxShownFaultChars);
  } else if (pieces.size() >= 2) {
    title = pieces.front();
    message = pieces.back();
  } else if (playback) {
    message = "There was a problem starting playback on " +
              (device ? device->friendlyName().value_or("") : std::string()) +
              ". You may have to restart it and try again.";
  }
  KSTNLog(this, "TASK ERROR, message shown to the user: " +
                    (message ? escapeControlCharacters(*message) : std::string("(null)")));
  std::weak_ptr<KSTNMediaRenderer> weakRenderer = renderer;
  MainQueue::post([weakRenderer, playback, title, message] {
    if (playback)
      if (auto r = weakRenderer.lock()) r->forwardErrorToEnclosingApp(6);
    if (message) KSTNCommon::showAlertWithType(1, title, *message);
  });
  // A failed task ends the same way as a finished one, so the queue moves on to the next entry.
  taskDidFinish(task);
}

// Runs after each finish while finishing_ is set. A refused connection is announced first and its
// flag cleared, so one refusal gives one notification. finishedSent_ then makes sure the renderer
// is told finished() once, however many late finishes still arrive.
void KSTNTaskManager::checkFinished() {
  auto renderer = mediaRenderer_.lock();
  if (pollingTask_ && pollingTask_->isTaskGotUnauthorizedError()) {
    const auto device = renderer ? renderer->rendererDevice() : nullptr;
    std::string name = device && device->friendlyName()
                           ? *device->friendlyName()
                           : "Denied the permission on your TV by mistake!";
    UserInfo info{{"ErrorCode", 401},
                  {"DeviceFriendlyName", name},
                  {"DeviceProductCap", device ? device->productCap().value_or("") : std::string()}};
    NotificationCenter::defaultCenter().post(
        Notification{kUnauthorizedNotification, shared_from_this(), std::move(info)});
    KSTNLog(this, "Received 401 Unauthorized!! User denied the connection!!!");
    pollingTask_->setIsTaskGotUnauthorizedError(false);
  }
  // Idle means no poll in flight; a renderer without polling finishes on an
  // empty queue too, or it would never leave the registry's live list.
  const bool pollIdle = !pollingTask_ || !pollingTask_->isRunning();
  if (taskQueue_.empty() && pollIdle && renderer && !finishedSent_) {
    finishedSent_ = true;
    renderer->finished();
  }
}

}  // namespace kst
