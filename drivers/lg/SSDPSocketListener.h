// One IPv4 UDP socket of the webOS SSDP search: bound to a port on every
// local interface (SO_REUSEADDR and SO_REUSEPORT, so several sockets share
// 1900), member of a multicast group unless the group is "0.0.0.0". It hands
// every datagram with its sender's dotted address to its delegate and sends
// datagrams to an address and port.
//
// Threads: open(), sendData() and close() may be called from any thread (the
// search calls them on the main queue); reading and every delegate call run
// on the io_context given at creation (the library's network thread), one
// datagram after the other in the order read. The delegate is held weakly.
// Failures are silent by design: the search opens the listener again at its
// next send.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kst {

class SSDPSocketListener;

class SocketListenerDelegate {
 public:
  virtual ~SocketListenerDelegate() = default;
  virtual void socketDidReceiveData(SSDPSocketListener& socket, const std::string& data,
                                    const std::string& fromAddress) = 0;
};

class SSDPSocketListener : public std::enable_shared_from_this<SSDPSocketListener> {
 public:
  static constexpr int kNotOpen = -1;
  // The largest datagram read whole.
  static constexpr size_t kReceiveBufferBytes = 65'535;

  // Opens nothing. `port`'s low 16 bits are bound; 0 binds an ephemeral port.
  static std::shared_ptr<SSDPSocketListener> create(std::string address, int64_t port,
                                                    boost::asio::io_context& io);
  ~SSDPSocketListener();
  SSDPSocketListener(const SSDPSocketListener&) = delete;
  SSDPSocketListener& operator=(const SSDPSocketListener&) = delete;

  void setDelegate(std::weak_ptr<SocketListenerDelegate> delegate);
  const std::string& address() const { return address_; }
  int64_t port() const { return port_; }

  // Creates, configures and binds the socket and starts reading; false (with
  // the descriptor closed again) when any step fails. True when already open.
  bool open();
  // Opens first when not open; sends nothing when that fails.
  void sendData(const std::string& data, const std::string& toAddress, uint16_t toPort);
  // Stops reading and closes the descriptor; the listener is not used again.
  void close();

  // The descriptor, kNotOpen when there is none.
  int socket() const { return fd_.load(); }
  // After a read that found datagrams, the next waits this long, so that a
  // steady stream is read a few at a time rather than one wake-up each.
  static constexpr int64_t kGatherNs = 5'000'000;
  // The bound port (0 when not open).
  uint16_t localPort() const;

 private:
  SSDPSocketListener(std::string address, int64_t port, boost::asio::io_context& io);
  void waitForData();
  void readAvailable();
  // waitForData after kGatherNs.
  void waitForDataSoon();

  const std::string address_;
  const int64_t port_;
  std::atomic<int> fd_{kNotOpen};

  mutable std::mutex mutex_;  // the socket object and the delegate
  boost::asio::ip::udp::socket socket_;
  boost::asio::steady_timer gather_;
  bool closed_ = false;
  std::weak_ptr<SocketListenerDelegate> delegate_;
  std::string buffer_;  // network thread only
};

}  // namespace kst
