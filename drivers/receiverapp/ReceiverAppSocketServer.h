// The WebSocket server library under WSServer, on Boost.Beast: one listening
// socket on any local IPv4 address and one port, text frames, callbacks to a
// delegate on the MainQueue.
//
// Threads: the acceptor and every connection live on the library's network
// thread (KSTNNetworking::networkContext()); start(), stop() and
// ReceiverAppSocket::sendText() may be called from any thread and post there.
// Each server carries a generation so that its delegate can tell the
// callbacks of a replaced server from those of the one it holds. The delegate
// must outlive every server it is given (WSServer lives until the process ends).
//
// Bounds: the upgrade request's header block (8 KiB) and its arrival (10 s), a
// message (64 KiB; larger closes with 1009), open connections (under the
// servers' one admission rule, ConnectionAdmission.h: 16 in all, 4 of them
// kept for the addresses of the current TV and of a TV whose start sequence
// is under way, 4 for each other address; a newcomer past these takes the
// place of a connection still waiting for its upgrade request, or is refused
// with 503; an open connection's app is idle by nature, so no floor rate is
// measured), queued outgoing
// frames per connection (256 frames or 1 MiB; past that the reader is taken as
// dead and closed), and received messages handed to the main queue and not yet
// taken there (16 or 1 MiB per connection; past that the connection is not
// read until the main queue has caught up, so a fast sender waits on TCP and
// never floods the main queue). WebSocket pings find dead peers: nothing heard
// for 30 s closes the connection. Refusals, evictions and upgrades that fail
// are logged a few lines per host an interval (LogThrottle.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kst {

class ReceiverAppSocketServer;

// One accepted WebSocket connection.
class ReceiverAppSocket {
 public:
  virtual ~ReceiverAppSocket() = default;
  // The peer's numeric address.
  virtual const std::string& remoteAddress() const = 0;
  virtual uint64_t serial() const = 0;
  virtual bool isOpen() const = 0;
  // Queues one text frame; false when the connection is not open.
  virtual bool sendText(std::string text) = 0;
  virtual void close() = 0;
};

class ReceiverAppSocketServerDelegate {
 public:
  virtual ~ReceiverAppSocketServerDelegate() = default;
  virtual void serverDidStart(ReceiverAppSocketServer& server) = 0;
  virtual void serverDidStop(ReceiverAppSocketServer& server) = 0;
  virtual void serverDidFail(ReceiverAppSocketServer& server, const std::string& error) = 0;
  // The peer's address, a space and the upgrade request's head (its first
  // kMaxLoggedTextBytes, control characters escaped), before the connection
  // opens; every one is accepted.
  virtual void serverShouldAcceptRequest(ReceiverAppSocketServer& server,
                                         const std::string& request) = 0;
  virtual void socketDidOpen(ReceiverAppSocketServer& server,
                             const std::shared_ptr<ReceiverAppSocket>& socket) = 0;
  virtual void socketDidReceiveText(ReceiverAppSocketServer& server,
                                    const std::shared_ptr<ReceiverAppSocket>& socket,
                                    const std::string& text) = 0;
  virtual void socketDidClose(ReceiverAppSocketServer& server,
                              const std::shared_ptr<ReceiverAppSocket>& socket, int code,
                              const std::string& reason, bool wasClean) = 0;
  virtual void socketDidFail(ReceiverAppSocketServer& server,
                             const std::shared_ptr<ReceiverAppSocket>& socket,
                             const std::string& error) = 0;
  // The addresses of the TVs we serve (the current TV, a TV whose start
  // sequence is under way), which keep a share of the connections and have no
  // bound of their own. Called on the network thread at each accept:
  // thread-safe.
  virtual std::vector<std::string> servedTVAddresses() { return {}; }
};

class ReceiverAppSocketServer : public std::enable_shared_from_this<ReceiverAppSocketServer> {
 public:
  static constexpr size_t kMaxConnections = 16;
  static constexpr size_t kReservedForServed = 4;
  static constexpr size_t kMaxConnectionsPerAddress = 4;
  static constexpr size_t kMaxHeaderBytes = 8 * 1024;
  static constexpr int64_t kRequestDeadlineMs = 10'000;
  static constexpr int64_t kIdleTimeoutMs = 30'000;
  static constexpr size_t kMaxQueuedFrames = 256;
  static constexpr size_t kMaxQueuedBytes = 1024 * 1024;
  static constexpr size_t kMaxPostedMessages = 16;
  static constexpr size_t kMaxPostedBytes = 1024 * 1024;

  static std::shared_ptr<ReceiverAppSocketServer> create(ReceiverAppSocketServerDelegate& delegate,
                                                         uint16_t port);
  ~ReceiverAppSocketServer();

  uint64_t generation() const { return generation_; }
  uint16_t port() const { return port_; }

  // The result arrives as serverDidStart or serverDidFail.
  void start();
  // Closes the listener and every connection; serverDidStop follows once.
  void stop();

  struct Impl;

 private:
  ReceiverAppSocketServer(ReceiverAppSocketServerDelegate& delegate, uint16_t port);

  [[maybe_unused]] ReceiverAppSocketServerDelegate& delegate_;
  const uint16_t port_;
  const uint64_t generation_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kst
