// The server under clients that hold connections without using them: slow
// request heads, many connections from one host, readers that take nothing.
#include <unistd.h>

#include <memory>
#include <thread>

#include "../../KSTNModel/LogCapture.h"
#include "KSTNCommon/LogThrottle.h"
#include "KSTNDLNA/Server/KSTNHTTPServer.h"
#include "ServerTestSupport.h"
#include "platform/Clock.h"
#include "support/LogBounds.h"
#include "support/WaitUntil.h"

namespace kst::test {
namespace {

// A client that has sent part of a request head and holds its connection.
std::unique_ptr<RawClient> slowClient(uint16_t port, const std::string& from) {
  auto client = std::make_unique<RawClient>(port, from.c_str());
  client->send("GET /ping HTTP/1.1\r\nX-Slow: a");
  return client;
}

TEST_F(ServerTest, OneAddressHoldsAFewConnections) {
  environment_->setAlias("SamsungTV");
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 20; ++i) slow.push_back(slowClient(server_->port(), "127.0.0.2"));
  // The newest ones stay; the longest-waiting make room for them.
  EXPECT_TRUE(waitUntil(
      [&] { return server_->connectionCount() <= KSTNHTTPServer::kMaxConnectionsPerAddress; },
      10 * kNsPerSec));
  slow.front()->read(1, 2000);
  EXPECT_TRUE(slow.front()->eof());
  EXPECT_EQ(slow.back()->read(1, 200), "");
  EXPECT_FALSE(slow.back()->eof());
  // Another host, and the TV's, are served meanwhile.
  for (const char* from : {"127.0.0.3", "127.0.0.1"}) {
    RawClient other(server_->port(), from);
    other.send("GET /ping HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(other.readHead().starts_with("HTTP/1.1 200 OK")) << from;
  }
}

// Two hosts churn connections that send nothing: each keeps sixteen open and
// opens another as soon as one is closed (a newcomer takes the place of its
// host's longest-waiting one). The log grows under 1 MB a minute (38 MB in 60
// s before), a few lines per host an interval; a new host's first eviction is
// still logged at once.
TEST_F(ServerTest, ChurnedConnectionsLogAFewLinesAHost) {
  LogCapture log;
  const size_t before = log.text().size();
  const std::vector<std::string> churners = {"127.0.0.2", "127.0.0.3"};
  const int64_t elapsedNs = churnConnections(server_->port(), churners, 16, 3000);
  const std::string text = log.text().substr(before);
  EXPECT_TRUE(logGrewWithinBound(text.size(), elapsedNs));
  const size_t intervals = static_cast<size_t>(elapsedNs / LogThrottle::kIntervalNs) + 2;
  for (const auto& host : churners)
    EXPECT_LE(occurrences(text, "to make room for " + host), intervals) << host;

  std::vector<std::unique_ptr<RawClient>> newcomer;
  for (size_t i = 0; i <= KSTNHTTPServer::kMaxConnectionsPerAddress; ++i)
    newcomer.push_back(slowClient(server_->port(), "127.0.0.4"));
  EXPECT_TRUE(waitUntil([&] {
    return log.contains(
        "] HTTP server: closing an idle connection of 127.0.0.4 to make room for "
        "127.0.0.4\n");
  }));
}

// The connections' time-outs on a clock the test moves.
ManualClock& serverClock() {
  static auto* clock = new ManualClock;  // outlives every connection thread
  return *clock;
}

class ClockedServerTest : public ServerTest {
 protected:
  void configureServer(KSTNHTTPServer& server) override { server.setClock(serverClock()); }
  void advanceSeconds(int64_t s) { serverClock().advance(s * kNsPerSec); }
};

// The connections' clock stands still: the TV is served while every slow
// client still has its time, not once one of them has run out of it.
TEST_F(ClockedServerTest, SlowClientsNeverLockTheTVOut) {
  environment_->setAlias("SamsungTV");  // the current TV, at 127.0.0.1
  struct Case {
    const char* name;
    std::function<std::string(int)> address;
  } cases[] = {
      {"from the TV's own address", [](int) { return std::string("127.0.0.1"); }},
      {"from one other address", [](int) { return std::string("127.0.0.2"); }},
      {"from seventy addresses", [](int i) { return "127.0.1." + std::to_string(i + 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 70; ++i) slow.push_back(slowClient(server_->port(), c.address(i)));
    for (auto& s : slow) s->send("b");  // one byte now and then

    RawClient tv(server_->port());
    tv.send("GET /ping HTTP/1.1\r\n\r\n");
    EXPECT_EQ(tv.read(1, 10'000), "H");

    slow.clear();
    ASSERT_TRUE(waitUntil([&] { return server_->connectionCount() == 0; }, 10 * kNsPerSec));
  }
}

// Six hosts hold eight connections each on a ranged answer they read a few
// bytes of now and then: every place but the share kept for the hosts we
// serve (16 of 64; 8 for each other host). A reader that is not the current
// TV is still served: it takes the place of a reader below the floor rate
// (4 KB/s over 10 s of the answer waiting on it).
TEST_F(ClockedServerTest, SlowReadersOfARangedAnswerLeaveRoomForAnotherReader) {
  environment_->setAlias("SamsungTV");  // the current TV, at 127.0.0.1
  const auto file = server_->documentRoot() / "film.bin";
  { std::ofstream(file).put('x'); }
  ASSERT_EQ(::truncate(file.c_str(), 64ll << 20), 0);  // sparse: more than any reader takes
  constexpr size_t kHosts = 6, kEach = KSTNHTTPServer::kMaxConnectionsPerAddress;
  ASSERT_EQ(kHosts * kEach, KSTNHTTPServer::kMaxConnections - KSTNHTTPServer::kReservedForServed);
  std::vector<std::unique_ptr<RawClient>> slow;
  for (size_t h = 0; h < kHosts; ++h)
    for (size_t i = 0; i < kEach; ++i) {
      slow.push_back(std::make_unique<RawClient>(
          server_->port(), ("127.0.0." + std::to_string(11 + h)).c_str(), 4096));
      slow.back()->send("GET /film.bin HTTP/1.1\r\nRange: bytes=100-\r\n\r\n");
      ASSERT_TRUE(slow.back()->readHead().starts_with("HTTP/1.1 206 ")) << h << " " << i;
    }
  ASSERT_EQ(server_->connectionCount(), kHosts * kEach);
  // Over three windows of the floor, a few bytes read each second: the first
  // window holds what the sockets took at once, a later one what was read.
  for (int second = 0; second < 35; ++second) {
    for (auto& reader : slow) reader->read(16, 0);
    advanceSeconds(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  RawClient other(server_->port(), "127.0.0.30");
  other.send("GET /ping HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(other.readHead().starts_with("HTTP/1.1 200 OK")) << "another reader was locked out";
  // It took one reader's place, no more (its own ended with its answer).
  EXPECT_TRUE(
      waitUntil([&] { return server_->connectionCount() == kHosts * kEach - 1; }, 10 * kNsPerSec))
      << server_->connectionCount();
  slow.clear();
  std::filesystem::remove(file);
}

TEST_F(ClockedServerTest, ARequestMustArriveWholeWithinTenSeconds) {
  RawClient slow(server_->port());
  ASSERT_TRUE(waitUntil([&] { return server_->connectionCount() == 1; }, 5 * kNsPerSec));
  slow.send("GET /ping HTTP/1.1\r\n");
  // A byte a second does not keep it open: the deadline runs from the accept.
  for (int second = 0; second < 9; ++second) {
    slow.send("X");
    advanceSeconds(1);
  }
  EXPECT_EQ(slow.read(1, 200), "");
  EXPECT_FALSE(slow.eof());
  advanceSeconds(1);
  slow.read(1, 5000);
  EXPECT_TRUE(slow.eof());

  // A keep-alive connection's next request has its own ten seconds from its first byte.
  RawClient kept(server_->port());
  kept.send("HEAD /ping HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(kept.readHead().starts_with("HTTP/1.1 200 OK"));
  advanceSeconds(100);  // idle, within the keep-alive time
  kept.send("HEAD /ping HTTP/1.1\r\n");
  advanceSeconds(9);
  kept.send("\r\n");
  EXPECT_TRUE(kept.readHead().starts_with("HTTP/1.1 200 OK"));
}

TEST_F(ClockedServerTest, ReadersThatTakeNothingAreClosedAfterTheWriteTimeout) {
  environment_->setAlias("SamsungTV");  // the TV's host may hold more than a few
  // A large sparse file: the server can always write more than a reader takes.
  const auto file = server_->documentRoot() / "big.bin";
  ASSERT_EQ(::truncate(file.c_str(), 0), -1);  // not there yet
  { std::ofstream(file).put('x'); }
  ASSERT_EQ(::truncate(file.c_str(), 1ll << 30), 0);

  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 10; ++i) {
    stalled.push_back(std::make_unique<RawClient>(server_->port(), "127.0.0.1", 4096));
    stalled.back()->send("GET /big.bin HTTP/1.1\r\n\r\n");
    // Its answer has begun; from here on it reads nothing.
    ASSERT_TRUE(stalled.back()->readHead().starts_with("HTTP/1.1 200 OK"));
  }
  ASSERT_EQ(server_->connectionCount(), 10u);
  // Still open while they might yet read.
  advanceSeconds(30);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server_->connectionCount(), 10u);
  // Each connection is closed once it has waited 60 s for its reader to take a byte.
  EXPECT_TRUE(waitUntil(
      [&] {
        advanceSeconds(61);
        return server_->connectionCount() == 0;
      },
      30 * kNsPerSec));
  EXPECT_EQ(curl(base_ + "/ping").output, "pong");
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace kst::test
