#include "KSTNDLNA/Server/KSTNScreenClientResponse.h"

#include <condition_variable>
#include <filesystem>
#include <set>
#include <thread>

#include "platform/Clock.h"

#include "ServerTestSupport.h"
#include "support/WaitUntil.h"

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

    // The stream has no known length, so a range names nothing in it: the
    // Range is ignored and the stream answered whole, never with a made-up length.
    for (const char* range : {"bytes=0-99", "bytes=-100", "bytes=100-"}) {
      SCOPED_TRACE(range);
      RawClient ranged(server_->port());
      ranged.send("GET " + path + " HTTP/1.1\r\nRange: " + range + "\r\n\r\n");
      EXPECT_EQ(blankDate(ranged.readHead()), c.expectHead);
      const std::string body = ranged.read(188);
      ASSERT_EQ(body.size(), 188u);
      EXPECT_EQ(body[0], c.alias == "HisenseTV" ? body[0] : 0x47);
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
  EXPECT_TRUE(test::waitUntil([&] { return server_->connectionCount() == 0; }));
  environment_->setAlias("SamsungTV");
  auto r = runShell("curl -s -N " + shellQuote(url_) + " | head -c 1880");
  ASSERT_EQ(r.output.size(), 1880u);
  EXPECT_EQ(r.output[0], 0x47);
}

TEST(ScreenClientResponse, ConvertDropsATrailingPartPacket) {
  std::string packets =
      TSStreamDelegate::nullPacket() + TSStreamDelegate::nullPacket() + "\x47partial";
  const std::string units(
      stringView(KSTNScreenClientResponse::convertTo192ByteUnits(sharedBytesOf(packets))));
  ASSERT_EQ(units.size(), 384u);
  EXPECT_EQ(units.substr(0, 4), std::string(4, '\0'));
  EXPECT_EQ(units.substr(4, 188), TSStreamDelegate::nullPacket());
  EXPECT_TRUE(KSTNScreenClientResponse::convertTo192ByteUnits(sharedBytesOf("short")).empty());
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
    completion(sharedBytesOf(std::move(chunk)), false);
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

// The sockets this process holds, by their inodes.
std::set<std::string> openSockets() {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with("socket:")) out.insert(target);
  }
  return out;
}

// Once stop() has returned, the connection of a TV in the middle of a pull is
// gone, and with it its socket.
TEST_F(MirrorStreamTest, AStoppedServerHoldsNoConnectionNorItsSocket) {
  serve();
  environment_->setAlias("SamsungTV");
  const auto before = openSockets();
  {
    RawClient tv(server_->port());
    tv.send("GET /mirror/" + context_->contextID() + " HTTP/1.1\r\n\r\n");
    ASSERT_EQ(tv.readHead().rfind("HTTP/1.1 200", 0), 0u);
    ASSERT_EQ(context_->connections().size(), 1u);
    ASSERT_TRUE(server_->stop());
  }
  EXPECT_TRUE(context_->connections().empty());
  std::set<std::string> left;
  for (const auto& s : openSockets())
    if (!before.contains(s)) left.insert(s);
  EXPECT_TRUE(left.empty()) << *left.begin();
}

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
    completion(sharedBytesOf(TSStreamDelegate::nullPacket()), false);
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

// A live source as the engine serves one: numbered video packets at the
// stream's own pace, and, to a pull that comes while another is served, a run
// of NULL packets at once (which is what a second reader used to get).
class LiveSourceDelegate : public KestroviaDelegate {
 public:
  bool readDataOfLength(uint64_t length, const TSDataCompletion& completion) override {
    (void)length;
    if (busy_.exchange(true)) {
      std::string nulls;
      for (int i = 0; i < 100; ++i) nulls += TSStreamDelegate::nullPacket();
      completion(sharedBytesOf(std::move(nulls)), false);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the stream's pace
    std::string chunk;
    for (int i = 0; i < 20; ++i) {
      std::string p(188, '\xEE');
      p[0] = 0x47, p[1] = 0x01, p[2] = 0x00, p[3] = 0x10;  // PID 0x100, payload only
      const uint32_t n = next_++;
      for (int b = 0; b < 4; ++b) p[4 + b] = static_cast<char>(n >> (24 - 8 * b));
      chunk += p;
    }
    busy_ = false;
    completion(sharedBytesOf(std::move(chunk)), false);
    return true;
  }

 private:
  std::atomic<bool> busy_{false};
  std::atomic<uint32_t> next_{0};
};

TEST_F(MirrorStreamTest, TwoReadersGetTheSameRealPacketsWithoutNullFlood) {
  auto delegate = std::make_shared<LiveSourceDelegate>();
  setLibraryDelegate(delegate);
  context_ = KSTNHLSClient::sharedClient().createContextWithPlaylistURL("mirror://screen", "");
  environment_->setAlias("SamsungTV");
  const std::string request = "GET /mirror/" + context_->contextID() + " HTTP/1.1\r\n\r\n";
  RawClient first(server_->port()), second(server_->port());
  first.send(request);
  second.send(request);
  first.readHead();
  second.readHead();
  constexpr size_t kPackets = 3000;
  std::string a, b;
  std::thread readA([&] { a = first.read(188 * kPackets); });
  b = second.read(188 * kPackets);
  readA.join();
  ASSERT_EQ(a.size(), 188 * kPackets);
  ASSERT_EQ(b.size(), 188 * kPackets);

  auto numbers = [](const std::string& s, size_t& nulls) {
    std::vector<uint32_t> out;
    for (size_t at = 0; at < s.size(); at += 188) {
      if ((uint8_t(s[at + 1]) & 0x1F) == 0x1F && uint8_t(s[at + 2]) == 0xFF) {
        ++nulls;
        continue;
      }
      out.push_back(CountingDelegate::number(s.substr(at, 188)));
    }
    return out;
  };
  size_t nullsA = 0, nullsB = 0;
  const auto na = numbers(a, nullsA), nb = numbers(b, nullsB);
  EXPECT_LT(nullsA, kPackets / 100);
  EXPECT_LT(nullsB, kPackets / 100);
  // Each reader gets the stream in order, and both get the same packets.
  for (size_t i = 1; i < na.size(); ++i) ASSERT_EQ(na[i], na[i - 1] + 1) << i;
  for (size_t i = 1; i < nb.size(); ++i) ASSERT_EQ(nb[i], nb[i - 1] + 1) << i;
  const uint32_t from = std::max(na.front(), nb.front());
  const uint32_t to = std::min(na.back(), nb.back());
  EXPECT_GT(to, from + kPackets / 2);
}

// ffmpeg decodes the stream without an error, and its first picture is a key frame.
void expectDecodesFromAKeyFrame(const std::string& ts) {
  const auto file = freshDirectory("joined") / "joined.ts";
  { std::ofstream(file, std::ios::binary) << ts; }
  auto decode =
      runShell("ffmpeg -nostdin -v error -i " + shellQuote(file.string()) + " -f null - 2>&1");
  EXPECT_EQ(decode.status, 0);
  EXPECT_EQ(decode.output, "");
  auto first = runShell(
      "ffprobe -v error -select_streams v -show_entries frame=key_frame "
      "-read_intervals %+#1 -of csv=p=0 " +
      shellQuote(file.string()));
  EXPECT_EQ(first.output.substr(0, 1), "1");
}

TEST_F(MirrorStreamTest, AReaderThatJoinsLateStartsAtAKeyFrameAfterTheTables) {
  serve();
  environment_->setAlias("SamsungTV");
  // The TV's first look at the stream: it reads a while, then closes.
  {
    RawClient typeFinding(server_->port());
    typeFinding.send("GET /mirror/" + context_->contextID() + " HTTP/1.1\r\n\r\n");
    typeFinding.readHead();
    ASSERT_EQ(typeFinding.read(600'000).size(), 600'000u);
  }
  // Playback: a stream that decodes from its first byte, with no backlog of
  // what the first connection already had.
  RawClient playback(server_->port());
  playback.send("GET /mirror/" + context_->contextID() + " HTTP/1.1\r\n\r\n");
  playback.readHead();
  const std::string body = playback.read(400'000);
  ASSERT_EQ(body.size(), 400'000u);
  auto pid = [&](size_t packet) {
    return ((uint8_t(body[packet * 188 + 1]) & 0x1F) << 8) | uint8_t(body[packet * 188 + 2]);
  };
  EXPECT_EQ(pid(0), 0x11);    // SDT
  EXPECT_EQ(pid(1), 0x00);    // PAT
  EXPECT_EQ(pid(2), 0x1000);  // PMT of ffmpeg's stream
  const std::string sample = sampleTransportStream();
  const size_t at = sample.find(body.substr(3 * 188, 188 * 20));
  ASSERT_NE(at, std::string::npos);
  EXPECT_GT(at, 400'000u) << "starts near the live edge, not at the start";

  expectDecodesFromAKeyFrame(body);
}

TEST(LiveContext, CompactionKeepsTheNewestKeyFrameForReadersThatJoin) {
  KSTNHLSClientContext context("mirror://screen");
  context.setCompactionLimits(/*threshold=*/200'000, /*maxBacklog=*/18'800);
  auto reader = std::make_shared<KSTNHTTPConnection>(-1, nullptr);
  context.addConnection(reader);
  const std::string& sample = sampleTransportStream();
  const size_t end = sample.size();
  for (size_t at = 0; at < end; at += 18'800) {
    context.putData(sample.substr(at, std::min<size_t>(18'800, end - at)));
    while (context.availableDataForConnection(*reader, 1 << 20)) {
    }
  }
  EXPECT_LT(context.bufferedLength(), 600'000u);

  auto joiner = std::make_shared<KSTNHTTPConnection>(-1, nullptr);
  context.addConnection(joiner);
  std::string joined;
  while (auto part = context.availableDataForConnection(*joiner, 1 << 20))
    joined.append(part->begin(), part->end());
  ASSERT_GT(joined.size(), 3u * 188);
  expectDecodesFromAKeyFrame(joined);
}

// The sample stream's video frames (PES starts on ffmpeg's video PID 0x100) in [from, to).
size_t videoFramesBetween(const std::string& ts, size_t from, size_t to) {
  size_t frames = 0;
  for (size_t at = from; at + 188 <= to; at += 188)
    if ((uint8_t(ts[at + 1]) & 0x5F) == 0x41 && uint8_t(ts[at + 2]) == 0x00) ++frames;
  return frames;
}

// The sample's picture with one key frame only, at its start.
const std::string& longGopTransportStream() {
  static const std::string bytes = [] {
    const auto file = freshDirectory("ts") / "long-gop.ts";
    runShell(
        "ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=25 -t 8 -c:v libx264 -preset "
        "ultrafast -g 1000 -f mpegts " +
        shellQuote(file.string()) + " 2>&1");
    return readFileBytes(file);
  }();
  return bytes;
}

TEST(LiveContext, AReaderThatAskedForAKeyFrameWaitsForItOrJoinsAsAnyOtherAfterABound) {
  struct Case {
    const char* name;
    const std::string& stream;
    int64_t clockJump;  // ns the clock moves right after the ask
    bool startsAfterTheAsk;
  } cases[] = {
      {"a key frame comes", sampleTransportStream(), 0, true},
      {"none within 30 frames", longGopTransportStream(), 0, false},
      {"none within a second", longGopTransportStream(), kNsPerSec, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    KSTNHLSClientContext context("mirror://screen", "", clock);
    const std::string& ts = c.stream;
    ASSERT_GT(ts.size(), 200'000u);
    const size_t asked = ts.size() / 2 / 188 * 188;
    context.putData(ts.substr(0, asked));

    auto joiner = std::make_shared<KSTNHTTPConnection>(-1, nullptr);
    context.addConnection(joiner);
    context.awaitKeyFrame(*joiner);
    clock.advance(c.clockJump);
    // The stream goes on a packet at a time until the reader joins.
    size_t at = asked;
    std::string joined;
    while (joined.empty() && at < ts.size()) {
      if (auto part = context.availableDataForConnection(*joiner, 1 << 20)) {
        joined.assign(part->begin(), part->end());
        break;
      }
      context.putData(ts.substr(at, 188));
      at += 188;
    }
    context.putData(ts.substr(at));
    while (auto part = context.availableDataForConnection(*joiner, 1 << 20))
      joined.append(part->begin(), part->end());
    ASSERT_GT(joined.size(), 3u * 188);
    expectDecodesFromAKeyFrame(joined);

    const size_t start = ts.find(joined.substr(3 * 188, 188 * 20));
    ASSERT_NE(start, std::string::npos);
    if (c.startsAfterTheAsk) {
      // The first key frame after the ask (the sample has one every 25 frames).
      EXPECT_GE(start, asked);
      EXPECT_LE(videoFramesBetween(ts, asked, start), 25u);
    } else {
      // The newest key frame, once the wait is over.
      EXPECT_LT(start, asked);
      EXPECT_EQ(videoFramesBetween(ts, asked, at) >= 30, c.clockJump == 0);
    }
  }
}

}  // namespace
}  // namespace kst::test
