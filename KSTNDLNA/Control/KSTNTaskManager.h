// The task queue of one renderer controller: FIFO, its head the current
// task, run one at a time, interleaved on UPnP renderers with the polling
// task; the one place where task errors are handled.
//
// Main queue only (the bridge posts every answer there). The controller owns
// its task manager; the manager holds the controller weakly, owns its queue,
// its polling task and the two most recently retired tasks, so a late answer
// still finds a live task.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KSTNDLNA/Control/KSTNMediaRendererTask.h"
#include "KSTNModel/MediaItems/KSTNMediaTypes.h"
#include "platform/Executor.h"

namespace kst {

class KSTNMediaItem;
class KSTNPlaybackOptions;

// `KSTNPlaybackFlags`: what a playback request asks of its task.
enum KSTNPlaybackFlags : uint32_t {
  KSTNPlaybackFlagSendMetadata = 0x1,
  KSTNPlaybackFlagNoMetadata = 0x2,
  KSTNPlaybackFlagForce = 0x4,
  KSTNPlaybackFlagReset = 0x8,
  KSTNPlaybackFlagLocal = 0x10,
};
class KSTNPollingTask;

class KSTNTaskManager : public std::enable_shared_from_this<KSTNTaskManager> {
 public:
  using TaskPtr = std::shared_ptr<KSTNMediaRendererTask>;
  using ItemPtr = std::shared_ptr<KSTNMediaItem>;
  using OptionsPtr = std::shared_ptr<const KSTNPlaybackOptions>;
  // Makes the playback task of a request (the playback path installs it).
  using PlaybackTaskFactory =
      std::function<TaskPtr(const std::shared_ptr<KSTNMediaRenderer>&, const ItemPtr&,
                            uint32_t flags, const OptionsPtr&)>;

  static constexpr const char* kUnauthorizedNotification = "RendererUnauthorizedDeviceNotification";
  static constexpr double kActiveInterval = 0.1;
  static constexpr double kIdleInterval = 5.0;

  explicit KSTNTaskManager(const std::shared_ptr<KSTNMediaRenderer>& renderer);
  ~KSTNTaskManager();
  KSTNTaskManager(const KSTNTaskManager&) = delete;
  KSTNTaskManager& operator=(const KSTNTaskManager&) = delete;

  static void setPlaybackTaskFactory(PlaybackTaskFactory factory);

  void initPollingTask();
  TaskPtr currentTask() const;
  void actionsSent();
  void startUpdate();
  void runQueue();
  // Queues the end to the main queue; never runs it inline.
  void taskDidFinish(const TaskPtr& task);
  void _taskDidFinish(const TaskPtr& task);
  void moveCurrentToDeadTasks();

  void addUpdateTask();
  void addInitTask();
  void addPlaybackTask(const ItemPtr& item, uint32_t flags, const OptionsPtr& options);
  void addSeekTask(double position);
  void addPauseTask();
  void addStopTask();
  void addToggleMuteTask();
  void addChangeVolumeTask(float volume);
  // Removes the waiting tasks of that kind only; the head stays.
  void removeTaskOfType(KSTNTaskType type);
  void removeAllTasksButCurrent();
  bool taskOfTypeExists(KSTNTaskType type) const;
  void invalidateCurrentTask();

  void setPollingTimeInteval(KSTNMediaType type);
  void stopPollingTimer();
  void startPollingTimer();
  void invalidateTimer();
  void pollingTimerTimeOut();

  void handleErrorInTask(const TaskPtr& task, int32_t type, int32_t code,
                         const std::string& description);

  bool finishing() const { return finishing_; }
  void setFinishing(bool value) { finishing_ = value; }
  void checkFinished();

  // ---- for tests and the controller ----
  std::vector<TaskPtr> taskQueue() const { return {taskQueue_.begin(), taskQueue_.end()}; }
  std::vector<TaskPtr> deadTasks() const { return {deadTasks_.begin(), deadTasks_.end()}; }
  const std::shared_ptr<KSTNPollingTask>& pollingTask() const { return pollingTask_; }
  double pollingInterval() const { return pollingInterval_; }
  bool pollingTimerArmed() const { return pollingTimer_.valid(); }

 private:
  bool isPollingRenderer() const;
  void handleQueueTaskFinish(const TaskPtr& task);
  void handleUpdateFinish(const TaskPtr& task);
  void setIntervalFromCurrentItem();
  void append(TaskPtr task);

  std::deque<TaskPtr> taskQueue_;
  std::deque<TaskPtr> deadTasks_;
  std::weak_ptr<KSTNMediaRenderer> mediaRenderer_;
  TimerHandle pollingTimer_;
  std::shared_ptr<KSTNPollingTask> pollingTask_;
  bool finishing_ = false;
  bool finishedSent_ = false;
  double pollingInterval_ = kActiveInterval;
};

}  // namespace kst
