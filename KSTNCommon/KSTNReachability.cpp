/*
 * Works out from the routing table how an address or the Internet can be reached, and reports
 * network changes. The factories set the address and mode; reachabilityFlags() turns a route into
 * flags, and the status functions reduce the flags to one value. A Watcher waits on a netlink
 * socket on the network thread and runs the handler, which startNotifier() extends with a
 * notification. Objects have to be owned by a shared_ptr, as the factories arrange, or that
 * notification finds no object and is not sent.
 */
#include "KSTNCommon/KSTNReachability.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>
#include <mutex>

#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNNetworking.h"
#include "platform/NotificationCenter.h"
#include "platform/net/Interfaces.h"
#include "platform/net/Routes.h"

namespace kst {

namespace asio = boost::asio;

// Reads rtnetlink change messages on the network thread; every batch calls onChange.
struct KSTNReachability::Watcher : std::enable_shared_from_this<Watcher> {
  explicit Watcher(asio::io_context& io) : stream(io) {}

  bool open() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return false;
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    // Link, IPv4 address and IPv4 route changes wake the watcher; IPv6 address and route changes
    // do not.
    addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return false;
    }
    // From here the stream owns the descriptor and closes it.
    stream.assign(fd);
    return true;
  }

  void read() {
    stream.async_wait(asio::posix::stream_descriptor::wait_read, [self = shared_from_this()](
                                                                     boost::system::error_code ec) {
      if (ec || self->stopped) return;
      char buf[8192];
      // The content does not matter, so the socket is emptied and several messages lead to one
      // call; left unread, they would make the next wait fire at once.
      while (::recv(self->stream.native_handle(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
      }
      std::function<void()> handler;
      {
        std::lock_guard lock(self->mutex);
        // Copied so that the handler runs without the mutex and may itself set a new handler or
        // stop the watch.
        handler = self->onChange;
      }
      if (handler) handler();
      if (!self->stopped) self->read();
    });
  }

  asio::posix::stream_descriptor stream;
  std::atomic<bool> stopped{false};
  std::mutex mutex;
  std::function<void()> onChange;
};

namespace {

constexpr in_addr_t kLinkLocalNetwork = 0xA9FE0000;  // 169.254.0.0

}  // namespace

KSTNReachability::KSTNReachability(in_addr address, bool internet, bool localWiFi)
    : address_(address), internet_(internet), localWiFi_(localWiFi) {}

KSTNReachability::~KSTNReachability() { stopNotifier(); }

std::shared_ptr<KSTNReachability> KSTNReachability::reachabilityWithHostName(
    const std::string& host) {
  auto address = net::parseIPv4(host);
  if (!address) return nullptr;
  return reachabilityWithAddress(*address);
}

std::shared_ptr<KSTNReachability> KSTNReachability::reachabilityWithAddress(in_addr address) {
  return std::shared_ptr<KSTNReachability>(new KSTNReachability(address, false, false));
}

std::shared_ptr<KSTNReachability> KSTNReachability::reachabilityForInternetConnection() {
  return std::shared_ptr<KSTNReachability>(new KSTNReachability(in_addr{}, true, false));
}

std::shared_ptr<KSTNReachability> KSTNReachability::reachabilityForLocalWiFi() {
  in_addr a{};
  a.s_addr = htonl(kLinkLocalNetwork);
  return std::shared_ptr<KSTNReachability>(new KSTNReachability(a, false, true));
}

void KSTNReachability::setChangeHandler(std::function<void()> handler) {
  if (!watcher_) watcher_ = std::make_shared<Watcher>(KSTNNetworking::networkContext());
  std::lock_guard lock(watcher_->mutex);
  watcher_->onChange = std::move(handler);
}

bool KSTNReachability::startNotifier() {
  if (!watcher_) watcher_ = std::make_shared<Watcher>(KSTNNetworking::networkContext());
  if (watcher_->stream.is_open()) return true;
  if (!watcher_->open()) {
    KSTNLog(this, "WARNING: cannot watch network changes (netlink)");
    return false;
  }
  // The callback's own work, then the notification for anyone else who listens.
  std::weak_ptr<KSTNReachability> weak = weak_from_this();
  {
    std::lock_guard lock(watcher_->mutex);
    // Wrapping happens only after a successful open, so a failed start keeps the plain handler and
    // can be retried. The weak pointer avoids a cycle in which the watcher keeps its owner alive.
    auto own = std::move(watcher_->onChange);
    watcher_->onChange = [own = std::move(own), weak] {
      if (own) own();
      if (auto self = weak.lock())
        NotificationCenter::defaultCenter().post({kChangedNotification, self.get(), {}});
    };
  }
  asio::post(KSTNNetworking::networkContext(), [w = watcher_] { w->read(); });
  return true;
}

void KSTNReachability::stopNotifier() {
  if (!watcher_) return;
  // Leaves watcher_ null, so a second stop or the destructor does nothing, and a later start needs
  // its handler set again. The posted closure keeps the watcher alive until its socket is closed.
  auto w = std::move(watcher_);
  w->stopped = true;
  // The descriptor belongs to the network thread: close it there.
  asio::post(KSTNNetworking::networkContext(), [w] {
    boost::system::error_code ec;
    w->stream.close(ec);
  });
}

std::optional<uint32_t> KSTNReachability::reachabilityFlags() const {
  if (internet_) {
    // A default route means traffic can leave the attached networks.
    return net::defaultRouteInterface() ? kReachable : 0u;
  }
  // No route gives 0. A gateway route gives kReachable alone, a route without one adds kIsDirect,
  // and a local route sets kIsDirect whether or not it has a gateway.
  auto route = net::routeTo(address_);
  if (!route) return 0u;
  uint32_t flags = kReachable;
  if (!route->hasGateway) flags |= kIsDirect;
  if (route->local) flags |= kIsLocalAddress | kIsDirect;
  return flags;
}

int KSTNReachability::currentReachabilityStatus() const {
  auto flags = reachabilityFlags();
  if (!flags) return kNotReachable;
  return localWiFi_ ? localWiFiStatusForFlags(*flags) : networkStatusForFlags(*flags);
}

bool KSTNReachability::connectionRequired() const {
  auto flags = reachabilityFlags();
  return flags && (*flags & kConnectionRequired);
}

// kIsDirect appears twice, as W and as d: reachable and direct together print as "WR ------d".
std::string KSTNReachability::flagStatusLine(uint32_t flags, const char* operation) {
  auto bit = [&](uint32_t mask, char letter) { return (flags & mask) ? letter : '-'; };
  std::string line = "KSTNReachability Flag Status: ";
  line += bit(kIsDirect, 'W');
  line += bit(kReachable, 'R');
  line += ' ';
  line += bit(kTransientConnection, 't');
  line += bit(kConnectionRequired, 'c');
  line += bit(kConnectionOnTraffic, 'C');
  line += bit(kInterventionRequired, 'i');
  line += bit(kConnectionOnDemand, 'D');
  line += bit(kIsLocalAddress, 'l');
  line += bit(kIsDirect, 'd');
  line += ' ';
  line += operation;
  line += '\n';
  return line;
}

// The later tests override the earlier ones. kReachable alone gives kReachableStatus, and adding
// kIsDirect gives kReachableDirect, even when a connection is required.
int KSTNReachability::networkStatusForFlags(uint32_t flags) {
  KSTNLog(LogSender::forClass("KSTNReachability"), flagStatusLine(flags, "networkStatusForFlags"));
  if (!(flags & kReachable)) return kNotReachable;
  int status = kNotReachable;
  if (!(flags & kConnectionRequired)) status = kReachableStatus;
  if ((flags & (kConnectionOnDemand | kConnectionOnTraffic)) && !(flags & kInterventionRequired))
    status = kReachableStatus;
  if (flags & kIsDirect) status = kReachableDirect;
  return status;
}

int KSTNReachability::localWiFiStatusForFlags(uint32_t flags) {
  KSTNLog(LogSender::forClass("KSTNReachability"),
          flagStatusLine(flags, "localWiFiStatusForFlags"));
  return (flags & kReachable) && (flags & kIsDirect) ? kReachableStatus : kNotReachable;
}

namespace {

// No name is looked up: a URL without a scheme, or with a host name or an IPv6 host, gives no
// flags and both callers answer false.
std::optional<uint32_t> flagsForURLHost(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->host_type() != boost::urls::host_type::ipv4) return std::nullopt;
  auto reachability = KSTNReachability::reachabilityWithHostName(parsed->host_address());
  if (!reachability) return std::nullopt;
  return reachability->reachabilityFlags();
}

}  // namespace

// Also true for the machine's own addresses, since a local route sets kIsDirect too.
bool KSTNReachability::isLocalNetworkURL(const std::string& url) {
  auto flags = flagsForURLHost(url);
  return flags && (*flags & kIsDirect);
}

bool KSTNReachability::isLocalURL(const std::string& url) {
  auto flags = flagsForURLHost(url);
  return flags && (*flags & kIsLocalAddress);
}

}  // namespace kst
