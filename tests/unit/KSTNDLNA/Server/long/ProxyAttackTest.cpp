// The media proxy under the attack any host on the network can make: many
// addresses, each holding as many connections as it may, dribbling request
// heads a byte at a time and taking every place it loses again at once, for a
// minute. In a network namespace of its own, where 127.0.0.0/8 gives each
// attacker an address and the TV has 127.0.0.1.
#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "../ServerTestSupport.h"
#include "KSTNDLNA/Server/KSTNProxyService.h"
#include "support/HeapInUse.h"
#include "support/LoopbackHttpServer.h"
#include "support/PrivateNetwork.h"

namespace kst {
namespace {

constexpr int kAddresses = 100;
constexpr int kPerAddress = 8;
constexpr int64_t kByteEveryMs = 300;
constexpr int64_t kAttackSec = 60;
constexpr size_t kMiB = 1u << 20;

size_t residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  size_t kb = 0;
  while (status >> key)
    if (key == "VmRSS:" && status >> kb) break;
  return kb * 1024;
}

// Every attacker's connections on one thread: each takes a lost place again
// at once and sends the next byte of its head every kByteEveryMs.
class Attackers {
 public:
  explicit Attackers(uint16_t port) : port_(port), slots_(kAddresses * kPerAddress) {
    thread_ = std::thread([this] { run(); });
  }
  ~Attackers() {
    stop_ = true;
    thread_.join();
    for (auto& s : slots_)
      if (s.fd >= 0) ::close(s.fd);
  }
  Attackers(const Attackers&) = delete;
  Attackers& operator=(const Attackers&) = delete;

  uint64_t opened() const { return opened_; }
  uint64_t closed() const { return closed_; }

 private:
  struct Slot {
    int fd = -1;
    bool connecting = false;
    size_t sent = 0;
  };

  void open(size_t i) {
    Slot& s = slots_[i];
    s = Slot{};
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(0x7f000002 + static_cast<uint32_t>(i / kPerAddress));
    ::bind(s.fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int r = ::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    s.connecting = r != 0 && errno == EINPROGRESS;
    ++opened_;
    if (r != 0 && !s.connecting) lost(i);
  }

  void lost(size_t i) {
    ::close(slots_[i].fd);
    slots_[i].fd = -1;
    ++closed_;
  }

  void run() {
    const std::string head =
        "GET /proxy/0123456789abcdef0123456789abcdef.mp4 HTTP/1.1\r\nHost: tv\r\n\r\n";
    auto nextByte = std::chrono::steady_clock::now();
    std::vector<pollfd> fds(slots_.size());
    char sink[512];
    while (!stop_) {
      for (size_t i = 0; i < slots_.size(); ++i)
        if (slots_[i].fd < 0) open(i);
      for (size_t i = 0; i < slots_.size(); ++i)
        fds[i] = {slots_[i].fd, static_cast<short>(slots_[i].connecting ? POLLOUT : POLLIN), 0};
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
          nextByte - std::chrono::steady_clock::now());
      ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 50)));
      for (size_t i = 0; i < slots_.size(); ++i) {
        Slot& s = slots_[i];
        if (!fds[i].revents) continue;
        if (s.connecting) {
          int error = 0;
          socklen_t len = sizeof error;
          ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &len);
          s.connecting = false;
          if (error) lost(i);
          continue;
        }
        const ssize_t n = ::recv(s.fd, sink, sizeof sink, 0);
        if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) lost(i);
      }
      if (std::chrono::steady_clock::now() < nextByte) continue;
      nextByte += std::chrono::milliseconds(kByteEveryMs);
      for (auto& s : slots_) {
        if (s.fd < 0 || s.connecting) continue;
        const char c = head[s.sent++ % head.size()];
        (void)::send(s.fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    }
  }

  const uint16_t port_;
  std::vector<Slot> slots_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> opened_{0}, closed_{0};
  std::thread thread_;
};

TEST(ProxyAttack, AMinuteOfDribbledHeadsFromAHundredAddressesLeavesTheTVServed) {
  if (!test::RunInPrivateNetwork(test::Topology::kLoopback, kAttackSec + 180)) return;
  ASSERT_TRUE(test::useLoopbackAndBuiltInCapabilities());
  auto body = std::make_shared<const std::string>(kMiB, 'k');
  test::LoopbackHttpServer origin(
      [&](const test::RecordedRequest& r) { return test::rangeResponse(r, body, "video/mp4"); });
  KSTNProxyService proxy;
  ASSERT_TRUE(test::startLoopbackProxy(proxy, origin.port()));
  auto item = KSTNMediaItem::initWithUri(origin.baseURL() + "/film.mp4", "film");
  auto film = proxy.createContextForMediaItem(item);
  auto tv = std::make_shared<test::TestRendererDevice>(1);
  tv->setHost("127.0.0.1");
  film->setRequestingRendererDevice(tv);
  // A TV waits some seconds for an answer; under the flood its connection
  // waits its turn behind the attackers' in the accept queue.
  constexpr int kTVPatienceMs = 20'000;
  int64_t slowestMs = 0;
  auto fetch = [&] {
    const auto start = std::chrono::steady_clock::now();
    test::RawClient client(proxy.portNumber());
    client.send("GET /proxy/" + film->token() + " HTTP/1.1\r\nHost: tv\r\n\r\n");
    // The first byte may take the TV's patience, then the rest of the head:
    // two statements, since the operands of one `+` run in either order.
    std::string head = client.read(1, kTVPatienceMs);
    head += client.readHead();
    const bool whole =
        head.starts_with("HTTP/1.1 200") && client.read(kMiB + 1, kTVPatienceMs).size() == kMiB;
    slowestMs = std::max<int64_t>(slowestMs, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - start)
                                                 .count());
    return whole;
  };
  ASSERT_TRUE(fetch());
  slowestMs = 0;

  const size_t rssBefore = residentBytes(), heapBefore = test::heapInUse();
  size_t rssPeak = rssBefore, heapPeak = heapBefore;
  size_t fetches = 0, served = 0;
  uint64_t opened = 0, closed = 0;
  {
    Attackers attackers(proxy.portNumber());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kAttackSec);
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      ++fetches;
      served += fetch();
      rssPeak = std::max(rssPeak, residentBytes());
      heapPeak = std::max(heapPeak, test::heapInUse());
    }
    opened = attackers.opened();
    closed = attackers.closed();
  }
  const size_t rssAfter = residentBytes(), heapAfter = test::heapInUse();
  std::printf(
      "proxy attack: %d addresses x %d connections, a byte every %lld ms for %lld s: %llu "
      "connections opened, %llu closed by the proxy; the TV's fetches served: %zu of %zu, the "
      "slowest in %lld ms; RSS "
      "%zu MiB before, %zu MiB at most, %zu MiB after; heap in use %zu MiB before, %zu MiB at "
      "most, %zu MiB after\n",
      kAddresses, kPerAddress, static_cast<long long>(kByteEveryMs),
      static_cast<long long>(kAttackSec), static_cast<unsigned long long>(opened),
      static_cast<unsigned long long>(closed), served, fetches, static_cast<long long>(slowestMs),
      rssBefore / kMiB, rssPeak / kMiB, rssAfter / kMiB, heapBefore / kMiB, heapPeak / kMiB,
      heapAfter / kMiB);
  EXPECT_EQ(served, fetches);
  EXPECT_GT(closed, static_cast<uint64_t>(kAddresses * kPerAddress));
  // The allocator's own count is the bound; the resident size also holds what
  // a sanitizer keeps of freed memory (its quarantine), so it is only kept
  // from growing without end.
  EXPECT_LT(heapPeak, heapBefore + 64 * kMiB);
  EXPECT_LT(rssPeak, rssBefore + 1024 * kMiB);
  EXPECT_TRUE(fetch());
  proxy.stop();
}

}  // namespace
}  // namespace kst
