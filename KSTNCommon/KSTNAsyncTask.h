// A request/response task: the request invocation starts work (typically an
// HTTP transfer, see KSTNURLRequestTask) and receives the task; the work's
// end moves the task to phase 2, and proceed() waits on the calling thread
// until then, then tells the delegate.
//
// Phases: 0 not started, 1 request sent, 2 answer received. Phase 1 counts
// one start of network activity, phases 0 and 2 one stop.
#pragma once

#include <any>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Executor.h"
#include "platform/HttpClient.h"

namespace kst {

class KSTNAsyncTask;

class KSTNAsyncTaskDelegate {
 public:
  virtual ~KSTNAsyncTaskDelegate() = default;
  virtual void asyncTask(KSTNAsyncTask& task, const std::any& didReceiveResponse) = 0;
};

// Carries a phase across threads.
class KSTNTaskPhaseObject {
 public:
  explicit KSTNTaskPhaseObject(int32_t phase) : phase_(phase) {}
  int32_t getTaskPhase() const { return phase_; }

 private:
  int32_t phase_;
};

class KSTNAsyncTask : public std::enable_shared_from_this<KSTNAsyncTask> {
 public:
  // The request receives the task as its last argument.
  using RequestInvocation = std::function<void(KSTNAsyncTask& task)>;
  // The response receives the answer (none after a failure); its result is kept.
  using ResponseInvocation = std::function<std::any(const std::optional<std::string>& data)>;

  explicit KSTNAsyncTask(std::weak_ptr<KSTNAsyncTaskDelegate> delegate = {})
      : delegate_(std::move(delegate)) {}
  virtual ~KSTNAsyncTask() = default;

  static std::shared_ptr<KSTNAsyncTask> TaskWithRequestSelector(RequestInvocation request,
                                                                ResponseInvocation response = {});

  void setRequestMethodInvocation(RequestInvocation invocation) {
    request_ = std::move(invocation);
  }
  void setResponseMethodInvocation(ResponseInvocation invocation) {
    response_ = std::move(invocation);
  }
  void setDelegate(std::weak_ptr<KSTNAsyncTaskDelegate> delegate) {
    delegate_ = std::move(delegate);
  }

  void setTaskPhase(int32_t phase);
  // Has the phase set on `thread` without waiting.
  void setTaskPhaseOnThread(int32_t phase, Executor& thread);
  void setTaskPhaseObject(const KSTNTaskPhaseObject& phase) { setTaskPhase(phase.getTaskPhase()); }
  int32_t taskPhase() const;

  // Sends the request, waits until the answer is there, tells the delegate.
  void proceed();
  std::any getResult() const;
  void reset() {}

 protected:
  // The response invocation with the answer; the result is kept, then phase 2.
  void respond(const std::optional<std::string>& data);

 private:
  RequestInvocation request_;
  ResponseInvocation response_;
  std::any result_;
  std::weak_ptr<KSTNAsyncTaskDelegate> delegate_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int32_t taskPhase_ = 0;
};

// A task whose request is an HTTP transfer on the network thread.
class KSTNURLRequestTask : public KSTNAsyncTask {
 public:
  using KSTNAsyncTask::KSTNAsyncTask;
  // Called by the request invocation: the body becomes the answer; a failure
  // logs "REQUEST ERROR: …" and answers none.
  void startRequest(HttpRequest request);

 private:
  std::shared_ptr<HttpStream> connection_;
};

}  // namespace kst
