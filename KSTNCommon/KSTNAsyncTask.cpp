/*
 * Runs a request and blocks the caller of proceed() until its answer has been stored. proceed()
 * moves the task to phase 1 and calls the request; the answer comes in through respond(), usually
 * on another thread, which keeps the result and then sets phase 2 to wake the waiter. The mutex
 * covers the phase and the result, while the invocations and the delegate are to be set before
 * proceed() because they are read without it.
 */
#include "KSTNCommon/KSTNAsyncTask.h"

#include "KSTNCommon/KSTNCore.h"
#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNNetworking.h"

namespace kst {

std::shared_ptr<KSTNAsyncTask> KSTNAsyncTask::TaskWithRequestSelector(RequestInvocation request,
                                                                      ResponseInvocation response) {
  auto task = std::make_shared<KSTNAsyncTask>();
  task->setRequestMethodInvocation(std::move(request));
  task->setResponseMethodInvocation(std::move(response));
  return task;
}

void KSTNAsyncTask::setTaskPhase(int32_t phase) {
  {
    // The lock ends before the calls into KSTNCore, so they never run with the task's mutex held.
    std::lock_guard lock(mutex_);
    taskPhase_ = phase;
  }
  if (phase == 1)
    KSTNCore::kstnCore().didStartNetworkActivity();
  else if (phase == 0 || phase == 2)
    KSTNCore::kstnCore().didStopNetworkActivity();
  changed_.notify_all();
}

void KSTNAsyncTask::setTaskPhaseOnThread(int32_t phase, Executor& thread) {
  // The posted work owns a reference, so the task outlives its caller's; the task must already be
  // held by a shared_ptr.
  auto self = shared_from_this();
  thread.post([self, phase] { self->setTaskPhaseObject(KSTNTaskPhaseObject(phase)); });
}

int32_t KSTNAsyncTask::taskPhase() const {
  std::lock_guard lock(mutex_);
  return taskPhase_;
}

void KSTNAsyncTask::proceed() {
  // A task already past phase 0 does not send again: it waits for the running request, or reports
  // the kept result at once.
  if (taskPhase() == 0) {
    // Phase 1 first: the request may answer (phase 2) on another thread at once.
    setTaskPhase(1);
    if (request_) request_(*this);
  }
  {
    std::unique_lock lock(mutex_);
    // The phase is tested before sleeping, so an answer that came in during the request call is
    // not missed.
    changed_.wait(lock, [this] { return taskPhase_ >= 2; });
  }
  if (auto delegate = delegate_.lock()) delegate->asyncTask(*this, getResult());
}

std::any KSTNAsyncTask::getResult() const {
  std::lock_guard lock(mutex_);
  return result_;
}

void KSTNAsyncTask::respond(const std::optional<std::string>& data) {
  // Runs on the answering thread and outside the lock, so the invocation may call taskPhase() or
  // getResult().
  std::any result = response_ ? response_(data) : std::any();
  {
    std::lock_guard lock(mutex_);
    result_ = std::move(result);
  }
  // Must follow the store above: phase 2 releases proceed(), which reads the result straight away.
  setTaskPhase(2);
}

void KSTNURLRequestTask::startRequest(HttpRequest request) {
  // The handlers hold the task weakly; if it is gone when the transfer ends, the answer is
  // dropped.
  std::weak_ptr<KSTNAsyncTask> weak = shared_from_this();
  auto body = std::make_shared<std::string>();
  // Read now, because request is moved into the stream call below.
  const size_t cap = request.maxResponseBytes;
  HttpStreamHandlers handlers;
  auto tooLarge = std::make_shared<bool>(false);
  handlers.onData = [body, cap, tooLarge](const char* data, size_t size) {
    // A body of exactly cap bytes is accepted; the chunk that would pass it is not appended.
    if (body->size() + size > cap) {
      *tooLarge = true;
      return HttpStreamAction::Stop;
    }
    body->append(data, size);
    return HttpStreamAction::Continue;
  };
  handlers.onEnd = [weak, body, tooLarge](std::optional<Error> error) {
    auto self = std::static_pointer_cast<KSTNURLRequestTask>(weak.lock());
    if (!self) return;
    // Going over the cap replaces whatever error the stream reports, so a cut body is never handed
    // on as an answer.
    if (*tooLarge)
      error = Error{HttpClient::kErrorDomain, HttpClient::kErrorBodyTooLarge,
                    "response body exceeds the size cap"};
    if (error) {
      KSTNLogf(self.get(), "REQUEST ERROR: %s", error->describe().c_str());
      self->respond(std::nullopt);
    } else {
      self->respond(*body);
    }
  };
  connection_ =
      HttpClient::stream(KSTNNetworking::networkContext(), std::move(request), std::move(handlers));
}

}  // namespace kst
