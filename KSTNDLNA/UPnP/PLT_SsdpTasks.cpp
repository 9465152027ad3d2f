#include "KSTNDLNA/UPnP/PLT_SsdpTasks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNNetworking.h"
#include "KSTNDLNA/UPnP/PLT_SsdpNetwork.h"
#include "KSTNDLNA/UPnP/PLT_SsdpSenderQueues.h"
#include "KSTNDLNA/UPnP/PltResult.h"
#include "platform/Clock.h"
#include "platform/SecureRandom.h"
#include "platform/Thread.h"
#include "platform/net/Neighbours.h"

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

namespace {

// Datagrams taken from the socket by one call.
constexpr unsigned kReadBatch = 64;
// Datagrams handed to the listeners by one turn of the network thread, so
// that its other sockets are served between turns.
constexpr int kDispatchBatch = 16;
// After a read that found datagrams, the socket is read again this much
// later (unless the batch was full): a steady stream costs a wake-up every
// few milliseconds, not one per datagram; the socket's buffer holds what
// comes meanwhile.
constexpr int kGatherMs = 5;

// A status line ("HTTP/1.1 200 OK") never parses as a request: such a
// datagram is dropped before it is queued.
bool MayBeRequest(std::string_view datagram) {
  return !datagram.empty() && !datagram.starts_with("HTTP/");
}

}  // namespace

struct PLT_SsdpListenTask::Impl {
  ~Impl() {
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
  }

  int fd = -1;
  int wake = -1;  // an eventfd, written by Stop()
  std::thread reader;
  std::atomic<bool> stopped{false};
  std::weak_ptr<PLT_SsdpListenTask> task;
  MachineResolver resolver;

  std::mutex mutex;
  PLT_SsdpSenderQueues queues;  // under mutex
  bool turnPosted = false;      // under mutex: a dispatch turn waits on the network thread

  // One machine speaking from many addresses is one sender. The resolver
  // (the neighbour table) keeps its own answers, so it is asked per datagram.
  std::string SenderOf(const std::string& address) const {
    return resolver(address).value_or(address);
  }
  // The reading thread's loop; `self` is this, for the turns it posts.
  void Read(const std::shared_ptr<Impl>& self);
  // One turn on the network thread: a few datagrams to the listeners.
  static void DispatchTurn(const std::shared_ptr<Impl>& self);
};

void PLT_SsdpListenTask::Impl::Read(const std::shared_ptr<Impl>& self) {
  setCurrentThreadName("kst-ssdp-listen");
  std::vector<std::array<char, kReceiveBufferBytes>> buffers(kReadBatch);
  std::array<iovec, kReadBatch> iovs{};
  std::array<sockaddr_in, kReadBatch> from{};
  std::array<mmsghdr, kReadBatch> messages{};
  std::vector<std::pair<std::string, PLT_SsdpDatagram>> batch;
  batch.reserve(kReadBatch);
  while (!stopped) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    // Empties the socket before anything else: the kernel's buffer is small
    // next to a flood.
    while (!stopped) {
      for (unsigned i = 0; i < kReadBatch; ++i) {
        iovs[i] = {buffers[i].data(), buffers[i].size()};
        messages[i] = {};
        messages[i].msg_hdr.msg_name = &from[i];
        messages[i].msg_hdr.msg_namelen = sizeof from[i];
        messages[i].msg_hdr.msg_iov = &iovs[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      const int count = ::recvmmsg(fd, messages.data(), kReadBatch, MSG_DONTWAIT, nullptr);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      // One time for the batch: a copy sent back to back with its datagram
      // is read within microseconds of it, a TV's own copies 100 ms apart.
      const int64_t readNs = hostTimeNs();
      batch.clear();
      for (int i = 0; i < count; ++i) {
        const size_t bytes = messages[i].msg_len;
        if (bytes > kSsdpMaxDatagramBytes || (messages[i].msg_hdr.msg_flags & MSG_TRUNC)) continue;
        const std::string_view data(buffers[i].data(), bytes);
        if (!MayBeRequest(data) || from[i].sin_family != AF_INET) continue;
        char ip[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from[i].sin_addr, ip, sizeof ip);
        PLT_SsdpDatagram datagram{std::string(data), ip, ntohs(from[i].sin_port)};
        batch.emplace_back(SenderOf(datagram.remoteAddress), std::move(datagram));
      }
      bool post = false;
      {
        std::lock_guard lock(mutex);
        for (auto& [sender, datagram] : batch)
          (void)queues.Push(sender, std::move(datagram), readNs);
        if (!queues.Empty() && !turnPosted) post = turnPosted = true;
      }
      if (post) asio::post(io(), [self] { DispatchTurn(self); });
      if (static_cast<unsigned>(count) < kReadBatch) {
        pollfd stop = {wake, POLLIN, 0};
        while (::poll(&stop, 1, kGatherMs) < 0 && errno == EINTR) {
        }
        break;
      }
    }
  }
}

void PLT_SsdpListenTask::Impl::DispatchTurn(const std::shared_ptr<Impl>& self) {
  std::vector<PLT_SsdpDatagram> turn;
  {
    std::lock_guard lock(self->mutex);
    while (turn.size() < kDispatchBatch)
      if (auto datagram = self->queues.Pop())
        turn.push_back(std::move(*datagram));
      else
        break;
  }
  if (auto task = self->task.lock()) {
    for (const auto& datagram : turn) {
      if (self->stopped) break;
      if (auto message = ParseSsdpMessage(datagram.bytes); message && message->isRequest) {
        PLT_SsdpContext context;
        context.remoteAddress = datagram.remoteAddress;
        context.remotePort = datagram.remotePort;
        context.heardAgain = datagram.heardAgain;
        task->Dispatch(*message, context);
      }
    }
  }
  std::lock_guard lock(self->mutex);
  if (self->queues.Empty() || self->stopped) {
    self->turnPosted = false;
    return;
  }
  asio::post(io(), [self] { DispatchTurn(self); });
}

std::shared_ptr<PLT_SsdpListenTask> PLT_SsdpListenTask::Create(uint16_t port,
                                                               MachineResolver resolver) {
  return std::shared_ptr<PLT_SsdpListenTask>(new PLT_SsdpListenTask(port, std::move(resolver)));
}

PLT_SsdpListenTask::PLT_SsdpListenTask(uint16_t port, MachineResolver resolver)
    : port_(port),
      resolver_(resolver ? std::move(resolver) : MachineResolver(&net::linkLayerAddressOf)) {}

PLT_SsdpListenTask::~PLT_SsdpListenTask() { Stop(); }

int PLT_SsdpListenTask::Start() {
  if (running_) return NPT_ERROR_INVALID_STATE;
  auto impl = std::make_shared<Impl>();
  impl->task = weak_from_this();
  impl->resolver = resolver_;
  impl->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  impl->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int error = impl->fd < 0 || impl->wake < 0 ? errno : 0;
  const int one = 1;
  if (!error && ::setsockopt(impl->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    error = errno;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(port_);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!error && ::bind(impl->fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
    error = errno;
  if (error) {
    KSTNLogf(this, "WARNING: SSDP listener cannot bind port %u: %s", port_, std::strerror(error));
    return -1;
  }
  // As much as the kernel lets an unprivileged process have. SO_RCVBUFFORCE
  // is not tried: passing the administrator's cap is not ours to do.
  const int asked = kSocketReceiveBytes;
  (void)::setsockopt(impl->fd, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);

  std::vector<std::string> joined;
  for (const auto& interface : GetNetworkInterfaces()) {
    for (const auto& address : interface.addresses) {
      ip_mreq join{};
      int jerror = 0;
      if (::inet_pton(AF_INET, kSsdpGroupAddress, &join.imr_multiaddr) != 1 ||
          ::inet_pton(AF_INET, address.c_str(), &join.imr_interface) != 1)
        jerror = EINVAL;
      else if (::setsockopt(impl->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0)
        jerror = errno;
      if (jerror) {
        KSTNLogf(this, "WARNING: SSDP listener cannot join the group on %s: %s", address.c_str(),
                 std::strerror(jerror));
        continue;
      }
      joined.push_back(address);
    }
  }
  impl->reader = std::thread([impl] { impl->Read(impl); });
  {
    std::lock_guard lock(mutex_);
    joined_ = std::move(joined);
    impl_ = impl;
  }
  running_ = true;
  return 0;
}

void PLT_SsdpListenTask::Stop() {
  if (!running_.exchange(false)) return;
  std::shared_ptr<Impl> impl;
  {
    std::lock_guard lock(mutex_);
    impl = std::move(impl_);
  }
  if (!impl) return;
  impl->stopped = true;
  const uint64_t one = 1;
  (void)!::write(impl->wake, &one, sizeof one);
  if (impl->reader.joinable()) impl->reader.join();
  std::lock_guard lock(impl->mutex);
  impl->queues.Clear();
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
