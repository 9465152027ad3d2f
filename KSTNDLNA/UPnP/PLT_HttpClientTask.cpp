/*
 * Sends HTTP requests through the libcurl wrapper and runs them as tasks, each on its own thread.
 * A started task is launched at once or waits on a timer; its Run makes one blocking exchange and
 * hands the outcome to ProcessResponse. Two flags shared with the transfer connect the sides: one
 * cuts it, the other records that the time bound was the cause. The manager's mutex guards both
 * task lists, and threads are joined outside it when everything is stopped.
 */
#include "KSTNDLNA/UPnP/PLT_HttpClientTask.h"

#include <algorithm>

#include "KSTNDLNA/UPnP/PltConstants.h"
#include "KSTNDLNA/UPnP/PltReaders.h"
#include "platform/EventLoop.h"
#include "platform/HttpClient.h"
#include "platform/Thread.h"

namespace kst::upnp {

namespace {
// libcurl's CURLE_COULDNT_CONNECT: the host refused the connection or could
// not be reached.
constexpr int kCouldNotConnect = 7;
}  // namespace

namespace {

std::optional<std::string> findHeader(const NPT_HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (NPT_EqualsNoCase(k, name)) return v;
  return std::nullopt;
}

bool headerSafe(std::string_view s) {
  return std::none_of(s.begin(), s.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

}  // namespace

void NPT_HttpRequest::SetHeader(std::string_view name, std::string_view value) {
  // Only the first match is replaced; further headers of the same name, added directly to the
  // list, stay and are sent too.
  for (auto& [k, v] : headers) {
    if (NPT_EqualsNoCase(k, name)) {
      v = std::string(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::string(value));
}

std::optional<std::string> NPT_HttpRequest::GetHeader(std::string_view name) const {
  return findHeader(headers, name);
}

std::optional<std::string> NPT_HttpResponse::GetHeader(std::string_view name) const {
  return findHeader(headers, name);
}

// ---- PLT_Task ----

void PLT_Task::Abort() {
  // The flag goes up before the lock is taken. If PerformExchange publishes its exchange first, it
  // is stopped here; if it publishes later, it reads the flag itself and starts out stopped. The
  // reverse order would let an exchange slip between the two.
  aborted_.store(true);
  std::lock_guard lock(exchangeMutex_);
  if (exchange_) exchange_->stop.store(true);
}

NPT_Result PLT_Task::PerformExchange(const NPT_HttpRequest& request, std::string_view userAgent,
                                     const PLT_HttpClientOptions& options,
                                     NPT_HttpResponse& response, NPT_HttpRequestContext& context) {
  auto exchange = std::make_shared<Exchange>();
  {
    // Abort sets the flag, then stops the exchange it finds under this lock.
    std::lock_guard lock(exchangeMutex_);
    exchange_ = exchange;
    if (aborted_.load()) exchange->stop.store(true);
  }
  TimerHandle bound;
  // Without a live timer queue, as for a task run outside a manager, boundNs has no effect and
  // only the transfer's own time-outs apply.
  if (auto timers = timers_.lock(); timers && options.boundNs > 0) {
    // The timer holds the exchange weakly and touches nothing of the task, so a late firing can
    // only mark the exchange it was set for, not a following one.
    bound = timers->postAfter(options.boundNs, [weak = std::weak_ptr<Exchange>(exchange)] {
      if (auto e = weak.lock()) {
        // Set before stop, so that once the transfer fails because of stop, the reason can already
        // be read.
        e->expired.store(true);
        e->stop.store(true);
      }
    });
  }
  NPT_Result result =
      PLT_HttpClientTask::Perform(request, userAgent, options, &exchange->stop, response, context);
  bound.cancel();
  // Only a failure is renamed: a transfer that completed just as the bound ran out keeps its
  // success and its response.
  if (NPT_FAILED(result) && exchange->expired.load()) result = NPT_ERROR_TIMEOUT;
  return result;
}

// ---- PLT_HttpClientTask ----

PLT_HttpClientTask::PLT_HttpClientTask(NPT_HttpRequest request, Completion completion,
                                       PLT_HttpClientOptions options)
    : request_(std::move(request)),
      completion_(std::move(completion)),
      options_(options),
      userAgent_(PLT_Constants::GetDefaultUserAgent()) {}

NPT_Result PLT_HttpClientTask::Perform(const NPT_HttpRequest& request, std::string_view userAgent,
                                       const PLT_HttpClientOptions& options,
                                       const std::atomic<bool>* abort, NPT_HttpResponse& response,
                                       NPT_HttpRequestContext& context) {
  if (!request.url.IsValid()) return NPT_ERROR_INVALID_PARAMETERS;
  HttpRequest r;
  r.method = request.method;
  r.url = request.url.ToString(false);
  // Header values from the network must not open new header lines.
  if (!headerSafe(userAgent) || !headerSafe(request.contentType))
    return NPT_ERROR_INVALID_PARAMETERS;
  r.headers.emplace_back("User-Agent", std::string(userAgent));
  // libcurl would add "Expect: 100-continue" to larger bodies; devices often
  // do not answer it and the request would stall. An empty value removes it.
  r.headers.emplace_back("Expect", "");
  for (const auto& [k, v] : request.headers) {
    // A colon in a name would move the border between name and value, so such a name is refused
    // along with line breaks and NUL.
    if (!headerSafe(k) || !headerSafe(v) || k.find(':') != std::string::npos)
      return NPT_ERROR_INVALID_PARAMETERS;
    r.headers.emplace_back(k, v);
  }
  if (!request.contentType.empty()) r.headers.emplace_back("Content-Type", request.contentType);
  r.body = request.body;
  r.connectTimeoutMs = options.connectTimeoutMs;
  r.timeoutMs = options.totalTimeoutMs;
  // Milliseconds are rounded up to whole seconds: 1500 becomes 2, and 0 is raised to 1, since
  // libcurl takes a low-speed time of 0 as no limit.
  r.lowSpeedTimeSec = std::max<int64_t>(1, (options.ioTimeoutMs + 999) / 1000);
  r.maxResponseBytes = options.maxBodyBytes;
  // A redirect could lead anywhere; UPnP peers answer where they are asked.
  r.followRedirects = false;
  r.abort = abort;

  Result<HttpResponse> result = HttpClient::perform(r);
  if (!result.ok()) {
    switch (result.error().code) {
      case HttpClient::kErrorTimedOut:
        return NPT_ERROR_TIMEOUT;
      case HttpClient::kErrorBodyTooLarge:
        return NPT_ERROR_OUT_OF_MEMORY;
      case kCouldNotConnect:
        return NPT_ERROR_CONNECTION_REFUSED;
      default:
        return NPT_FAILURE;
    }
  }
  HttpResponse& http = result.value();
  // An HTTP error status is still a successful exchange: a 404 returns NPT_SUCCESS, and judging
  // the status is left to the caller.
  response.status = static_cast<int>(http.status);
  response.headers = std::move(http.headers);
  response.body = std::move(http.body);
  context.remoteAddress = std::move(http.remoteAddress);
  context.remotePort = http.remotePort;
  context.localAddress = std::move(http.localAddress);
  context.localPort = http.localPort;
  return NPT_SUCCESS;
}

void PLT_HttpClientTask::Run() {
  if (IsAborting()) return;
  NPT_HttpResponse response;
  NPT_HttpRequestContext context;
  NPT_Result result = PerformExchange(request_, userAgent_, options_, response, context);
  // Asked again because Abort may have come during the transfer, whose result must then not reach
  // the completion.
  if (IsAborting()) return;
  // On failure the response pointer is null, so a completion has to check the result or the
  // pointer before reading it.
  ProcessResponse(result, request_, context, result == NPT_SUCCESS ? &response : nullptr);
}

void PLT_HttpClientTask::ProcessResponse(NPT_Result result, const NPT_HttpRequest& request,
                                         const NPT_HttpRequestContext& context,
                                         const NPT_HttpResponse* response) {
  if (completion_) completion_(result, request, context, response);
}

// ---- PLT_TaskManager ----

struct PLT_TaskManager::Running {
  std::shared_ptr<PLT_Task> task;
  std::thread thread;
  // Set by the thread as its last step after Run, and read under the manager's mutex to decide
  // whether the thread can be joined.
  std::atomic<bool> done{false};
};

PLT_TaskManager::PLT_TaskManager(Clock& clock)
    : timers_(std::make_shared<SerialQueue>("kst-upnp-tasks", clock)) {}

PLT_TaskManager::~PLT_TaskManager() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  // No timer may fire into a half-destroyed manager.
  timers_.reset();
  StopAllTasks();
}

NPT_Result PLT_TaskManager::StartTask(const std::shared_ptr<PLT_Task>& task, int64_t delayNs) {
  if (!task) return NPT_ERROR_INVALID_PARAMETERS;
  std::lock_guard lock(mutex_);
  if (stopped_) return NPT_ERROR_INVALID_STATE;
  // Finished threads are collected on each start, so their records do not pile up while the
  // manager lives.
  ReapFinished();
  task->timers_ = timers_;
  if (delayNs <= 0) {
    Launch(task);
    return NPT_SUCCESS;
  }
  waitingTasks_.push_back(task);
  timers_->postAfter(delayNs, [this, task] {
    std::lock_guard lock(mutex_);
    // The waiting list decides whether the task still runs: StopAllTasks empties it, and a timer
    // that fires afterwards finds no entry and does nothing.
    auto it = std::find(waitingTasks_.begin(), waitingTasks_.end(), task);
    if (stopped_ || it == waitingTasks_.end()) return;
    waitingTasks_.erase(it);
    Launch(task);
  });
  return NPT_SUCCESS;
}

// The caller holds mutex_, as running_ is changed here.
void PLT_TaskManager::Launch(const std::shared_ptr<PLT_Task>& task) {
  auto running = std::make_shared<Running>();
  running->task = task;
  // The thread shares the record, so a detached thread never outlives it.
  running->thread = std::thread([r = running] {
    setCurrentThreadName("kst-upnp-task");
    r->task->Run();
    r->done.store(true);
  });
  running_.push_back(std::move(running));
}

// Called with mutex_ held. Joining under the lock is brief, because done means that Run has
// returned; a task that calls StartTask from its own Run is not done yet and so cannot join
// itself.
void PLT_TaskManager::ReapFinished() {
  for (auto it = running_.begin(); it != running_.end();) {
    if ((*it)->done.load()) {
      (*it)->thread.join();
      it = running_.erase(it);
    } else {
      ++it;
    }
  }
}

void PLT_TaskManager::StopAllTasks() {
  std::list<std::shared_ptr<Running>> running;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    // A waiting task is aborted as well as dropped, so it would do nothing even if its owner ran
    // it by hand.
    for (auto& task : waitingTasks_) task->Abort();
    waitingTasks_.clear();
    for (auto& r : running_) r->task->Abort();
    // The records move to a local list, so the joins below need no lock and a second call finds
    // nothing left to join.
    running.swap(running_);
  }
  // Outside the lock: a finishing task may still call StartTask (refused now).
  for (auto& r : running) {
    if (r->thread.get_id() == std::this_thread::get_id()) {
      // Stopped from inside one of its own tasks: that thread ends by itself.
      r->thread.detach();
      continue;
    }
    r->thread.join();
  }
}

size_t PLT_TaskManager::GetTaskCount() const {
  std::lock_guard lock(mutex_);
  size_t count = waitingTasks_.size();
  for (const auto& r : running_)
    if (!r->done.load()) ++count;
  return count;
}

}  // namespace kst::upnp
