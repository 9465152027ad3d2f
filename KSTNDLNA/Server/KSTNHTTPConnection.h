// One accepted TCP connection of the streaming server, reused for the
// keep-alive requests on it: the route table, the header rules TVs expect,
// ranges, chunked framing and the body pump.
//
// Each connection runs on a thread of its own (run()), so a response that
// blocks in the engine's pull stalls only its own connection. Responses and
// the server reach it from other threads only through
// responseHasAvailableData(), responseDidAbort() and die().
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "KSTNCommon/ConnectionAdmission.h"
#include "KSTNCommon/LogThrottle.h"
#include "KSTNDLNA/Server/KSTNHTTPResponse.h"
#include "platform/Clock.h"

namespace kst {

class KSTNHTTPConnection;
class KSTNHTTPServerEnvironment;
struct HTTPRequest;

// How long a connection waits on its client.
struct HTTPTimeouts {
  // A request must arrive whole within this long of its first byte (of the
  // accept, for a connection's first request), however it trickles in.
  int64_t requestHeadNs = 10 * kNsPerSec;
  // A keep-alive connection waiting for its next request ends after this long.
  int64_t idleNs = 120 * kNsPerSec;
  // A reader that accepts no byte of a header block, or of a body, for this
  // long is closed (a paused TV stops reading for a while).
  int64_t headerWriteNs = 30 * kNsPerSec;
  int64_t bodyWriteNs = 60 * kNsPerSec;
};

// What the connections share with their server; lives as long as the last of them.
struct HTTPServerShared {
  // The server's serverURL, which the URLs a response hands out name.
  std::optional<std::string> serverURL() const {
    std::lock_guard lock(urlMutex);
    return url;
  }
  void setServerURL(std::optional<std::string> newURL) {
    std::lock_guard lock(urlMutex);
    url = std::move(newURL);
  }
  mutable std::mutex urlMutex;
  std::optional<std::string> url;

  std::shared_ptr<KSTNHTTPServerEnvironment> environment;
  std::filesystem::path documentRoot;
  // Called on the connection's thread once it has ended.
  std::function<void(KSTNHTTPConnection&)> connectionDidDie;
  // The time-outs run on this clock (tests advance a ManualClock); it outlives the server.
  Clock* clock = &Clock::system();
  HTTPTimeouts timeouts;
  // The server's refusals, evictions, time-outs and the lines of each
  // request: a few lines per host and kind, however fast a peer sends them.
  LogThrottle lines{nullptr, "HTTP server: "};
};

class KSTNHTTPConnection : public std::enable_shared_from_this<KSTNHTTPConnection> {
 public:
  // Takes the accepted socket; -1 makes a connection with no socket (tests of
  // the stream contexts). Takes the next sequence ID.
  KSTNHTTPConnection(int socketFD, std::shared_ptr<HTTPServerShared> server);
  ~KSTNHTTPConnection();
  KSTNHTTPConnection(const KSTNHTTPConnection&) = delete;
  KSTNHTTPConnection& operator=(const KSTNHTTPConnection&) = delete;

  // The decimal value of a process-wide counter, "1" for the first connection.
  const std::string& sequenceID() const { return sequenceID_; }
  bool isDead() const { return dead_.load(); }
  // The URI of the current request.
  std::string path() const;
  // The peer's address, dotted decimal.
  const std::string& peerHost() const { return peerHost_; }
  // Since when (clock ns) the connection waits for or reads a request; 0
  // while it serves one. Such a connection may be closed to make room.
  int64_t awaitingRequestSince() const { return awaitingRequestSince_.load(); }
  // How fast its reader takes the answer it waits on (the server's floor rate).
  ReaderMeter::Reading readerRate() const { return meter_.read(now()); }

  // From any thread: the response has something to read, or gave up.
  void responseHasAvailableData(const KSTNHTTPResponse* response);
  void responseDidAbort(const KSTNHTTPResponse* response);
  // From any thread: marks the connection dead and tears it down.
  void die();

  // Serves requests until the peer leaves, the idle time-out or die(). On the
  // connection's own thread.
  void run();

  // The route table: the response for this request, or none (404).
  std::shared_ptr<KSTNHTTPResponse> httpResponseForMethod(const std::string& method,
                                                          const std::string& uri);
  // The header fields, in order, for a response about to be sent.
  HTTPHeaderFields completeHeaders(HTTPHeaderFields fields, KSTNHTTPResponse& response,
                                   bool ranged);

 private:
  enum class Wait { Ready, Timeout, Closed };
  static constexpr int64_t kNoDeadline = INT64_MAX;

  bool serveRequest(const HTTPRequest& request);
  // A line of what a peer can repeat with each request, prefixed with its
  // host, through the server's throttle.
  void noteLine(std::string_view kind, const std::string& line);
  bool sendResponse(const HTTPRequest& request, KSTNHTTPResponse& response);
  bool sendError(int status, bool keepAlive);
  bool sendBodyRange(KSTNHTTPResponse& response, uint64_t length);
  bool sendStream(KSTNHTTPResponse& response, bool chunked);
  bool waitForResponseData();
  Wait waitReadable(int64_t deadlineNs);
  // Fails when the client accepts no byte for `stallNs`.
  bool writeAll(std::initializer_list<std::string_view> parts, int64_t stallNs);
  bool writeBody(std::initializer_list<std::string_view> parts);
  int64_t now() const { return clock_.nowNs(); }
  // The poll time-out until `deadlineNs`: -1 for none; with a manual clock
  // the wait ends when the clock moves.
  int pollTimeoutMs(int64_t deadlineNs) const;
  void drainClockWake();

  std::shared_ptr<KSTNHTTPResponse> fileRoute(const std::string& method, const std::string& uri);
  std::shared_ptr<KSTNHTTPResponse> documentRootLookup(const std::string& uri);
  std::shared_ptr<KSTNHTTPServerEnvironment> environment() const;

  const std::shared_ptr<HTTPServerShared> server_;
  const std::string sequenceID_;
  std::string peerHost_;
  int fd_ = -1;
  int wakeFD_ = -1;  // eventfd: a response has data, or die()
  // eventfd: a manual clock moved. Shared with the clock's callback, which
  // may still run just after the connection is gone.
  std::shared_ptr<const int> clockWake_;
  Clock& clock_;
  HTTPTimeouts timeouts_;
  uint64_t clockSubscription_ = 0;
  std::atomic<int64_t> awaitingRequestSince_{0};
  ReaderMeter meter_;
  std::atomic<bool> dead_{false};
  std::atomic<bool> aborted_{false};

  mutable std::mutex mutex_;  // path_, and the socket's shutdown and close
  std::string path_;
  bool socketShut_ = false;

  // Connection thread only.
  std::optional<std::string> contentType_;
  std::optional<std::string> contentFeatures_;
  int refusedStatus_ = 0;  // a route that refuses rather than finds nothing
  std::string pending_;    // bytes received past the current request
};

}  // namespace kst
