// The WebSocket client (RFC 6455) through which the LG driver speaks SSAP to
// a webOS TV at "wss://<address>:3001".
//
// Threads: the streams run on the library's network thread
// (KSTNNetworking::networkContext()); every protocol step of a client runs on
// that client's strand (its work queue); delegate calls are posted to the
// MainQueue. send() and close() may be called from any thread. The delegate is
// held weakly. From open() until its clean-up the client keeps itself alive.
//
// Beyond RFC 6455: the TLS layer checks no chain (TVs are self-signed); the
// client walks the chain itself, reports the SHA-256 of the TV's key for the
// driver's pin and refuses a key that differs from one it was told to expect,
// all before the upgrade request. After the handshake it sends the SSAP hello
// before the delegate hears that the connection is open. Opening (connect, TLS,
// upgrade) has a deadline, and so has a write the TV takes nothing of (it
// fails the client); no ping is ever sent. Whichever way a connection ends
// (failure, the TV's close or stream end, a close of ours, acknowledged or
// not), the delegate hears of it once: a failure or a close.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>

#include "KSTNCommon/KSTNLog.h"
#include "drivers/lg/LGSRCertificateWalk.h"
#include "drivers/lg/LGSRFrameReader.h"
#include "platform/Executor.h"
#include "platform/Observable.h"
#include "platform/Result.h"

namespace kst {

class LGSRWebSocket;

class LGSRWebSocketDelegate {
 public:
  virtual ~LGSRWebSocketDelegate() = default;
  virtual void webSocketDidReceiveMessage(LGSRWebSocket& webSocket, const LGSRMessage& message) = 0;
  virtual void webSocketDidOpen(LGSRWebSocket& webSocket) { (void)webSocket; }
  virtual void webSocketDidFailWithError(LGSRWebSocket& webSocket, const Error& error) {
    (void)webSocket;
    (void)error;
  }
  virtual void webSocketDidClose(LGSRWebSocket& webSocket, int code,
                                 const std::optional<std::string>& reason, bool wasClean) {
    (void)webSocket;
    (void)code;
    (void)reason;
    (void)wasClean;
  }
  // The certificate list of the chain walk (subject summaries, or markers).
  virtual void webSocketDidGetCertificates(LGSRWebSocket& webSocket,
                                           const std::optional<std::vector<std::string>>& list) {
    (void)webSocket;
    (void)list;
  }
  // Lower-case hex SHA-256 of the TV's DER SubjectPublicKeyInfo, before webSocketDidOpen.
  virtual void webSocketDidGetPeerKeySHA256(LGSRWebSocket& webSocket, const std::string& sha256) {
    (void)webSocket;
    (void)sha256;
  }
};

struct LGSRURLRequest {
  std::string url;
  // Copied into the upgrade request, replacing a field of the same name.
  std::vector<std::pair<std::string, std::string>> headerFields;
};

class LGSRWebSocket : public std::enable_shared_from_this<LGSRWebSocket>,
                      private LGSRFrameReaderHost {
 public:
  static constexpr const char* kErrorDomain = "LGSRWebSocketErrorDomain";
  // The client's general error domain.
  static constexpr const char* kGeneralErrorDomain = "tv.kestrov.LGSRWebSocket";
  // Codes of the general domain that are ours: the upgrade answer's header
  // block over kMaxResponseHeaderBytes, an upgrade answer that is not HTTP, and
  // the opening deadline.
  static constexpr int kResponseHeadersTooLargeCode = 2146;
  static constexpr int kMalformedResponseCode = 2147;
  static constexpr int kOpeningTimedOutCode = 2148;
  static constexpr int kWriteTimedOutCode = 2149;
  static constexpr size_t kMaxResponseHeaderBytes = 16 * 1024;
  static constexpr int64_t kDefaultOpeningTimeoutNs = 10 * kNsPerSec;
  // A write the TV takes no byte of for this long fails the client.
  static constexpr int64_t kDefaultWriteTimeoutNs = 10 * kNsPerSec;
  static constexpr const char* kHelloMessage =
      R"({"id":1,"type":"hello","payload":{"OSVersion":"13.0","sdkVersion":"1.6.0","appName":"Lantorra","appRegion":"en","appId":"tv.kestrov.lantorraios","resolution":"640x1136","deviceModel":"iPhone"}})";

  // The URL's scheme must be ws, http, wss or https (a programming error otherwise).
  static std::shared_ptr<LGSRWebSocket> create(
      LGSRURLRequest request, std::optional<std::vector<std::string>> protocols = std::nullopt);
  ~LGSRWebSocket() override;
  LGSRWebSocket(const LGSRWebSocket&) = delete;
  LGSRWebSocket& operator=(const LGSRWebSocket&) = delete;

  void setDelegate(std::weak_ptr<LGSRWebSocketDelegate> delegate);
  // Before open(): refuse a TV whose key's SHA-256 differs (error 23556).
  void setExpectedPeerKeySHA256(std::optional<std::string> sha256);
  // Before open(): the opening deadline, and the executor whose clock it runs
  // on (the MainQueue by default).
  void setOpeningTimeout(int64_t timeoutNs, Executor* timerExecutor = nullptr);
  // Before open(): the write time-out, on the same executor's clock.
  void setWriteTimeout(int64_t timeoutNs);

  // Once; a second call is a programming error.
  void open();
  // Text goes as a text frame, bytes as a binary frame. Dropped while connecting.
  void send(LGSRMessage message);
  // closeWithCode(1000).
  void close();
  void closeWithCode(int code, std::optional<std::string> reason);

  int readyState() const override { return readyState_.load(); }
  // Told on the work queue of every change; the value only grows.
  Observable<int>& readyStateProperty() { return readyStateProperty_; }
  const std::string& url() const { return request_.url; }
  std::optional<std::string> protocol() const;
  std::optional<std::vector<std::string>> sslData() const;
  std::optional<std::string> peerKeySHA256() const;
  // The certificate list kept with this connection's request.
  std::optional<std::vector<std::string>> LGSR_SSLPinnedCertificates() const;

  // The checks of the upgrade answer (its header block, CR LF CR LF included):
  // the sub-protocol it names, or the error the client fails with.
  static Result<std::optional<std::string>> checkUpgradeAnswer(
      std::string_view head, const std::string& secKey,
      const std::optional<std::vector<std::string>>& requestedProtocols, const LogSender& sender);
  // The Sec-WebSocket-Accept value for a key (RFC 6455 section 4.2.2).
  static std::string acceptKeyFor(const std::string& secKey);

 private:
  struct Parsed {
    std::string scheme, host, port, target;
    bool hasPort = false;
  };
  using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

  LGSRWebSocket(LGSRURLRequest request, std::optional<std::vector<std::string>> protocols);
  template <class F>
  void post(F&& task);
  template <class F>
  void performDelegateBlock(F&& call);
  void setReadyState(int state);

  void onResolved(const boost::system::error_code& ec,
                  const boost::asio::ip::tcp::resolver::results_type& results);
  void onConnected(const boost::system::error_code& ec);
  void onTLSHandshake(const boost::system::error_code& ec);
  void didConnect();
  void readHTTPHeader();
  void HTTPHeadersDidFinish(const std::string& head);
  static Error headersTooLarge(const LogSender& sender);
  void startReading();
  void onRead(const boost::system::error_code& ec, size_t n);
  void endEncountered();
  void failWithStreamError(const boost::system::error_code& ec);
  void failWithError(Error error);
  void failIfConnecting(Error error);
  void closeConnection();
  void sendFrameWithOpcode(uint8_t opcode, const std::string& payload);
  void writeData(const std::string& bytes);
  void pumpWriting();
  Executor& timers() const;
  bool writesPending() const;
  void noteWriteProgress();
  void armWriteWatch(int64_t delayNs);
  void checkWriteProgress();
  // The one report of the connection's end that is a close (work queue).
  void reportClose(int code, std::optional<std::string> reason, bool wasClean);
  void closeStreams();
  void scheduleCleanup();
  void cleanupSelfReference();

  // LGSRFrameReaderHost
  void readerDidReceiveMessage(LGSRMessage message) override;
  void readerDidReceivePing(std::string payload) override;
  void readerDidReceiveClose() override;
  void readerProtocolError(std::string message) override;
  void readerCloseWithCode(int code, std::string reason) override;
  void readerBytesAfterClosing() override;

  LGSRURLRequest request_;
  Parsed parsed_;
  bool secure_ = false;
  std::optional<std::vector<std::string>> requestedProtocols_;
  boost::asio::strand<boost::asio::io_context::executor_type> workQueue_;
  boost::asio::ssl::context tlsContext_;
  boost::asio::ip::tcp::resolver resolver_;
  Stream stream_;
  LGSRFrameReader reader_;
  std::atomic<int> readyState_{LGSR_CONNECTING};
  Observable<int> readyStateProperty_{LGSR_CONNECTING};
  std::shared_ptr<LGSRWebSocket> selfRetain_;
  std::atomic<bool> opened_{false};
  std::atomic<bool> cleanupScheduled_{false};

  int64_t openingTimeoutNs_ = kDefaultOpeningTimeoutNs;
  int64_t writeTimeoutNs_ = kDefaultWriteTimeoutNs;
  Executor* timerExecutor_ = nullptr;
  TimerHandle openingTimer_;
  TimerHandle writeTimer_;

  // Work queue only.
  std::string secKey_;
  std::string readChunk_;
  std::string outputBuffer_;
  std::string writing_;          // handed to the stream
  size_t writtenOfWriting_ = 0;  // of which the stream took this much
  bool writeInFlight_ = false;
  bool writeWatchArmed_ = false;
  int64_t lastWriteProgressNs_ = 0;  // on the timers' clock
  bool reported_ = false;            // the end has been reported (failure or close)
  int closeCodeSent_ = 1000;
  std::optional<std::string> closeReasonSent_;
  bool streamOpen_ = false;
  bool readingHeader_ = false;
  bool closeWhenFinishedWriting_ = false;
  bool failed_ = false;
  bool sentClose_ = false;
  bool detached_ = false;
  bool cleanupAfterWrites_ = false;
  LGSRCertificateWalk walk_;

  mutable std::mutex mutex_;  // the values read from other threads below
  std::weak_ptr<LGSRWebSocketDelegate> delegate_;
  std::optional<std::string> protocol_;
  std::optional<std::string> peerKeySHA256_;
  std::optional<std::string> expectedPeerKeySHA256_;
};

}  // namespace kst
