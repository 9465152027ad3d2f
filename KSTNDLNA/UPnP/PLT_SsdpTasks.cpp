#include "KSTNDLNA/UPnP/PLT_SsdpTasks.h"

#include <array>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNNetworking.h"
#include "KSTNDLNA/UPnP/PLT_SsdpNetwork.h"
#include "KSTNDLNA/UPnP/PltResult.h"
#include "platform/SecureRandom.h"

namespace asio = boost::asio;
using asio::ip::udp;

namespace kst::upnp {
namespace {

// One byte more than a datagram may hold, so that an oversize one is seen
// as such rather than read cut.
constexpr size_t kReceiveBufferBytes = kSsdpMaxDatagramBytes + 1;

asio::io_context& io() { return KSTNNetworking::networkContext(); }

}  // namespace

// ---- listen task ----

struct PLT_SsdpListenTask::Impl {
  explicit Impl(asio::io_context& context) : socket(context) {}
  udp::socket socket;
  udp::endpoint sender;
  std::array<char, kReceiveBufferBytes> buffer{};
};

std::shared_ptr<PLT_SsdpListenTask> PLT_SsdpListenTask::Create(uint16_t port) {
  return std::shared_ptr<PLT_SsdpListenTask>(new PLT_SsdpListenTask(port));
}

PLT_SsdpListenTask::PLT_SsdpListenTask(uint16_t port) : port_(port) {}

PLT_SsdpListenTask::~PLT_SsdpListenTask() { Stop(); }

int PLT_SsdpListenTask::Start() {
  if (running_) return NPT_ERROR_INVALID_STATE;
  auto impl = std::make_shared<Impl>(io());
  boost::system::error_code ec;
  impl->socket.open(udp::v4(), ec);
  if (!ec) impl->socket.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->socket.bind(udp::endpoint(asio::ip::address_v4::any(), port_), ec);
  if (ec) {
    KSTNLogf(this, "WARNING: SSDP listener cannot bind port %u: %s", port_, ec.message().c_str());
    return -1;
  }
  const auto group = asio::ip::make_address_v4(kSsdpGroupAddress);
  std::vector<std::string> joined;
  for (const auto& interface : GetNetworkInterfaces()) {
    for (const auto& address : interface.addresses) {
      boost::system::error_code jec;
      auto local = asio::ip::make_address_v4(address, jec);
      if (!jec) impl->socket.set_option(asio::ip::multicast::join_group(group, local), jec);
      if (jec) {
        KSTNLogf(this, "WARNING: SSDP listener cannot join the group on %s: %s", address.c_str(),
                 jec.message().c_str());
        continue;
      }
      joined.push_back(address);
    }
  }
  {
    std::lock_guard lock(mutex_);
    joined_ = std::move(joined);
    impl_ = impl;
  }
  running_ = true;

  // The read loop holds the task weakly: Stop() closes the socket, which
  // ends it.
  std::weak_ptr<PLT_SsdpListenTask> weak = weak_from_this();
  auto read = std::make_shared<std::function<void()>>();
  *read = [weak, impl, read] {
    impl->socket.async_receive_from(
        asio::buffer(impl->buffer), impl->sender,
        [weak, impl, read](const boost::system::error_code& error, size_t bytes) {
          if (error == asio::error::operation_aborted || !impl->socket.is_open()) {
            *read = nullptr;  // breaks the cycle of the loop's closure
            return;
          }
          auto self = weak.lock();
          if (!self) {
            *read = nullptr;
            return;
          }
          if (!error && bytes <= kSsdpMaxDatagramBytes) {
            if (auto message = ParseSsdpMessage({impl->buffer.data(), bytes});
                message && message->isRequest) {
              PLT_SsdpContext context;
              context.remoteAddress = impl->sender.address().to_string();
              context.remotePort = impl->sender.port();
              self->Dispatch(*message, context);
            }
          }
          (*read)();
        });
  };
  asio::post(io(), [read] { (*read)(); });
  return 0;
}

void PLT_SsdpListenTask::Stop() {
  if (!running_.exchange(false)) return;
  std::shared_ptr<Impl> impl;
  {
    std::lock_guard lock(mutex_);
    impl = std::move(impl_);
  }
  // Sockets are touched only on the network thread.
  if (impl)
    asio::post(io(), [impl] {
      boost::system::error_code ec;
      impl->socket.close(ec);
    });
}

std::vector<std::string> PLT_SsdpListenTask::JoinedAddresses() const {
  std::lock_guard lock(mutex_);
  return joined_;
}

void PLT_SsdpListenTask::AddListener(const std::shared_ptr<PLT_SsdpPacketListener>& listener) {
  std::lock_guard lock(mutex_);
  for (const auto& l : listeners_)
    if (l.lock() == listener) return;
  listeners_.push_back(listener);
}

void PLT_SsdpListenTask::RemoveListener(const PLT_SsdpPacketListener* listener) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [&](const auto& l) {
    auto strong = l.lock();
    return !strong || strong.get() == listener;
  });
}

void PLT_SsdpListenTask::Dispatch(const SsdpMessage& message, const PLT_SsdpContext& context) {
  std::vector<std::weak_ptr<PLT_SsdpPacketListener>> listeners;
  {
    std::lock_guard lock(mutex_);
    listeners = listeners_;
  }
  for (const auto& weak : listeners)
    if (auto listener = weak.lock()) listener->OnSsdpPacket(message, context);
}

// ---- search task ----

struct PLT_SsdpSearchTask::Impl {
  explicit Impl(asio::io_context& context) : socket(context) {}
  udp::socket socket;
  udp::endpoint sender;
  std::array<char, kReceiveBufferBytes> buffer{};
};

std::shared_ptr<PLT_SsdpSearchTask> PLT_SsdpSearchTask::Create(
    const std::string& localAddress, const std::string& groupAddress, uint16_t groupPort,
    std::string request, int64_t intervalNs, std::weak_ptr<PLT_SsdpSearchResponseListener> listener,
    const std::shared_ptr<Executor>& timers) {
  boost::system::error_code ec;
  auto local = asio::ip::make_address_v4(localAddress, ec);
  if (ec) return nullptr;
  asio::ip::make_address_v4(groupAddress, ec);
  if (ec) return nullptr;
  auto impl = std::make_shared<Impl>(io());
  impl->socket.open(udp::v4(), ec);
  if (!ec) impl->socket.set_option(asio::ip::multicast::outbound_interface(local), ec);
  if (!ec) impl->socket.set_option(asio::ip::multicast::hops(kSsdpSearchTtl), ec);
  if (ec) return nullptr;
  // Bound to any address, without address reuse, on a random port.
  auto port = PickSearchPort(secureRandomUInt32, [&](uint16_t candidate) {
    boost::system::error_code bec;
    impl->socket.bind(udp::endpoint(asio::ip::address_v4::any(), candidate), bec);
    return !bec;
  });
  if (!port) return nullptr;

  auto task = std::shared_ptr<PLT_SsdpSearchTask>(new PLT_SsdpSearchTask());
  task->localAddress_ = localAddress;
  task->groupAddress_ = groupAddress;
  task->groupPort_ = groupPort;
  task->request_ = std::move(request);
  task->intervalNs_ = intervalNs;
  task->localPort_ = *port;
  task->listener_ = std::move(listener);
  task->timers_ = timers;
  task->impl_ = std::move(impl);
  return task;
}

PLT_SsdpSearchTask::~PLT_SsdpSearchTask() {
  std::lock_guard lock(timerMutex_);
  timer_.cancel();
}

void PLT_SsdpSearchTask::Start(int64_t delayNs) {
  auto self = shared_from_this();
  auto begin = [self] {
    asio::post(io(), [self] {
      if (self->done_) return;
      self->Send();
      self->Read();
    });
    self->ArmWindow();
  };
  if (delayNs <= 0) {
    begin();
    return;
  }
  auto timers = timers_.lock();
  if (!timers) {
    Close();
    return;
  }
  std::lock_guard lock(timerMutex_);
  timer_ = timers->postAfter(delayNs, begin);
}

void PLT_SsdpSearchTask::Send() {
  const udp::endpoint group(asio::ip::make_address_v4(groupAddress_), groupPort_);
  // Twice in a row: a single datagram is easily lost on Wi-Fi.
  for (int i = 0; i < 2; ++i) {
    boost::system::error_code ec;
    impl_->socket.send_to(asio::buffer(request_), group, 0, ec);
    if (ec)
      KSTNLogf(this, "WARNING: M-SEARCH from %s failed: %s", localAddress_.c_str(),
               ec.message().c_str());
  }
}

void PLT_SsdpSearchTask::Read() {
  auto self = shared_from_this();
  impl_->socket.async_receive_from(
      asio::buffer(impl_->buffer), impl_->sender,
      [self](const boost::system::error_code& error, size_t bytes) {
        if (self->done_ || error == asio::error::operation_aborted) return;
        if (!error && bytes <= kSsdpMaxDatagramBytes) {
          auto message = ParseSsdpMessage({self->impl_->buffer.data(), bytes});
          auto listener = self->listener_.lock();
          if (message && !message->isRequest && listener) {
            PLT_SsdpContext context;
            context.localAddress = self->localAddress_;
            context.remoteAddress = self->impl_->sender.address().to_string();
            context.remotePort = self->impl_->sender.port();
            listener->ProcessSsdpSearchResponse(0, context, &*message);
          }
        }
        self->Read();
      });
}

void PLT_SsdpSearchTask::ArmWindow() {
  std::weak_ptr<PLT_SsdpSearchTask> weak = weak_from_this();
  const int64_t window = intervalNs_ > 0 ? intervalNs_ : kReplyWindowNs;
  auto timers = timers_.lock();
  if (!timers) {
    Close();
    return;
  }
  std::lock_guard lock(timerMutex_);
  if (done_) return;
  timer_ = timers->postAfter(window, [weak] {
    auto self = weak.lock();
    if (!self || self->done_) return;
    if (self->intervalNs_ == 0) {
      self->Close();
      return;
    }
    asio::post(io(), [self] {
      if (!self->done_) self->Send();
    });
    self->ArmWindow();
  });
}

void PLT_SsdpSearchTask::Abort() { Close(); }

void PLT_SsdpSearchTask::Close() {
  if (done_.exchange(true)) return;
  {
    std::lock_guard lock(timerMutex_);
    timer_.cancel();
  }
  auto impl = impl_;
  asio::post(io(), [impl] {
    boost::system::error_code ec;
    impl->socket.close(ec);
  });
}

}  // namespace kst::upnp
