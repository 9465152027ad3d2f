#include "drivers/receiverapp/ReceiverAppSocketServer.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <sstream>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "KSTNCommon/ConnectionAdmission.h"
#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNNetworking.h"
#include "KSTNCommon/KSTNStringUtils.h"
#include "KSTNCommon/LogThrottle.h"
#include "drivers/receiverapp/ReceiverAppMessages.h"
#include "platform/MainQueue.h"

namespace kst {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::atomic<uint64_t> gGeneration{0};

// Every server and connection of this file runs on this one strand: a stop
// posted before the next server's start runs before it, whichever server
// each belongs to (handlers of different strands may run in any order).
asio::strand<asio::io_context::executor_type>& serverStrand() {
  static auto* strand = new asio::strand<asio::io_context::executor_type>(
      KSTNNetworking::networkContext().get_executor());
  return *strand;
}
std::atomic<uint64_t> gSocketSerial{0};

const char* const kRefusal =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char* const kNotUpgrade =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

void logLine(const std::string& line) { KSTNLog(LogSender::forClass("WSServer"), line); }

void closeOnExec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

}  // namespace

class ReceiverAppConnection;

struct ReceiverAppSocketServer::Impl : std::enable_shared_from_this<ReceiverAppSocketServer::Impl> {
  explicit Impl(uint16_t port)
      : port(port), strand(serverStrand()), acceptor(strand), retry(strand) {}

  // Posts a delegate call to the main queue while the server object lives.
  void notify(
      std::function<void(ReceiverAppSocketServerDelegate&, ReceiverAppSocketServer&)> call) {
    auto server = owner.lock();
    if (!server || !delegate) return;
    ReceiverAppSocketServerDelegate* d = delegate;
    MainQueue::post([server, d, call = std::move(call)] { call(*d, *server); });
  }

  void start();
  void stop(bool report);
  void accept();
  // Counts the connection in, or false when it is refused.
  bool admit(const std::shared_ptr<ReceiverAppConnection>& connection);

  const uint16_t port;
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;    // strand only
  asio::steady_timer retry;  // strand only
  bool stopped = false;      // strand only
  std::weak_ptr<ReceiverAppSocketServer> owner;
  ReceiverAppSocketServerDelegate* delegate = nullptr;

  std::mutex mutex;  // the one below
  std::vector<std::weak_ptr<ReceiverAppConnection>> connections;
  // Refusals, evictions and handshakes that end early: a few lines per host,
  // however fast a peer opens connections.
  LogThrottle lines{LogSender::forClass("WSServer"), "WSServer: "};
};

// One connection, on its own strand of the network thread.
class ReceiverAppConnection : public ReceiverAppSocket,
                              public std::enable_shared_from_this<ReceiverAppConnection> {
 public:
  ReceiverAppConnection(tcp::socket socket, std::shared_ptr<ReceiverAppSocketServer::Impl> server)
      : ws_(std::move(socket)), server_(std::move(server)), serial_(++gSocketSerial) {
    boost::system::error_code ec;
    auto endpoint = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
    if (!ec) remote_ = endpoint.address().to_string();
  }

  const std::string& remoteAddress() const override { return remote_; }
  uint64_t serial() const override { return serial_; }
  bool isOpen() const override { return open_; }

  bool sendText(std::string text) override {
    if (!open_) return false;
    asio::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      self->queue(std::move(text));
    });
    return true;
  }

  void close() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->closeHere(); });
  }

  // The server's stop, on the network thread: the socket is reset at once, so
  // that a server started next on the same port can bind it (a closing socket
  // still holding the port makes that bind fail).
  void closeForStop() {
    closing_ = true;
    closedByStop_ = true;
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(asio::socket_base::linger(true, 0), ignored);
    release();
    beast::get_lowest_layer(ws_).socket().close(ignored);
    // A read in progress reports the close; a paused one is reported here.
    if (!reading_ && open_.exchange(false)) reportClosedByStop();
  }

  // The acceptor's strand: the admission rule reads these.
  bool counted() const { return counted_; }
  int64_t awaitingRequestSince() const { return awaitingSince_; }

  // The acceptor's strand: a connection still waiting for its upgrade request
  // makes room for a newcomer.
  void evict() {
    closing_ = true;
    release();
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // Strand of the acceptor: counts the connection against the bound or refuses it.
  void run(bool refuse) {
    counted_ = !refuse;
    asio::dispatch(ws_.get_executor(), [self = shared_from_this(), refuse] {
      if (!refuse) return self->readRequest();
      asio::async_write(beast::get_lowest_layer(self->ws_),
                        asio::buffer(kRefusal, strlen(kRefusal)),
                        [self](boost::system::error_code, size_t) { self->shutdown(); });
    });
  }

 private:
  void readRequest() {
    // Accept order: the longest-waiting request has the lowest serial.
    awaitingSince_ = static_cast<int64_t>(serial_);
    parser_.emplace();
    parser_->header_limit(ReceiverAppSocketServer::kMaxHeaderBytes);
    parser_->body_limit(0);
    beast::get_lowest_layer(ws_).expires_after(
        std::chrono::milliseconds(ReceiverAppSocketServer::kRequestDeadlineMs));
    http::async_read(
        beast::get_lowest_layer(ws_), buffer_, *parser_,
        [self = shared_from_this()](boost::system::error_code ec, size_t) { self->onRequest(ec); });
  }

  void onRequest(boost::system::error_code ec) {
    awaitingSince_ = 0;
    if (closing_) return shutdown();
    if (ec) {
      server_->lines.note(
          remote_, "dropped before the upgrade",
          "WSServer: connection from " + remote_ + " dropped before its upgrade: " + ec.message());
      return shutdown();
    }
    auto request = parser_->release();
    if (!websocket::is_upgrade(request)) {
      server_->lines.note(remote_, "no upgrade",
                          "WSServer: connection from " + remote_ + " sent no WebSocket upgrade");
      auto self = shared_from_this();
      asio::async_write(beast::get_lowest_layer(ws_),
                        asio::buffer(kNotUpgrade, strlen(kNotUpgrade)),
                        [self](boost::system::error_code, size_t) { self->shutdown(); });
      return;
    }
    std::ostringstream head;
    head << request.base();
    std::string logged = head.str();
    while (!logged.empty() && (logged.back() == '\n' || logged.back() == '\r')) logged.pop_back();
    server_->notify(
        [text = remote_ + " " + escapeControlCharacters(receiverapp::forLog(logged))](
            auto& delegate, auto& server) { delegate.serverShouldAcceptRequest(server, text); });
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout =
        std::chrono::milliseconds(ReceiverAppSocketServer::kRequestDeadlineMs);
    timeout.idle_timeout = std::chrono::milliseconds(ReceiverAppSocketServer::kIdleTimeoutMs);
    timeout.keep_alive_pings = true;
    ws_.set_option(timeout);
    ws_.read_message_max(receiverapp::kMaxMessageBytes);
    // Handed over as bytes, so that a frame that came right behind the
    // request (already in buffer_) is read as the first frame.
    pending_ = head.str() + beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    ws_.async_accept(
        asio::buffer(pending_),
        [self = shared_from_this()](boost::system::error_code ec) { self->onAccept(ec); });
  }

  void onAccept(boost::system::error_code ec) {
    if (ec || closing_) {
      if (ec)
        server_->lines.note(
            remote_, "failed upgrade",
            "WSServer: connection from " + remote_ + " failed its upgrade: " + ec.message());
      return shutdown();
    }
    open_ = true;
    auto self = shared_from_this();
    server_->notify([self](auto& delegate, auto& server) { delegate.socketDidOpen(server, self); });
    read();
  }

  void read() {
    reading_ = true;
    ws_.async_read(buffer_, [self = shared_from_this()](boost::system::error_code ec, size_t) {
      self->onRead(ec);
    });
  }

  void reportClosedByStop() {
    server_->notify([self = shared_from_this()](auto& delegate, auto& server) {
      delegate.socketDidClose(server, self, static_cast<int>(websocket::close_code::going_away), "",
                              false);
    });
  }

  void onRead(boost::system::error_code ec) {
    reading_ = false;
    if (ec) {
      const bool wasOpen = open_.exchange(false);
      dropQueue();
      auto self = shared_from_this();
      if (closedByStop_) {
        if (wasOpen) reportClosedByStop();
      } else if (ec == websocket::error::closed) {
        const auto reason = ws_.reason();
        server_->notify([self, code = static_cast<int>(reason.code),
                         text = receiverapp::forLog(std::string(reason.reason.c_str()))](
                            auto& delegate, auto& server) {
          delegate.socketDidClose(server, self, code, text, true);
        });
      } else if (wasOpen) {
        server_->notify([self, error = ec.message()](auto& delegate, auto& server) {
          delegate.socketDidFail(server, self, error);
        });
      }
      return shutdown();
    }
    // Binary frames carry nothing for us; nor does anything read while closing.
    if (ws_.got_text() && !closing_) {
      auto text = beast::buffers_to_string(buffer_.data());
      const size_t size = text.size();
      ++posted_;
      postedBytes_ += size;
      auto self = shared_from_this();
      server_->notify([self, text = std::move(text), size](auto& delegate, auto& server) {
        delegate.socketDidReceiveText(server, self, text);
        self->taken(size);
      });
    }
    buffer_.consume(buffer_.size());
    // A sender faster than the main queue waits on TCP until it catches up.
    if (postedOverBound() && !closing_) return;
    read();
  }

  bool postedOverBound() const {
    return posted_ >= ReceiverAppSocketServer::kMaxPostedMessages ||
           postedBytes_ >= ReceiverAppSocketServer::kMaxPostedBytes;
  }

  // Main queue: a message has been handed to the delegate.
  void taken(size_t size) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), size] {
      --self->posted_;
      self->postedBytes_ -= size;
      if (!self->reading_ && self->open_ && !self->closing_ && !self->postedOverBound())
        self->read();
    });
  }

  void queue(std::string text) {
    if (!open_ || closing_) return;
    if (queue_.size() >= ReceiverAppSocketServer::kMaxQueuedFrames ||
        queuedBytes_ + text.size() > ReceiverAppSocketServer::kMaxQueuedBytes) {
      logLine("WSServer: " + remote_ + " takes nothing: closing its connection");
      return closeHere();
    }
    queuedBytes_ += text.size();
    queue_.push_back(std::move(text));
    if (!writing_) write();
  }

  // The frame being written stays until its write ends.
  void dropQueue() {
    while (queue_.size() > (writing_ ? 1u : 0u)) {
      queuedBytes_ -= queue_.back().size();
      queue_.pop_back();
    }
  }

  void write() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(
        asio::buffer(queue_.front()),
        [self = shared_from_this()](boost::system::error_code ec, size_t) { self->onWrite(ec); });
  }

  void onWrite(boost::system::error_code ec) {
    writing_ = false;
    if (!queue_.empty()) {
      queuedBytes_ -= queue_.front().size();
      queue_.pop_front();
    }
    if (ec) return dropQueue();
    if (!queue_.empty() && open_ && !closing_) write();
  }

  void closeHere() {
    if (closing_) return;
    closing_ = true;
    if (!open_) return shutdown();
    // The read in progress ends with "closed" and reports it; a paused one goes on for that.
    if (!reading_) read();
    ws_.async_close(websocket::close_code::going_away,
                    [self = shared_from_this()](boost::system::error_code) { self->shutdown(); });
  }

  // Once the connection has ended it no longer counts against the bound, even
  // while callbacks on the main queue still hold it.
  void release() { counted_ = false; }

  void shutdown() {
    release();
    auto& socket = beast::get_lowest_layer(ws_).socket();
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::shared_ptr<ReceiverAppSocketServer::Impl> server_;
  const uint64_t serial_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::string pending_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::deque<std::string> queue_;
  size_t queuedBytes_ = 0;
  // Messages handed to the main queue and not yet taken there.
  size_t posted_ = 0, postedBytes_ = 0;
  bool reading_ = false, writing_ = false, closing_ = false, closedByStop_ = false;
  int64_t awaitingSince_ = 0;  // strand only
  std::atomic<bool> counted_{false};
  std::atomic<bool> open_{false};
};

void ReceiverAppSocketServer::Impl::start() {
  boost::system::error_code ec;
  const tcp::endpoint endpoint(tcp::v4(), port);
  acceptor.open(endpoint.protocol(), ec);
  // Not inherited by processes the application starts: a child holding the
  // listener would keep the port from the next server.
  if (!ec) closeOnExec(acceptor.native_handle());
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    notify([error = ec.message()](auto& delegate, auto& server) {
      delegate.serverDidFail(server, error);
    });
    return;
  }
  notify([](auto& delegate, auto& server) { delegate.serverDidStart(server); });
  accept();
}

void ReceiverAppSocketServer::Impl::accept() {
  acceptor.async_accept(serverStrand(), [self = shared_from_this()](boost::system::error_code ec,
                                                                    tcp::socket socket) {
    if (self->stopped || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly, never in a tight loop.
      logLine("WSServer: accept failed: " + ec.message());
      self->retry.expires_after(std::chrono::milliseconds(100));
      self->retry.async_wait([self](boost::system::error_code e) {
        if (!e && !self->stopped) self->accept();
      });
      return;
    }
    closeOnExec(socket.native_handle());
    auto connection = std::make_shared<ReceiverAppConnection>(std::move(socket), self);
    const bool refuse = !self->admit(connection);
    connection->run(refuse);
    self->accept();
  });
}

// The acceptor's strand. The served TVs' addresses keep their share: one
// host holding every connection would lock the TV's own app out.
bool ReceiverAppSocketServer::Impl::admit(
    const std::shared_ptr<ReceiverAppConnection>& connection) {
  std::vector<std::string> tvAddresses;
  if (delegate)
    for (const auto& address : delegate->servedTVAddresses()) {
      boost::system::error_code ec;
      const auto parsed = asio::ip::make_address(address, ec);
      if (!ec) tvAddresses.push_back(parsed.to_string());
    }
  auto isTV = [&](const std::string& host) {
    return std::find(tvAddresses.begin(), tvAddresses.end(), host) != tvAddresses.end();
  };
  const std::string& peer = connection->remoteAddress();
  std::vector<std::shared_ptr<ReceiverAppConnection>> open;
  std::vector<HeldConnection> held;
  std::unique_lock lock(mutex);
  std::erase_if(connections, [](const auto& c) { return c.expired(); });
  for (const auto& weak : connections) {
    auto c = weak.lock();
    if (!c || !c->counted()) continue;
    open.push_back(c);
    held.push_back({c->remoteAddress(), isTV(c->remoteAddress()), c->awaitingRequestSince()});
  }
  const auto answer = admitConnection(
      {kMaxConnections, kReservedForServed, kMaxConnectionsPerAddress}, held, peer, isTV(peer));
  if (!answer.admitted()) {
    lock.unlock();
    std::string why;
    switch (answer.refusal) {
      case Admission::Refusal::kPerAddress:
        why = "it holds " + std::to_string(kMaxConnectionsPerAddress) + " connections";
        break;
      case Admission::Refusal::kKeptForTV:
        why = "the connections left are kept for the TV";
        break;
      default:
        why = std::to_string(kMaxConnections) + " connections are open";
        break;
    }
    lines.note(peer, "refused", "WSServer: refusing " + peer + ": " + why);
    return false;
  }
  connections.push_back(connection);
  lock.unlock();
  if (answer.evict) {
    auto& evicted = open[*answer.evict];
    lines.note(peer, "making room",
               "WSServer: closing a waiting connection of " + evicted->remoteAddress() +
                   " to make room for " + peer);
    evicted->evict();
  }
  return true;
}

void ReceiverAppSocketServer::Impl::stop(bool report) {
  if (stopped) return;
  stopped = true;
  boost::system::error_code ignored;
  acceptor.close(ignored);
  retry.cancel();
  std::vector<std::weak_ptr<ReceiverAppConnection>> open;
  {
    std::lock_guard lock(mutex);
    open.swap(connections);
  }
  for (auto& weak : open)
    if (auto connection = weak.lock()) connection->closeForStop();
  if (report) notify([](auto& delegate, auto& server) { delegate.serverDidStop(server); });
}

std::shared_ptr<ReceiverAppSocketServer> ReceiverAppSocketServer::create(
    ReceiverAppSocketServerDelegate& delegate, uint16_t port) {
  std::shared_ptr<ReceiverAppSocketServer> server(new ReceiverAppSocketServer(delegate, port));
  server->impl_->owner = server;
  server->impl_->delegate = &delegate;
  return server;
}

ReceiverAppSocketServer::ReceiverAppSocketServer(ReceiverAppSocketServerDelegate& delegate,
                                                 uint16_t port)
    : delegate_(delegate),
      port_(port),
      generation_(++gGeneration),
      impl_(std::make_shared<Impl>(port)) {}

ReceiverAppSocketServer::~ReceiverAppSocketServer() {
  // A server dropped without stop() still lets go of its port and connections.
  asio::post(impl_->strand, [impl = impl_] { impl->stop(false); });
}

void ReceiverAppSocketServer::start() {
  asio::post(impl_->strand, [impl = impl_] { impl->start(); });
}

void ReceiverAppSocketServer::stop() {
  asio::post(impl_->strand, [impl = impl_, self = shared_from_this()] { impl->stop(true); });
}

}  // namespace kst
