// One TCP connection a renderer opened on the media proxy: it reads the one
// request, fetches the real URL behind "/proxy/<token>", rewrites the answer's
// header for the renderer (content type, DLNA fields) and relays header and
// body through a send queue with flow control. Shoutcast ("ICY") answers,
// byte ranges, stalls on either side and restarts are handled here.
//
// State lives on the service's connection queue; socket I/O runs on the
// proxy's socket thread and the download on the library's network thread,
// both handing their events to the queue in arrival order. The service owns
// the connection from accept to close. The socket is closed on the socket
// thread and freed only with the connection, which each of its pending
// operations holds; what the socket thread hands to the queue holds the
// connection weakly, so a stopped queue keeps none alive.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "KSTNCommon/KSTNLog.h"
#include "KSTNDLNA/Server/HTTPRequestParser.h"
#include "platform/Executor.h"
#include "platform/HttpClient.h"
#include "platform/SharedBytes.h"

namespace kst {

class EventLoop;
class KSTNProxyService;
class KSTNProxyContext;
struct KSTNProxyDataChunk;

class KSTNProxyConnection : public std::enable_shared_from_this<KSTNProxyConnection> {
 public:
  static constexpr const char* kStartedNotification = "KSTN_PROXY_CONNECTION_STARTED_NOTIFICATION";
  static constexpr int64_t kRequestHeaderTimeoutNs = kNsPerSec;
  static constexpr int64_t kRemoteTimeoutSec = 10;
  // Restarts of the download with no byte received in between.
  static constexpr int kRetries = 3;
  // Flow control: once kQueueLimit bytes of the download are held (waiting
  // to be queued, queued or being written), the download is paused, its
  // connection to the origin kept open; below kResumeThreshold it goes on.
  // A renderer that reads nothing thus holds a few MB, never a film.
  static constexpr uint64_t kQueueLimit = 0x400000;
  static constexpr uint64_t kResumeThreshold = 0x100000;
  static constexpr int64_t kSpeedTimerFirstNs = 5 * kNsPerSec;
  static constexpr int64_t kSpeedTimerIntervalNs = 2 * kNsPerSec;
  // One write takes the chunks at the head of the queue up to these bounds.
  static constexpr size_t kMaxWriteBytes = 4u << 20;
  static constexpr size_t kMaxWriteChunks = 64;
  static constexpr size_t kInboxBatchBytes = 256 * 1024;
  static constexpr size_t kMaxShoutcastHeaderBytes = 16 * 1024;
  static constexpr const char* kUserAgent =
      "AppleCoreMedia/1.0.0.9A334 (iPad; U; CPU OS 5_0 like Mac OS X; en_us)";
  // ID3v2.3 header with tag size 1, then one zero byte.
  static constexpr unsigned char kDummyID3Tag[11] = {0x49, 0x44, 0x33, 0x03, 0x00, 0x00,
                                                     0x00, 0x00, 0x00, 0x01, 0x00};

  // The flow control's count of held bytes (below the class).
  struct Backlog;

  KSTNProxyConnection(boost::asio::ip::tcp::socket socket, KSTNProxyService& service);
  ~KSTNProxyConnection();
  KSTNProxyConnection(const KSTNProxyConnection&) = delete;
  KSTNProxyConnection& operator=(const KSTNProxyConnection&) = delete;

  void open();
  // Ends both sides, once; any thread.
  void close(const std::string& reason = "Closed by the proxy service");

  const std::string& requestingHost() const { return requestingHost_; }
  // The renderer's request target; empty until the request has arrived.
  std::string reqURL() const;
  void setProxyURL(std::string url) { proxyURL_ = std::move(url); }
  const std::string& proxyURL() const { return proxyURL_; }
  bool isClosed() const { return closed_; }
  // Its place in the accept order while its request has not arrived (the
  // longest-waiting has the lowest); 0 after. Such a connection may make room.
  int64_t awaitingRequestSince() const { return requestArrived_ ? 0 : acceptOrder_; }

  // The real URL behind a request target: only "/proxy/<token>" of a live
  // context whose renderer is `requestingHost` resolves.
  std::optional<std::string> URLFromProxyPath(const std::string& target);

 private:
  using ChunkPtr = std::shared_ptr<KSTNProxyDataChunk>;

  // Socket thread: hands an event to the connection queue, where it runs
  // while the connection lives and is not closed.
  void toQueue(std::function<void(KSTNProxyConnection&)> event);

  // Connection queue.
  void readRequest();
  void watchSocket();
  void doClose(const std::string& reason);
  void requestReceived(const std::string& bytes);
  void openRemote(const HTTPRequest& request);
  void parseRange(const std::string& value);
  void startLoad();
  bool restart();
  void didRedirect(uint64_t load, long status, const std::string& location);
  void didReceiveResponse(uint64_t load, const HttpResponse& head);
  void didReceiveData(uint64_t load, SharedBytes data);
  void didFinish(uint64_t load, std::optional<Error> error);
  void answerWithStatus(int status);
  void enqueue(const ChunkPtr& chunk, bool startSending);
  void send();
  void writeCompleted(const std::vector<ChunkPtr>& batch, boost::system::error_code ec);
  void batchSent();
  void closeAfterSending(const std::string& reason);
  void speedTick();
  void socketFailed(const std::string& reason);
  // Any thread: a line of this connection's, prefixed with its host, through
  // the service's throttle, so a peer's flood of connections logs a few lines.
  void noteLine(std::string_view kind, const std::string& line);
  std::string rewrittenHeader(const HttpResponse& head);
  void typeAndFeatures(std::optional<std::string>& type, std::optional<std::string>& features);

  KSTNProxyService& service_;
  // Kept by the connection: events from the other threads may arrive late.
  std::shared_ptr<EventLoop> queue_;
  // Touched only on the socket thread, and closed there; a completion that
  // comes after the close finds it closed and does nothing.
  boost::asio::ip::tcp::socket socket_;
  // Its descriptor, written to from the connection queue until the close
  // there hands the socket's end to the socket thread.
  int fd_ = -1;
  std::array<char, 512> readSink_{};
  std::string requestingHost_;
  std::string proxyURL_;
  const int64_t acceptOrder_;

  // ---- connection queue only ----
  std::string requestBytes_;
  std::string method_;
  mutable std::mutex reqURLMutex_;
  std::string reqURL_;
  std::shared_ptr<KSTNProxyContext> context_;
  HttpRequest firstRequest_, effectiveRequest_;
  std::shared_ptr<HttpStream> load_;
  uint64_t loadNumber_ = 0;  // events of an older load are dropped
  std::string pendingHeader_;
  std::string icyHeader_;   // a Shoutcast answer's own head
  std::string icyPending_;  // its first bytes, until the blank line
  bool icyMetadataRequested_ = false;
  bool shoutcast_ = false;
  std::deque<ChunkPtr> sendQueue_;
  std::vector<ChunkPtr> inFlight_;  // one gathered write
  std::string closureReason_;
  uint64_t filePosition_ = 0, rangeEnd_ = 0;
  uint64_t bytesReceived_ = 0, bytesQueued_ = 0, totalBytesSent_ = 0;
  uint64_t intervalBytesSent_ = 0, intervalBytesReceived_ = 0;
  int retryCounter_ = kRetries;
  // The bytes of the download held in memory, shared with the download's
  // handler (network thread) and its buffers, which count themselves out
  // when freed, on whatever thread lets go of them last.
  std::shared_ptr<Backlog> backlog_;
  uint64_t intervalsWithoutSending_ = 0;
  int watchdogState_ = 0;
  bool localStalled_ = false, localStallWarning_ = false, internetStallWarning_ = false;
  TimerHandle requestTimer_, speedStartTimer_, speedTimer_;

  // Shared across threads.
  std::atomic<bool> headerSent_{false};
  std::atomic<bool> shouldClose_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> closing_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> requestArrived_{false};
};

// The bytes of a download held in memory, shared with the download's handler
// (network thread) and its buffers, which count themselves out when freed,
// on whatever thread lets go of them last.
struct KSTNProxyConnection::Backlog {
  explicit Backlog(LogSender sender) : sender(std::move(sender)) {}
  ~Backlog();
  Backlog(const Backlog&) = delete;
  Backlog& operator=(const Backlog&) = delete;

  // Pages for one inbox buffer: a freed buffer's again while the connection
  // lives (no fresh pages to fault in per batch), else new ones; none when
  // the system has none.
  void* takePages();
  // A few are kept for the next batches; the rest, and all of them when the
  // connection's last buffer goes, are given back to the system.
  void givePages(void* pages);

  // Network thread, before a piece of n bytes of `load` is kept: false while
  // the limit is reached (the handler then pauses the download), and for a
  // load that is no longer the current one.
  bool take(uint64_t load, uint64_t n);
  // Any thread: n held bytes were freed. A paused download goes on once
  // less than kResumeThreshold is held.
  void release(uint64_t n);
  // Connection queue, before the load's transfer starts (its first piece
  // may pause it at once): the load whose pieces count from now on, not paused.
  void setLoad(uint64_t number);
  // Connection queue, once the transfer runs: the handle a resume goes to.
  // A load that paused and was released before this goes on now.
  void setStream(uint64_t number, const std::shared_ptr<HttpStream>& stream);
  bool isPaused() const;
  bool wasPaused(uint64_t loadNumber) const;

  static constexpr size_t kMaxSpare = 4;

  const LogSender sender;
  mutable std::mutex mutex;
  std::vector<void*> spare;
  uint64_t bytes = 0;
  bool paused = false, resumeOnStream = false;
  uint64_t current = 0;     // the number of the load now running
  uint64_t pausedLoad = 0;  // the number of the last load that paused
  std::weak_ptr<HttpStream> load;
};

}  // namespace kst
