// A small HTTP/1.1 (or HTTPS) server on 127.0.0.1 (or an address the test gives, such
// as its end of a private namespace's veth pair) for tests of outgoing
// requests: it records every request and answers with what the test's
// handler returns. Each connection is served on a thread of its own, one
// request per connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kst::test {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(const std::string& name) const;
};

struct CannedResponse {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  CannedResponse() = default;
  CannedResponse(int status, Headers headers = {}, std::string body = {})  // NOLINT
      : status(status), headers(std::move(headers)), body(std::move(body)) {}

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Served instead of `body` (large files without a copy per request), from
  // sharedOffset on, at most sharedLength bytes (a range answer's slice).
  std::shared_ptr<const std::string> sharedBody;
  size_t sharedOffset = 0, sharedLength = std::string::npos;
  // Bytes written as they are, instead of a status line, header and body
  // (a Shoutcast "ICY 200 OK" answer).
  std::string raw;
  // The server writes this many body bytes, then holds the connection open
  // without writing until the server is destroyed (a stalled origin).
  std::optional<size_t> stallAfterBytes;
  // The server writes the body one byte at a time, this long apart, until it
  // has written all or the server is destroyed (a peer that trickles).
  int trickleIntervalMs = 0;
  // Nothing is written: the connection is held open until the server is
  // destroyed (a peer that stopped answering) …
  bool silent = false;
  // … or closed at once without an answer.
  bool closeWithoutAnswer = false;
  // A body without a length that never ends (a live origin): byte i of it is
  // endlessByte(i), written until the reader goes away or the server is destroyed.
  bool endless = false;
};

inline uint8_t endlessByte(uint64_t i) { return static_cast<uint8_t>(i % 251); }

// `body` as a file server answers: 206 with Content-Range for a "Range:
// bytes=a-[b]" request, else 200; Content-Length and Accept-Ranges always.
CannedResponse rangeResponse(const RecordedRequest& request,
                             std::shared_ptr<const std::string> body,
                             const std::string& contentType);

// A test's own certificate authority and a server certificate it signed for
// one IP address, made by openssl: the client under test trusts caFile (given
// by test code alone, e.g. HttpClient::setTestCertificateAuthorities).
struct TestCertificates {
  std::string caFile, certFile, keyFile;  // PEM
  // Made in `dir`; none (with a gtest failure) when openssl fails.
  static std::optional<TestCertificates> make(const std::filesystem::path& dir,
                                              const std::string& address = "127.0.0.1");
  // One set for 127.0.0.1 per test process, made on first use (empty files
  // names, after a gtest failure, when openssl fails).
  static const TestCertificates& loopback();
};

// Where a LoopbackHttpServer listens and whether it speaks TLS.
struct ServerOptions {
  std::string address = "127.0.0.1";
  // 0 takes a free one; a fixed port is for peers whose port is part of
  // their protocol (open it only in a namespace the test made).
  unsigned short port = 0;
  // HTTPS (TLS 1.2 or newer) with that certificate: a handshake first, then
  // one request per connection as over HTTP. A client that never finishes the
  // handshake holds only its own connection.
  const TestCertificates* tls = nullptr;
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<CannedResponse(const RecordedRequest&)>;

  explicit LoopbackHttpServer(Handler handler = nullptr, const ServerOptions& options = {});
  ~LoopbackHttpServer();

  unsigned short port() const;
  std::string baseURL() const;  // "http://<address>:<port>" ("https://" over TLS)
  std::vector<RecordedRequest> requests() const;
  // Waits (real time) until `count` requests have arrived.
  bool waitForRequests(size_t count, int timeoutMs = 5000) const;
  // Body bytes written so far, over every connection.
  uint64_t bodyBytesWritten() const;
  // Ends every open connection, whatever it was writing (an origin that
  // gave up on its readers); what was written so far still arrives.
  void closeConnections();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A TCP listener on 127.0.0.1 that takes connections into its backlog and
// never reads or answers: a peer that has hung, for time-out tests.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  unsigned short port() const { return port_; }
  std::string baseURL() const;  // "http://127.0.0.1:<port>"

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// A loopback TCP port that was free a moment ago, for a server the test
// starts as another process (which must bind it itself).
unsigned short freeLoopbackPort();

}  // namespace kst::test
