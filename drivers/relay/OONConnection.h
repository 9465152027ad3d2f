// The relay client's one WebSocket connection: wss only, TLS 1.2 or newer
// verified against the system's CA store with the host name checked and SNI
// sent (SSL_CERT_FILE and SSL_CERT_DIR steer the store, as OpenSSL reads them).
//
// Lives on the library's network thread behind a strand ("queue_identifier");
// every callback runs on that strand. Sends never wait: each text goes into one
// bounded FIFO drained by the strand. Before the first opening the FIFO holds
// what is sent; once a connection was open, sends while it is down are
// dropped with a log line. A message the relay has not taken within the write
// time-out (it stopped reading, the connection open) ends the connection like a
// failure, with a log line. A failed or closed connection is retried after
// 1 s, doubling to 60 s, reset by an opening.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

namespace kst {

class OONConnection : public std::enable_shared_from_this<OONConnection> {
 public:
  struct Handlers {
    // After each opening; `reopened` is false for the first one.
    std::function<void(bool reopened)> opened;
    std::function<void(std::string text)> text;
  };
  static constexpr size_t kMaxQueuedBytes = 16 << 20;
  static constexpr int64_t kFirstRetryMs = 1000;
  static constexpr int64_t kLastRetryMs = 60'000;
  static constexpr int64_t kWriteTimeoutMs = 10'000;
  // The delay before retry number `attempt` (1 for the first retry).
  static int64_t retryDelayMs(int attempt);

  // `endpoint` must be a wss URL (see oon::parseEndpoint).
  static std::shared_ptr<OONConnection> make(boost::asio::io_context& io, std::string endpoint,
                                             Handlers handlers,
                                             int64_t writeTimeoutMs = kWriteTimeoutMs);
  ~OONConnection();
  OONConnection(const OONConnection&) = delete;
  OONConnection& operator=(const OONConnection&) = delete;

  void open();
  // Closes and stops retrying; nothing is called afterwards.
  void close();
  // Any thread; never waits.
  void send(std::string text);
  // Bytes handed to send() and neither written nor dropped yet (any thread).
  size_t unsentBytes() const { return unsentBytes_; }

  // Runs `task` on the strand.
  void post(std::function<void()> task);
  bool isOpen() const { return open_; }
  // Connection attempts so far, and the host time from the first one's start
  // to the latest one's (tests watch the back-off with them).
  int attempts() const { return attempts_; }
  int64_t attemptSpanNs() const { return lastAttemptNs_ - firstAttemptNs_; }

 private:
  struct Impl;
  struct Attempt;
  OONConnection(boost::asio::io_context& io, std::string endpoint, Handlers handlers,
                int64_t writeTimeoutMs);
  // On the strand.
  void attempt();
  void upgrade(const std::shared_ptr<Attempt>& a);
  void opened(const std::shared_ptr<Attempt>& a);
  void read(const std::shared_ptr<Attempt>& a);
  void drain();
  bool stale(const Attempt& a) const;
  void failed(Attempt& a, const boost::system::error_code& ec);
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> open_{false};
  std::atomic<int> attempts_{0};
  std::atomic<int64_t> firstAttemptNs_{0}, lastAttemptNs_{0};
  std::atomic<size_t> unsentBytes_{0};
};

}  // namespace kst
