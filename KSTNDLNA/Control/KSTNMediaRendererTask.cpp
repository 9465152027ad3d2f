/*
 * Runs the queued jobs of a renderer controller: setting up, seeking, pausing, muting, changing
 * volume and stopping. A start method asks the controller to send the first UPnP action; that
 * action's answer comes back to the task through an on...Result method, which sends the next one
 * or ends the task. A response timer in the base class covers the wait. Ending, success or
 * failure, goes through the task manager. Subclasses call the base start first, because it resets
 * the flags that their own steps build on.
 */
#include "KSTNDLNA/Control/KSTNMediaRendererTask.h"

#include <cxxabi.h>

#include <cmath>
#include <cstdlib>
#include <typeinfo>

#include "KSTNCommon/KSTNLog.h"
#include "KSTNDLNA/Control/KSTNFamilyDriver.h"
#include "KSTNDLNA/Control/KSTNMediaRenderer.h"
#include "KSTNDLNA/Control/KSTNTaskManager.h"
#include "KSTNDLNA/Control/KestroviaPrivate.h"
#include "KSTNDLNA/Control/Kestrovia_DevicesAndMedia.h"
#include "KSTNDLNA/Server/KSTNPublishedFiles.h"
#include "KSTNModel/KSTNRendererAliases.h"
#include "KSTNModel/KSTNRendererUPnPActions.h"
#include "platform/MainQueue.h"
#include "platform/StringFormat.h"

namespace kst {

namespace {

// The kinds of the error entries, as the task manager logs them.
constexpr int32_t kErrorKindAction = 0;
// Reported through handleTimeout with code 1, whereas the next kind comes from the task's own
// response timer with code 0.
constexpr int32_t kErrorKindLibraryTimeout = 3;
constexpr int32_t kErrorKindResponseTimeout = 4;
// Used for answers that arrive but fail, and also by the stop task when a driver cannot send a
// stop.
constexpr int32_t kErrorKindUnreadable = 5;

}  // namespace

// The manager is taken from the renderer once, here; without a renderer the task has none, so
// ending or failing it reports to nobody.
KSTNMediaRendererTask::KSTNMediaRendererTask(const std::shared_ptr<KSTNMediaRenderer>& renderer)
    : mediaRenderer_(renderer) {
  if (renderer) taskManager_ = renderer->taskManager();
}

KSTNMediaRendererTask::~KSTNMediaRendererTask() { actionResponseTimer_.cancel(); }

// A number outside the list still gives readable text, for example 42 becomes "UnknownType 42".
std::string KSTNMediaRendererTask::taskTypeString(int32_t type) {
  switch (type) {
    case TaskTypeUnknown:
      return "TaskTypeUnknown";
    case TaskTypeUpdate:
      return "TaskTypeUpdate";
    case TaskTypePlayback:
      return "TaskTypePlayback";
    case TaskTypeSeek:
      return "TaskTypeSeek";
    case TaskTypePause:
      return "TaskTypePause";
    case TaskTypeInit:
      return "TaskTypeInit";
    case TaskTypeDeinit:
      return "TaskTypeDeinit";
    case TaskTypeVolume:
      return "TaskTypeVolume";
    case TaskTypeMute:
      return "TaskTypeMute";
    case TaskTypePlaybackFinished:
      return "TaskTypePlaybackFinished";
    case TaskTypeStop:
      return "TaskTypeStop";
    default:
      return strprintf("UnknownType %d", type);
  }
}

// Moves the step counter on by one, so a subclass that increments it again before its first
// request stands at 2 when it began at 0.
void KSTNMediaRendererTask::start() {
  areActionsSent_ = false;
  ++taskState_;
}

// Records the action's name, or an empty string when it has none, and arms the timer. The
// renderer's own timeout for the action is preferred; the general default serves when the renderer
// is gone.
void KSTNMediaRendererTask::setNextAction(int32_t action, const std::optional<std::string>& info) {
  lastActionSent_ = KSTNRendererUPnPActions::nameForAction(action, info).value_or("");
  auto renderer = mediaRenderer();
  startActionResponseTimer(renderer ? renderer->timeoutForAction(action)
                                    : KSTNRendererUPnPActions::defaultTimeoutForAction(action));
}

// Only one timer runs per task: arming it cancels the previous one, so each action gets its full
// time. Seconds are rounded to whole nanoseconds, so fractions such as 2.5 are kept.
void KSTNMediaRendererTask::startActionResponseTimer(double seconds) {
  stopActionResponseTimer();
  actionResponseInterval_ = seconds;
  // A weak reference keeps a pending timer from prolonging the task's life; if the task has gone,
  // the callback does nothing.
  std::weak_ptr<KSTNMediaRendererTask> weak = weak_from_this();
  actionResponseTimer_ =
      MainQueue::postAfter(static_cast<int64_t>(std::llround(seconds * kNsPerSec)), [weak] {
        if (auto task = weak.lock()) {
          // The timer has already fired, so its handle is dropped before the handler runs, which
          // may stop or rearm the timer.
          task->actionResponseTimer_ = TimerHandle();
          task->actionResponseTimeout();
        }
      });
}

void KSTNMediaRendererTask::stopActionResponseTimer() {
  actionResponseTimer_.cancel();
  actionResponseTimer_ = TimerHandle();
}

// An invalidated task ignores a late timer. Otherwise the renderer hears of the timeout first,
// while the task is still current, and then the manager gets the error.
void KSTNMediaRendererTask::actionResponseTimeout() {
  if (!isValid_) return;
  if (auto renderer = mediaRenderer()) renderer->timeoutError(*this);
  reportError(kErrorKindResponseTimeout, 0, "Timeout");
}

void KSTNMediaRendererTask::actionsSent() {
  areActionsSent_ = true;
  stopActionResponseTimer();
  if (auto manager = taskManager()) manager->actionsSent();
}

// The common way out for every failure. The timer stops first so that one failure is not followed
// by a second report for the same wait. The task must be held by a shared_ptr, as shared_from_this
// needs an owner.
void KSTNMediaRendererTask::reportError(int32_t kind, int32_t code,
                                        const std::string& description) {
  stopActionResponseTimer();
  if (auto manager = taskManager())
    manager->handleErrorInTask(shared_from_this(), kind, code, description);
}

void KSTNMediaRendererTask::handleError(int32_t code, const std::string& description) {
  reportError(kErrorKindAction, code, description);
}

void KSTNMediaRendererTask::handleActionResponseError(int32_t code,
                                                      const std::string& description) {
  reportError(kErrorKindUnreadable, code, description);
}

void KSTNMediaRendererTask::handleTimeout() { reportError(kErrorKindLibraryTimeout, 1, ""); }

// Ends the task without reporting an error, since its result no longer matters.
void KSTNMediaRendererTask::handleTaskInvalid() {
  stopActionResponseTimer();
  if (auto manager = taskManager()) manager->taskDidFinish(shared_from_this());
}

// Returns the task to step 0 and marks it valid. Its actions count as sent until start runs again
// and sets the flag back to false.
void KSTNMediaRendererTask::clear() {
  stopActionResponseTimer();
  areActionsSent_ = true;
  isValid_ = true;
  taskState_ = 0;
}

std::string KSTNMediaRendererTask::description() const {
  int status = 0;
  // The demangler returns a malloc'd buffer, hence std::free as deleter. If it fails, the raw type
  // name is used instead.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(typeid(*this).name(), nullptr, nullptr, &status), std::free);
  std::string cls = status == 0 && name ? name.get() : typeid(*this).name();
  // Strips the namespace, so "kst::KSTNStopTask" is logged as "KSTNStopTask".
  if (const size_t colon = cls.rfind("::"); colon != std::string::npos) cls.erase(0, colon + 2);
  return strprintf("<%s: %p, %s>", cls.c_str(), static_cast<const void*>(this),
                   isValid_ ? "valid" : "INVALID");
}

void KSTNMediaRendererTask::finishTask() {
  actionsSent();
  if (auto manager = taskManager()) manager->taskDidFinish(shared_from_this());
}

// ---- initialisation ----

void KSTNInitializationTask::start() {
  // The chain is volume, then mute, then end, and each query the device does not support is
  // skipped. From 0 the step reaches 3 when both are asked, but only 2 when one is, so a step
  // number does not identify a query.
  KSTNMediaRendererTask::start();
  auto renderer = mediaRenderer();
  if (!renderer) return;
  if (renderer->rendererDevice()->canControlVolume()) {
    ++taskState_;
    renderer->getVolume(*this);
  } else {
    muteStep();
  }
}

void KSTNInitializationTask::onGetVolumeResult(float volume) {
  if (auto renderer = mediaRenderer()) renderer->updateVolumeState(volume);
  muteStep();
}

void KSTNInitializationTask::muteStep() {
  auto renderer = mediaRenderer();
  if (renderer && renderer->rendererDevice()->canMute()) {
    ++taskState_;
    renderer->getMute(*this);
  } else {
    end();
  }
}

void KSTNInitializationTask::onGetMuteResult(bool mute) {
  if (auto renderer = mediaRenderer()) renderer->updateMuteState(mute);
  end();
}

// Listeners are told only here, after both values have been stored, so they get one update for the
// pair.
void KSTNInitializationTask::end() {
  actionsSent();
  if (auto renderer = mediaRenderer()) renderer->postRenderingControlUpdateNotification();
  if (auto manager = taskManager()) manager->taskDidFinish(shared_from_this());
}

// ---- seek, pause, mute, volume ----

void KSTNSeekTask::start() {
  KSTNMediaRendererTask::start();
  ++taskState_;
  if (auto renderer = mediaRenderer()) renderer->seek(*this, seekPosition_);
}

void KSTNTogglePauseTask::start() {
  KSTNMediaRendererTask::start();
  auto renderer = mediaRenderer();
  if (!renderer) return;
  // Any state other than playing, including stopped, leads to a play.
  const bool playing = renderer->state().transportState() == KSTNRendererTransportStatePlaying;
  ++taskState_;
  if (playing)
    renderer->pause(*this);
  else
    renderer->play(*this);
}

void KSTNToggleMuteTask::start() {
  KSTNMediaRendererTask::start();
  auto renderer = mediaRenderer();
  if (renderer && renderer->rendererDevice()->canMute()) {
    ++taskState_;
    renderer->getMute(*this);
  } else {
    onSetMuteResult();
  }
}

// The new value is the opposite of what the TV just answered, not of the controller's stored flag,
// which may be out of date.
void KSTNToggleMuteTask::onGetMuteResult(bool mute) {
  if (auto renderer = mediaRenderer()) renderer->setMute(*this, !mute);
}

void KSTNChangeVolumeTask::start() {
  KSTNMediaRendererTask::start();
  auto renderer = mediaRenderer();
  if (!renderer || !renderer->rendererDevice()->canControlVolume()) {
    onSetVolumeResult();
    return;
  }
  ++taskState_;
  renderer->setVolume(*this, targetVolume_);
}

// Mute is read after a volume change, and also when the device has no volume control, because the
// answer is what finishes this task.
void KSTNChangeVolumeTask::onSetVolumeResult() {
  if (auto renderer = mediaRenderer()) renderer->getMute(*this);
}

void KSTNChangeVolumeTask::onGetMuteResult(bool mute) {
  // Without the workaround the stored state becomes unmuted whatever the TV answered: an answer of
  // true is still stored as false. With it, the answer is kept.
  if (auto renderer = mediaRenderer())
    renderer->updateMuteState(renderer->isWorkaroundEnabled("MuteNotOffSonyTV") ? mute : false);
  finishTask();
}

// ---- stop ----

void KSTNStopTask::start() {
  KSTNMediaRendererTask::start();
  ++taskState_;
  // A file published for the last play is not offered past its stop.
  KSTNPublishedFiles::shared().withdraw();
  auto renderer = mediaRenderer();
  if (!renderer) return;
  const auto device = renderer->rendererDevice();
  auto driver = KSTNFamilyDrivers::forDevice(*device);
  // A device without a driver is treated like one whose driver leaves stopping to UPnP; only that
  // case waits for an answer, the others end the task here.
  switch (driver ? driver->stop(device) : KSTNFamilyDriver::Stop::kNotOwn) {
    case KSTNFamilyDriver::Stop::kNotOwn:
      return renderer->stop(*this);
    case KSTNFamilyDriver::Stop::kSwitchedOff:
      // Nothing can be sent: end now rather than hold the queue.
      return handleActionResponseError(-1, "Stop not available for this TV family");
    case KSTNFamilyDriver::Stop::kStopped:
      return onStopResult();
    case KSTNFamilyDriver::Stop::kStoppedByTV:
      return onStopResultLGNative();
  }
}

void KSTNStopTask::onStopResult() {
  stopActionResponseTimer();
  if (auto renderer = mediaRenderer()) {
    renderer->rendererDevice()->setPlaybackURL(std::nullopt);
    Kestrovia_DevicesAndMedia::copyState(KSTNRendererTransportStateStopped);
  }
  if (auto manager = taskManager()) manager->taskDidFinish(shared_from_this());
}

// Unlike onStopResult, leaves the playback URL and the transport state as they are and only ends
// the task.
void KSTNStopTask::onStopResultLGNative() {
  stopActionResponseTimer();
  if (auto manager = taskManager()) manager->taskDidFinish(shared_from_this());
}

}  // namespace kst
