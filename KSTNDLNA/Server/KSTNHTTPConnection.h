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
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "KSTNDLNA/Server/KSTNHTTPResponse.h"

namespace kst {

class KSTNHTTPConnection;
class KSTNHTTPServerEnvironment;
struct HTTPRequest;

// What the connections share with their server; lives as long as the last of them.
struct HTTPServerShared {
  std::shared_ptr<KSTNHTTPServerEnvironment> environment;
  std::filesystem::path documentRoot;
  // Called on the connection's thread once it has ended.
  std::function<void(KSTNHTTPConnection&)> connectionDidDie;
};

class KSTNHTTPConnection : public std::enable_shared_from_this<KSTNHTTPConnection> {
 public:
  // Header writes give up after this long; body writes never do.
  static constexpr int kHeaderWriteTimeoutMs = 30'000;
  // A keep-alive connection waiting for its next request ends after this long.
  static constexpr int kIdleTimeoutMs = 120'000;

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

  bool serveRequest(const HTTPRequest& request);
  bool sendResponse(const HTTPRequest& request, KSTNHTTPResponse& response);
  bool sendError(int status, bool keepAlive);
  bool sendBodyRange(KSTNHTTPResponse& response, uint64_t length);
  bool sendStream(KSTNHTTPResponse& response, bool chunked);
  bool waitForResponseData();
  Wait waitReadable(int timeoutMs);
  bool writeAll(std::initializer_list<std::string_view> parts, int timeoutMs);

  std::shared_ptr<KSTNHTTPResponse> fileRoute(const std::string& method, const std::string& uri);
  std::shared_ptr<KSTNHTTPResponse> documentRootLookup(const std::string& uri);
  std::shared_ptr<KSTNHTTPServerEnvironment> environment() const;

  const std::shared_ptr<HTTPServerShared> server_;
  const std::string sequenceID_;
  std::string peerHost_;
  int fd_ = -1;
  int wakeFD_ = -1;  // eventfd: a response has data, or die()
  std::atomic<bool> dead_{false};
  std::atomic<bool> aborted_{false};

  mutable std::mutex mutex_;  // path_ and the socket's shutdown
  std::string path_;
  bool socketShut_ = false;

  // Connection thread only.
  std::optional<std::string> contentType_;
  std::optional<std::string> contentFeatures_;
  int refusedStatus_ = 0;  // a route that refuses rather than finds nothing
  std::string pending_;    // bytes received past the current request
};

}  // namespace kst
