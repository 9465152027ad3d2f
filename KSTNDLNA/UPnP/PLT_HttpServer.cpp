/*
 * Accepts connections on chosen local addresses and passes each request read from them to one
 * handler. A single detached thread runs the io_context, and with it the acceptors, sessions and
 * handler. Listen and Stop may come from other threads: they change the maps under the mutex and
 * post the socket work to the loop. An accepted socket becomes a session, passes the admission
 * check, then alternates between reading and writing until it closes. Listen must come before
 * Stop, which is final.
 */
#include "KSTNDLNA/UPnP/PLT_HttpServer.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "KSTNCommon/ConnectionAdmission.h"
#include "platform/Thread.h"

namespace kst::upnp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
class Session;
}  // namespace

struct PLT_HttpServer::Impl {
  Handler handler;
  ServedHosts served;
  // The open sessions, on the loop's thread only.
  std::vector<std::weak_ptr<Session>> sessions;
  // Raised at each start of a read, so a smaller number marks a session that has waited longer for
  // its request.
  int64_t acceptOrder = 0;
  std::promise<void> done;
  std::atomic<std::thread::id> threadId;
  // A shared future can be waited on repeatedly and by several callers. It is made from done,
  // which must therefore be declared before it.
  std::shared_future<void> finished = done.get_future().share();

  asio::io_context io;
  // Keeps io.run() from returning while there is nothing to do, as before the first Listen.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  mutable std::mutex mutex;
  bool stopped = false;
  // Declared after io, so the acceptors are destroyed before the io_context they belong to. The
  // pointers keep each acceptor at a fixed address, which the accept handlers refer to.
  std::map<std::string, std::unique_ptr<tcp::acceptor>, std::less<>> acceptors;
  std::map<std::string, uint16_t, std::less<>> ports;

  void Accept(tcp::acceptor& acceptor);
  // Counts the socket in, or false when it is refused.
  bool Admit(const std::string& peer);
};

namespace {

std::string HostForUrl(const std::string& address) {
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

// One connection: requests read one after another while the peer keeps it alive.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // `impl` outlives every session: sessions live in its io_context's handlers.
  Session(PLT_HttpServer::Impl* impl, tcp::socket socket)
      : impl_(impl), stream_(std::move(socket)) {
    // The error code overloads do not throw when the peer is already gone; the endpoints are then
    // empty ones, and the first read fails and closes the session.
    boost::system::error_code ec;
    const auto local = stream_.socket().local_endpoint(ec);
    const auto remote = stream_.socket().remote_endpoint(ec);
    context_.localAddress = local.address().to_string();
    context_.localPort = local.port();
    context_.remoteAddress = remote.address().to_string();
    context_.remotePort = remote.port();
  }
  const std::string& Host() const { return context_.remoteAddress; }
  // Its place in the accept order while it waits for a request; 0 while one is handled.
  int64_t AwaitingRequestSince() const { return awaitingSince_; }
  bool IsClosed() const { return closed_; }

  void Close() {
    // Marks the session for removal at the next Admit. Closing also ends a pending read or write
    // with an error, whose handler calls Close again without harm.
    closed_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  void Read() {
    // Incremented before use, so the first value is 1 and 0 stays free to mean that no request is
    // awaited.
    awaitingSince_ = ++impl_->acceptOrder;
    // A Beast parser serves one message only, so each request gets a new one. The buffer is kept,
    // as it may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(PLT_HttpServer::kMaxHeaderBytes);
    parser_->body_limit(PLT_HttpServer::kMaxBodyBytes);
    // One deadline covers the whole request, including the idle time before it on a kept-alive
    // connection.
    stream_.expires_after(std::chrono::milliseconds(PLT_HttpServer::kReadTimeoutMs));
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

 private:
  void OnRead(beast::error_code ec) {
    awaitingSince_ = 0;
    // The rest of the oversize body is still unread on the connection, so it cannot be reused
    // after the 413. Other read errors, an oversize header among them, close without an answer.
    if (ec == http::error::body_limit) return Write(413, false);
    if (ec) return Close();
    const auto& req = parser_->get();
    NPT_HttpRequest request;
    request.method = std::string(req.method_string());
    request.protocol = req.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    request.url = NPT_HttpUrl("http://" + HostForUrl(context_.localAddress) + ":" +
                              std::to_string(context_.localPort) + std::string(req.target()));
    for (const auto& field : req)
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.body = req.body();

    NPT_HttpResponse response;
    response.status = 200;
    // The handler's result is ignored; it refuses a request only by changing the response.
    if (impl_->handler) (void)impl_->handler(request, context_, response);
    response_ = {};
    response_.version(11);
    response_.result(static_cast<unsigned>(response.status));
    for (const auto& [name, value] : response.headers) response_.set(name, value);
    response_.body() = std::move(response.body);
    Write(0, req.keep_alive());
  }

  // `status` non-zero: answer that status without asking the handler.
  void Write(unsigned status, bool keepAlive) {
    if (status) {
      response_ = {};
      response_.version(11);
      response_.result(status);
    }
    response_.keep_alive(keepAlive);
    // Sets Content-Length from the body, without which a peer on a kept-alive connection could not
    // tell where the answer ends.
    response_.prepare_payload();
    stream_.expires_after(std::chrono::milliseconds(PLT_HttpServer::kReadTimeoutMs));
    http::async_write(stream_, response_,
                      [self = shared_from_this(), keepAlive](beast::error_code ec, size_t) {
                        if (ec || !keepAlive) return self->Close();
                        self->Read();
                      });
  }

  PLT_HttpServer::Impl* impl_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  NPT_HttpRequestContext context_;
  int64_t awaitingSince_ = 0;
  bool closed_ = false;
};

}  // namespace

void PLT_HttpServer::Impl::Accept(tcp::acceptor& acceptor) {
  acceptor.async_accept([this, &acceptor](beast::error_code ec, tcp::socket socket) {
    // A closed acceptor ends the chain of accepts; after any other error the next accept is
    // started all the same.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      auto session = std::make_shared<Session>(this, std::move(socket));
      // A refused socket closes here: the peer retries later.
      if (Admit(session->Host())) {
        sessions.push_back(session);
        session->Read();
      }
    }
    Accept(acceptor);
  });
}

// Runs on the loop's thread before the newcomer joins the sessions list, so the held connections
// do not include it.
bool PLT_HttpServer::Impl::Admit(const std::string& peer) {
  std::vector<std::shared_ptr<Session>> open;
  std::vector<HeldConnection> held;
  // Once expired and closed sessions are gone, each lock() in the loop below gives a session, as
  // nothing else runs on this thread meanwhile.
  std::erase_if(sessions, [](const auto& weak) {
    auto s = weak.lock();
    return !s || s->IsClosed();
  });
  auto isServed = [&](const std::string& host) { return served && served(host); };
  for (const auto& weak : sessions) {
    auto s = weak.lock();
    // held and open are filled in step, so the index that the admission rule returns for eviction
    // names the same session in both.
    held.push_back({s->Host(), isServed(s->Host()), s->AwaitingRequestSince()});
    open.push_back(std::move(s));
  }
  const auto answer = admitConnection(
      {kMaxConnections, kReservedForServed, kMaxConnectionsPerAddress}, held, peer, isServed(peer));
  if (!answer.admitted()) return false;
  if (answer.evict) open[*answer.evict]->Close();
  return true;
}

PLT_HttpServer::PLT_HttpServer(Handler handler, ServedHosts served)
    : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->served = std::move(served);
  // The thread keeps the state alive until its loop has ended, so Stop()
  // never has to join it (it may be called where the handler would block).
  std::thread([impl = impl_] {
    impl->threadId = std::this_thread::get_id();
    setCurrentThreadName("kst-upnp-event");
    impl->io.run();
    impl->done.set_value();
  }).detach();
}

PLT_HttpServer::~PLT_HttpServer() {
  Stop();
  Wait();
}

NPT_Result PLT_HttpServer::Listen(std::string_view address, uint16_t& port) {
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(std::string(address), ec);
  if (ec || ip.is_unspecified()) return NPT_ERROR_INVALID_PARAMETERS;
  std::lock_guard lock(impl_->mutex);
  if (impl_->stopped) return NPT_ERROR_INVALID_STATE;
  // Addresses are compared as text, so a second call with the same spelling gets the existing
  // port.
  if (auto it = impl_->ports.find(address); it != impl_->ports.end()) {
    port = it->second;
    return NPT_SUCCESS;
  }
  auto acceptor = std::make_unique<tcp::acceptor>(impl_->io);
  const tcp::endpoint endpoint(ip, 0);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return NPT_FAILURE;
  port = acceptor->local_endpoint(ec).port();
  tcp::acceptor& ref = *acceptor;
  impl_->acceptors.emplace(std::string(address), std::move(acceptor));
  impl_->ports.emplace(std::string(address), port);
  // The loop starts accepting; the acceptor is touched only there from now on.
  asio::post(impl_->io, [impl = impl_.get(), &ref] { impl->Accept(ref); });
  return NPT_SUCCESS;
}

uint16_t PLT_HttpServer::GetPort(std::string_view address) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->ports.find(address);
  return it == impl_->ports.end() ? 0 : it->second;
}

void PLT_HttpServer::Stop() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    // GetPort answers 0 from here on, even though the acceptors close a little later on the loop.
    impl_->ports.clear();
  }
  // On the loop's thread, which alone touches the acceptors; open
  // connections end with the loop.
  asio::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ec;
    for (auto& [address, acceptor] : impl->acceptors) acceptor->close(ec);
    // Makes run() return without serving the handlers still queued; the thread then fulfils done,
    // which releases Wait.
    impl->io.stop();
  });
  impl_->work.reset();
}

bool PLT_HttpServer::IsFinished() const {
  return impl_->finished.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

void PLT_HttpServer::Wait() {
  // A handler that drops the server's last owner must not wait for itself.
  if (impl_->threadId.load() == std::this_thread::get_id()) return;
  impl_->finished.wait();
}

}  // namespace kst::upnp
