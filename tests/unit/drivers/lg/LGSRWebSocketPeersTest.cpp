// The LG WebSocket client against real peers on loopback: a python3-websockets
// server over TLS, an openssl s_server that never answers the upgrade, and TLS
// peers with certificates made by openssl for the walk and the pin.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <sstream>

#include "LGSRWebSocketTestSupport.h"
#include "drivers/lg/LGTVCertificatePins.h"
#include "platform/Settings.h"
#include "support/ScriptedTLSPeer.h"

namespace kst {
namespace {

using test::ScriptedTLSPeer;

// A file that does not exist yet reads as an empty string, not as an error, so the log can be
// polled before the peer has written to it.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An echo server; "ping:N" makes it ping with N bytes and log the pong,
// "close" closes with 1001 "bye", "big" sends 17 MiB. The first message and
// the close it saw are logged.
constexpr const char* kEchoServer = R"PY(
import asyncio, ssl, sys, websockets

def log(line):
    print(line, flush=True)

async def handler(ws, path=None):
    try:
        log("FIRST " + await ws.recv())
        async for msg in ws:
            if isinstance(msg, str) and msg.startswith("ping:"):
                n = int(msg[5:])
                await (await ws.ping(b"q" * n))
                log("PONG %d" % n)
            elif msg == "close":
                await ws.close(1001, "bye")
            elif msg == "big":
                await ws.send(b"z" * (17 * 1024 * 1024))
            else:
                await ws.send(msg)
    except websockets.ConnectionClosed:
        pass
    log("CLOSED %s" % ws.close_code)

async def main():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=ctx, max_size=None,
                                ping_interval=None) as server:
        log("PORT %d" % server.sockets[0].getsockname()[1])
        await asyncio.Future()

asyncio.run(main())
)PY";

// Stops the peer process however the test ends.
struct ProcessGuard {
  // The result of startProcess. Zero or less means that nothing was started, and the destructor
  // then stops nothing, so a guard may be built before the pid is checked.
  pid_t pid;
  ~ProcessGuard() {
    if (pid > 0) test::StopProcess(pid);
  }
};

class LGSRWebSocketPeersTest : public test::LGSRWebSocketFixture {
 protected:
  // Polls the peer's log (real time) for a line.
  bool waitForLine(const std::filesystem::path& log, const std::string& line, int realMs = 20000) {
    // Rereads the whole log on each poll and matches any substring, so text from an earlier
    // connection to the same server counts as well. Callers pick strings that only the step they
    // wait for can write.
    return runUntil([&] { return readFile(log).find(line) != std::string::npos; }, realMs);
  }
};

// One server process serves both connections of this test. The port, the hello, the pong and the
// last close code are read from its log, the echoes and the first close from the delegate.
TEST_F(LGSRWebSocketPeersTest, PythonWebsocketsServerOverTLS) {
  const auto cert = test::makeSelfSigned("python", "webOS TV");
  const auto dir = test::freshDirectory("python-ws");
  const auto script = dir / "echo.py", log = dir / "server.log";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // script before python3 starts to read it.
  std::ofstream(script) << kEchoServer;
  const pid_t server = test::startProcess(
      {"/usr/bin/python3", script.string(), cert.cert.string(), cert.key.string()}, log.string());
  // Built before the assertions, because a failed ASSERT returns from the test at once and the
  // process must still be stopped.
  ProcessGuard guard{server};
  ASSERT_GT(server, 0);
  // The server binds port 0 and the system picks the number, so the log is the only place to learn
  // it. The line also shows that the server is listening.
  ASSERT_TRUE(waitForLine(log, "PORT ")) << readFile(log);
  const std::string text = readFile(log);
  // Skips the five characters of "PORT "; stoi then stops at the first character that is no digit,
  // so "PORT 40123" followed by a newline gives 40123.
  const std::string url =
      "wss://127.0.0.1:" + std::to_string(std::stoi(text.substr(text.find("PORT ") + 5)));

  auto client = openClient(url);
  ASSERT_TRUE(waitForEvents(1)) << readFile(log);
  EXPECT_EQ(delegate_->events[0], "open");
  // The handler logs its first message without echoing it, so the hello adds no text event to the
  // count below. The newline makes the match reach the end of the hello.
  ASSERT_TRUE(waitForLine(log, std::string("FIRST ") + LGSRWebSocket::kHelloMessage + "\n"));

  // Sizes on both sides of each change in the frame's length form: up to 125 fits the 7-bit field,
  // 126 to 65535 takes 16 bits, 65536 and more takes 64. Zero is the empty message and 1 << 20 is
  // 1 MiB.
  const std::vector<size_t> sizes = {0, 125, 126, 65535, 65536, 1 << 20};
  for (size_t size : sizes) {
    std::string message(size, 'm');
    // A pattern that changes with the position shows bytes that were moved or swapped, which a
    // message of equal letters would hide.
    for (size_t i = 0; i < size; ++i) message[i] = static_cast<char>('a' + i % 26);
    client->send(LGSRMessage(std::in_place_index<0>, message));
  }
  // One "open" and six echoes make 7 events.
  ASSERT_TRUE(waitForEvents(1 + sizes.size()));
  // An ASSERT, since the loop below indexes texts by k.
  ASSERT_EQ(delegate_->texts.size(), sizes.size());
  for (size_t k = 0; k < sizes.size(); ++k) {
    // Checked before the bytes, so the inner loop cannot run past the end. That loop asserts too
    // and stops at the first wrong byte instead of reporting up to a million.
    ASSERT_EQ(delegate_->texts[k].size(), sizes[k]);
    for (size_t i = 0; i < sizes[k]; ++i)
      ASSERT_EQ(delegate_->texts[k][i], static_cast<char>('a' + i % 26)) << sizes[k];
  }

  // 125 bytes is the most a control frame may carry. The server logs the line only after the pong
  // for this very ping has come back.
  client->send(LGSRMessage(std::in_place_index<0>, "ping:125"));
  EXPECT_TRUE(waitForLine(log, "PONG 125"));
  client->send(LGSRMessage(std::in_place_index<0>, "close"));
  // The ping and pong add no event, so the close is the eighth: one open, six texts, one close.
  ASSERT_TRUE(waitForEvents(2 + sizes.size()));
  // The fields are code, reason and whether the close was clean, here 1 because both sides took
  // part in it.
  EXPECT_EQ(delegate_->events.back(), "close:1001:bye:1");
  settle(client);

  // A message above the cap closes with 1009 as soon as its header comes.
  client = openClient(url);
  ASSERT_TRUE(waitForEvents(1));
  // The server answers with 17 * 1024 * 1024 = 17825792 bytes. The code is then read from the
  // server's side, which shows what reached the peer; the first connection ended with 1001, so its
  // log line cannot match.
  client->send(LGSRMessage(std::in_place_index<0>, "big"));
  EXPECT_TRUE(waitForLine(log, "CLOSED 1009"));
  settle(client);
}

// A TLS peer that never answers the upgrade request: the opening deadline
// (on the main queue's manual clock) fails the client.
TEST_F(LGSRWebSocketPeersTest, SilentTLSServerTimesOut) {
  const auto cert = test::makeSelfSigned("silent", "silent TV");
  boost::asio::io_context io;
  unsigned short port;
  {
    // Port 0 lets the system choose a free port. The acceptor lives in its own block so that it is
    // closed before s_server binds the same number.
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  // s_server sends its standard input to the client. The pipe from sleep keeps that input open and
  // empty, so nothing is ever sent after the TLS handshake.
  const pid_t server = test::startProcess(
      {"sh", "-c",
       "sleep 600 | exec openssl s_server -quiet -accept 127.0.0.1:" + std::to_string(port) +
           " -cert " + test::shellQuote(cert.cert.string()) + " -key " +
           test::shellQuote(cert.key.string())});
  ProcessGuard guard{server};
  ASSERT_GT(server, 0);
  // s_server needs a moment to listen. Each try uses a new socket, and the error_code overload
  // turns a refused connection into another round instead of an exception.
  ASSERT_TRUE(runUntil([&] {
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
  }));

  // The client is set up by hand here because the opening time-out and the delegate must be in
  // place before open().
  delegate_ = std::make_shared<test::RecordingDelegate>();
  auto client =
      LGSRWebSocket::create(LGSRURLRequest{"wss://127.0.0.1:" + std::to_string(port), {}});
  client->setDelegate(delegate_);
  client->setOpeningTimeout(2 * kNsPerSec);
  client->open();
  // TLS completes (the walk reports), then nothing comes.
  ASSERT_TRUE(runUntil([&] { return !delegate_->fingerprints.empty(); }));
  // A finished TLS handshake is not yet an open WebSocket: the state stays at connecting until the
  // upgrade is answered.
  EXPECT_EQ(client->readyState(), LGSR_CONNECTING);
  // The clock moves only after the fingerprint has come, so the 2 s deadline strikes during the
  // wait for the upgrade and not during TLS.
  advance(2 * kNsPerSec, 100 * kNsPerMs);
  ASSERT_TRUE(waitForEvents(1));
  EXPECT_EQ(delegate_->events,
            std::vector<std::string>{std::string("fail:") + LGSRWebSocket::kGeneralErrorDomain +
                                     ":2148:The connection timed out while opening"});
  settle(client);
}

class LGSRWebSocketCertificateTest : public test::LGSRWebSocketFixture {
 protected:
  // The script builds its answer from the request head it receives, because the accept key depends
  // on the key the client sent.
  std::unique_ptr<ScriptedTLSPeer> peer(const test::TestCertificate& cert) {
    return std::make_unique<ScriptedTLSPeer>(
        [](const std::string& h) {
          return std::vector<std::string>{ScriptedTLSPeer::switchingProtocols(h)};
        },
        cert.cert.string(), cert.key.string());
  }
  std::string url(const ScriptedTLSPeer& p, const char* scheme = "wss") {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(p.port());
  }
};

TEST_F(LGSRWebSocketCertificateTest, ChainsAreReportedOnceInChainOrder) {
  // The list holds the expected names with the server's own certificate first and its issuer after
  // it.
  struct Row {
    test::TestCertificate cert;
    std::vector<std::string> list;
  };
  const std::vector<Row> rows = {
      {test::makeSelfSigned("one", "LG webOS TV"), {"LG webOS TV"}},
      {test::makeTwoCertificateChain("two", "LG Leaf", "LG CA"), {"LG Leaf", "LG CA"}},
  };
  for (const auto& row : rows) {
    auto tv = peer(row.cert);
    auto client = openClient(url(*tv));
    ASSERT_TRUE(waitForEvents(1));
    EXPECT_EQ(delegate_->events, std::vector<std::string>{"open"});
    settle(client);
    // Counted after settle, so a second report that came late would be seen too.
    ASSERT_EQ(delegate_->certificateReports.size(), 1u);
    EXPECT_EQ(delegate_->certificateReports[0], std::optional(row.list));
  }
}

TEST_F(LGSRWebSocketCertificateTest, ECCertificateIsRefusedBeforeTheUpgrade) {
  const auto cert = test::makeSelfSigned("ec", "EC TV", "ec -pkeyopt ec_paramgen_curve:P-256");
  auto tv = peer(cert);
  auto client = openClient(url(*tv));
  ASSERT_TRUE(waitForEvents(1));
  // Settling first lets any further event arrive before the exact comparison.
  settle(client);
  EXPECT_EQ(delegate_->events,
            std::vector<std::string>{std::string("fail:") + LGSRWebSocket::kGeneralErrorDomain +
                                     ":23556:Invalid server cert"});
  ASSERT_EQ(delegate_->certificateReports.size(), 1u);
  EXPECT_EQ(
      delegate_->certificateReports[0],
      std::optional(std::vector<std::string>{"_ipublicKeyvalue =-1", "_icertificateValidity=-1"}));
  // The order matters: once the client has hung up no more bytes can come, so an empty request
  // head then proves that the upgrade was never sent.
  EXPECT_TRUE(tv->waitForClientGone());
  EXPECT_EQ(tv->requestHead(), "");
}

TEST_F(LGSRWebSocketCertificateTest, PlainClientNeverWalks) {
  ScriptedTLSPeer tv(
      [](const std::string& h) {
        return std::vector<std::string>{ScriptedTLSPeer::switchingProtocols(h)};
      },
      "", "");
  auto client = openClient(url(tv, "ws"));
  ASSERT_TRUE(waitForEvents(1));
  settle(client);
  EXPECT_EQ(delegate_->events, test::endedBySettleUnlessReported({"open"}));
  EXPECT_TRUE(delegate_->certificateReports.empty());
  EXPECT_TRUE(delegate_->fingerprints.empty());
}

// Both certificates carry the same name, so it is the key that has to tell them apart.
TEST_F(LGSRWebSocketCertificateTest, PinnedKeyThatChangesIsRefused) {
  const auto first = test::makeSelfSigned("pin-first", "LG TV");
  const auto second = test::makeSelfSigned("pin-second", "LG TV");
  Settings settings(test::freshDirectory("pins") / "settings.json");
  LGTVCertificatePins pins(settings);
  const std::string uuid = "webos-tv-uuid";

  auto tv = peer(first);
  auto client = openClient(url(*tv));
  ASSERT_TRUE(waitForEvents(1));
  settle(client);
  ASSERT_EQ(delegate_->fingerprints.size(), 1u);
  // A copy, since later connections are judged by their own reports while this value goes on
  // serving as the pin.
  const std::string pinned = delegate_->fingerprints[0];
  // The reported digest is that of the DER SubjectPublicKeyInfo.
  const auto digest = test::runShell(
      "openssl x509 -in " + test::shellQuote(first.cert.string()) +
      " -pubkey -noout | openssl pkey -pubin -outform DER | openssl dgst -sha256 -r");
  ASSERT_EQ(digest.status, 0);
  // With -r the digest comes first in the output; 32 bytes of SHA-256 make 64 hex characters.
  EXPECT_EQ(pinned, digest.output.substr(0, 64));
  // Without a stored pin the verdict is neither match nor mismatch. Checking comes before pin(),
  // which stores the key.
  EXPECT_EQ(pins.check(uuid, pinned), LGTVCertificatePins::Verdict::kUnknown);
  pins.pin(uuid, pinned);

  // The same TV again: it matches and opens with the pin set.
  client = openClient(url(*tv), std::nullopt, pins.pinnedKeySHA256(uuid));
  ASSERT_TRUE(waitForEvents(1));
  EXPECT_EQ(delegate_->events, std::vector<std::string>{"open"});
  EXPECT_EQ(pins.check(uuid, delegate_->fingerprints.at(0)), LGTVCertificatePins::Verdict::kMatch);
  settle(client);

  // Another key under the same address: refused before the upgrade request.
  auto impostor = peer(second);
  client = openClient(url(*impostor), std::nullopt, pins.pinnedKeySHA256(uuid));
  ASSERT_TRUE(waitForEvents(1));
  settle(client);
  EXPECT_EQ(delegate_->events,
            std::vector<std::string>{std::string("fail:") + LGSRWebSocket::kGeneralErrorDomain +
                                     ":23556:Invalid server cert"});
  // The fingerprint is reported even for a refused peer, which is what lets the caller compare it
  // and get kMismatch.
  ASSERT_EQ(delegate_->fingerprints.size(), 1u);
  EXPECT_EQ(pins.check(uuid, delegate_->fingerprints[0]), LGTVCertificatePins::Verdict::kMismatch);
  EXPECT_TRUE(impostor->waitForClientGone());
  EXPECT_EQ(impostor->requestHead(), "");
}

}  // namespace
}  // namespace kst
