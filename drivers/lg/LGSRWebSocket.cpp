/*
 * Runs one WebSocket client connection to a TV, from name lookup through TLS, key check and HTTP
 * upgrade to frames and closing. The steps follow each other as callbacks on one strand, the work
 * queue, where the buffers and the reader are used without locks; mutex_ covers the few values
 * other threads read or set. Received chunks go to the frame reader, which calls back here, and
 * delegate calls are made on the main queue. After open the object holds a reference to itself,
 * and every way of ending leads to one clean-up that drops it.
 */
#include "drivers/lg/LGSRWebSocket.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>
#include <cassert>
#include <cctype>
#include <stdexcept>

#include "KSTNCommon/KSTNBase64.h"
#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNNetworking.h"
#include "platform/MainQueue.h"
#include "platform/SecureRandom.h"

namespace kst {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kReadChunkBytes = 2048;
// RFC 6455 section 1.3.
constexpr const char* kWebSocketGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

// SHA-1 yields 20 bytes, which Base64 turns into 28 characters. The input is the key in its Base64
// text form, as sent in the request, not the 16 random bytes.
std::string LGSRWebSocket::acceptKeyFor(const std::string& secKey) {
  const std::string input = secKey + kWebSocketGUID;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr);
  return KSTNBase64::encode(std::string_view(reinterpret_cast<char*>(digest), length));
}

namespace {

Error streamError(const boost::system::error_code& ec) {
  return Error{ec.category().name(), ec.value(), ec.message()};
}

}  // namespace

std::shared_ptr<LGSRWebSocket> LGSRWebSocket::create(
    LGSRURLRequest request, std::optional<std::vector<std::string>> protocols) {
  return std::shared_ptr<LGSRWebSocket>(
      new LGSRWebSocket(std::move(request), std::move(protocols)));
}

LGSRWebSocket::LGSRWebSocket(LGSRURLRequest request,
                             std::optional<std::vector<std::string>> protocols)
    : request_(std::move(request)),
      requestedProtocols_(std::move(protocols)),
      workQueue_(asio::make_strand(KSTNNetworking::networkContext())),
      tlsContext_(asio::ssl::context::tls_client),
      resolver_(workQueue_),
      stream_(workQueue_, tlsContext_),
      reader_(*this) {
  auto url = boost::urls::parse_uri(request_.url);
  assert(url);
  parsed_.scheme = lower(std::string(url->scheme()));
  assert(parsed_.scheme == "ws" || parsed_.scheme == "http" || parsed_.scheme == "wss" ||
         parsed_.scheme == "https");
  secure_ = parsed_.scheme == "wss" || parsed_.scheme == "https";
  parsed_.host = std::string(url->encoded_host());
  parsed_.hasPort = url->has_port();
  parsed_.port = parsed_.hasPort ? std::string(url->port()) : (secure_ ? "443" : "80");
  // The request line needs a path, so an empty one becomes "/"; with a query of a=1 the target is
  // "/?a=1".
  parsed_.target = url->encoded_path().empty() ? "/" : std::string(url->encoded_path());
  if (url->has_query()) parsed_.target += "?" + std::string(url->encoded_query());

  // The TV's certificate is self-signed: the walk and the pin check it, not
  // the TLS layer. No protocol older than TLS 1.2.
  tlsContext_.set_verify_mode(asio::ssl::verify_none);
  SSL_CTX_set_min_proto_version(tlsContext_.native_handle(), TLS1_2_VERSION);
  readChunk_.resize(kReadChunkBytes);
}

LGSRWebSocket::~LGSRWebSocket() {
  openingTimer_.cancel();
  boost::system::error_code ignored;
  stream_.lowest_layer().close(ignored);
}

// asio::post never runs the task inline, not even when called on the work queue, so a posted step
// comes after the current handler has returned. Several orderings below depend on this.
template <class F>
void LGSRWebSocket::post(F&& task) {
  asio::post(workQueue_, std::forward<F>(task));
}

// The delegate is picked now but called later, so a change through setDelegate does not reach
// blocks already queued. The block keeps the client alive but not the delegate; if that is gone,
// the call is dropped. This takes mutex_ itself, so call it without holding that lock.
template <class F>
void LGSRWebSocket::performDelegateBlock(F&& call) {
  std::weak_ptr<LGSRWebSocketDelegate> delegate;
  {
    std::lock_guard lock(mutex_);
    delegate = delegate_;
  }
  MainQueue::post([self = shared_from_this(), delegate, call = std::forward<F>(call)] {
    if (auto d = delegate.lock()) call(*d, *self);
  });
}

void LGSRWebSocket::setDelegate(std::weak_ptr<LGSRWebSocketDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

void LGSRWebSocket::setExpectedPeerKeySHA256(std::optional<std::string> sha256) {
  std::lock_guard lock(mutex_);
  expectedPeerKeySHA256_ = std::move(sha256);
}

// These fields have no lock and open() reads them on the caller's thread, so set them before
// open().
void LGSRWebSocket::setOpeningTimeout(int64_t timeoutNs, Executor* timerExecutor) {
  openingTimeoutNs_ = timeoutNs;
  timerExecutor_ = timerExecutor;
}

void LGSRWebSocket::setWriteTimeout(int64_t timeoutNs) { writeTimeoutNs_ = timeoutNs; }

Executor& LGSRWebSocket::timers() const {
  return timerExecutor_ ? *timerExecutor_ : MainQueue::get();
}

std::optional<std::string> LGSRWebSocket::protocol() const {
  std::lock_guard lock(mutex_);
  return protocol_;
}

std::optional<std::vector<std::string>> LGSRWebSocket::sslData() const {
  std::lock_guard lock(mutex_);
  return walk_.sslData;
}

std::optional<std::vector<std::string>> LGSRWebSocket::LGSR_SSLPinnedCertificates() const {
  std::lock_guard lock(mutex_);
  return walk_.pinnedCertificates;
}

std::optional<std::string> LGSRWebSocket::peerKeySHA256() const {
  std::lock_guard lock(mutex_);
  return peerKeySHA256_;
}

// States only move up, though steps may be skipped, as from CONNECTING to CLOSED on a failure.
// Setting the current state again trips the assertion, so callers test first. readyState_ is
// stored before the property is set, so an observer of the property already finds the new value
// there.
void LGSRWebSocket::setReadyState(int state) {
  assert(state > readyState_.load());
  readyState_.store(state);
  readyStateProperty_.set(state);
}

void LGSRWebSocket::open() {
  // The exchange lets just one caller through, even from two threads. A client whose close has
  // already run is refused as well.
  if (opened_.exchange(true) || readyState_.load() != LGSR_CONNECTING)
    throw std::logic_error("Cannot call -(void)open on LGSRWebSocket more than once");
  // Keeps the client alive even if its owner lets go, until cleanupSelfReference resets it. The
  // timer gets only a weak pointer, so it does not hold the client. Its time-out covers all steps
  // up to the accepted upgrade answer.
  selfRetain_ = shared_from_this();
  std::weak_ptr<LGSRWebSocket> weak = selfRetain_;
  openingTimer_ = timers().postAfter(openingTimeoutNs_, [weak] {
    if (auto self = weak.lock())
      self->failIfConnecting(Error{kGeneralErrorDomain, kOpeningTimedOutCode,
                                   "The connection timed out while opening"});
  });
  post([self = shared_from_this()] {
    if (self->detached_) return;
    self->resolver_.async_resolve(
        self->parsed_.host, self->parsed_.port,
        asio::bind_executor(self->workQueue_, [self](const boost::system::error_code& ec,
                                                     const tcp::resolver::results_type& results) {
          self->onResolved(ec, results);
        }));
  });
}

void LGSRWebSocket::onResolved(const boost::system::error_code& ec,
                               const tcp::resolver::results_type& results) {
  if (detached_) return;
  if (ec) return failWithStreamError(ec);
  asio::async_connect(
      stream_.lowest_layer(), results,
      asio::bind_executor(
          workQueue_, [self = shared_from_this()](const boost::system::error_code& e,
                                                  const tcp::endpoint&) { self->onConnected(e); }));
}

void LGSRWebSocket::onConnected(const boost::system::error_code& ec) {
  if (detached_) return;
  if (ec) return failWithStreamError(ec);
  if (readyState_.load() >= LGSR_CLOSING) return;
  if (!secure_) {
    streamOpen_ = true;
    didConnect();
    return;
  }
  stream_.async_handshake(asio::ssl::stream_base::client,
                          asio::bind_executor(workQueue_, [self = shared_from_this()](
                                                              const boost::system::error_code& e) {
                            self->onTLSHandshake(e);
                          }));
}

void LGSRWebSocket::onTLSHandshake(const boost::system::error_code& ec) {
  if (detached_) return;
  if (ec) return failWithStreamError(ec);
  streamOpen_ = true;
  if (readyState_.load() >= LGSR_CLOSING) return;

  // The chain still belongs to the SSL object, so nothing here is freed. On the client side it
  // starts with the TV's own certificate, which is why index 0 is taken as the leaf below.
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(stream_.native_handle());
  bool accepted;
  {
    std::lock_guard lock(mutex_);
    accepted = walk_.run(chain, this);
  }
  performDelegateBlock([list = walk_.sslData](LGSRWebSocketDelegate& d, LGSRWebSocket& ws) {
    d.webSocketDidGetCertificates(ws, list);
  });
  if (!accepted) {
    failWithError(Error{kGeneralErrorDomain, 23556, "Invalid server cert"});
    return;
  }

  X509* leaf = chain && sk_X509_num(chain) > 0 ? sk_X509_value(chain, 0) : nullptr;
  // The kst:: is needed because the member function of the same name hides the free one.
  std::optional<std::string> sha256 = kst::peerKeySHA256(leaf);
  std::optional<std::string> expected;
  {
    std::lock_guard lock(mutex_);
    peerKeySHA256_ = sha256;
    expected = expectedPeerKeySHA256_;
  }
  if (sha256) {
    performDelegateBlock([sha256 = *sha256](LGSRWebSocketDelegate& d, LGSRWebSocket& ws) {
      d.webSocketDidGetPeerKeySHA256(ws, sha256);
    });
  }
  // The pin is the real check: a TV whose key changed gets neither the
  // upgrade request nor anything the driver would send after it.
  if (expected && sha256 != expected) {
    KSTNLog(this, "The TV's certificate key differs from the pinned one");
    failWithError(Error{kGeneralErrorDomain, 23556, "Invalid server cert"});
    return;
  }
  didConnect();
}

void LGSRWebSocket::didConnect() {
  uint8_t keyBytes[16];
  secureRandomBytes(keyBytes, sizeof keyBytes);
  secKey_ = KSTNBase64::encode(std::string_view(reinterpret_cast<char*>(keyBytes), 16));
  assert(secKey_.size() == 24);

  std::vector<std::pair<std::string, std::string>> fields = {
      {"Host", parsed_.hasPort ? parsed_.host + ":" + parsed_.port : parsed_.host},
      {"Upgrade", "websocket"},
      {"Connection", "Upgrade"},
      {"Sec-WebSocket-Key", secKey_},
      {"Sec-WebSocket-Version", "13"},
  };
  if (requestedProtocols_) {
    std::string joined;
    for (const auto& p : *requestedProtocols_) joined += (joined.empty() ? "" : ", ") + p;
    fields.emplace_back("Sec-WebSocket-Protocol", joined);
  }
  for (const auto& field : request_.headerFields) {
    auto same = std::find_if(fields.begin(), fields.end(),
                             [&](const auto& f) { return lower(f.first) == lower(field.first); });
    if (same != fields.end())
      same->second = field.second;
    else
      fields.push_back(field);
  }
  std::string head = "GET " + parsed_.target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : fields)
    head.append(name).append(": ").append(value).append("\r\n");
  head += "\r\n";
  writeData(head);
  readHTTPHeader();
  startReading();
}

// While readingHeader_ is set, onRead limits what may pile up without a blank line. It is cleared
// before the header is handled, since what follows in the buffer is frames. Capturing `this` is
// enough because the reader is a member and cannot outlive the client.
void LGSRWebSocket::readHTTPHeader() {
  readingHeader_ = true;
  reader_.readUntilHeaderCompleteWithCallback([this](const std::string& head) {
    readingHeader_ = false;
    HTTPHeadersDidFinish(head);
  });
}

Error LGSRWebSocket::headersTooLarge(const LogSender& sender) {
  KSTNLog(sender, "Upgrade answer headers larger than 16 KiB");
  return Error{kGeneralErrorDomain, kResponseHeadersTooLargeCode,
               "The server's upgrade answer has more than 16 KiB of headers"};
}

Result<std::optional<std::string>> LGSRWebSocket::checkUpgradeAnswer(
    std::string_view head, const std::string& secKey,
    const std::optional<std::vector<std::string>>& requestedProtocols, const LogSender& sender) {
  namespace http = boost::beast::http;
  // onRead stops an answer that grows without an end. This is for one that is completed past the
  // limit: 16000 bytes held plus a last chunk of 1000 make 17000, over 16384.
  if (head.size() > kMaxResponseHeaderBytes) return headersTooLarge(sender);
  http::response_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kMaxResponseHeaderBytes));
  parser.eager(false);
  boost::system::error_code ec;
  parser.put(asio::buffer(head.data(), head.size()), ec);
  if (ec || !parser.is_header_done()) {
    KSTNLog(sender, "Unreadable upgrade answer");
    return Error{kGeneralErrorDomain, kMalformedResponseCode,
                 "The server's upgrade answer is not a readable HTTP response"};
  }
  const auto& response = parser.get();
  const int status = static_cast<int>(response.result_int());
  if (status >= 400) {
    KSTNLogf(sender, "Request failed with response code %d", status);
    return Error{kGeneralErrorDomain, 2132,
                 "received bad response code from server " + std::to_string(status)};
  }
  // A missing header counts like a wrong one. The right value depends on the random key, so it
  // shows that the answer belongs to this request.
  auto accept = response.find("Sec-WebSocket-Accept");
  if (accept == response.end() || std::string(accept->value()) != acceptKeyFor(secKey))
    return Error{kErrorDomain, 2133, "Invalid Sec-WebSocket-Accept response"};
  auto named = response.find("Sec-WebSocket-Protocol");
  if (named == response.end()) return std::optional<std::string>();
  std::string name(named->value());
  if (requestedProtocols && std::find(requestedProtocols->begin(), requestedProtocols->end(),
                                      name) == requestedProtocols->end())
    return Error{kErrorDomain, 2133,
                 "Server specified Sec-WebSocket-Protocol that wasn't requested"};
  return std::optional<std::string>(std::move(name));
}

void LGSRWebSocket::HTTPHeadersDidFinish(const std::string& head) {
  auto answer = checkUpgradeAnswer(head, secKey_, requestedProtocols_, this);
  if (!answer) {
    failWithError(answer.error());
    return;
  }
  if (*answer) {
    std::lock_guard lock(mutex_);
    protocol_ = *answer;
  }
  openingTimer_.cancel();
  // The pump calls no handler once the state is CLOSING or CLOSED, so this can only move up from
  // CONNECTING. It comes before the next two lines because handleFrameHeader goes on only when the
  // state is OPEN, and send drops messages while CONNECTING.
  setReadyState(LGSR_OPEN);
  reader_.readFrameNew();
  // Posted before the delegate is told, so it goes out ahead of whatever webSocketDidOpen sends.
  send(LGSRMessage(std::in_place_index<0>, kHelloMessage));
  performDelegateBlock([](LGSRWebSocketDelegate& d, LGSRWebSocket& ws) { d.webSocketDidOpen(ws); });
}

// Only one read runs at a time; onRead starts the next. The handler's `self` keeps the client and
// readChunk_ alive until the read ends.
void LGSRWebSocket::startReading() {
  auto handler = asio::bind_executor(
      workQueue_, [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
        self->onRead(ec, n);
      });
  if (secure_)
    stream_.async_read_some(asio::buffer(readChunk_), std::move(handler));
  else
    stream_.next_layer().async_read_some(asio::buffer(readChunk_), std::move(handler));
}

void LGSRWebSocket::onRead(const boost::system::error_code& ec, size_t n) {
  if (detached_) return;
  if (n > 0) {
    reader_.append(readChunk_.data(), n);
    if (readingHeader_ && reader_.unconsumedByteCount() > kMaxResponseHeaderBytes) {
      failWithError(headersTooLarge(this));
      return;
    }
  }
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return endEncountered();
  if (ec) return failWithStreamError(ec);
  if (!detached_ && streamOpen_) startReading();
}

void LGSRWebSocket::endEncountered() {
  reader_.pumpScanner();
  streamOpen_ = false;
  if (readyState_.load() != LGSR_CLOSED) {
    setReadyState(LGSR_CLOSED);
    scheduleCleanup();
  }
  openingTimer_.cancel();
  // Either flag means the end was handled before. Otherwise the report says code 0, not clean, and
  // the clean-up's own report is then ignored through reported_.
  if (!sentClose_ && !failed_) {
    sentClose_ = true;
    reportClose(0, std::string("Stream end encountered"), false);
  }
}

void LGSRWebSocket::failWithStreamError(const boost::system::error_code& ec) {
  // operation_aborted comes from our own closeStreams, which cancels what is running, and is no
  // failure.
  if (detached_ || ec == asio::error::operation_aborted) return;
  KSTNLog(this,
          "NSStreamEventErrorOccurred " + std::string(ec.category().name()) + " " + ec.message());
  failWithError(streamError(ec));
  reader_.clearReadBuffer();
}

// Of several failures only the first counts: later ones find the state CLOSED. failed_ is set
// before closeConnection because it keeps pumpWriting from reporting a clean close and lets the
// clean-up go ahead with writes pending.
void LGSRWebSocket::failWithError(Error error) {
  post([self = shared_from_this(), error = std::move(error)] {
    if (self->readyState_.load() == LGSR_CLOSED) return;
    self->failed_ = true;
    self->openingTimer_.cancel();
    if (!self->reported_) {
      self->reported_ = true;
      self->performDelegateBlock([error](LGSRWebSocketDelegate& d, LGSRWebSocket& ws) {
        d.webSocketDidFailWithError(ws, error);
      });
    }
    self->setReadyState(LGSR_CLOSED);
    KSTNLog(self.get(), "Failing with error " + error.message);
    self->closeConnection();
    self->scheduleCleanup();
    // A clean-up that waits for a write the TV takes nothing of goes now.
    if (self->cleanupAfterWrites_) self->cleanupSelfReference();
  });
}

// The opening timer fires on another queue, so the state is tested on the work queue, where an
// upgrade that finished first has already made it OPEN.
void LGSRWebSocket::failIfConnecting(Error error) {
  post([self = shared_from_this(), error = std::move(error)]() mutable {
    if (self->readyState_.load() == LGSR_CONNECTING) self->failWithError(std::move(error));
  });
}

// A message is dropped while connecting, not kept for later. The weak pointer means a queued
// message does not hold the client; it is discarded if the client is gone.
void LGSRWebSocket::send(LGSRMessage message) {
  if (readyState_.load() == LGSR_CONNECTING) {
    KSTNLog(this, "ALERT!!! The websocket connection was not open yet");
    return;
  }
  post([weak = weak_from_this(), message = std::move(message)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    if (auto* text = std::get_if<0>(&message)) {
      self->sendFrameWithOpcode(LGSROpCodeText, *text);
    } else {
      const auto& bytes = std::get<1>(message);
      self->sendFrameWithOpcode(LGSROpCodeBinary, std::string(bytes.begin(), bytes.end()));
    }
  });
}

void LGSRWebSocket::close() { closeWithCode(1000, std::nullopt); }

// The first close wins; later ones find the state CLOSING. While connecting there is no WebSocket
// yet, so no close frame is sent. Otherwise the clean-up waits for the close frame to be written,
// but not for the TV's answer, and cleanupSelfReference reports the code and reason stored here if
// nothing was reported before.
void LGSRWebSocket::closeWithCode(int code, std::optional<std::string> reason) {
  post([self = shared_from_this(), code, reason = std::move(reason)] {
    const int state = self->readyState_.load();
    if (state == LGSR_CLOSING || state == LGSR_CLOSED) return;
    self->closeCodeSent_ = code;
    self->closeReasonSent_ = reason;
    self->setReadyState(LGSR_CLOSING);
    KSTNLog(self.get(), "Closing with code " + std::to_string(code) + " reason " +
                            (reason ? *reason : std::string("(null)")));
    if (state == LGSR_CONNECTING) {
      self->openingTimer_.cancel();
      self->closeConnection();
      return;
    }
    self->sendFrameWithOpcode(LGSROpCodeClose, LGSRFrameReader::closePayload(code, reason));
  });
  // Queued behind the close frame, so the frame is handed to the socket first.
  scheduleCleanup();
}

// Lets what is already buffered go out but, through writeData, refuses anything new; with nothing
// pending on an open stream, the streams close at once.
void LGSRWebSocket::closeConnection() {
  assert(workQueue_.running_in_this_thread());
  closeWhenFinishedWriting_ = true;
  pumpWriting();
}

void LGSRWebSocket::sendFrameWithOpcode(uint8_t opcode, const std::string& payload) {
  writeData(LGSRFrameReader::buildFrame(opcode, payload));
}

void LGSRWebSocket::writeData(const std::string& bytes) {
  if (closeWhenFinishedWriting_) return;
  outputBuffer_ += bytes;
  pumpWriting();
}

bool LGSRWebSocket::writesPending() const {
  return writeInFlight_ || !writing_.empty() || !outputBuffer_.empty();
}

// Starts the next write if none is running, then checks whether a waiting close or clean-up can go
// on. New output gathers in outputBuffer_, because writing_ must not move while a write reads from
// it. The completion handler calls this again until both are empty.
void LGSRWebSocket::pumpWriting() {
  if (detached_) return;
  if (!writeInFlight_ && streamOpen_ && (!writing_.empty() || !outputBuffer_.empty())) {
    if (writing_.empty()) writing_.swap(outputBuffer_);
    writeInFlight_ = true;
    // Each write starts the wait for the TV to take some of it.
    noteWriteProgress();
    if (!writeWatchArmed_) armWriteWatch(writeTimeoutNs_);
    auto handler = asio::bind_executor(
        workQueue_, [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
          self->writeInFlight_ = false;
          if (self->detached_) return;
          if (ec) {
            // failWithError only posts, so the buffers are emptied here first: writesPending
            // becomes false, and a clean-up that waited for these writes can run now.
            self->failWithError(Error{kGeneralErrorDomain, 2145, "Error writing to stream"});
            self->writing_.clear();
            self->writtenOfWriting_ = 0;
            self->outputBuffer_.clear();
            if (self->cleanupAfterWrites_) self->cleanupSelfReference();
            return;
          }
          // A write may take only a part: of 5000 bytes, 2000 taken leaves the next write to start
          // at offset 2000 with 3000 to go.
          self->writtenOfWriting_ += n;
          if (self->writtenOfWriting_ == self->writing_.size()) {
            self->writing_.clear();
            self->writtenOfWriting_ = 0;
          }
          self->pumpWriting();
        });
    // A piece at a time, so that every piece the TV takes counts as progress.
    const auto rest = asio::buffer(writing_) + writtenOfWriting_;
    if (secure_)
      stream_.async_write_some(rest, std::move(handler));
    else
      stream_.next_layer().async_write_some(rest, std::move(handler));
  }
  const bool allSent = !writesPending();
  // Runs once, through sentClose_, when the last byte has gone. A close frame thus gets out before
  // the streams go, and the report carries the code the reader recorded.
  if (closeWhenFinishedWriting_ && allSent && streamOpen_ && !sentClose_) {
    sentClose_ = true;
    closeStreams();
    if (!failed_) reportClose(reader_.closeCode(), reader_.closeReason(), true);
    scheduleCleanup();
  }
  if (cleanupAfterWrites_ && (allSent || !streamOpen_)) cleanupSelfReference();
}

void LGSRWebSocket::noteWriteProgress() { lastWriteProgressNs_ = timers().clock().nowNs(); }

void LGSRWebSocket::armWriteWatch(int64_t delayNs) {
  writeWatchArmed_ = true;
  std::weak_ptr<LGSRWebSocket> weak = weak_from_this();
  writeTimer_ = timers().postAfter(delayNs, [weak] {
    if (auto self = weak.lock()) self->post([self] { self->checkWriteProgress(); });
  });
}

// One watch at a time: when it fires it looks at the last progress and
// either fails the client or waits for the rest of the time-out.
void LGSRWebSocket::checkWriteProgress() {
  writeWatchArmed_ = false;
  if (detached_ || !writeInFlight_) return;
  // With a time-out of 10 s and progress 4 s ago, the watch is set again for 6 s, not for another
  // full 10.
  const int64_t idleNs = timers().clock().nowNs() - lastWriteProgressNs_;
  if (idleNs < writeTimeoutNs_) return armWriteWatch(writeTimeoutNs_ - idleNs);
  KSTNLog(this, "The TV takes nothing of what is written to it");
  failWithError(Error{kGeneralErrorDomain, kWriteTimedOutCode, "Writing to the TV timed out"});
}

void LGSRWebSocket::reportClose(int code, std::optional<std::string> reason, bool wasClean) {
  if (reported_) return;
  reported_ = true;
  performDelegateBlock(
      [code, reason = std::move(reason), wasClean](LGSRWebSocketDelegate& d, LGSRWebSocket& ws) {
        d.webSocketDidClose(ws, code, reason, wasClean);
      });
}

// Running operations end with operation_aborted. Errors are ignored because the socket may already
// be closed or never have been connected, and this can run twice.
void LGSRWebSocket::closeStreams() {
  streamOpen_ = false;
  boost::system::error_code ignored;
  resolver_.cancel();
  stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.lowest_layer().close(ignored);
}

void LGSRWebSocket::scheduleCleanup() {
  if (cleanupScheduled_.exchange(true)) return;
  // Two hops: the clean-up comes after whatever the work queue holds now, so
  // a close frame queued with it is written before the streams go.
  post([self = shared_from_this()] {
    asio::post(self->workQueue_, [self] { self->cleanupSelfReference(); });
  });
}

// Ends the client for good: once detached_ is set, the callbacks do nothing. With writes pending
// it only leaves a note in cleanupAfterWrites_, and pumpWriting, a write error or failWithError
// calls it again. selfRetain_ goes last, since it may be the last reference outside the running
// handler.
void LGSRWebSocket::cleanupSelfReference() {
  if (detached_) return;
  if (!failed_ && streamOpen_ && writesPending()) {
    cleanupAfterWrites_ = true;
    return;
  }
  detached_ = true;
  openingTimer_.cancel();
  writeTimer_.cancel();
  closeStreams();
  // A close of ours that the TV had not answered when the streams went ends here.
  reportClose(closeCodeSent_, closeReasonSent_, false);
  if (readyState_.load() != LGSR_CLOSED) setReadyState(LGSR_CLOSED);
  selfRetain_.reset();
}

void LGSRWebSocket::readerDidReceiveMessage(LGSRMessage message) {
  performDelegateBlock([message = std::move(message)](LGSRWebSocketDelegate& d, LGSRWebSocket& ws) {
    d.webSocketDidReceiveMessage(ws, message);
  });
}

// The pong goes by way of the main queue, so none is sent while that queue is blocked. Weak
// pointers keep a waiting pong from holding the client.
void LGSRWebSocket::readerDidReceivePing(std::string payload) {
  MainQueue::post([weak = weak_from_this(), payload = std::move(payload)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    self->post([weak, payload = std::move(payload)]() mutable {
      if (auto s = weak.lock()) s->sendFrameWithOpcode(LGSROpCodePong, payload);
    });
  });
}

// closeWithCode posts the answering close frame, so closeConnection has to be posted behind it;
// called directly, it would make writeData drop the frame. It still runs before the clean-up,
// which takes two hops, so the close is reported as clean.
void LGSRWebSocket::readerDidReceiveClose() {
  if (readyState_.load() == LGSR_OPEN) closeWithCode(1000, std::nullopt);
  post([self = shared_from_this()] { self->closeConnection(); });
}

void LGSRWebSocket::readerProtocolError(std::string message) {
  MainQueue::post([self = shared_from_this(), message = std::move(message)]() mutable {
    // Both are queued from the work queue: queued from here, the clean-up
    // closeWithCode schedules could run before closeConnection and drop the
    // close report.
    self->post([self, message = std::move(message)]() mutable {
      self->readerCloseWithCode(1002, std::move(message));
    });
  });
}

void LGSRWebSocket::readerCloseWithCode(int code, std::string reason) {
  closeWithCode(code, std::move(reason));
  post([self = shared_from_this()] { self->closeConnection(); });
}

// The 1000 is what pumpWriting then reports. The work is posted because the reader calls this in
// the middle of its pump.
void LGSRWebSocket::readerBytesAfterClosing() {
  post([self = shared_from_this()] {
    self->reader_.setCloseCode(1000);
    self->closeConnection();
  });
}

}  // namespace kst
