/*
 * Serves canned HTTP answers to clients under test, over blocking sockets with one thread per
 * connection. An io_context thread does nothing but accept; each connection's thread reads one
 * request, asks the handler for an answer, records the request and then writes, stalls or closes
 * as the answer says. One mutex and one condition variable tie these threads to the test: they
 * guard and announce the recorded requests and the stop flag. Shutdown has a fixed order:
 * accepting ends first, then sockets and waits are woken, then the threads are joined. Helpers
 * make range answers and certificates, and offer a listener that never answers.
 */
#include "support/LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <thread>

#include "support/Commands.h"
#include "support/TestEnvironment.h"

namespace kst::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// The handler and the TLS context are set before the accepting thread starts and are read without
// a lock afterwards. The mutex guards requests, stopping, connectionThreads and openSockets;
// bodyBytes is atomic so that writers can count without it.
struct LoopbackHttpServer::Impl {
  Handler handler;
  std::unique_ptr<asio::ssl::context> tls;  // none: plain HTTP
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::vector<RecordedRequest> requests;
  bool stopping = false;
  std::vector<std::thread> connectionThreads;
  // Keeps a reference to every accepted socket until the server goes, so the destructor and
  // closeConnections() can shut down one that another thread is using. The end of a serving thread
  // therefore does not close its connection; an explicit shutdown does.
  std::vector<std::shared_ptr<tcp::socket>> openSockets;
  std::atomic<uint64_t> bodyBytes{0};

  // One accept is pending at a time, and its handler asks for the next. An error, or a server that
  // is stopping, ends the chain because nothing renews it.
  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      auto shared = std::make_shared<tcp::socket>(std::move(socket));
      {
        // The socket and its thread are listed under one lock, so whoever holds the mutex sees
        // both or neither.
        std::lock_guard lock(mutex);
        if (stopping) return;
        openSockets.push_back(shared);
        connectionThreads.emplace_back([this, shared] { serve(*shared); });
      }
      accept();
    });
  }

  // Writes `data` in pieces, so a reader that goes away ends the write soon.
  template <class Stream>
  bool writeAll(Stream& socket, std::string_view data, bool body = false) {
    constexpr size_t kPiece = 64 * 1024;
    boost::system::error_code ec;
    for (size_t at = 0; at < data.size();) {
      const size_t n = std::min(kPiece, data.size() - at);
      asio::write(socket, asio::buffer(data.data() + at, n), ec);
      if (ec) return false;
      at += n;
      // Counted only after the whole piece went out: a piece that fails half-way adds nothing,
      // though some of its bytes may have left.
      if (body) bodyBytes += n;
    }
    return true;
  }

  // endlessByte(i) for ever, until the write fails or the server stops.
  template <class Stream>
  void writeEndless(Stream& socket) {
    // 261 periods of 251 bytes: each piece goes on where the last one ended.
    std::string piece(251 * 261, '\0');
    // 251 * 261 is 65,511 bytes, just under writeAll's piece of 65,536, so each round is one
    // write. The last byte is 250 and the next round starts at 0 again, which keeps the pattern
    // unbroken without tracking an offset.
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(endlessByte(i));
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
      }
      if (!writeAll(socket, piece, true)) return;
    }
  }

  void holdUntilStopped() {
    std::unique_lock lock(mutex);
    // The same condition variable also announces new requests, so the predicate is what keeps this
    // wait from ending early.
    cv.wait(lock, [this] { return stopping; });
  }

  // False once the server is stopping.
  template <class Stream>
  bool trickle(Stream& stream, std::string_view data, int intervalMs) {
    for (char c : data) {
      boost::system::error_code ec;
      asio::write(stream, asio::buffer(&c, 1), ec);
      if (ec) return false;
      ++bodyBytes;
      std::unique_lock lock(mutex);
      // The pause doubles as the check for stopping: wait_for returns true only when the flag is
      // set, so a long interval does not hold up the destructor. There is a pause after the last
      // byte too: 10 bytes at 100 ms take about a second.
      if (cv.wait_for(lock, std::chrono::milliseconds(intervalMs), [this] { return stopping; }))
        return false;
    }
    return true;
  }

  void serve(tcp::socket& socket) {
    if (!tls) return serveOn(socket, socket);
    // The TLS stream only refers to the socket, which is why serveOn gets both: the stream to read
    // and write, the socket beneath it to shut down.
    asio::ssl::stream<tcp::socket&> stream(socket, *tls);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (!ec) serveOn(stream, socket);
  }

  // One request per connection is enough for the clients under test. The
  // answer ends with the TCP close (Connection: close), TLS or not.
  template <class Stream>
  void serveOn(Stream& stream, tcp::socket& socket) {
    boost::beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // Raises the parser's limit to 64 MiB (67,108,864 bytes), as Beast's default for requests is 1
    // MiB. A larger body makes the read fail, and the request is neither recorded nor answered.
    parser.body_limit(64u << 20);
    boost::system::error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec) return;
    const auto& req = parser.get();
    RecordedRequest rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    for (const auto& f : req)
      rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    rec.body = req.body();
    // Taken now because rec is moved into the list below.
    const bool headOnly = rec.method == "HEAD";
    // Runs on the connection's own thread and outside the lock, so a handler can be called by
    // several connections at once and must guard what it shares. It runs before the request is
    // recorded: once waitForRequests() sees a request, its handler has returned, but the answer
    // may not be written yet.
    CannedResponse canned = handler ? handler(rec) : CannedResponse{};
    {
      std::lock_guard lock(mutex);
      requests.push_back(std::move(rec));
    }
    cv.notify_all();
    // The special answers are tried in this order, so silent wins over closeWithoutAnswer, and
    // that over raw.
    if (canned.silent) return holdUntilStopped();
    if (canned.closeWithoutAnswer) {
      socket.shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    if (!canned.raw.empty()) {
      writeAll(stream, canned.raw);
      socket.shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    // A view into canned, which lives until this function returns. substr cuts a length that is
    // too long but throws for an offset beyond the end, so sharedOffset may be at most the body's
    // size.
    const std::string_view body =
        canned.sharedBody
            ? std::string_view(*canned.sharedBody).substr(canned.sharedOffset, canned.sharedLength)
            : std::string_view(canned.body);
    // Only the header is given to Beast; the body is written by hand below so that it can trickle,
    // stall or never end.
    http::response<http::empty_body> res{static_cast<http::status>(canned.status), 11};
    // set() replaces a field of the same name, so of repeated headers the last one is sent.
    for (const auto& [k, v] : canned.headers) res.set(k, v);
    // A Content-Length given by the test is kept even when it differs from the body, which lets a
    // test announce more than it sends. An endless body gets none, so only the close can end it.
    if (res.find(http::field::content_length) == res.end() && !canned.endless)
      res.set(http::field::content_length, std::to_string(body.size()));
    res.set(http::field::connection, "close");
    http::response_serializer<http::empty_body> head(res);
    http::write_header(stream, head, ec);
    if (ec) return;
    // A HEAD request still gets the Content-Length of the body it would have had.
    if (!headOnly) {
      if (canned.endless) return writeEndless(stream);
      if (canned.trickleIntervalMs > 0) {
        if (!trickle(stream, body, canned.trickleIntervalMs)) return;
      } else if (canned.stallAfterBytes && *canned.stallAfterBytes < body.size()) {
        if (writeAll(stream, body.substr(0, *canned.stallAfterBytes), true)) holdUntilStopped();
        return;
      } else {
        writeAll(stream, body, true);
      }
    }
    // Needed for the client to see the end, as openSockets still holds the descriptor open.
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }
};

CannedResponse rangeResponse(const RecordedRequest& request,
                             std::shared_ptr<const std::string> body,
                             const std::string& contentType) {
  CannedResponse r;
  r.headers = {{"Content-Type", contentType}, {"Accept-Ranges", "bytes"}, {"ETag", "\"v1\""}};
  const std::string range = request.header("Range");
  // Both ends are inclusive. For a body of 1,000 bytes, "bytes=200-" gives 200 to 999, a slice of
  // 800; "bytes=200-299" gives 100 bytes; and an end of 5000 is cut to 999.
  size_t first = 0, last = body->size() ? body->size() - 1 : 0;
  if (range.rfind("bytes=", 0) == 0) {
    const std::string spec = range.substr(6);
    const size_t dash = spec.find('-');
    first = std::stoull(spec.substr(0, dash));
    if (dash != std::string::npos && dash + 1 < spec.size())
      last = std::min<size_t>(last, std::stoull(spec.substr(dash + 1)));
    if (first >= body->size()) {
      r.status = 416;
      r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(body->size()));
      return r;
    }
    r.status = 206;
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                std::to_string(last) + "/" +
                                                std::to_string(body->size()));
    // A slice of the shared body, not a copy: copying the rest of a large
    // file per request took seconds under sanitizers on a busy core, silence
    // that the client's low-speed limit counts against the origin.
    r.sharedOffset = first;
    r.sharedLength = last - first + 1;
  }
  // Moved last, because the size is read from body up to here.
  r.sharedBody = std::move(body);
  return r;
}

std::string RecordedRequest::header(const std::string& name) const {
  // Names are compared without regard to case, as HTTP requires, and the first match wins. An
  // absent header and an empty one both give an empty string.
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return {};
}

std::optional<TestCertificates> TestCertificates::make(const std::filesystem::path& dir,
                                                       const std::string& address) {
  std::filesystem::create_directories(dir);
  // The shell script stops at its first failing command (set -e), and that status decides the
  // result. Its printf repeats the format for each argument, so server.ext gets one line per
  // extension.
  const std::string d = shellQuote(dir.string()) + "/";
  // EC keys: quick to make. The CA is a real CA (basicConstraints), the
  // server certificate names the address in its subjectAltName, as curl checks.
  const std::string script =
      "set -e; cd " + d +
      "; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
      " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Kestrovia Test CA'"
      " -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign'"
      "; openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
      " -keyout server.key -out server.csr -subj " +
      shellQuote("/CN=" + address) + "; printf '%s\n' " +
      shellQuote("subjectAltName=IP:" + address) +
      " basicConstraints=CA:FALSE extendedKeyUsage=serverAuth > server.ext"
      "; openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
      " -out server.pem -days 2 -extfile server.ext 2>&1";
  const CommandResult r = runShell(script);
  if (r.status != 0) {
    ADD_FAILURE() << "openssl could not make the test certificates: " << r.output;
    return std::nullopt;
  }
  return TestCertificates{(dir / "ca.pem").string(), (dir / "server.pem").string(),
                          (dir / "server.key").string()};
}

const TestCertificates& TestCertificates::loopback() {
  // A function-local static is initialised once, even when several threads arrive together. A
  // failure is kept as well: later calls return the same empty names and do not run openssl again.
  static const TestCertificates made =
      make(freshDirectory("loopback-tls")).value_or(TestCertificates{});
  return made;
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler, const ServerOptions& options)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  // The certificate and key are loaded here, so the options and their TestCertificates need not
  // outlive the constructor.
  if (const TestCertificates* tls = options.tls) {
    impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->tls->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                            asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    impl_->tls->use_certificate_chain_file(tls->certFile);
    impl_->tls->use_private_key_file(tls->keyFile, asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address(options.address), options.port);
  impl_->acceptor.open(ep.protocol());
  // Lets a fixed port be bound again while old connections to it are still in TIME_WAIT.
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // The first accept must be pending before run() starts, as run() returns at once when there is
  // no work. The socket already listens, so a client may connect as soon as the constructor
  // returns.
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  // With the accepting thread joined first, no new connection can add a thread or socket behind
  // the steps below.
  impl_->io.stop();
  impl_->thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    // Wakes writers blocked on a reader that went quiet.
    for (auto& socket : impl_->openSockets) {
      boost::system::error_code ec;
      socket->shutdown(tcp::socket::shutdown_both, ec);
    }
    // The threads are taken out and joined without the lock, because they may need it themselves
    // to record a request or to see that the server is stopping; joining under it would deadlock.
    threads.swap(impl_->connectionThreads);
  }
  impl_->cv.notify_all();
  for (auto& t : threads) t.join();
}

// Asked of the socket, not of the options, so a port of 0 comes back as the one the system chose.
unsigned short LoopbackHttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string LoopbackHttpServer::baseURL() const {
  return (impl_->tls ? "https://" : "http://") +
         impl_->acceptor.local_endpoint().address().to_string() + ":" + std::to_string(port());
}

std::vector<RecordedRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

uint64_t LoopbackHttpServer::bodyBytesWritten() const { return impl_->bodyBytes.load(); }

void LoopbackHttpServer::closeConnections() {
  std::lock_guard lock(impl_->mutex);
  // The list also holds connections that have already ended; shutting those down again only sets
  // ec, which is ignored. The server goes on accepting new ones.
  for (auto& socket : impl_->openSockets) {
    boost::system::error_code ec;
    socket->shutdown(tcp::socket::shutdown_both, ec);
  }
}

bool LoopbackHttpServer::waitForRequests(size_t count, int timeoutMs) const {
  std::unique_lock lock(impl_->mutex);
  // Returns the predicate's last value, so false means the time ran out with fewer requests. The
  // count is over the server's whole life, as the list never shrinks.
  return impl_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return impl_->requests.size() >= count; });
}

SilentServer::SilentServer() {
  // The kernel completes handshakes for a listening socket by itself, so clients connect although
  // accept is never called. The zeroed address leaves the port at 0 for the system to choose, and
  // getsockname reads it back. A failure aborts the test process.
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 16) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    std::abort();
  port_ = ntohs(addr.sin_port);
}

SilentServer::~SilentServer() { close(fd_); }

std::string SilentServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

// The socket is bound but never listens or connects, so closing it leaves the port free at once.
// Returns 0 when no port could be bound.
unsigned short freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  unsigned short port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

}  // namespace kst::test
