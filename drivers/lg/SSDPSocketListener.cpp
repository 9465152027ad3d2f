/*
 * Runs a UDP socket as a loop of readiness waits: once the socket is open, a wait for readability
 * leads to a read of everything queued, the datagrams go to the delegate, and the next wait starts
 * at once or after a short pause. One non-recursive mutex guards the socket, timer, delegate and
 * closed flag, so methods release it before calling one another. Sending opens the socket on
 * demand, until close() ends the listener for good.
 */
#include "drivers/lg/SSDPSocketListener.h"

#include <sys/socket.h>

#include <chrono>
#include <utility>
#include <vector>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/socket_base.hpp>

namespace kst {

namespace asio = boost::asio;
using asio::ip::udp;
using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

std::shared_ptr<SSDPSocketListener> SSDPSocketListener::create(std::string address, int64_t port,
                                                               asio::io_context& io) {
  return std::shared_ptr<SSDPSocketListener>(new SSDPSocketListener(std::move(address), port, io));
}

SSDPSocketListener::SSDPSocketListener(std::string address, int64_t port, asio::io_context& io)
    : address_(std::move(address)), port_(port), socket_(io), gather_(io) {}

SSDPSocketListener::~SSDPSocketListener() {
  // No lock is needed: the last owner is gone, and handlers still queued hold weak pointers that
  // can no longer be locked.
  boost::system::error_code ec;
  socket_.close(ec);
  gather_.cancel();
}

void SSDPSocketListener::setDelegate(std::weak_ptr<SocketListenerDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

bool SSDPSocketListener::open() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (socket_.is_open()) return true;
    boost::system::error_code ec;
    socket_.open(udp::v4(), ec);
    if (ec) return false;
    if (address_ != "0.0.0.0") {
      // A group that does not parse leaves ec set, which skips every later step and ends in the
      // close below.
      const auto group = asio::ip::make_address_v4(address_, ec);
      if (!ec) socket_.set_option(asio::ip::multicast::join_group(group), ec);
    }
    // Both reuse options must precede bind, which otherwise fails on a port another socket holds.
    if (!ec) socket_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) socket_.set_option(ReusePort(true), ec);
    // For example, a port_ of 67436 binds 67436 & 0xFFFF = 1900.
    if (!ec)
      socket_.bind(
          udp::endpoint(asio::ip::address_v4::any(), static_cast<uint16_t>(port_ & 0xFFFF)), ec);
    // readAvailable() reads until the socket would block; on a blocking socket its last read would
    // hang with the mutex held.
    if (!ec) socket_.non_blocking(true, ec);
    if (ec) {
      // A failed set-up must not keep its descriptor.
      boost::system::error_code ignored;
      socket_.close(ignored);
      return false;
    }
    fd_ = socket_.native_handle();
  }
  // Outside the block above because waitForData() takes the same mutex.
  waitForData();
  return true;
}

uint16_t SSDPSocketListener::localPort() const {
  std::lock_guard lock(mutex_);
  boost::system::error_code ec;
  const auto endpoint = socket_.is_open() ? socket_.local_endpoint(ec) : udp::endpoint();
  return ec ? 0 : endpoint.port();
}

void SSDPSocketListener::waitForData() {
  std::lock_guard lock(mutex_);
  if (!socket_.is_open()) return;
  // The weak pointer keeps a pending wait from prolonging the listener's life.
  std::weak_ptr<SSDPSocketListener> weak = weak_from_this();
  socket_.async_wait(udp::socket::wait_read, [weak](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (!self || ec) return;
    self->readAvailable();
  });
}

void SSDPSocketListener::waitForDataSoon() {
  std::lock_guard lock(mutex_);
  if (!socket_.is_open()) return;
  std::weak_ptr<SSDPSocketListener> weak = weak_from_this();
  gather_.expires_after(std::chrono::nanoseconds(kGatherNs));
  gather_.async_wait([weak](const boost::system::error_code& ec) {
    if (auto self = weak.lock(); self && !ec) self->waitForData();
  });
}

void SSDPSocketListener::readAvailable() {
  std::vector<std::pair<std::string, std::string>> datagrams;
  std::shared_ptr<SocketListenerDelegate> delegate;
  {
    std::lock_guard lock(mutex_);
    if (!socket_.is_open()) return;
    buffer_.resize(kReceiveBufferBytes);
    // Everything waiting now is one event; a read that fails or would block ends it.
    for (;;) {
      udp::endpoint sender;
      boost::system::error_code ec;
      const size_t n = socket_.receive_from(asio::buffer(buffer_), sender, 0, ec);
      if (ec) break;
      datagrams.emplace_back(buffer_.substr(0, n), sender.address().to_string());
    }
    // Locked here but called after the mutex is released, so the delegate outlives the loop and
    // may call sendData() or close() from its callback.
    delegate = delegate_.lock();
  }
  if (delegate) {
    for (const auto& [data, from] : datagrams) delegate->socketDidReceiveData(*this, data, from);
  }
  // A stream of datagrams: what comes meanwhile is read with the next.
  if (datagrams.empty())
    waitForData();
  else
    waitForDataSoon();
}

void SSDPSocketListener::sendData(const std::string& data, const std::string& toAddress,
                                  uint16_t toPort) {
  if (fd_.load() == kNotOpen && !open()) return;
  std::lock_guard lock(mutex_);
  // close() may have run on another thread since the check above.
  if (!socket_.is_open()) return;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address_v4(toAddress, ec);
  if (ec) return;
  // Blocking semantics for the send: a full buffer drops the datagram, as UDP may.
  socket_.send_to(asio::buffer(data), udp::endpoint(address, toPort), 0, ec);
}

void SSDPSocketListener::close() {
  std::lock_guard lock(mutex_);
  // Makes later open() calls fail, so a sendData() after this cannot revive the socket.
  closed_ = true;
  boost::system::error_code ec;
  socket_.close(ec);
  gather_.cancel();
  fd_ = kNotOpen;
}

}  // namespace kst
