/*
 * Runs a small WebSocket server on one background thread, so a test can drive a client against
 * scripted bytes and inspect what came back. The thread accepts a connection, does the TLS
 * handshake if there is one, answers the upgrade request with the script's chunks, then cuts the
 * incoming bytes into frames until the client goes or the peer is destroyed. Results pass to the
 * test's thread under one mutex, and a condition variable wakes the waiting calls. The static
 * helpers need no connection; a script uses them to build its answers.
 */
#include "support/ScriptedTLSPeer.h"

#include <openssl/evp.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kst::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct ScriptedTLSPeer::Impl {
  Script script;
  // Budget for the script's bytes on each connection. kAll is the largest size_t, so it does not
  // run out, and it also turns off the hang-up after the script.
  size_t closeAfter;
  bool tls;
  asio::io_context io;
  asio::ssl::context context{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
  // The connection being served, or -1. It lets the test's thread act on a socket while the
  // serving thread is blocked in it.
  std::atomic<int> activeFd{-1};
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::string head;
  // Frames of successive connections add up here, while head is replaced by each new request.
  std::vector<ReceivedFrame> frames;
  bool clientGone = false;
  bool readingStopped = false;

  template <class S>
  void serve(S& stream) {
    boost::system::error_code ec;
    asio::streambuf in;
    const size_t n = asio::read_until(stream, in, "\r\n\r\n", ec);
    if (ec) return;
    // read_until may take in more than the head. n counts up to and including the blank line, so
    // whatever follows it is already frame data and must go to the parser.
    std::string received(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
    {
      std::lock_guard lock(mutex);
      head = received.substr(0, n);
    }
    std::string rest = received.substr(n);
    size_t budget = closeAfter;
    for (const std::string& chunk : script(head.substr(0))) {
      // With closeAfter 10 and chunks of 6 and 8 bytes, 6 and then 4 bytes go out, and the budget
      // of 0 ends the loop.
      const size_t take = std::min(budget, chunk.size());
      if (take > 0) asio::write(stream, asio::buffer(chunk.data(), take), ec);
      budget -= take;
      if (ec) return;
      if (budget == 0) break;
      // A pause, so each chunk reaches the client as a read of its own.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Hanging up ends our sending side only, as a TV's close does; what the
    // client still sends is read, so the client sees the end, not a reset.
    if (closeAfter != kAll) ::shutdown(activeFd.load(), SHUT_WR);
    char buffer[65536];
    for (;;) {
      // Parsing comes before the wait and the read, so frames that arrived together with the head,
      // or in the last read, are recorded even when reading is stopped.
      while (parseOne(rest)) {
      }
      {
        std::unique_lock lock(mutex);
        // Nothing clears readingStopped, so once it is set only the destructor ends this wait.
        cv.wait(lock, [&] { return !readingStopped || stopping; });
        if (stopping) return;
      }
      const size_t got = stream.read_some(asio::buffer(buffer), ec);
      if (ec) return;
      rest.append(buffer, got);
    }
  }

  // Takes one frame off the front of rest. While the frame is incomplete it returns false and
  // leaves rest untouched, so the same bytes are parsed again after the next read.
  bool parseOne(std::string& rest) {
    if (rest.size() < 2) return false;
    ReceivedFrame f;
    f.first = static_cast<uint8_t>(rest[0]);
    f.masked = static_cast<uint8_t>(rest[1]) & 0x80;
    uint64_t length = rest[1] & 0x7F;
    size_t at = 2;
    f.lengthForm = 7;
    // The bytes 81 FE 01 00 give a masked frame with marker 126, so the length is 0x0100 = 256,
    // the key sits at offset 4 and the payload at offset 8.
    if (length == 126) {
      if (rest.size() < 4) return false;
      length = (static_cast<uint8_t>(rest[2]) << 8) | static_cast<uint8_t>(rest[3]);
      at = 4;
      f.lengthForm = 16;
    } else if (length == 127) {
      if (rest.size() < 10) return false;
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<uint8_t>(rest[2 + i]);
      at = 10;
      f.lengthForm = 64;
    }
    if (f.masked) {
      if (rest.size() < at + 4) return false;
      f.key = rest.substr(at, 4);
      at += 4;
    }
    if (rest.size() < at + length) return false;
    f.payload = rest.substr(at, length);
    if (f.masked)
      for (size_t i = 0; i < f.payload.size(); ++i)
        f.payload[i] = static_cast<char>(f.payload[i] ^ f.key[i % 4]);
    rest.erase(0, at + length);
    {
      std::lock_guard lock(mutex);
      frames.push_back(std::move(f));
    }
    cv.notify_all();
    return true;
  }

  void run() {
    while (!stopping) {
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (ec || stopping) return;
      activeFd = socket.native_handle();
      if (tls) {
        // The TLS stream only refers to the socket, so the close below serves both modes. A failed
        // handshake skips serve but still counts as the client being gone.
        asio::ssl::stream<tcp::socket&> stream(socket, context);
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (!ec) serve(stream);
      } else {
        serve(socket);
      }
      // Reset before the close, because the system may hand the same number to another descriptor
      // afterwards.
      activeFd = -1;
      socket.close(ec);
      {
        std::lock_guard lock(mutex);
        clientGone = true;
      }
      cv.notify_all();
    }
  }
};

ScriptedTLSPeer::ScriptedTLSPeer(Script script, const std::string& certFile,
                                 const std::string& keyFile, size_t closeAfterBytes)
    : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  impl_->closeAfter = closeAfterBytes;
  impl_->tls = !certFile.empty();
  if (impl_->tls) {
    impl_->context.use_certificate_chain_file(certFile);
    impl_->context.use_private_key_file(keyFile, asio::ssl::context::pem);
  }
  // Port 0 lets the system pick a free port, which port() reads back.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Started last: the thread reads the script, the mode and the acceptor without a lock. Since the
  // socket already listens, a client may connect as soon as the constructor returns.
  impl_->thread = std::thread([this] { impl_->run(); });
}

ScriptedTLSPeer::~ScriptedTLSPeer() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the mutex, so the serving thread cannot miss the wake-up between testing its
    // condition and going to sleep.
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  // Wakes the blocking accept and whatever read the thread is in.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  if (const int fd = impl_->activeFd.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  // The thread uses Impl throughout, so it must have ended before impl_ is released.
  impl_->thread.join();
}

unsigned short ScriptedTLSPeer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string ScriptedTLSPeer::requestHead() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->head;
}

std::vector<ReceivedFrame> ScriptedTLSPeer::frames() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->frames;
}

bool ScriptedTLSPeer::waitForFrames(size_t count, int timeoutMs) const {
  std::unique_lock lock(impl_->mutex);
  // Returns at once if enough frames are there already, and false if the time runs out first.
  return impl_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return impl_->frames.size() >= count; });
}

bool ScriptedTLSPeer::waitForClientGone(int timeoutMs) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return impl_->clientGone; });
}

void ScriptedTLSPeer::stopReading() {
  std::lock_guard lock(impl_->mutex);
  // No notify is needed, since this flag only makes the loop wait. A read already blocked still
  // delivers its bytes, and their frames are recorded.
  impl_->readingStopped = true;
  // A receive buffer of fixed size: one the kernel grows while nobody reads
  // would take a client's writes in a trickle for a long time.
  if (const int fd = impl_->activeFd.load(); fd >= 0) {
    const int bytes = 64 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
}

// Joins the key with the protocol's fixed GUID, hashes it with SHA-1 and encodes the 20 bytes as
// 28 base64 characters. The header name must match in case; without it the result is empty.
std::string ScriptedTLSPeer::acceptFor(const std::string& requestHead) {
  const std::string name = "Sec-WebSocket-Key: ";
  const size_t at = requestHead.find(name);
  if (at == std::string::npos) return {};
  const size_t end = requestHead.find("\r\n", at);
  const std::string input = requestHead.substr(at + name.size(), end - at - name.size()) +
                            "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr);
  std::string out(boost::beast::detail::base64::encoded_size(length), '\0');
  out.resize(boost::beast::detail::base64::encode(out.data(), digest, length));
  return out;
}

std::string ScriptedTLSPeer::switchingProtocols(const std::string& requestHead,
                                                const std::string& status,
                                                const std::string& extraHeaders) {
  // Each line in extraHeaders must bring its own line end, because the last one added here closes
  // the head.
  return "HTTP/1.1 " + status +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         acceptFor(requestHead) + "\r\n" + extraHeaders + "\r\n";
}

// Uses the shortest length form: 125 bytes fit the second byte, 300 become marker 126 with 01 2C,
// and 65536 needs marker 127 with eight bytes. The first byte goes out as given, so a test can
// send flags or opcodes a client should refuse.
std::string ScriptedTLSPeer::frame(uint8_t first, const std::string& payload, bool masked) {
  std::string out(1, static_cast<char>(first));
  const uint8_t mask = masked ? 0x80 : 0;
  const uint64_t n = payload.size();
  if (n <= 125) {
    out.push_back(static_cast<char>(mask | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(mask | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(mask | 127));
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>((n >> s) & 0xFF));
  }
  std::string body = payload;
  if (masked) {
    // A fixed key keeps the bytes predictable. Real servers must not mask, so this serves to test
    // how a client reacts.
    const char key[4] = {0x0A, 0x0B, 0x0C, 0x0D};
    out.append(key, 4);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(body[i] ^ key[i % 4]);
  }
  return out + body;
}

}  // namespace kst::test
