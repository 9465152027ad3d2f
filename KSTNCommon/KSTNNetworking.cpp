#include "KSTNCommon/KSTNNetworking.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNNotifications.h"
#include "platform/Settings.h"
#include "platform/Thread.h"
#include "platform/net/Interfaces.h"

namespace kst {
namespace {

namespace asio = boost::asio;

struct NetworkThread {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  std::thread thread;
  std::atomic<bool> running{false};

  NetworkThread() {
    thread = std::thread([this] {
      setCurrentThreadName("kst-network");
      running = true;
      context.run();
    });
    thread.detach();  // lives for the process
  }
};

NetworkThread& networkThread() {
  static auto* t = new NetworkThread;
  return *t;
}

// Reads rtnetlink messages on the network thread; every batch triggers a refresh.
class NetlinkWatcher : public std::enable_shared_from_this<NetlinkWatcher> {
 public:
  explicit NetlinkWatcher(asio::io_context& io) : stream_(io) {}

  bool open() {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return false;
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return false;
    }
    stream_.assign(fd);
    return true;
  }

  void read() {
    stream_.async_wait(
        asio::posix::stream_descriptor::wait_read, [self = shared_from_this()](auto ec) {
          if (ec) return;
          char buf[8192];
          while (::recv(self->stream_.native_handle(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
          }
          KSTNNetworking::instance().refresh();
          self->read();
        });
  }

 private:
  asio::posix::stream_descriptor stream_;
};

}  // namespace

KSTNNetworking& KSTNNetworking::instance() {
  static auto* n = new KSTNNetworking;  // never destroyed
  return *n;
}

KSTNNetworking::Choice KSTNNetworking::readInterfaces() {
  std::string wanted = Settings::standard().getString(kInterfaceSettingKey, "");
  if (wanted.empty()) wanted = net::defaultRouteInterface().value_or("");
  if (wanted.empty()) return {};
  for (const auto& ia : net::ipv4Interfaces())
    if (ia.name == wanted && ia.up) return {ia.ipv4, ia.name};
  return {};
}

std::optional<std::string> KSTNNetworking::wifiIPAddress() {
  std::lock_guard lock(mutex_);
  if (override_) return override_;
  if (!cached_ || !current_.address) {
    current_ = readInterfaces();
    cached_ = true;
  }
  return current_.address;
}

std::optional<std::string> KSTNNetworking::interfaceName() {
  std::lock_guard lock(mutex_);
  if (!cached_) {
    current_ = readInterfaces();
    cached_ = true;
  }
  return current_.interface;
}

void KSTNNetworking::refresh() {
  Choice fresh = readInterfaces();
  bool changed;
  {
    std::lock_guard lock(mutex_);
    changed =
        !cached_ || fresh.address != current_.address || fresh.interface != current_.interface;
    current_ = fresh;
    cached_ = true;
  }
  if (changed) {
    KSTNLog(this, "Network address changed: " + fresh.address.value_or("(none)") + " on " +
                      fresh.interface.value_or("(none)"));
    KSTNNotifications::Post(kAddressChangedNotification, this);
  }
}

void KSTNNetworking::setAddressOverride(std::optional<std::string> address) {
  std::lock_guard lock(mutex_);
  override_ = std::move(address);
}

asio::io_context& KSTNNetworking::networkContext() { return networkThread().context; }

bool KSTNNetworking::networkThreadRunning() { return networkThread().running; }

void KSTNNetworking::startMonitoring() {
  {
    std::lock_guard lock(mutex_);
    if (monitoring_) return;
    monitoring_ = true;
  }
  auto watcher = std::make_shared<NetlinkWatcher>(networkContext());
  if (!watcher->open()) {
    KSTNLog(this, "WARNING: cannot watch network changes (netlink)");
    return;
  }
  asio::post(networkContext(), [watcher] { watcher->read(); });
}

}  // namespace kst
