/*
 * Keeps one WebSocket to the relay going as a chain of asynchronous steps: resolve, TCP connect,
 * TLS handshake, WebSocket upgrade, then a read loop and a write loop side by side. Public calls
 * post their work to one strand, where the connection state is changed without a lock; the atomics
 * let other threads read the open flag and the counters. An error at a step ends in failed(),
 * which discards the attempt and arms the retry timer, whose wait starts the next attempt. A
 * generation number ties completions to their attempt, so late ones from a discarded stream change
 * nothing.
 */
#include "drivers/relay/OONConnection.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>
#include <optional>

#include "KSTNCommon/KSTNLog.h"
#include "drivers/relay/OONMessages.h"
#include "platform/Clock.h"

namespace kst {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

namespace {

// One deadline for TCP connect, TLS handshake and WebSocket upgrade together: it is set once
// before the connect and lifted after the upgrade. The name lookup runs before it starts.
constexpr auto kConnectTimeout = std::chrono::seconds(10);

// At most one line a second for a repeated event; the count of the others.
class RateLimitedLog {
 public:
  // The first event is logged at once. With events at 0, 0.2, 0.5 and 1.1 s, the second and third
  // are only counted and the fourth prints "(2 more)". The count waits for the next line that goes
  // out, and it covers every kind of line sent through the same object.
  void log(const OONConnection* sender, const std::string& line) {
    const auto now = std::chrono::steady_clock::now();
    if (last_ && now - *last_ < std::chrono::seconds(1)) {
      ++suppressed_;
      return;
    }
    std::string text = line;
    if (suppressed_) text += " (" + std::to_string(suppressed_) + " more)";
    suppressed_ = 0;
    last_ = now;
    KSTNLog(sender, text);
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> last_;
  uint64_t suppressed_ = 0;
};

}  // namespace

// One attempt's stream and read buffer; handlers hold it, so a stream left
// behind by a failure lives until its last operation has completed.
struct OONConnection::Attempt {
  Attempt(Strand& strand, asio::ssl::context& tls) : ws(strand, tls) {}
  Stream ws;
  beast::flat_buffer buffer;
  // The connection's generation when this attempt began; stale() compares the two.
  uint64_t generation = 0;
};

struct OONConnection::Impl {
  Impl(asio::io_context& io, std::string url, Handlers h, int64_t writeTimeoutMs)
      : strand(asio::make_strand(io)),
        url(std::move(url)),
        handlers(std::move(h)),
        writeTimeout(writeTimeoutMs),
        resolver(strand),
        retryTimer(strand),
        writeTimer(strand) {
    // Reads the member, because the parameter of the same name has already been moved from.
    endpoint = oon::parseEndpoint(this->url);
    // TLS 1.2 or newer, the peer's chain verified against the system store;
    // the host name is checked per attempt.
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    tls.set_default_verify_paths();
    tls.set_verify_mode(asio::ssl::verify_peer);
  }

  // Declared before the resolver and the timers, which are constructed from it.
  Strand strand;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  std::string url;
  std::optional<oon::Endpoint> endpoint;
  Handlers handlers;
  const std::chrono::milliseconds writeTimeout;
  tcp::resolver resolver;
  asio::steady_timer retryTimer;
  asio::steady_timer writeTimer;
  uint64_t writes = 0;  // the write the time-out is for
  // Null between attempts and after close().
  std::shared_ptr<Attempt> current;
  // Raised by attempt(), failed() and close(), so each of them disowns the handlers still under
  // way.
  uint64_t generation = 0;
  std::deque<std::shared_ptr<const std::string>> queue;
  // Sum of the sizes in the queue, including the message being written. unsentBytes_ also counts
  // texts whose posted task has not run yet.
  size_t queuedBytes = 0;
  // Beast allows one write at a time on a stream; this flag keeps drain() to that.
  bool writing = false;
  // Never reset: it switches send() for good from holding messages while down to dropping them.
  bool everOpened = false;
  bool closed = false;
  bool started = false;
  // Failures in a row since the last opening; sets the next delay.
  int failures = 0;
  RateLimitedLog droppedLog;
};

// Attempt 1 gives 1000 ms, 2 gives 2000, 6 gives 32000; 7 reaches 64000 and is cut to 60000.
// Doubling stops once the limit is passed, so a large attempt number cannot overflow.
int64_t OONConnection::retryDelayMs(int attempt) {
  int64_t delay = kFirstRetryMs;
  for (int i = 1; i < attempt && delay < kLastRetryMs; ++i) delay *= 2;
  return std::min(delay, kLastRetryMs);
}

std::shared_ptr<OONConnection> OONConnection::make(asio::io_context& io, std::string endpoint,
                                                   Handlers handlers, int64_t writeTimeoutMs) {
  return std::shared_ptr<OONConnection>(
      new OONConnection(io, std::move(endpoint), std::move(handlers), writeTimeoutMs));
}

OONConnection::OONConnection(asio::io_context& io, std::string endpoint, Handlers handlers,
                             int64_t writeTimeoutMs)
    : impl_(std::make_unique<Impl>(io, std::move(endpoint), std::move(handlers), writeTimeoutMs)) {}

OONConnection::~OONConnection() = default;

// Never runs the task inline, even when called on the strand: a handler that calls send() or
// close() returns before that work begins.
void OONConnection::post(std::function<void()> task) { asio::post(impl_->strand, std::move(task)); }

void OONConnection::open() {
  post([self = shared_from_this()] {
    auto& d = *self->impl_;
    if (d.started || d.closed) return;
    d.started = true;
    if (!d.endpoint) {
      KSTNLog(self.get(), "OON: the relay endpoint is not a wss URL; not connecting");
      return;
    }
    self->attempt();
  });
}

// Takes effect when the posted task runs. Closing the socket makes pending operations complete
// with an error, and the raised generation has them ignored rather than retried.
void OONConnection::close() {
  post([self = shared_from_this()] {
    auto& d = *self->impl_;
    d.closed = true;
    d.retryTimer.cancel();
    d.writeTimer.cancel();
    d.resolver.cancel();
    ++d.generation;
    self->open_ = false;
    if (d.current) {
      beast::error_code ignored;
      beast::get_lowest_layer(d.current->ws).socket().close(ignored);
      d.current.reset();
    }
    // Takes off only what is queued; a send whose task is still to run finds `closed` set and
    // takes off its own bytes.
    self->unsentBytes_ -= d.queuedBytes;
    d.queue.clear();
    d.queuedBytes = 0;
  });
}

void OONConnection::send(std::string text) {
  auto message = std::make_shared<const std::string>(std::move(text));
  // Counted before the post, so the caller sees its own bytes at once. They are taken off exactly
  // once: when dropped here, when written, or when the queue is cleared.
  unsentBytes_ += message->size();
  post([self = shared_from_this(), message] {
    auto& d = *self->impl_;
    auto drop = [&] { self->unsentBytes_ -= message->size(); };
    if (d.closed) return drop();
    if (d.everOpened && !self->open_) {
      d.droppedLog.log(self.get(), "OON: not connected to the relay; message dropped");
      return drop();
    }
    // A message that fills the bound exactly still fits; one larger than the bound is dropped even
    // from an empty queue.
    if (d.queuedBytes + message->size() > kMaxQueuedBytes) {
      d.droppedLog.log(self.get(), "OON: the send queue is full; message dropped");
      return drop();
    }
    d.queuedBytes += message->size();
    d.queue.push_back(message);
    self->drain();
  });
}

// ---- on the strand ----

void OONConnection::attempt() {
  // Needs a parsed endpoint; open() does not get here without one.
  auto& d = *impl_;
  if (d.closed) return;
  // The times before the count, so a count read elsewhere has its times.
  const int64_t now = hostTimeNs();
  if (attempts_ == 0) firstAttemptNs_ = now;
  lastAttemptNs_ = now;
  ++attempts_;
  auto a = std::make_shared<Attempt>(d.strand, d.tls);
  a->generation = ++d.generation;
  d.current = a;
  SSL* ssl = a->ws.next_layer().native_handle();
  const std::string& host = d.endpoint->host;
  beast::error_code ec;
  // Parsed only to tell an IP literal from a name: an error means a name.
  asio::ip::make_address(host, ec);
  if (ec) {
    // A name: sent as SNI and matched against the certificate's DNS names.
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  } else {
    // An IP literal is matched against the certificate's IP addresses, and no SNI is sent, as SNI
    // carries names only.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  }
  auto self = shared_from_this();
  d.resolver.async_resolve(host, d.endpoint->port,
                           [self, a](beast::error_code ec, const tcp::resolver::results_type& r) {
                             // Staleness is tested before the error in each step: closing a socket
                             // causes errors that must not count as a new failure.
                             if (self->stale(*a)) return;
                             if (ec) return self->failed(*a, ec);
                             beast::get_lowest_layer(a->ws).expires_after(kConnectTimeout);
                             beast::get_lowest_layer(a->ws).async_connect(
                                 r, [self, a](beast::error_code ec, const tcp::endpoint&) {
                                   if (self->stale(*a)) return;
                                   if (ec) return self->failed(*a, ec);
                                   a->ws.next_layer().async_handshake(
                                       asio::ssl::stream_base::client,
                                       [self, a](beast::error_code ec) {
                                         if (self->stale(*a)) return;
                                         if (ec) return self->failed(*a, ec);
                                         self->upgrade(a);
                                       });
                                 });
                           });
}

void OONConnection::upgrade(const std::shared_ptr<Attempt>& a) {
  auto& d = *impl_;
  auto& ws = a->ws;
  // A longer message fails the read, and with it the connection.
  ws.read_message_max(oon::kMaxMessageBytes);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "Kestrovia"); }));
  std::string hostHeader = d.endpoint->host;
  // The default port is left out of the Host header; port 8443, say, is appended as ":8443".
  if (d.endpoint->port != "443") hostHeader += ":" + d.endpoint->port;
  auto self = shared_from_this();
  ws.async_handshake(hostHeader, d.endpoint->target, [self, a](beast::error_code ec) {
    if (self->stale(*a)) return;
    if (ec) return self->failed(*a, ec);
    // Without this the connect deadline would run on and end the open connection.
    beast::get_lowest_layer(a->ws).expires_never();
    a->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    self->opened(a);
  });
}

void OONConnection::opened(const std::shared_ptr<Attempt>& a) {
  auto& d = *impl_;
  // Taken before the flag is set, or the first opening would be reported as a reopening.
  const bool reopened = d.everOpened;
  d.everOpened = true;
  d.failures = 0;
  open_ = true;
  KSTNLog(this, "OON: The websocket handshake completed and is now open!");
  read(a);
  // Texts the handler sends are posted and join the queue later, so those held from before the
  // opening leave first.
  if (d.handlers.opened) d.handlers.opened(reopened);
  drain();
}

// One read is outstanding at a time, and its completion starts the next. It also lets Beast answer
// pings and notices a lost connection while nothing is being sent.
void OONConnection::read(const std::shared_ptr<Attempt>& a) {
  auto self = shared_from_this();
  a->ws.async_read(a->buffer, [self, a](beast::error_code ec, size_t) {
    if (self->stale(*a)) return;
    if (ec) return self->failed(*a, ec);
    std::string text = beast::buffers_to_string(a->buffer.data());
    a->buffer.consume(a->buffer.size());
    if (a->ws.got_text()) {
      if (self->impl_->handlers.text) self->impl_->handlers.text(std::move(text));
    } else {
      KSTNLog(self.get(), "OON: a binary frame from the relay was ignored");
    }
    if (!self->stale(*a)) self->read(a);
  });
}

void OONConnection::drain() {
  auto& d = *impl_;
  if (!open_ || d.writing || d.queue.empty() || !d.current) return;
  d.writing = true;
  auto a = d.current;
  // The message stays at the front until its write ends, so its bytes keep counting. The
  // completion handler shares it, which keeps the buffer valid if the queue is cleared meanwhile.
  auto message = d.queue.front();
  a->ws.text(true);
  auto self = shared_from_this();
  // A relay that keeps the connection open but stops reading would hold the
  // write, and everything queued behind it, until TCP gives up.
  const uint64_t write = ++d.writes;
  d.writeTimer.expires_after(d.writeTimeout);
  d.writeTimer.async_wait([self, a, write](beast::error_code ec) {
    auto& d = *self->impl_;
    // A cancel can come too late for a wait that has already expired. If write 7 ends and write 8
    // starts before the handler for 7 runs, the numbers differ and write 8 is left alone.
    if (ec || self->stale(*a) || !d.writing || d.writes != write) return;
    KSTNLog(self.get(), "OON: a write to the relay did not end within " +
                            std::to_string(d.writeTimeout.count()) +
                            " ms; the connection is closed");
    self->failed(*a, beast::error::timeout);
  });
  a->ws.async_write(asio::buffer(*message), [self, a, message](beast::error_code ec, size_t) {
    if (self->stale(*a)) return;
    auto& d = *self->impl_;
    d.writing = false;
    d.writeTimer.cancel();
    if (ec) return self->failed(*a, ec);
    if (!d.queue.empty() && d.queue.front() == message) {
      d.queuedBytes -= message->size();
      self->unsentBytes_ -= message->size();
      d.queue.pop_front();
    }
    self->drain();
  });
}

bool OONConnection::stale(const Attempt& a) const {
  return impl_->closed || a.generation != impl_->generation;
}

// The calling handler must hold the attempt, since resetting `current` below may release the other
// reference.
void OONConnection::failed(Attempt& a, const beast::error_code& ec) {
  auto& d = *impl_;
  // Read before the flag is cleared: it tells a lost connection from one that never opened.
  if (open_) {
    const auto reason = a.ws.reason();
    const bool clean = ec == websocket::error::closed;
    KSTNLog(this, "OON: The websocket closed with code: " + std::to_string(reason.code) +
                      ", reason: " + std::string(reason.reason.c_str()) +
                      ", wasClean: " + (clean ? "YES" : "NO"));
  } else {
    KSTNLog(this, "OON: The websocket handshake/connection failed with an error: " + ec.message());
  }
  open_ = false;
  d.writing = false;
  d.writeTimer.cancel();
  ++d.generation;  // late completions of this attempt are ignored
  beast::error_code ignored;
  beast::get_lowest_layer(a.ws).socket().close(ignored);
  d.current.reset();
  // Before the first opening the queue is kept for the next attempt; later, a message cut off in
  // mid-write is dropped with the rest, not sent again.
  if (d.everOpened && !d.queue.empty()) {
    KSTNLog(this, "OON: " + std::to_string(d.queue.size()) +
                      " queued messages dropped with the connection");
    unsentBytes_ -= d.queuedBytes;
    d.queue.clear();
    d.queuedBytes = 0;
  }
  const int64_t delayMs = retryDelayMs(++d.failures);
  KSTNLog(this, "OON: reconnecting in " + std::to_string(delayMs) + " ms");
  d.retryTimer.expires_after(std::chrono::milliseconds(delayMs));
  d.retryTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
    // `closed` covers a wait that had already expired when close() cancelled the timer.
    if (ec || self->impl_->closed) return;
    self->attempt();
  });
}

}  // namespace kst
