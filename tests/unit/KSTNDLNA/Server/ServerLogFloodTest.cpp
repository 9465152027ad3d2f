// What a peer's repeated requests write to the log, server by server: each
// path it can repeat (a small head and a reset, a request for what is not
// there, a malformed head) gives at most one line of each kind per host an
// interval, plus the count of the rest. Real sockets on loopback, real time.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../../KSTNModel/LogCapture.h"
#include "KSTNCommon/LogThrottle.h"
#include "KSTNDLNA/Server/KSTNHTTPServer.h"
#include "KSTNDLNA/Server/KSTNProxyService.h"
#include "ServerTestSupport.h"
#include "support/LogBounds.h"
#include "support/WaitUntil.h"

namespace kst::test {
namespace {

class ServerLogFloodTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    proxy_ = std::make_unique<KSTNProxyService>();
    ASSERT_TRUE(startLoopbackProxy(*proxy_, 9));
  }
  void TearDown() override {
    proxy_.reset();
    ServerTest::TearDown();
  }
  std::unique_ptr<KSTNProxyService> proxy_;
};

// One event of a path from a host.
struct FloodPath {
  const char* name;
  std::function<void(const std::string& from)> once;
  // Texts of the lines the path gives, one per kind.
  std::vector<std::string> lines;
};

// A small head, then a reset once the server holds the connection.
void headAndReset(uint16_t port, const std::string& from, const std::string& head,
                  const std::function<size_t()>& held) {
  ASSERT_TRUE(waitUntil([&] { return held() == 0; }));
  RawClient client(port, from.c_str());
  client.send(head.substr(0, head.size() - 2));
  ASSERT_TRUE(waitUntil([&] { return held() == 1; }));
  client.send("\r\n");
  client.reset();
}

void askAndRead(uint16_t port, const std::string& from, const std::string& head) {
  RawClient client(port, from.c_str());
  client.send(head);
  client.readHead();
}

TEST_F(ServerLogFloodTest, EachRepeatedPathLogsALineAHostAndKindAnInterval) {
  const std::string small = "GET /x HTTP/1.1\r\nHost: tv\r\n\r\n";
  const std::vector<FloodPath> paths = {
      {"proxy: small heads and resets",
       [&](const std::string& from) {
         auto& proxy = *proxy_;
         headAndReset(proxy.portNumber(), from, small, [&] { return proxy.connections().size(); });
       },
       {"GET /x HTTP/1.1", "Invalid URL. Sending 404 response.", "Socket disconnected with error:",
        "Connection closed. Reason:", "Proxy connection closed: ", "new proxy connection from: "}},
      {"proxy: small heads answered 404",
       [&](const std::string& from) { askAndRead(proxy_->portNumber(), from, small); },
       {"GET /x HTTP/1.1", "Invalid URL. Sending 404 response.",
        "Connection closed. Reason:", "Proxy connection closed: "}},
      {"streaming server: small heads and resets",
       [&](const std::string& from) {
         auto& server = *server_;
         headAndReset(server.port(), from, "GET /hls/nothing.m3u8 HTTP/1.1\r\nHost: tv\r\n\r\n",
                      [&] { return server.connectionCount(); });
       },
       {"HTTP request:", "No HLS stream is served at "}},
      {"streaming server: requests for what is not there",
       [&](const std::string& from) {
         askAndRead(server_->port(), from, "GET /hls_native/none HTTP/1.1\r\nHost: tv\r\n\r\n");
       },
       {"HTTP request:", "No HLS playlist is served at "}},
      {"streaming server: malformed heads",
       [&](const std::string& from) {
         askAndRead(server_->port(), from, "GET / HTTP/1.1\r\nNo colon here\r\n\r\n");
       },
       {"refusing a malformed or oversized request of "}},
  };
  constexpr int kEvents = 40;
  int firstHost = 2;
  for (const auto& path : paths) {
    SCOPED_TRACE(path.name);
    // Hosts of its own: the throttle's intervals of the last path may still run.
    const std::vector<std::string> hosts = {"127.0.0." + std::to_string(firstHost),
                                            "127.0.0." + std::to_string(firstHost + 1)};
    firstHost += 2;
    LogCapture log;
    const size_t before = log.text().size();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kEvents; ++i)
      for (const auto& host : hosts) path.once(host);
    ASSERT_TRUE(waitUntil([&] { return proxy_->connections().empty(); }));
    const int64_t elapsedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now() - start)
                                  .count();
    const std::string text = log.text().substr(before);
    const size_t intervals = static_cast<size_t>(elapsedNs / LogThrottle::kIntervalNs) + 2;
    EXPECT_GT(occurrences(text, path.lines.front()), 0u) << path.lines.front();
    for (const auto& line : path.lines)
      EXPECT_LE(occurrences(text, line), hosts.size() * intervals) << line;
    EXPECT_TRUE(logGrewWithinBound(text.size(), elapsedNs));
  }
}

}  // namespace
}  // namespace kst::test
