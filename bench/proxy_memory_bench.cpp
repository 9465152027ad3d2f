// The media proxy's memory under renderers that read nothing: an endless
// origin on loopback (the tests' LoopbackHttpServer, in this process), 15
// connections from the TV's address that send their request and never read
// (the 16th the proxy allows one address streams beside them), then all of
// them closed. Our process's resident memory (VmRSS) is read at
// each step. Printed as "name value" lines:
//
//   proxy_rss_mb_idle             before any connection
//   proxy_rss_mb_held             the 15 connections paused, the origin at rest
//   proxy_rss_mb_after_close      a few seconds after they were closed
//   proxy_origin_mb_per_reader    what the origin sent per connection (queue
//                                 and kernel socket buffers on both hops)
//   proxy_stream_mb_per_s         a normal reader beside them, 512 MiB
//
// Run by hand from the release build; never in CI.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KSTNCommon/KSTNNetworking.h"
#include "KSTNDLNA/Server/KSTNProxyService.h"
#include "KSTNModel/KSTNRendererDevice.h"
#include "KSTNModel/MediaItems/KSTNMediaItem.h"
#include "support/LoopbackHttpServer.h"

namespace {

using namespace kst;

constexpr int kReaders = 15;
constexpr double kMiB = 1024.0 * 1024.0;

double rssMiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return -1;
}

// A blocking loopback client that sends one request.
int connectAndAsk(uint16_t port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  return fd;
}

struct Renderer : KSTNRendererDevice {
  int32_t mrType() const override { return 1; }
};

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

int main() {
  KSTNNetworking::instance().setAddressOverride("127.0.0.1");
  test::LoopbackHttpServer origin([](const test::RecordedRequest&) {
    test::CannedResponse c{200, {{"Content-Type", "video/mp2t"}}};
    c.endless = true;
    return c;
  });
  KSTNProxyService proxy;
  proxy.setPortRange(0, 1);
  proxy.setListenAddress("127.0.0.1");
  proxy.setAllowedDestinations({"127.0.0.1:" + std::to_string(origin.port())});
  if (!proxy.start()) {
    std::fprintf(stderr, "the proxy did not start\n");
    return 1;
  }
  auto item = KSTNMediaItem::initWithUri(origin.baseURL() + "/live.ts", "live");
  auto context = proxy.createContextForMediaItem(item);
  auto device = std::make_shared<Renderer>();
  device->setHost("127.0.0.1");
  context->setRequestingRendererDevice(device);
  const std::string request = "GET /proxy/" + context->token() + " HTTP/1.1\r\nHost: tv\r\n\r\n";
  sleepMs(500);
  const double idle = rssMiB();

  std::vector<int> readers;
  readers.reserve(kReaders);
  for (int i = 0; i < kReaders; ++i) readers.push_back(connectAndAsk(proxy.portNumber(), request));
  // The origin comes to rest once every connection is paused.
  uint64_t last = 0;
  for (int still = 0; still < 4;) {
    sleepMs(500);
    const uint64_t now = origin.bodyBytesWritten();
    still = now == last ? still + 1 : 0;
    last = now;
  }
  const double held = rssMiB();
  const double perReader = static_cast<double>(last) / kReaders / kMiB;

  // A normal reader beside them.
  const int normal = connectAndAsk(proxy.portNumber(), request);
  std::vector<char> buffer(1 << 20);
  size_t got = 0;
  const auto start = std::chrono::steady_clock::now();
  while (got < (size_t{512} << 20)) {
    pollfd p{normal, POLLIN, 0};
    if (poll(&p, 1, 10'000) <= 0) break;
    const ssize_t n = recv(normal, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(normal);

  for (int fd : readers) close(fd);
  for (int i = 0; i < 100 && !proxy.connections().empty(); ++i) sleepMs(50);
  sleepMs(3000);
  const double after = rssMiB();

  std::printf("proxy_rss_mb_idle %.1f\n", idle);
  std::printf("proxy_rss_mb_held %.1f\n", held);
  std::printf("proxy_rss_mb_after_close %.1f\n", after);
  std::printf("proxy_origin_mb_per_reader %.1f\n", perReader);
  std::printf("proxy_stream_mb_per_s %.1f\n", static_cast<double>(got) / kMiB / seconds);
  proxy.stop();
  return 0;
}
