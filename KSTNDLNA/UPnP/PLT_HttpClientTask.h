// HTTP client tasks of the UPnP layer and the task manager that runs them.
// Our own implementation of the UPnP library's HTTP client tasks, on the
// foundation's libcurl wrapper (platform/HttpClient).
//
// Every request carries "User-Agent" = PLT_Constants::GetDefaultUserAgent()
// as it was when the task was created, and no "Expect" header. Time-outs are
// 60 s for connecting (name resolution included) and 60 s without any data
// moving, within an outer bound on the whole exchange (a peer trickling its
// answer byte by byte moves data); a time-out completes with
// NPT_ERROR_TIMEOUT. A response body larger than the cap is refused with
// NPT_ERROR_OUT_OF_MEMORY.
//
// Threads: PLT_TaskManager keeps its delays (and the tasks' outer bounds,
// PLT_HttpClientOptions::boundNs) on a timer queue of its own and
// runs each task on a thread of its own (the requests block for up to a
// minute, and the control point starts many at once); completions run on the
// task's thread. StopAllTasks aborts: waiting tasks never run, running
// transfers are cut, and no aborted task calls its completion.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "KSTNDLNA/UPnP/NPT_HttpUrl.h"
#include "KSTNDLNA/UPnP/PltResult.h"
#include "platform/Clock.h"

namespace kst {
class EventLoop;
}

namespace kst::upnp {

using NPT_HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct NPT_HttpRequest {
  std::string method = "GET";  // GET, POST, HEAD, SUBSCRIBE, UNSUBSCRIBE
  NPT_HttpUrl url;
  std::string protocol = "HTTP/1.1";
  NPT_HttpHeaders headers;  // added to the request as given
  std::string body;
  std::string contentType;  // sent as Content-Type when not empty

  NPT_HttpRequest() = default;
  NPT_HttpRequest(std::string method_, NPT_HttpUrl url_)
      : method(std::move(method_)), url(std::move(url_)) {}
  // Replaces a header of that name (compared without case) or adds it.
  void SetHeader(std::string_view name, std::string_view value);
  std::optional<std::string> GetHeader(std::string_view name) const;
};

struct NPT_HttpResponse {
  int status = 0;
  NPT_HttpHeaders headers;
  std::string body;
  // The first header of that name, compared without case.
  std::optional<std::string> GetHeader(std::string_view name) const;
};

// Where a request went: the peer's address and the local address the
// connection used (for URL bases and event call-backs).
struct NPT_HttpRequestContext {
  std::string localAddress;
  uint16_t localPort = 0;
  std::string remoteAddress;
  uint16_t remotePort = 0;
};

struct PLT_HttpClientOptions {
  int64_t connectTimeoutMs = 60'000;
  // The transfer fails when no data moves for this long (whole seconds, at least 1 s).
  int64_t ioTimeoutMs = 60'000;
  // An outer bound on the whole exchange.
  int64_t totalTimeoutMs = 180'000;
  // A tighter outer bound measured on the clock of the task manager that
  // runs the task (0: none); an exchange cut by it fails with NPT_ERROR_TIMEOUT.
  int64_t boundNs = 0;
  size_t maxBodyBytes = 1u << 20;
};

// A unit of work the task manager runs on a thread of its own.
class PLT_Task {
 public:
  virtual ~PLT_Task() = default;
  // Runs the task to its end on the calling thread.
  virtual void Run() = 0;
  // Asks a running task to end soon; it then calls no completion.
  virtual void Abort();
  bool IsAborting() const { return aborted_.load(); }

 protected:
  // One exchange (PLT_HttpClientTask::Perform) that Abort cuts, and that
  // options.boundNs cuts as a time-out.
  NPT_Result PerformExchange(const NPT_HttpRequest& request, std::string_view userAgent,
                             const PLT_HttpClientOptions& options, NPT_HttpResponse& response,
                             NPT_HttpRequestContext& context);

 private:
  friend class PLT_TaskManager;
  struct Exchange {
    std::atomic<bool> stop{false};
    std::atomic<bool> expired{false};
  };

  std::atomic<bool> aborted_{false};
  std::mutex exchangeMutex_;
  std::shared_ptr<Exchange> exchange_;
  // The timer queue of the manager that runs the task; set before it starts.
  std::weak_ptr<EventLoop> timers_;
};

class PLT_HttpClientTask : public PLT_Task {
 public:
  using Completion =
      std::function<void(NPT_Result result, const NPT_HttpRequest& request,
                         const NPT_HttpRequestContext& context, const NPT_HttpResponse* response)>;

  explicit PLT_HttpClientTask(NPT_HttpRequest request, Completion completion = nullptr,
                              PLT_HttpClientOptions options = {});

  const NPT_HttpRequest& GetRequest() const { return request_; }
  const std::string& GetUserAgent() const { return userAgent_; }

  // Sends the request, then ProcessResponse, unless aborted.
  void Run() override;

  // One exchange on the calling thread: the response (any status), or a
  // failure code (NPT_ERROR_TIMEOUT, NPT_ERROR_OUT_OF_MEMORY for an oversize
  // body, NPT_ERROR_INVALID_PARAMETERS for an invalid URL, NPT_FAILURE).
  // `abort` (may be null) cuts the transfer when it becomes true.
  static NPT_Result Perform(const NPT_HttpRequest& request, std::string_view userAgent,
                            const PLT_HttpClientOptions& options, const std::atomic<bool>* abort,
                            NPT_HttpResponse& response, NPT_HttpRequestContext& context);

 protected:
  // Hands the outcome to the completion; tasks of the control point override it.
  virtual void ProcessResponse(NPT_Result result, const NPT_HttpRequest& request,
                               const NPT_HttpRequestContext& context,
                               const NPT_HttpResponse* response);

 private:
  NPT_HttpRequest request_;
  Completion completion_;
  PLT_HttpClientOptions options_;
  std::string userAgent_;
};

class PLT_TaskManager {
 public:
  // Delays are measured on `clock` (tests pass a ManualClock).
  explicit PLT_TaskManager(Clock& clock = Clock::system());
  ~PLT_TaskManager();  // aborts every task and waits for running ones
  PLT_TaskManager(const PLT_TaskManager&) = delete;
  PLT_TaskManager& operator=(const PLT_TaskManager&) = delete;

  // Runs `task` on a thread of its own after `delayNs`. NPT_ERROR_INVALID_STATE
  // after StopAllTasks, NPT_ERROR_INVALID_PARAMETERS for a null task.
  NPT_Result StartTask(const std::shared_ptr<PLT_Task>& task, int64_t delayNs = 0);
  // Aborts waiting and running tasks and waits until the running ones have
  // returned; later StartTask calls are refused.
  void StopAllTasks();
  // Tasks waiting for their start or running.
  size_t GetTaskCount() const;

 private:
  struct Running;
  void Launch(const std::shared_ptr<PLT_Task>& task);
  void ReapFinished();

  std::shared_ptr<EventLoop> timers_;
  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::vector<std::shared_ptr<PLT_Task>> waitingTasks_;
  std::list<std::shared_ptr<Running>> running_;
};

}  // namespace kst::upnp
