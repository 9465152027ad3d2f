// The media proxy against a real origin on loopback (LoopbackHttpServer,
// allow-listed for these tests only) and real clients: curl and raw sockets,
// some bound to 127.0.0.2 and 127.0.0.3 to play other renderers.
#include "KSTNDLNA/Server/KSTNProxyService.h"

#include <future>
#include <thread>

#include <boost/asio/post.hpp>

#include "../../KSTNModel/LogCapture.h"
#include "KSTNCommon/KSTNLogger.h"
#include "KSTNCommon/KSTNNotifications.h"
#include "KSTNCommon/KSTNStringUtils.h"
#include "KSTNCommon/LogThrottle.h"
#include "KSTNDLNA/Server/KSTNProxyConnection.h"
#include "ServerTestSupport.h"
#include "support/Gate.h"
#include "support/HeapInUse.h"
#include "support/LogBounds.h"
#include "support/LoopbackHttpServer.h"
#include "support/PrivateNetwork.h"
#include "support/StderrCapture.h"
#include "support/WaitUntil.h"

namespace kst {
namespace {

using test::CannedResponse;
using test::RawClient;
using test::RecordedRequest;

std::shared_ptr<const std::string> patternBody(size_t size) {
  auto s = std::make_shared<std::string>(size, '\0');
  for (size_t i = 0; i < size; ++i) (*s)[i] = static_cast<char>((i * 31 + i / 4093) & 0xff);
  return s;
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::useLoopbackAndBuiltInCapabilities());
    body_ = patternBody(4u << 20);
    origin_ = std::make_unique<test::LoopbackHttpServer>(
        [this](const RecordedRequest& r) { return handle(r); });
    startProxy();
  }
  void TearDown() override {
    std::weak_ptr<EventLoop> queue;
    if (proxy_) queue = proxy_->connectionQueue();
    proxy_.reset();
    // A load's last completion on the socket thread may still hold the
    // stopped proxy's queue for a moment; the queue must be gone before the
    // clock it runs on goes with the fixture.
    EXPECT_TRUE(test::waitUntil([&] { return queue.expired(); }));
    origin_.reset();
    KSTNNetworking::instance().setAddressOverride(std::nullopt);
  }

  void startProxy(Clock& clock = Clock::system()) {
    proxy_.reset();
    proxy_ = std::make_unique<KSTNProxyService>(clock);
    ASSERT_TRUE(test::startLoopbackProxy(*proxy_, origin_->port()));
  }

  virtual CannedResponse handle(const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    if (handler_) return handler_(r);
    return test::rangeResponse(r, body_, "video/mp4");
  }
  void setHandler(std::function<CannedResponse(const RecordedRequest&)> h) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(h);
  }

  // A context for `path` on the origin, to be fetched from `host`.
  std::shared_ptr<KSTNProxyContext> context(const std::string& path,
                                            const std::string& host = "127.0.0.1") {
    return contextForURL(origin_->baseURL() + path, host);
  }
  std::shared_ptr<KSTNProxyContext> contextForURL(const std::string& url,
                                                  const std::string& host = "127.0.0.1",
                                                  KSTNAppType appType = KSTNAppTypeGeneric) {
    auto item = KSTNMediaItem::initWithUri(url, "item");
    item->setAppType(appType);
    auto ctx = proxy_->createContextForMediaItem(item);
    auto device = std::make_shared<test::TestRendererDevice>(1);
    device->setHost(host);
    ctx->setRequestingRendererDevice(device);
    return ctx;
  }
  std::string local(const std::shared_ptr<KSTNProxyContext>& ctx) const {
    return "http://127.0.0.1:" + std::to_string(proxy_->portNumber()) + "/proxy/" + ctx->token();
  }
  std::string get(const std::string& path, const char* from = "127.0.0.1") {
    RawClient client(proxy_->portNumber(), from);
    client.send("GET " + path + " HTTP/1.1\r\nHost: tv\r\n\r\n");
    return client.read(1u << 20, 5000);
  }

  ManualClock manualClock_;  // outlives the proxy that may run on it
  std::mutex mutex_;
  std::function<CannedResponse(const RecordedRequest&)> handler_;
  std::shared_ptr<const std::string> body_;
  std::unique_ptr<test::LoopbackHttpServer> origin_;
  std::unique_ptr<KSTNProxyService> proxy_;
};

TEST_F(ProxyTest, TokensAreRandomWithTheExtensionAndNameTheProxy) {
  auto a = context("/movies/film.mp4");
  auto b = context("/movies/film.mp4");
  EXPECT_NE(a->token(), b->token());
  for (const auto& ctx : {a, b}) {
    ASSERT_EQ(ctx->token().size(), 36u);
    EXPECT_EQ(ctx->token().find_first_not_of("0123456789abcdef"), 32u);
    EXPECT_EQ(ctx->token().substr(32), ".mp4");
    EXPECT_EQ(ctx->proxyURL(), proxy_->URLString() + "/proxy/" + ctx->token());
    EXPECT_EQ(ctx->URL(), origin_->baseURL() + "/movies/film.mp4");
  }
  EXPECT_EQ(proxy_->contextForToken(a->token()), a);
  EXPECT_FALSE(proxy_->mangledUrlForRealUrl("http://example.com/a.mp4"));
}

TEST_F(ProxyTest, RangeFromOneThousandArrivesAsTheFileTail) {
  const auto dir = test::freshDirectory("proxy-range");
  const auto file = dir / "file.bin";
  {
    std::ofstream out(file, std::ios::binary);
    out.write(body_->data(), static_cast<std::streamsize>(body_->size()));
  }
  auto ctx = context("/file.mp4");
  std::atomic<bool> started{false};
  KSTNNotifications::RegisterObserver(
      &started, KSTNProxyConnection::kStartedNotification, [&](const Notification& n) {
        const auto* c = n.objectAs<std::shared_ptr<KSTNProxyConnection>>();
        if (c && (*c)->reqURL() == "/proxy/" + ctx->token()) started = true;
      });
  const auto r = test::runCommand({"bash", "-c",
                                   "curl -s -r 1000- " + test::shellQuote(local(ctx)) +
                                       " | cmp - <(tail -c +1001 " +
                                       test::shellQuote(file.string()) + ") && echo SAME"});
  EXPECT_EQ(r.output, "SAME\n");
  const auto requests = origin_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Range"), "bytes=1000-");
  EXPECT_EQ(requests[0].header("User-Agent"), KSTNProxyConnection::kUserAgent);
  EXPECT_EQ(requests[0].header("Host"), "127.0.0.1:" + std::to_string(origin_->port()));
  EXPECT_TRUE(test::waitUntil([&] { return started.load(); }));
  KSTNNotifications::UnregisterObserver(&started);
}

TEST_F(ProxyTest, HeadGivesTheRewrittenHeaderOnly) {
  auto ctx = context("/file.mp4");
  const auto r = test::runShell("curl -s -I " + test::shellQuote(local(ctx)));
  const std::string head = toLowerASCII(r.output);
  EXPECT_EQ(head.rfind("http/1.1 200 ok\r\n", 0), 0u) << r.output;
  EXPECT_NE(r.output.find("transferMode.dlna.org: Streaming\r\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Content-type: video/mp4\r\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Accept-Ranges: bytes\r\n"), std::string::npos);
  EXPECT_NE(r.output.find("Connection: Keep-Alive\r\n"), std::string::npos);
  EXPECT_NE(r.output.find("contentFeatures.dlna.org: "), std::string::npos);
  EXPECT_EQ(head.find("etag"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.size(), r.output.find("\r\n\r\n") + 4);  // no body
  ASSERT_EQ(origin_->requests().size(), 1u);
  EXPECT_EQ(origin_->requests()[0].method, "HEAD");
}

TEST_F(ProxyTest, ShoutcastAnswerGivesHttpHeaderThenId3TagThenAudio) {
  const std::string audio(200'000, '\x5a');
  setHandler([&](const RecordedRequest&) {
    CannedResponse c;
    c.raw = "ICY 200 OK\r\nicy-name: Test Radio\r\nicy-metaint: 0\r\n\r\n" + audio;
    return c;
  });
  auto ctx = context("/stream;shoutcast.mp3");
  RawClient client(proxy_->portNumber());
  client.send("GET /proxy/" + ctx->token() + " HTTP/1.1\r\nHost: tv\r\nRange: bytes=0-\r\n\r\n");
  const std::string head = client.readHead();
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_EQ(head.find("icy-name"), std::string::npos) << head;
  EXPECT_NE(head.find("transferMode.dlna.org: Streaming"), std::string::npos);
  const std::string tag = client.read(11);
  EXPECT_EQ(tag, std::string("\x49\x44\x33\x03\x00\x00\x00\x00\x00\x01\x00", 11));
  EXPECT_TRUE(client.read(audio.size() + 1) == audio);
  ASSERT_EQ(origin_->requests().size(), 1u);
  EXPECT_EQ(origin_->requests()[0].header("Range"), "");  // removed for Shoutcast
}

TEST_F(ProxyTest, UnknownFormsAndForeignHostsGet404AndFetchNothing) {
  auto ctx = context("/file.mp4");
  const std::string port = std::to_string(origin_->port());
  const struct {
    std::string path;
    const char* from;
  } rows[] = {
      {"/http/127.0.0.1:" + port + "/x", "127.0.0.1"},
      {"/file/localhost/etc/passwd", "127.0.0.1"},
      {"/proxy/0123456789abcdef0123456789abcdef.mp4", "127.0.0.1"},
      {"/proxy/" + ctx->token() + "/more", "127.0.0.1"},
      {"/proxy/" + ctx->token(), "127.0.0.2"},
  };
  for (const auto& row : rows) {
    const std::string answer = get(row.path, row.from);
    EXPECT_EQ(answer.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << row.path << " " << answer;
  }
  EXPECT_TRUE(origin_->requests().empty());
}

TEST_F(ProxyTest, LoopbackOriginWithoutTheAllowListFailsUnseen) {
  proxy_->setAllowedDestinations({});
  auto ctx = context("/file.mp4");
  const std::string answer = get("/proxy/" + ctx->token());
  EXPECT_EQ(answer.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << answer;
  EXPECT_TRUE(origin_->requests().empty());
}

TEST_F(ProxyTest, TheTwentyFirstContextPushesTheFirstOut) {
  auto first = context("/first.mp4");
  const std::string firstToken = first->token();
  auto kept = context("/kept.mp4");  // still held by the test: stays resolvable
  first.reset();
  for (int i = 0; i < 19; ++i) context("/more.mp4");
  EXPECT_FALSE(proxy_->contextForToken(firstToken));
  EXPECT_EQ(proxy_->contextForToken(kept->token()), kept);
  EXPECT_EQ(get("/proxy/" + firstToken).rfind("HTTP/1.1 404", 0), 0u);
  EXPECT_EQ(get("/proxy/" + kept->token()).rfind("HTTP/1.1 200", 0), 0u);
}

TEST_F(ProxyTest, ClosesTheConnectionsOfOneHostOnly) {
  setHandler([&](const RecordedRequest& r) {
    auto c = test::rangeResponse(r, body_, "video/mp4");
    c.stallAfterBytes = 100'000;
    return c;
  });
  auto two = context("/two.mp4", "127.0.0.2");
  auto three = context("/three.mp4", "127.0.0.3");
  RawClient a(proxy_->portNumber(), "127.0.0.2"), b(proxy_->portNumber(), "127.0.0.2"),
      c(proxy_->portNumber(), "127.0.0.3");
  a.send("GET /proxy/" + two->token() + " HTTP/1.1\r\n\r\n");
  b.send("GET /proxy/" + two->token() + " HTTP/1.1\r\n\r\n");
  c.send("GET /proxy/" + three->token() + " HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(origin_->waitForRequests(3));
  for (auto* client : {&a, &b, &c}) EXPECT_EQ(client->readHead().rfind("HTTP/1.1 200", 0), 0u);
  ASSERT_TRUE(test::waitUntil([&] { return proxy_->connections().size() == 3; }));

  proxy_->closeAllConnectionsFromHost("127.0.0.2");
  a.read(1u << 20, 5000);
  b.read(1u << 20, 5000);
  EXPECT_TRUE(a.eof());
  EXPECT_TRUE(b.eof());
  c.read(1u << 20, 300);
  EXPECT_FALSE(c.eof());
  ASSERT_EQ(proxy_->connections().size(), 1u);
  EXPECT_EQ(proxy_->connections()[0]->requestingHost(), "127.0.0.3");
}

// Eight other hosts keep eight connections each open, reopening each one as
// soon as its request time-out closes it: they hold every place not kept for
// the served. The TV's fetch of its own proxy URL still succeeds, in a place
// kept for it: its host is the renderer a live context was made for, so no
// other host's connection is closed to let it in.
TEST_F(ProxyTest, OtherHostsHoldingConnectionsNeverLockTheTVOut) {
  constexpr int kHolders = 8;
  static_assert(kHolders * KSTNProxyService::kMaxConnectionsPerHost >=
                KSTNProxyService::kMaxConnections);
  test::LogCapture log;
  auto film = context("/film.mp4");  // for the TV, at 127.0.0.1
  std::atomic<bool> stop{false};
  std::vector<std::thread> holders;
  for (int h = 0; h < kHolders; ++h)
    holders.emplace_back([&, from = "127.0.0." + std::to_string(2 + h)] {
      std::vector<std::unique_ptr<RawClient>> open;
      while (!stop) {
        for (auto& c : open) c->read(1, 0);
        std::erase_if(open, [](const auto& c) { return c->eof(); });
        while (open.size() < KSTNProxyService::kMaxConnectionsPerHost)
          open.push_back(std::make_unique<RawClient>(proxy_->portNumber(), from.c_str()));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  ASSERT_TRUE(test::waitUntil(
      [&] {
        return proxy_->connections().size() >=
               KSTNProxyService::kMaxConnections - KSTNProxyService::kReservedForServed;
      },
      10 * kNsPerSec));
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(get("/proxy/" + film->token()).starts_with("HTTP/1.1 200")) << "fetch " << i;
  stop = true;
  for (auto& t : holders) t.join();
  EXPECT_FALSE(log.contains("to make room for 127.0.0.1\n")) << log.text();
}

// A request head arrives in two reads while the connection closes: the
// reactor reads its first 512 bytes, the next read takes the rest at once and
// its completion is queued on the socket thread behind the socket's close.
// It runs after the close, finds the socket closed and stops.
TEST_F(ProxyTest, AReadCompletionQueuedBehindTheCloseStopsAtTheClosedSocket) {
  startProxy(manualClock_);  // no request time-out: the test closes the connection
  auto& io = proxy_->socketContext();
  auto syncSocketThread = [&] {
    std::promise<void> done;
    boost::asio::post(io, [&] { done.set_value(); });
    done.get_future().wait();
  };
  RawClient client(proxy_->portNumber());
  ASSERT_TRUE(test::waitUntil([&] { return proxy_->connections().size() == 1; }));
  auto connection = proxy_->connections()[0];
  std::weak_ptr<KSTNProxyConnection> weak = connection;
  // Its read is under way: the open ran on the queue, the read began on the socket thread.
  proxy_->connectionQueue()->sync([] {});
  syncSocketThread();

  test::Gate first(false), second(false);
  boost::asio::post(io, [&] { first.pass(); });
  ASSERT_TRUE(test::waitUntil([&] { return first.waiting(); }));
  client.send(std::string(2000, 'a'));  // no blank line: the head goes on
  boost::asio::post(io, [&] { second.pass(); });
  first.open();
  // The reactor has found the bytes; reading them waits behind `second`.
  ASSERT_TRUE(test::waitUntil([&] { return second.waiting(); }));
  proxy_->closeProxyConnection(connection);
  proxy_->connectionQueue()->sync([] {});  // the close ran and handed the socket's close on
  connection.reset();
  second.open();
  syncSocketThread();
  EXPECT_TRUE(test::waitUntil([&] { return weak.expired(); }));

  auto film = context("/film.mp4");
  EXPECT_TRUE(get("/proxy/" + film->token()).starts_with("HTTP/1.1 200"));
}

// A stop while the socket thread still has every completion of the closed
// sockets to deliver: it is held until the closes have run on the connection
// queue, and the queue from then on, so the completions wait there. None
// keeps its connection: the stopped proxy holds none, whenever (or whether)
// the queue runs again.
TEST_F(ProxyTest, CompletionsAfterAStopKeepNoConnection) {
  startProxy(manualClock_);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (size_t i = 0; i < KSTNProxyService::kMaxConnectionsPerHost; ++i) {
    clients.push_back(std::make_unique<RawClient>(proxy_->portNumber()));
    clients.back()->send("GET /proxy/");  // the rest of the head still to come
  }
  ASSERT_TRUE(test::waitUntil(
      [&] { return proxy_->connections().size() == KSTNProxyService::kMaxConnectionsPerHost; }));
  std::vector<std::weak_ptr<KSTNProxyConnection>> weak;
  for (const auto& c : proxy_->connections()) weak.push_back(c);

  test::Gate socketThread(false), held(false);
  boost::asio::post(proxy_->socketContext(), [&] { socketThread.pass(); });
  ASSERT_TRUE(test::waitUntil([&] { return socketThread.waiting(); }));
  proxy_->setStopHook([&] {
    proxy_->connectionQueue()->post([&] { held.pass(); });
    socketThread.open();
  });
  proxy_->stop();
  const auto allFreed = [&] {
    return std::all_of(weak.begin(), weak.end(), [](const auto& w) { return w.expired(); });
  };
  EXPECT_TRUE(test::waitUntil(allFreed, 5 * kNsPerSec));
  held.open();
  proxy_->connectionQueue()->sync([] {});  // out of the gate before it goes
  for (auto& c : clients) {
    c->read(1, 5000);
    EXPECT_TRUE(c->eof());
  }
}

// A closed connection frees its memory at the close: its timers (the request
// time-out and the speed timer, cancelled then) keep none of it until they
// would have fallen due. On a manual clock nothing falls due, so a connection
// they kept would stay for good: rounds of a host's connections opened and
// dropped before their request leave the heap where it was.
TEST_F(ProxyTest, ClosedConnectionsFreeTheirMemoryBeforeTheirTimersFallDue) {
  startProxy(manualClock_);
  constexpr size_t kPerRound = KSTNProxyService::kMaxConnectionsPerHost;
  constexpr size_t kRounds = 40;
  auto syncSocketThread = [&] {
    std::promise<void> done;
    boost::asio::post(proxy_->socketContext(), [&] { done.set_value(); });
    done.get_future().wait();
  };
  auto round = [&] {
    {
      std::vector<std::unique_ptr<RawClient>> clients;
      for (size_t i = 0; i < kPerRound; ++i)
        clients.push_back(std::make_unique<RawClient>(proxy_->portNumber()));
      ASSERT_TRUE(test::waitUntil([&] { return proxy_->connections().size() == kPerRound; }));
    }  // the clients go: each connection's read ends and it closes
    ASSERT_TRUE(test::waitUntil([&] { return proxy_->connections().empty(); }));
    // The closes have run, then the sockets' closes on the socket thread.
    proxy_->connectionQueue()->sync([] {});
    syncSocketThread();
    // The lines the round logged are written (or kept) by the logger's
    // queue, not held by it still, however far behind a busy machine left it.
    KSTNLogger::instance().flushQueue();
  };
  round();  // what the first connections set up to stay
  const size_t before = test::heapInUse();
  for (size_t i = 0; i < kRounds; ++i) round();
  const size_t after = test::heapInUse();
  const size_t kept = after > before ? after - before : 0;
  // Each connection kept would be at least its own size.
  EXPECT_LT(kept, kRounds * kPerRound * sizeof(KSTNProxyConnection) / 8)
      << kept << " bytes kept after " << kRounds * kPerRound << " closed connections of "
      << sizeof(KSTNProxyConnection) << " bytes";
}

// Two hosts churn connections that send nothing: each keeps sixteen open and
// opens another as soon as one is closed (a newcomer takes the place of its
// host's longest-waiting one; the request time-out closes the rest). The log
// grows under 1 MB a minute (3.2 MB a second before), a few lines per host and
// kind an interval; a new host's first connection and time-out are still
// logged at once.
TEST_F(ProxyTest, ChurnedConnectionsLogAFewLinesAHost) {
  test::LogCapture log;
  const size_t before = log.text().size();
  const std::vector<std::string> churners = {"127.0.0.2", "127.0.0.3"};
  const int64_t elapsedNs = test::churnConnections(proxy_->portNumber(), churners, 16, 3000);
  const std::string text = log.text().substr(before);
  EXPECT_TRUE(test::logGrewWithinBound(text.size(), elapsedNs));
  const size_t intervals = static_cast<size_t>(elapsedNs / LogThrottle::kIntervalNs) + 2;
  for (const auto& host : churners) {
    EXPECT_LE(test::occurrences(text, "new proxy connection from: " + host), intervals) << host;
    EXPECT_LE(test::occurrences(text, "to make room for " + host), intervals) << host;
  }

  RawClient newcomer(proxy_->portNumber(), "127.0.0.4");
  EXPECT_TRUE(test::waitUntil(
      [&] { return log.contains("] [KSTNProxyService] new proxy connection from: 127.0.0.4\n"); }));
  EXPECT_TRUE(test::waitUntil(
      [&] { return log.contains("] No request header within 1.0 s from 127.0.0.4\n"); }));
}

// Many addresses, a few connections each, send whole requests with a 15 KB
// header and reset at once. Each request logged its whole head and about ten
// lines, to the file and again to stderr (5.6 MB/s measured). Now each host
// gives one line of each kind an interval, the head cut to a prefix, and the
// whole log and stderr stay within that (virtual time: the intervals pass
// when the test says). A new host's first events are still logged at once.
TEST_F(ProxyTest, AFloodOfLargeHeadsAndResetsFromManyAddressesLogsAFewLinesAHost) {
  startProxy(manualClock_);
  test::LogCapture log;
  test::StderrCapture err;
  const size_t logBefore = log.text().size();
  // 48 at a time: all admitted, none evicted (the rest is kept for the hosts we serve).
  constexpr size_t kHosts = 16, kPerHost = 3, kRounds = 6;
  // The kinds of line a host's connections can give (KSTNProxyConnection, KSTNProxyService).
  constexpr size_t kKinds = 12, kLineBytes = 512;
  const std::string head =
      "GET /x HTTP/1.1\r\nHost: tv\r\nX-Pad: " + std::string(15'000, 'p') + "\r\n\r\n";
  size_t advances = 0;
  for (size_t round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (size_t h = 0; h < kHosts; ++h)
      for (size_t c = 0; c < kPerHost; ++c) {
        const std::string from = "127.0.0." + std::to_string(10 + h);
        clients.push_back(std::make_unique<RawClient>(proxy_->portNumber(), from.c_str()));
      }
    // Accepted first, so each is known by its address; then the head's end and the reset.
    for (auto& c : clients) c->send(head.substr(0, head.size() - 2));
    ASSERT_TRUE(test::waitUntil([&] { return proxy_->connections().size() == clients.size(); }));
    for (auto& c : clients) {
      c->send("\r\n");
      c->reset();
    }
    ASSERT_TRUE(test::waitUntil([&] { return proxy_->connections().empty(); }));
    if (round % 2 == 1) {
      // Every connection is closed: only the throttle's intervals end.
      manualClock_.advance(LogThrottle::kIntervalNs);
      ++advances;
    }
  }
  // Accepted after every connection of the flood.
  RawClient newcomer(proxy_->portNumber(), "127.0.0.200");
  newcomer.send(head);
  EXPECT_TRUE(newcomer.readHead().starts_with("HTTP/1.1 404"));
  ASSERT_TRUE(test::waitUntil([&] { return proxy_->connections().empty(); }));
  proxy_->connectionQueue()->sync([] {});

  const std::string text = log.text().substr(logBefore);
  const size_t bound = (kHosts + 1) * kKinds * (advances + 2) * kLineBytes;
  EXPECT_LE(text.size(), bound);
  EXPECT_LE(err.text().size(), bound);
  EXPECT_EQ(text.find(std::string(1000, 'p')), std::string::npos);
  for (const char* line : {"] [KSTNProxyService] new proxy connection from: 127.0.0.200\n",
                           "] 127.0.0.200: GET /x HTTP/1.1\\r\\nHost: tv\\r\\nX-Pad: ppp",
                           "] 127.0.0.200: Invalid URL. Sending 404 response.\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST_F(ProxyTest, SlowRendererFillsTheQueueThenTheDownloadResumesWhole) {
  test::LogCapture log;
  auto big = patternBody(100u << 20);
  setHandler([&](const RecordedRequest& r) { return test::rangeResponse(r, big, "video/mp4"); });
  auto ctx = context("/big.mp4");
  RawClient client(proxy_->portNumber());
  client.send("GET /proxy/" + ctx->token() + " HTTP/1.1\r\nHost: tv\r\n\r\n");
  // The renderer reads nothing until the proxy has paused the download.
  ASSERT_TRUE(test::waitUntil([&] { return log.contains("Queue full."); }, 60 * kNsPerSec));
  const std::string head = client.readHead();
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  const std::string received = client.read(big->size() + 1, 20'000);
  EXPECT_EQ(received.size(), big->size());
  EXPECT_TRUE(received == *big);
  // The paused download went on over its own connection: one request, no byte twice.
  EXPECT_TRUE(log.contains("Resuming download."));
  EXPECT_EQ(origin_->requests().size(), 1u);
}

// An origin that closes its connection while the download is paused: once
// the renderer reads again, the download goes on with a range from the
// first byte not yet received.
TEST_F(ProxyTest, APausedDownloadTheOriginDroppedGoesOnWithARange) {
  // Without the speed timer: on a loaded machine it could restart a download
  // that waited on the CPU, and each restart is another request to the origin.
  startProxy(manualClock_);
  test::LogCapture log;
  auto big = patternBody(64u << 20);
  setHandler([&](const RecordedRequest& r) { return test::rangeResponse(r, big, "video/mp4"); });
  auto ctx = context("/big.mp4");
  RawClient client(proxy_->portNumber(), "127.0.0.1", 4096);
  client.send("GET /proxy/" + ctx->token() + " HTTP/1.1\r\nHost: tv\r\n\r\n");
  ASSERT_TRUE(test::waitUntil([&] { return log.contains("Queue full."); }, 60 * kNsPerSec));
  origin_->closeConnections();
  EXPECT_EQ(client.readHead().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  const std::string received = client.read(big->size() + 1, 20'000);
  EXPECT_EQ(received.size(), big->size());
  EXPECT_TRUE(received == *big);
  const auto requests = origin_->requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string range = requests[1].header("Range");
  ASSERT_TRUE(range.starts_with("bytes=")) << range;
  EXPECT_GT(std::stoull(range.substr(6)), uint64_t{KSTNProxyConnection::kQueueLimit}) << range;
}

// A film paused six times on the TV, each pause long enough for the origin to
// drop the idle connection: every drop costs a restart with a range, and the
// bytes each restart brings refill the budget, so the TV gets the whole file.
TEST_F(ProxyTest, SixLongPausesTheOriginDropsEachTimeStillGiveTheWholeFile) {
  startProxy(manualClock_);  // no speed timer: the pauses are the test's own
  test::LogCapture log;
  auto big = patternBody(128u << 20);
  setHandler([&](const RecordedRequest& r) { return test::rangeResponse(r, big, "video/mp4"); });
  auto ctx = context("/film.mp4");
  RawClient client(proxy_->portNumber(), "127.0.0.1", 4096);
  client.send("GET /proxy/" + ctx->token() + " HTTP/1.1\r\nHost: tv\r\n\r\n");
  // The log after the last restart (all of it before the first).
  const auto sinceRestart = [&](int restarts) {
    const std::string text = log.text();
    size_t at = 0;
    for (int i = 0; i < restarts && at != std::string::npos; ++i)
      at = text.find("An error occurred while trying to get", at == 0 ? 0 : at + 1);
    return at == std::string::npos ? std::string() : text.substr(at);
  };
  std::string received;
  constexpr int kPauses = 6;
  for (int pause = 0; pause < kPauses; ++pause) {
    SCOPED_TRACE(pause);
    // The TV stops reading: the download now running holds back, then the
    // origin drops its idle connection.
    ASSERT_TRUE(test::waitUntil(
        [&] {
          return log.contains("Download failed") ||
                 sinceRestart(pause).find("Queue full.") != std::string::npos;
        },
        60 * kNsPerSec));
    ASSERT_FALSE(log.contains("Download failed"));
    ASSERT_EQ(origin_->requests().size(), pause + 1u);
    origin_->closeConnections();
    if (pause == 0) ASSERT_EQ(client.readHead().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    // The TV plays on until the download has met the drop and restarted.
    while (sinceRestart(pause + 1).empty()) {
      const std::string piece = client.read(256 * 1024, 20'000);
      ASSERT_FALSE(piece.empty()) << log.text();
      received += piece;
    }
  }
  received += client.read(big->size() - received.size() + 1, 20'000);
  EXPECT_EQ(received.size(), big->size());
  EXPECT_TRUE(received == *big);
  EXPECT_EQ(origin_->requests().size(), kPauses + 1u);
  EXPECT_FALSE(log.contains("Download failed"));
}

// A restarted download whose first piece finds the backlog full is paused by
// that piece, which may come before the connection has the transfer's handle
// (the transfer starts on the network thread). Whether the renderer then
// takes the held bytes before or after the handle is registered, the
// download goes on and its body arrives whole.
TEST_F(ProxyTest, ARestartPausedByItsFirstPieceGoesOnOnceTheHeldBytesAreTaken) {
  using Backlog = KSTNProxyConnection::Backlog;
  constexpr uint64_t kLimit = KSTNProxyConnection::kQueueLimit;
  for (const bool drainedFirst : {true, false}) {
    SCOPED_TRACE(drainedFirst ? "drained before the handle" : "drained after the handle");
    auto backlog = std::make_shared<Backlog>(LogSender::forClass("ProxyTest"));
    // The load before the restart left the backlog at its limit.
    backlog->setLoad(1);
    ASSERT_TRUE(backlog->take(1, kLimit));
    // As the connection restarts: the load is registered, the transfer started.
    backlog->setLoad(2);
    std::atomic<int> refused{0};
    std::atomic<bool> ended{false};
    std::mutex mutex;
    std::string received;
    HttpRequest request;
    request.url = origin_->baseURL() + "/film.mp4";
    HttpStreamHandlers handlers;
    handlers.onData = [&](const char* data, size_t size) {
      if (!backlog->take(2, size)) {
        ++refused;
        return HttpStreamAction::Pause;
      }
      {
        std::lock_guard lock(mutex);
        received.append(data, size);
      }
      backlog->release(size);  // the renderer takes it at once
      return HttpStreamAction::Continue;
    };
    handlers.onEnd = [&](const std::optional<Error>&) { ended = true; };
    auto stream = HttpClient::stream(KSTNNetworking::networkContext(), request, handlers);
    ASSERT_TRUE(test::waitUntil([&] { return refused > 0; }));
    EXPECT_TRUE(backlog->isPaused());
    EXPECT_TRUE(backlog->wasPaused(2));
    if (drainedFirst) backlog->release(kLimit);
    backlog->setStream(2, stream);
    if (!drainedFirst) backlog->release(kLimit);
    ASSERT_TRUE(test::waitUntil([&] { return ended.load(); }, 30 * kNsPerSec));
    std::lock_guard lock(mutex);
    EXPECT_EQ(received.size(), body_->size());
    EXPECT_TRUE(received == *body_);
  }
}

// Renderers at the TV's address that read nothing: each one's download
// pauses once a few MB wait, so the origin stops sending; one of them that
// starts reading gets its stream on without a gap, and another connection
// of the TV streams meanwhile.
TEST_F(ProxyTest, ReadersThatTakeNothingHoldAFewMegabytesEach) {
  test::LogCapture log;
  setHandler([](const RecordedRequest&) {
    CannedResponse c{200, {{"Content-Type", "video/mp2t"}}};
    c.endless = true;
    return c;
  });
  auto ctx = context("/live.ts");
  const std::string request = "GET /proxy/" + ctx->token() + " HTTP/1.1\r\nHost: tv\r\n\r\n";
  constexpr int kIdle = 4;
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawClient>(proxy_->portNumber(), "127.0.0.1", 4096));
    idle.back()->send(request);
  }
  const auto fullQueues = [&] {
    const std::string text = log.text();
    int n = 0;
    for (size_t at = text.find("Queue full."); at != std::string::npos;
         at = text.find("Queue full.", at + 1))
      ++n;
    return n;
  };
  ASSERT_TRUE(test::waitUntil([&] { return fullQueues() >= kIdle; }, 60 * kNsPerSec));
  // The origin's writes come to rest once the sockets between are full too.
  uint64_t last = 0;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        const uint64_t now = origin_->bodyBytesWritten();
        const bool resting = now == last;
        last = now;
        return resting;
      },
      30 * kNsPerSec, 500 * kNsPerMs));
  // Per connection: the queue, a batch or two in flight and the kernel's
  // socket buffers on both hops.
  constexpr uint64_t kPerConnectionBound = 32u << 20;
  EXPECT_LT(origin_->bodyBytesWritten(), kIdle * kPerConnectionBound);

  // Another connection of the TV streams.
  RawClient normal(proxy_->portNumber());
  normal.send(request);
  EXPECT_EQ(normal.readHead().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  const auto continuous = [](const std::string& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i)
      if (static_cast<uint8_t>(bytes[i]) != test::endlessByte(i)) return false;
    return true;
  };
  const std::string streamed = normal.read(24u << 20, 20'000);
  EXPECT_EQ(streamed.size(), 24u << 20);
  EXPECT_TRUE(continuous(streamed));

  // An idle one reads at last: its stream goes on past the pause, byte for byte.
  EXPECT_EQ(idle[0]->readHead().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  const std::string resumed = idle[0]->read(24u << 20, 20'000);
  EXPECT_EQ(resumed.size(), 24u << 20);
  EXPECT_TRUE(continuous(resumed));
  EXPECT_TRUE(log.contains("Resuming download."));
  EXPECT_EQ(origin_->requests().size(), kIdle + 1u);
}

// The speed timer runs on a manual clock: two silent intervals after the
// stall, the download restarts from the first byte not yet queued.
TEST_F(ProxyTest, StalledOriginIsResumedNeverAnswered500) {
  ManualClock& clock = manualClock_;
  startProxy(clock);
  test::LogCapture log;
  auto big = patternBody(16u << 20);
  std::atomic<int> served{0};
  setHandler([&](const RecordedRequest& r) {
    auto c = test::rangeResponse(r, big, "video/mp4");
    if (served++ == 0) c.stallAfterBytes = 10'000'000;
    return c;
  });
  auto ctx = context("/stall.mp4");
  RawClient client(proxy_->portNumber());
  client.send("GET /proxy/" + ctx->token() + " HTTP/1.1\r\nHost: tv\r\n\r\n");
  const std::string head = client.readHead();
  ASSERT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  std::string received = client.read(10'000'000, 10'000);
  ASSERT_EQ(received.size(), 10'000'000u);
  clock.advance(KSTNProxyConnection::kSpeedTimerFirstNs);  // bytes came in: not stalled
  for (int i = 0; i < 2 && origin_->requests().size() < 2; ++i) {
    ASSERT_TRUE(test::waitUntil([&] { return log.contains("DL "); }));
    clock.advance(KSTNProxyConnection::kSpeedTimerIntervalNs);
    test::waitUntil([&] { return origin_->requests().size() >= 2; }, 200 * kNsPerMs);
  }
  ASSERT_TRUE(origin_->waitForRequests(2));
  EXPECT_EQ(origin_->requests()[1].header("Range"), "bytes=10000000-");
  received += client.read(big->size(), 10'000);
  EXPECT_EQ(received.size(), big->size());
  EXPECT_TRUE(received == *big);
  EXPECT_EQ(received.find("HTTP/1.1 500"), std::string::npos);
  EXPECT_TRUE(log.contains("There seems to be a problem downloading data from the remote server!"));
}

// In a network namespace of its own, where no other process holds a port of the range.
TEST_F(ProxyTest, TakenPortsLeaveTheLastOneAndAllTakenFailsToStart) {
  if (!test::RunInPrivateNetwork(test::Topology::kLoopback)) return;
  proxy_.reset();
  namespace asio = boost::asio;
  asio::io_context io;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> blockers;
  auto block = [&](uint16_t port) {
    auto a = std::make_unique<asio::ip::tcp::acceptor>(io);
    boost::system::error_code ec;
    a->open(asio::ip::tcp::v4(), ec);
    a->bind({asio::ip::address_v4::any(), port}, ec);
    if (!ec) a->listen(1, ec);
    blockers.push_back(std::move(a));  // a port someone else holds is taken all the same
  };
  for (uint16_t p = 8081; p <= 8089; ++p) block(p);

  test::LogCapture log;
  KSTNProxyService service;
  ASSERT_TRUE(service.start());
  EXPECT_EQ(service.portNumber(), 8090);
  EXPECT_EQ(service.URLString(), "http://127.0.0.1:8090");
  service.stop();

  block(8090);
  KSTNProxyService none;
  EXPECT_FALSE(none.start());
  EXPECT_FALSE(none.running());
  EXPECT_TRUE(log.contains("ERROR: Proxy couldn't start!"));
}

}  // namespace
}  // namespace kst
