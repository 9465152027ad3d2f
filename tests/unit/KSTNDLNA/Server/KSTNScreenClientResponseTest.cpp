#include "KSTNDLNA/Server/KSTNScreenClientResponse.h"

#include <condition_variable>
#include <thread>

#include "ServerTestSupport.h"

namespace kst::test {
namespace {

class MirrorStreamTest : public ServerTest {
 protected:
  void serve(bool convert = false) {
    delegate_ = std::make_shared<TSStreamDelegate>(sampleTransportStream(), convert);
    setLibraryDelegate(delegate_);
    context_ = KSTNHLSClient::sharedClient().createContextWithPlaylistURL("mirror://screen", "");
    url_ = base_ + "/mirror/" + context_->contextID();
  }
  std::shared_ptr<TSStreamDelegate> delegate_;
  std::shared_ptr<KSTNHLSClientContext> context_;
  std::string url_;
};

TEST_F(MirrorStreamTest, FFmpegReadsAValidStream) {
  ASSERT_GT(sampleTransportStream().size(), 100000u);
  serve();
  auto r = runShell("ffmpeg -nostdin -v error -i " + shellQuote(url_) + " -t 5 -f null - 2>&1");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "");
  EXPECT_GT(delegate_->pulls(), 0);
}

TEST_F(MirrorStreamTest, HeadersOfTheLiveStream) {
  serve();
  auto expected = [](const std::string& framing, bool features) {
    return "HTTP/1.1 200 OK\r\n" + framing +
           "transferMode.dlna.org: Streaming\r\n"
           "Connection: Keep-Alive\r\n"
           "Date: *\r\n"
           "Content-type: video/vnd.dlna.mpeg-tts\r\n" +
           (features ? "contentFeatures.dlna.org: "
                       "DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01300000000000000000000000000000\r\n"
                     : "") +
           "Cache-Control: no-store, no-cache, must-revalidate\r\n\r\n";
  };
  struct Case {
    std::string alias;
    std::string path;  // followed by the context ID
    std::string expectHead;
  } cases[] = {
      {"SamsungTV", "/mirror/", expected("Access-Control-Allow-Origin: *\r\n", true)},
      {"ToshibaTV", "/mirror/", expected("Access-Control-Allow-Origin: *\r\n", false)},
      {"HisenseTV", "/mirror/", expected("Transfer-Encoding: chunked\r\n", true)},
      // The Samsung receiver's path is not exempt: it gets Accept-Ranges, and its Range is ignored.
      {"SamsungTV", "/mirror/ws/",
       expected("Access-Control-Allow-Origin: *\r\nAccept-Ranges: bytes\r\n", true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alias + " " + c.path);
    environment_->setAlias(c.alias);
    const std::string path = c.path + context_->contextID();
    RawClient plain(server_->port());
    plain.send("GET " + path + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(blankDate(plain.readHead()), c.expectHead);

    RawClient ranged(server_->port());
    ranged.send("GET " + path + " HTTP/1.1\r\nRange: bytes=0-99\r\n\r\n");
    const std::string head = ranged.readHead();
    if (c.path == "/mirror/ws/" ||
        c.alias == "HisenseTV") {  // ignored there, and for chunked answers
      EXPECT_EQ(blankDate(head), c.expectHead);
    } else {
      // Elsewhere a range is answered from the stream, which has no known end.
      EXPECT_TRUE(
          head.starts_with("HTTP/1.1 206 Partial Content\r\nContent-Length: 100\r\n"
                           "Content-Range: bytes 0-99/18446744073709551615\r\n"))
          << head;
      EXPECT_EQ(ranged.read(100).size(), 100u);
    }
  }
}

TEST_F(MirrorStreamTest, ChunkedAliasesFrameTheStreamInChunks) {
  serve();
  for (const char* alias : {"HisenseTV", "TCLTV", "LGDLNATV"}) {
    SCOPED_TRACE(alias);
    environment_->setAlias(alias);
    auto r = runShell("curl -s --raw -N " + shellQuote(url_) + " | head -c 20000");
    // A chunk-size line, then packets starting with the sync byte.
    ASSERT_GT(r.output.size(), 1000u);
    const size_t crlf = r.output.find("\r\n");
    ASSERT_NE(crlf, std::string::npos);
    const unsigned long size = std::stoul(r.output.substr(0, crlf), nullptr, 16);
    EXPECT_GT(size, 0u);
    EXPECT_EQ(size % 188, 0u);
    EXPECT_EQ(r.output[crlf + 2], 0x47);
  }
  environment_->setAlias("SamsungTV");
  auto r = runShell("curl -s --raw -N " + shellQuote(url_) + " | head -c 1000");
  EXPECT_EQ(r.output[0], 0x47);
}

TEST_F(MirrorStreamTest, SonyGets192ByteUnits) {
  serve(/*convert=*/true);
  environment_->setAlias("SonyTV");
  auto r = runShell("curl -s -N " + shellQuote(url_) + " | head -c " + std::to_string(192 * 300));
  ASSERT_EQ(r.output.size(), 192u * 300);
  for (size_t at = 0; at < r.output.size(); at += 192) {
    ASSERT_EQ(r.output.substr(at, 4), std::string(4, '\0')) << at;
    ASSERT_EQ(r.output[at + 4], 0x47) << at;
  }
  // The units hold the engine's packets in order.
  std::string packets;
  for (size_t at = 0; at < r.output.size(); at += 192) packets += r.output.substr(at + 4, 188);
  EXPECT_EQ(packets, sampleTransportStream().substr(0, packets.size()));
}

TEST_F(MirrorStreamTest, TVsThatLeaveMidStreamLeaveTheServerServing) {
  serve();
  for (const char* alias : {"SamsungTV", "HisenseTV"}) {
    environment_->setAlias(alias);
    for (size_t n : {0, 1, 100, 188 * 10, 100000}) {
      RawClient tv(server_->port());
      tv.send("GET /mirror/" + context_->contextID() + " HTTP/1.1\r\n\r\n");
      tv.read(n, 2000);
    }
  }
  // Their connections end (the next write fails), and a new TV is served.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server_->connectionCount() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(server_->connectionCount(), 0u);
  environment_->setAlias("SamsungTV");
  auto r = runShell("curl -s -N " + shellQuote(url_) + " | head -c 1880");
  ASSERT_EQ(r.output.size(), 1880u);
  EXPECT_EQ(r.output[0], 0x47);
}

TEST(ScreenClientResponse, ConvertDropsATrailingPartPacket) {
  std::string packets =
      TSStreamDelegate::nullPacket() + TSStreamDelegate::nullPacket() + "\x47partial";
  const std::string units = KSTNScreenClientResponse::convertTo192ByteUnits(packets);
  ASSERT_EQ(units.size(), 384u);
  EXPECT_EQ(units.substr(0, 4), std::string(4, '\0'));
  EXPECT_EQ(units.substr(4, 188), TSStreamDelegate::nullPacket());
  EXPECT_EQ(KSTNScreenClientResponse::convertTo192ByteUnits("short"), "");
}

TEST_F(MirrorStreamTest, HeadDoesNotResetTheEngineButGetDoes) {
  serve();
  auto head = runShell("curl -s -I " + shellQuote(url_));
  EXPECT_TRUE(head.output.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(delegate_->resets_.load(), 0);
  EXPECT_EQ(delegate_->pulls(), 0);
  runShell("curl -s -N " + shellQuote(url_) + " | head -c 1000 > /dev/null");
  EXPECT_EQ(delegate_->resets_.load(), 1);
}

TEST_F(MirrorStreamTest, TCLStreamEndsWithTheClosingChunkWhenTheEngineStops) {
  serve();
  environment_->setAlias("TCLTV");
  RawClient client(server_->port());
  client.send("GET /mirror/" + context_->contextID() + " HTTP/1.1\r\n\r\n");
  EXPECT_NE(client.readHead().find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_GT(client.read(5000).size(), 0u);
  delegate_->idle_ = true;
  std::string rest;
  for (int i = 0; i < 200 && !rest.ends_with("\r\n0\r\n\r\n"); ++i)
    rest += client.read(1 << 20, 100);
  EXPECT_TRUE(rest.ends_with("\r\n0\r\n\r\n"));

  // Any other TV's stream stays open after the engine stopped.
  environment_->setAlias("HisenseTV");
  RawClient other(server_->port());
  other.send("GET /mirror/" + context_->contextID() + " HTTP/1.1\r\n\r\n");
  other.readHead();
  EXPECT_EQ(other.read(100000, 2000).size(), 100000u);
}

// Numbered packets: packet n carries n in its bytes 4 to 7, so a reader can
// tell where in the stream it is. Pulls are served one at a time, as the
// engine serves them.
class CountingDelegate : public KestroviaDelegate {
 public:
  bool readDataOfLength(uint64_t length, const TSDataCompletion& completion) override {
    std::lock_guard lock(mutex_);
    std::string chunk;
    for (uint64_t i = 0; i < std::min<uint64_t>(length / 188, 50); ++i) {
      std::string p(188, '\xFF');
      p[0] = 0x47, p[1] = 0x01, p[2] = 0x00, p[3] = 0x10;
      const uint32_t n = next_++;
      for (int b = 0; b < 4; ++b) p[4 + b] = static_cast<char>(n >> (24 - 8 * b));
      chunk += p;
    }
    completion(chunk, false);
    return true;
  }
  static uint32_t number(std::string_view packet) {
    uint32_t n = 0;
    for (int b = 0; b < 4; ++b) n = n << 8 | static_cast<uint8_t>(packet[4 + b]);
    return n;
  }
  std::mutex mutex_;
  uint32_t next_ = 0;
};

TEST_F(MirrorStreamTest, ConnectionsOfOneContextShareTheStream) {
  auto delegate = std::make_shared<CountingDelegate>();
  setLibraryDelegate(delegate);
  context_ = KSTNHLSClient::sharedClient().createContextWithPlaylistURL("mirror://screen", "");
  environment_->setAlias("SamsungTV");
  RawClient first(server_->port());
  first.send("GET /mirror/" + context_->contextID() + " HTTP/1.1\r\n\r\n");
  first.readHead();
  const std::string a = first.read(188 * 100);
  ASSERT_EQ(a.size(), 188u * 100);
  for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(CountingDelegate::number(a.substr(i * 188, 188)), i);

  // The second connection starts at the live edge, past what the first read,
  // and then receives every packet in order, whichever connection pulled it.
  RawClient second(server_->port());
  second.send("GET /mirror/" + context_->contextID() + " HTTP/1.1\r\n\r\n");
  second.readHead();
  const std::string b = second.read(188 * 500);
  ASSERT_EQ(b.size(), 188u * 500);
  const uint32_t start = CountingDelegate::number(b.substr(0, 188));
  EXPECT_GE(start, 100u);
  for (uint32_t i = 0; i < 500; ++i)
    ASSERT_EQ(CountingDelegate::number(b.substr(i * 188, 188)), start + i);
  EXPECT_EQ(context_->connections().size(), 2u);
}

// A pull that waits until the test lets it go.
class BlockingDelegate : public KestroviaDelegate {
 public:
  bool readDataOfLength(uint64_t length, const TSDataCompletion& completion) override {
    (void)length;
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    completion(TSStreamDelegate::nullPacket(), false);
    return true;
  }
  bool waitUntilPulled() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return waiting_ > 0; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool released_ = false;
};

TEST_F(MirrorStreamTest, APullThatBlocksStallsOnlyItsOwnConnection) {
  auto delegate = std::make_shared<BlockingDelegate>();
  setLibraryDelegate(delegate);
  context_ = KSTNHLSClient::sharedClient().createContextWithPlaylistURL("mirror://screen", "");
  RawClient tv(server_->port());
  tv.send("GET /mirror/" + context_->contextID() + " HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(delegate->waitUntilPulled());
  EXPECT_EQ(curl(base_ + "/ping").output, "pong");
  EXPECT_EQ(curl("-I " + base_ + "/mirror/" + context_->contextID()).output.substr(0, 15),
            "HTTP/1.1 200 OK");
  delegate->release();
  tv.readHead();
  EXPECT_EQ(tv.read(188), TSStreamDelegate::nullPacket());
}

}  // namespace
}  // namespace kst::test
