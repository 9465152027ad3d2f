// A renderer task: one short sequence of UPnP actions sent through the
// renderer controller, each answer taken through a result hook, each action
// guarded by a response timer, the end or an error reported to the
// renderer's task manager. The six simple tasks follow the base.
//
// Main queue only: the bridge posts every answer there before it calls a
// hook, and the response timer is a MainQueue timer on the injectable clock.
// The task manager owns the tasks; a task holds its renderer controller and
// task manager weakly, and an armed timer holds its task weakly.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/Executor.h"

namespace kst {

class KSTNMediaRenderer;
class KSTNTaskManager;

// `KSTNTaskType`
enum KSTNTaskType : int32_t {
  TaskTypeUnknown = -1,
  TaskTypeUpdate = 0,
  TaskTypePlayback = 1,
  TaskTypeSeek = 2,
  TaskTypePause = 3,
  TaskTypeInit = 4,
  TaskTypeDeinit = 5,
  TaskTypeVolume = 6,
  TaskTypeMute = 7,
  TaskTypePlaybackFinished = 8,
  TaskTypeStop = 9,
};

class KSTNMediaRendererTask : public std::enable_shared_from_this<KSTNMediaRendererTask> {
 public:
  explicit KSTNMediaRendererTask(const std::shared_ptr<KSTNMediaRenderer>& renderer);
  virtual ~KSTNMediaRendererTask();
  KSTNMediaRendererTask(const KSTNMediaRendererTask&) = delete;
  KSTNMediaRendererTask& operator=(const KSTNMediaRendererTask&) = delete;

  virtual KSTNTaskType taskType() const { return TaskTypeUnknown; }
  std::string taskTypeString() const { return taskTypeString(taskType()); }
  static std::string taskTypeString(int32_t type);

  virtual void start();
  bool isRunning() const { return taskState_ != 0; }

  // ---- result hooks (the base does nothing) ----
  virtual void onSetAVTransportURIResult() {}
  virtual void onPlayResult() {}
  virtual void onStopResult() {}
  virtual void onPauseResult() {}
  virtual void onSeekResult() {}
  virtual void onGetCurrentTransportActionsResult() {}
  virtual void onGetTransportInfoResult(const std::string& state, const std::string& status,
                                        int64_t speed) {
    (void)state, (void)status, (void)speed;
  }
  virtual void onGetPositionInfoResult(int64_t track, const std::string& trackURI,
                                       const std::string& trackMetadata, double trackDuration,
                                       double trackPosition) {
    (void)track, (void)trackURI, (void)trackMetadata, (void)trackDuration, (void)trackPosition;
  }
  virtual void onGetMediaInfoResultCurrentURI(const std::string& uri, const std::string& metadata) {
    (void)uri, (void)metadata;
  }
  virtual void onGetProtocolInfoResultSources(const std::string& sources,
                                              const std::string& sinks) {
    (void)sources, (void)sinks;
  }
  virtual void onSetVolumeResult() {}
  virtual void onSetMuteResult() {}
  virtual void onGetVolumeResult(float volume) { (void)volume; }
  virtual void onGetMuteResult(bool mute) { (void)mute; }

  // ---- actions and their response timer ----
  // Records the action about to be sent and arms its response timer.
  void setNextAction(int32_t action, const std::optional<std::string>& info);
  virtual void startActionResponseTimer(double seconds);
  void stopActionResponseTimer();
  virtual void actionResponseTimeout();
  void actionsSent();
  bool areActionsSent() const { return areActionsSent_; }

  // ---- errors ----
  virtual void handleError(int32_t code, const std::string& description);
  virtual void handleActionResponseError(int32_t code, const std::string& description);
  virtual void handleTimeout();
  void handleTaskInvalid();

  // Ready to run again (the polling task is reused this way).
  void clear();
  std::string description() const;

  std::shared_ptr<KSTNMediaRenderer> mediaRenderer() const { return mediaRenderer_.lock(); }
  std::shared_ptr<KSTNTaskManager> taskManager() const { return taskManager_.lock(); }
  uint64_t taskState() const { return taskState_; }
  void setTaskState(uint64_t value) { taskState_ = value; }
  bool isValid() const { return isValid_; }
  void setIsValid(bool value) { isValid_ = value; }
  const std::string& lastActionSent() const { return lastActionSent_; }
  void setLastActionSent(std::string value) { lastActionSent_ = std::move(value); }
  bool isTaskGotUnauthorizedError() const { return isTaskGotUnauthorizedError_; }
  void setIsTaskGotUnauthorizedError(bool value) { isTaskGotUnauthorizedError_ = value; }
  int32_t actionFailureCount() const { return actionFailureCount_; }
  void setActionFailureCount(int32_t value) { actionFailureCount_ = value; }
  double actionResponseInterval() const { return actionResponseInterval_; }
  // The bridge's id of the latest request sent for this task; answers to
  // earlier ones are stale.
  uint64_t pendingRequest() const { return pendingRequest_; }
  void setPendingRequest(uint64_t id) { pendingRequest_ = id; }
  bool hasResponseTimer() const { return actionResponseTimer_.valid(); }

 protected:
  // actionsSent, then the task manager's taskDidFinish with this task.
  void finishTask();
  void reportError(int32_t kind, int32_t code, const std::string& description);

  uint64_t taskState_ = 0;
  std::weak_ptr<KSTNMediaRenderer> mediaRenderer_;
  std::weak_ptr<KSTNTaskManager> taskManager_;
  TimerHandle actionResponseTimer_;
  double actionResponseInterval_ = 0;
  bool isValid_ = true;
  bool areActionsSent_ = false;
  bool isTaskGotUnauthorizedError_ = false;
  int32_t actionFailureCount_ = 0;
  std::string lastActionSent_;
  uint64_t pendingRequest_ = 0;
};

// Reads volume and mute after selection.
class KSTNInitializationTask : public KSTNMediaRendererTask {
 public:
  using KSTNMediaRendererTask::KSTNMediaRendererTask;
  KSTNTaskType taskType() const override { return TaskTypeInit; }
  void start() override;
  void onGetVolumeResult(float volume) override;
  void onGetMuteResult(bool mute) override;

 private:
  void muteStep();
  void end();
};

class KSTNSeekTask : public KSTNMediaRendererTask {
 public:
  using KSTNMediaRendererTask::KSTNMediaRendererTask;
  KSTNTaskType taskType() const override { return TaskTypeSeek; }
  void start() override;
  void onSeekResult() override { finishTask(); }
  double seekPosition() const { return seekPosition_; }
  void setSeekPosition(double value) { seekPosition_ = value; }

 private:
  double seekPosition_ = 0;
};

// Pause while the renderer plays, Play in every other state.
class KSTNTogglePauseTask : public KSTNMediaRendererTask {
 public:
  using KSTNMediaRendererTask::KSTNMediaRendererTask;
  KSTNTaskType taskType() const override { return TaskTypePause; }
  void start() override;
  void onPauseResult() override { finishTask(); }
  void onPlayResult() override { finishTask(); }
};

class KSTNToggleMuteTask : public KSTNMediaRendererTask {
 public:
  using KSTNMediaRendererTask::KSTNMediaRendererTask;
  KSTNTaskType taskType() const override { return TaskTypeMute; }
  void start() override;
  void onGetMuteResult(bool mute) override;
  void onSetMuteResult() override { finishTask(); }
};

class KSTNChangeVolumeTask : public KSTNMediaRendererTask {
 public:
  using KSTNMediaRendererTask::KSTNMediaRendererTask;
  KSTNTaskType taskType() const override { return TaskTypeVolume; }
  void start() override;
  void onSetVolumeResult() override;
  void onGetMuteResult(bool mute) override;
  float targetVolume() const { return targetVolume_; }
  void setTargetVolume(float value) { targetVolume_ = value; }

 private:
  float targetVolume_ = 0;
};

// Stops through the TV family's own finder, or UPnP Stop for a plain renderer.
class KSTNStopTask : public KSTNMediaRendererTask {
 public:
  using KSTNMediaRendererTask::KSTNMediaRendererTask;
  KSTNTaskType taskType() const override { return TaskTypeStop; }
  void start() override;
  void onStopResult() override;
  void onStopResultLGNative();
};

}  // namespace kst
