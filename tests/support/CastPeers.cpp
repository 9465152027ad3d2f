/*
 * Runs the receiving side of Cast tests in two ways: a node child process driven over pipes, and
 * an in-process TLS listener on loopback. For the child, start() forks it and launches a reader
 * thread that turns stdout lines into JSON events; mutex_ guards those events and the end flags,
 * and changed_ wakes whoever waits for them. For the listener, create() loads the certificate and
 * binds, accept() does the handshake, and the resulting Connection moves length-prefixed
 * CastMessage frames. Bytes read from TLS gather in pending_ until a whole frame can be cut off
 * the front.
 */
#include "support/CastPeers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>

#include "KSTNDLNA/Tessacast/cast_channel.pb.h"
#include "support/Commands.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"

namespace kst::test {

namespace fs = std::filesystem;

std::optional<Certificate> MakeSelfSignedCertificate(const std::string& tag) {
  const fs::path dir = freshDirectory("cert-" + tag);
  Certificate c{dir / "cert.pem", dir / "key.pem"};
  // -nodes leaves the key unencrypted, so it can be loaded later without a passphrase prompt.
  const auto result = runCommand(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-days", "2", "-subj", "/CN=kst-test-receiver-" + tag, "-keyout", c.key.string(),
       "-out", c.cert.string()},
      Stderr::kDiscard);
  if (result.status != 0 || !fs::exists(c.cert) || !fs::exists(c.key)) return std::nullopt;
  return c;
}

// pred runs at least once, even with a timeoutMs of 0, and once more after the last sleep before
// the wait gives up. A slow pred is not interrupted, so the call can outlast timeoutMs.
bool WaitFor(const std::function<bool()>& pred, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// ---- CastReceiverProcess ----

std::unique_ptr<CastReceiverProcess> CastReceiverProcess::start(
    uint16_t port, const Certificate& certificate, std::string* error,
    const std::vector<std::string>& extra) {
  const fs::path script = fs::path(KST_TEST_SOURCE_DIR) / "tests/support/cast/receiver.js";
  if (!fs::exists(fs::path(KST_TEST_SOURCE_DIR) / "tests/support/cast/node_modules/castv2")) {
    if (error) *error = "castv2 is not installed (scripts/setup)";
    return nullptr;
  }
  // toChild becomes the child's stdin and fromChild its stdout. O_CLOEXEC keeps the original
  // descriptors out of the exec'd program; dup2 clears that flag on the copies at 0, 1 and 2, so
  // those survive.
  int toChild[2], fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0) return nullptr;
  if (pipe2(fromChild, O_CLOEXEC) != 0) {
    ::close(toChild[0]);
    ::close(toChild[1]);
    return nullptr;
  }
  std::vector<std::string> argv{
      "node",   script.string(),           "--port", std::to_string(port),
      "--cert", certificate.cert.string(), "--key",  certificate.key.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  const fs::path errors = freshDirectory("cast-receiver") / "stderr.txt";
  const pid_t pid = fork();
  if (pid == 0) {
    // The child leads its own process group, which lets stop() signal it and whatever it spawned
    // through the negative pid.
    setpgid(0, 0);
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err >= 0) dup2(err, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp("node", args.data());
    // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process; the parent notices the failure as the end of the child's output.
    _exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  // The parent has already dropped its copies of the child's ends. Had it kept fromChild[1], the
  // reader would not see end of file when the child exits.
  if (pid < 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    return nullptr;
  }
  std::unique_ptr<CastReceiverProcess> p(new CastReceiverProcess());
  p->pid_ = pid;
  p->in_ = toChild[1];
  p->out_ = fromChild[0];
  p->errors_ = errors;
  // The thread starts last because readLoop() uses out_ at once. The raw pointer stays valid since
  // stop(), which the destructor runs, joins the thread before the object goes away.
  p->reader_ = std::thread([raw = p.get()] { raw->readLoop(); });
  const auto listening = [](const nlohmann::json& e) {
    return e.value("event", "") == "listening";
  };
  {
    std::unique_lock lock(p->mutex_);
    p->changed_.wait_for(lock, std::chrono::nanoseconds(kPeerStartNs), [&] {
      return p->ended_ || std::any_of(p->events_.begin(), p->events_.end(), listening);
    });
    // Tested again because wait_for also returns at the time-out. A receiver that listened but has
    // ended since counts as failed too.
    if (p->ended_ || !std::any_of(p->events_.begin(), p->events_.end(), listening)) {
      if (error)
        *error = p->ended_ ? "the receiver ended before it listened: " + p->errors()
                           : "the receiver did not start listening";
      p->endReported_ = true;
      // The lock is released before p is destroyed, which matters because the destructor's stop()
      // takes the same mutex.
      return nullptr;
    }
  }
  return p;
}

CastReceiverProcess::~CastReceiverProcess() { stop(); }

// Can be called repeatedly: each handle is reset once released, so the destructor's call after an
// explicit one does nothing more.
void CastReceiverProcess::stop() {
  {
    // Set before the signal goes out, so that waitForEvent() does not report the coming end as a
    // failure.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (pid_ > 0) {
    kill(-pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  if (in_ >= 0) ::close(in_);
  in_ = -1;
  // The reader returns once the child's end of the pipe is closed. out_ is closed only after the
  // join, since the reader may still be reading from it.
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

void CastReceiverProcess::readLoop() {
  // Holds the unfinished tail between reads: if one read ends in the middle of a line, the next
  // read completes it. One read may also bring several lines, hence the inner loop.
  std::string line;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) {
      std::lock_guard lock(mutex_);
      ended_ = true;
      changed_.notify_all();
      return;
    }
    line.append(buffer, static_cast<size_t>(n));
    for (size_t nl; (nl = line.find('\n')) != std::string::npos;) {
      // With exceptions turned off, a line that is not JSON yields a discarded value and is
      // skipped.
      auto event = nlohmann::json::parse(line.substr(0, nl), nullptr, false);
      line.erase(0, nl + 1);
      if (event.is_discarded()) continue;
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
      changed_.notify_all();
    }
  }
}

std::vector<nlohmann::json> CastReceiverProcess::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<nlohmann::json> CastReceiverProcess::messages() const {
  std::vector<nlohmann::json> out;
  for (auto& e : events())
    if (e.value("event", "") == "message") out.push_back(e);
  return out;
}

std::optional<nlohmann::json> CastReceiverProcess::waitForEvent(
    const std::function<bool(const nlohmann::json&)>& pred, int timeoutMs) const {
  // pred runs with mutex_ held, so it must not call events() or messages() on this object. The
  // scan starts at the oldest event, so one that arrived before the call also matches, and
  // repeating the call returns the same event.
  std::unique_lock lock(mutex_);
  std::optional<nlohmann::json> found;
  changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    for (const auto& e : events_)
      if (pred(e)) {
        found = e;
        return true;
      }
    return ended_;
  });
  if (!found && ended_ && !stopping_ && !endReported_) {
    endReported_ = true;
    ADD_FAILURE() << "the Cast receiver ended on its own: " << errors();
  }
  return found;
}

// Takes no lock, because start() and waitForEvent() call it while holding mutex_.
std::string CastReceiverProcess::errors() const {
  std::ifstream in(errors_);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.empty() ? "(nothing on stderr)" : text;
}

void CastReceiverProcess::send(const std::string& ns, const std::string& data,
                               const std::string& sourceId, const std::string& destinationId) {
  const nlohmann::json command{{"send",
                                {{"sourceId", sourceId},
                                 {"destinationId", destinationId},
                                 {"namespace", ns},
                                 {"data", data}}}};
  // dump() escapes line breaks inside strings, so the newline added here is the only one and marks
  // the end of the command.
  const std::string line = command.dump() + "\n";
  [[maybe_unused]] auto n = ::write(in_, line.data(), line.size());
}

// ---- CastTlsPeer ----

namespace {
SSL* asSsl(void* p) { return static_cast<SSL*>(p); }
}  // namespace

std::unique_ptr<CastTlsPeer> CastTlsPeer::create(const Certificate& certificate, std::string* error,
                                                 int maxTlsVersion) {
  std::unique_ptr<CastTlsPeer> peer(new CastTlsPeer());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // Handed to the peer at once so that its destructor frees the context on the early returns
  // below.
  peer->ctx_ = ctx;
  if (ctx && maxTlsVersion) {
    // An old peer: its versions need the lowest security level to be offered at all.
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, maxTlsVersion);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
  }
  if (!ctx || SSL_CTX_use_certificate_file(ctx, certificate.cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, certificate.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (error) *error = "cannot load the certificate";
    return nullptr;
  }
  peer->fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (peer->fd_ < 0 || bind(peer->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(peer->fd_, 8) != 0 ||
      getsockname(peer->fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (error) *error = "cannot listen on loopback";
    return nullptr;
  }
  // The bind left the port at 0, so the kernel picked one; getsockname wrote it back into addr.
  peer->port_ = ntohs(addr.sin_port);
  return peer;
}

CastTlsPeer::~CastTlsPeer() {
  if (fd_ >= 0) ::close(fd_);
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::unique_ptr<CastTlsPeer::Connection> CastTlsPeer::accept(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) != 1) return nullptr;
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return nullptr;
  // Limits each blocking read of the handshake, not the handshake as a whole. For example, 1500 ms
  // becomes 1 s and 500000 µs.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<Connection>(new Connection(ssl, fd));
}

CastTlsPeer::Connection::~Connection() { close(); }

// SSL_free neither sends a close_notify nor closes the descriptor, so the socket is closed
// separately and the other side sees the TCP stream end without a TLS goodbye.
void CastTlsPeer::Connection::close() {
  if (ssl_) SSL_free(asSsl(ssl_));
  ssl_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool CastTlsPeer::Connection::write(std::string_view bytes) {
  if (!ssl_) return false;
  // A test may write past a close of the other side: no SIGPIPE for that.
  signal(SIGPIPE, SIG_IGN);
  size_t done = 0;
  while (done < bytes.size()) {
    const int n =
        SSL_write(asSsl(ssl_), bytes.data() + done, static_cast<int>(bytes.size() - done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool CastTlsPeer::Connection::sendFrame(const std::string& ns, const std::string& payload,
                                        const std::string& sourceId,
                                        const std::string& destinationId) {
  extensions::api::cast_channel::CastMessage m;
  m.set_protocol_version(extensions::api::cast_channel::CastMessage::PROTOCOL_VERSION_0);
  m.set_source_id(sourceId);
  m.set_destination_id(destinationId);
  m.set_namespace_(ns);
  m.set_payload_type(extensions::api::cast_channel::CastMessage::PAYLOAD_TEXT);
  m.set_payload_utf8(payload);
  const std::string body = m.SerializeAsString();
  const auto n = static_cast<uint32_t>(body.size());
  // The prefix is the body length in big-endian order: a body of 300 bytes gives 00 00 01 2C.
  std::string frame{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  return write(frame + body);
}

bool CastTlsPeer::Connection::readSome(int timeoutMs) {
  if (!ssl_ || ended_) return false;
  // A zero timeval would mean no limit at all; readFrame() passes at least 1 ms and waitForClose()
  // passes 100.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buffer[4096];
  const int n = SSL_read(asSsl(ssl_), buffer, sizeof buffer);
  if (n > 0) {
    pending_.append(buffer, static_cast<size_t>(n));
    return true;
  }
  // A read that merely timed out leaves ended_ false, so the caller may try again. A TLS close, a
  // protocol error or another socket error ends the connection for good.
  const int e = SSL_get_error(asSsl(ssl_), n);
  if (e == SSL_ERROR_ZERO_RETURN ||
      (e == SSL_ERROR_SYSCALL && errno != EAGAIN && errno != EWOULDBLOCK))
    ended_ = true;
  if (e == SSL_ERROR_SSL) ended_ = true;
  // The OpenSSL error queue belongs to the thread, and SSL_get_error consults it, so leftovers
  // could distort the verdict on a later call.
  ERR_clear_error();
  return false;
}

std::optional<PeerFrame> CastTlsPeer::Connection::readFrame(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Buffered bytes are examined before the deadline and ended_, so a complete frame that is
    // already here is returned even after the other side has closed.
    if (pending_.size() >= 4) {
      const auto* p = reinterpret_cast<const uint8_t*>(pending_.data());
      const uint32_t n =
          (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
      // The sum is done in size_t because in 32 bits a huge prefix would wrap: 0xFFFFFFFF + 4
      // would give 3 and pass the test.
      if (pending_.size() >= 4 + size_t(n)) {
        extensions::api::cast_channel::CastMessage m;
        m.ParseFromArray(pending_.data() + 4, static_cast<int>(n));
        // Only this frame is removed; bytes of the next one stay for the next call.
        pending_.erase(0, 4 + size_t(n));
        return PeerFrame{m.source_id(), m.destination_id(), m.namespace_(), m.payload_utf8()};
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0 || ended_) return std::nullopt;
    // Passing the time that is left makes all partial reads share one deadline, so a slowly
    // arriving frame cannot stretch the wait.
    readSome(static_cast<int>(std::max<int64_t>(left, 1)));
  }
}

// Reads in slices of 100 ms, so it can overrun timeoutMs by about one slice. Data that arrives
// meanwhile is kept in pending_ and readFrame() can still return it.
bool CastTlsPeer::Connection::waitForClose(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!ended_ && std::chrono::steady_clock::now() < deadline) readSome(100);
  return ended_;
}

}  // namespace kst::test
