// Remote HLS re-served by the streaming server, end to end: a live origin
// written by ffmpeg and served by python's http.server on loopback, read back
// through "/hls/" and "/hls_native/" by ffmpeg, curl and a raw socket.
#include <sys/wait.h>

#include <future>

#include "KSTNCommon/KSTNBase64.h"
#include "KSTNDLNA/Server/HLSm3u8Proxy.h"
#include "KSTNDLNA/Server/KSTNHLSStreamReader.h"
#include "ServerTestSupport.h"
#include "support/LoopbackHttpServer.h"
#include "support/WaitUntil.h"

namespace kst::test {
namespace {

// ffmpeg writing a live HLS stream (and a short VOD one) into a folder that
// python's http.server serves on loopback; the server can be stopped and
// started again on the same port.
class HLSOrigin {
 public:
  HLSOrigin() : dir_(freshDirectory("hls-origin")), port_(freeLoopbackPort()) {
    // Keyframes every 2 s so the segments are 2 s long.
    live_ = startProcess({"ffmpeg",
                          "-v",
                          "error",
                          "-re",
                          "-f",
                          "lavfi",
                          "-i",
                          "testsrc2=size=1280x720:rate=30",
                          "-f",
                          "lavfi",
                          "-i",
                          "sine",
                          "-c:v",
                          "libx264",
                          "-preset",
                          "veryfast",
                          "-g",
                          "60",
                          "-c:a",
                          "aac",
                          "-f",
                          "hls",
                          "-hls_time",
                          "2",
                          "-hls_list_size",
                          "5",
                          "-hls_flags",
                          "delete_segments",
                          (dir_ / "live.m3u8").string()},
                         (dir_ / "ffmpeg.log").string());
    runShell(
        "ffmpeg -v error -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine -t 6 "
        "-c:v libx264 -preset ultrafast -g 50 -c:a aac -f hls -hls_time 2 "
        "-hls_playlist_type vod " +
        shellQuote((dir_ / "vod.m3u8").string()) + " 2>&1");
    // Another test may bind the free port before python does: then another port.
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
      if (attempt > 0) port_ = freeLoopbackPort();
      ready_ = startServer();
    }
    KSTNHLSClient::setAllowedDestinations({"127.0.0.1:" + std::to_string(port_)});
  }
  ~HLSOrigin() {
    stopServer();
    if (live_ > 0) StopProcess(live_);
    KSTNHLSClient::setAllowedDestinations({});
  }
  // Whether the server answers. A loaded machine can take many seconds to
  // start python, so the bound only ends a wait for a server that never comes.
  bool startServer() {
    server_ = startProcess({"/usr/bin/python3", "-m", "http.server", "-b", "127.0.0.1", "-d",
                            dir_.string(), std::to_string(port_)},
                           (dir_ / ("server" + std::to_string(++starts_) + ".log")).string());
    bool exited = false;
    const bool answered = waitUntil(
        [&] {
          int status = 0;
          exited = ::waitpid(server_, &status, WNOHANG) == server_;  // e.g. the port was taken
          return exited || runShell("curl -sf -o /dev/null " + url("/vod.m3u8")).status == 0;
        },
        120 * kNsPerSec, 50 * kNsPerMs);
    if (exited) server_ = -1;
    return answered && !exited;
  }
  // The first start's answer: a failure inside the suite's set-up would only
  // show as every test skipped.
  bool ready() const { return ready_; }
  void stopServer() {
    if (server_ > 0) StopProcess(server_);
    server_ = -1;
  }
  // Until the live playlist names `segments` segments.
  bool waitForLive(int segments) {
    return waitUntil(
        [&] {
          const std::string text = readFileBytes(dir_ / "live.m3u8");
          int n = 0;
          for (size_t at = text.find("#EXTINF"); at != std::string::npos;
               at = text.find("#EXTINF", at + 1))
            ++n;
          return n >= segments;
        },
        120 * kNsPerSec, 100 * kNsPerMs);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  const std::filesystem::path& dir() const { return dir_; }
  // Every request line the server logged, of every start.
  std::string serverLog() const {
    std::string all;
    for (int i = 1; i <= starts_; ++i)
      all += readFileBytes(dir_ / ("server" + std::to_string(i) + ".log"));
    return all;
  }

 private:
  std::filesystem::path dir_;
  uint16_t port_;
  pid_t live_ = -1, server_ = -1;
  int starts_ = 0;
  bool ready_ = false;
};

// What the fixer promises about audio, read from 192-byte units: no audio
// PES header carries a DTS, and every ADTS header says MPEG-2 (ID bit set).
struct AudioCheck {
  int pesHeaders = 0;
  int pesWithDTS = 0;
  int adtsHeaders = 0;
  int adtsWithoutID = 0;
};

AudioCheck checkAudio(std::string_view units) {
  std::map<uint16_t, std::string> pes;  // audio PID -> the PES being gathered
  AudioCheck check;
  auto finish = [&](const std::string& p) {
    if (p.size() < 9) return;
    ++check.pesHeaders;
    const auto flags = static_cast<uint8_t>(p[7]);
    if ((flags & 0xC0) == 0xC0) ++check.pesWithDTS;
    size_t at = 9 + static_cast<uint8_t>(p[8]);
    while (at + 7 <= p.size()) {
      const auto* h = reinterpret_cast<const uint8_t*>(p.data() + at);
      if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0) break;
      ++check.adtsHeaders;
      if (!(h[1] & 0x08)) ++check.adtsWithoutID;
      const size_t length = ((h[3] & 0x03) << 11) | (h[4] << 3) | (h[5] >> 5);
      if (length < 7) break;
      at += length;
    }
  };
  for (size_t off = 0; off + 192 <= units.size(); off += 192) {
    const auto* p = reinterpret_cast<const uint8_t*>(units.data() + off + 4);
    if (p[0] != 0x47) continue;
    const uint16_t pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
    const bool start = p[1] & 0x40;
    size_t payload = 4;
    if (p[3] & 0x20) payload += 1 + p[4];
    if (!(p[3] & 0x10) || payload >= 188) continue;
    std::string_view bytes(reinterpret_cast<const char*>(p + payload), 188 - payload);
    if (start) {
      if (pes.contains(pid)) finish(pes[pid]);
      pes.erase(pid);
      if (bytes.size() >= 4 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 1 &&
          (static_cast<uint8_t>(bytes[3]) & 0xE0) == 0xC0)
        pes[pid] = std::string(bytes);
    } else if (pes.contains(pid)) {
      pes[pid] += bytes;
    }
  }
  return check;
}

// Every unit is 4 zero bytes and a null packet (PID 0x1FFF).
bool isNullUnits(std::string_view units) {
  for (size_t off = 0; off + 192 <= units.size(); off += 192)
    if (units.substr(off, 7) != std::string_view("\0\0\0\0\x47\x1F\xFF", 7)) return false;
  return !units.empty();
}

class HLSReServeTest : public ServerTest {
 protected:
  static void SetUpTestSuite() { origin_ = new HLSOrigin(); }
  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_TRUE(origin_->ready()) << "the HLS origin never answered: " << origin_->serverLog();
  }
  static void TearDownTestSuite() {
    delete origin_;
    origin_ = nullptr;
  }

  std::shared_ptr<KSTNHLSClientContext> openContext(const std::string& path, bool native = false) {
    auto context = KSTNHLSClient::sharedClient().createContextWithPlaylistURL(origin_->url(path),
                                                                              std::string());
    std::promise<std::optional<Error>> done;
    auto completion = [&](std::optional<Error> error) { done.set_value(error); };
    native ? context->openNativeHLS(completion) : context->openWithCompletionBlock(completion);
    auto error = done.get_future().get();
    EXPECT_FALSE(error) << (error ? error->describe() : "");
    return context;
  }

  static HLSOrigin* origin_;
};
HLSOrigin* HLSReServeTest::origin_ = nullptr;

TEST_F(HLSReServeTest, ALiveStreamPlaysWithItsAudioFixed) {
  ASSERT_TRUE(origin_->waitForLive(3));
  auto context = openContext("/live.m3u8");
  const std::string url = base_ + "/hls/" + context->contextID();

  const auto played = runShell("ffmpeg -v error -i " + shellQuote(url) + " -t 20 -f null - 2>&1");
  EXPECT_EQ(played.status, 0);
  EXPECT_EQ(played.output, "");

  // A GET starts again at the oldest retained unit: fixed packets, no filler.
  RawClient client(server_->port());
  client.send("GET /hls/" + context->contextID() + " HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string head = client.readHead();
  EXPECT_NE(head.find("Content-type: video/vnd.dlna.mpeg-tts"), std::string::npos) << head;
  EXPECT_NE(head.find("Cache-Control: no-store, no-cache, must-revalidate"), std::string::npos);
  // An origin that falls behind real time on a loaded machine leaves null
  // units among them, which carry no audio: read on until the sample holds
  // plenty of it.
  std::string units;
  AudioCheck check;
  for (int chunk = 0; chunk < 4 && (check.pesHeaders <= 3 || check.adtsHeaders <= 50); ++chunk) {
    const std::string more = client.read(192 * 5000);
    ASSERT_EQ(more.size(), 192u * 5000);
    units += more;
    check = checkAudio(units);
  }
  EXPECT_GT(check.pesHeaders, 3);
  EXPECT_EQ(check.pesWithDTS, 0);
  EXPECT_GT(check.adtsHeaders, 50);
  EXPECT_EQ(check.adtsWithoutID, 0);
}

TEST_F(HLSReServeTest, AStoppedOriginGivesNullUnitsUntilItIsBack) {
  ASSERT_TRUE(origin_->waitForLive(3));
  auto context = openContext("/live.m3u8");
  auto reader = context->streamReader();
  reader->prebuffer();
  ASSERT_TRUE(waitUntil([&] { return reader->dataAvailable() > 0; }));
  origin_->stopServer();

  // Drain what was buffered; then the reads are null units, counters cycling.
  std::optional<SharedBytes> read;
  for (int i = 0; i < 400; ++i) {
    read = reader->readDataOfLength(65536);
    ASSERT_TRUE(read);
    if (isNullUnits(stringView(*read))) break;
  }
  ASSERT_TRUE(isNullUnits(stringView(*read)));
  ASSERT_EQ(read->size(), 336u * 192);
  for (size_t i = 0; i < 336; ++i) EXPECT_EQ(read->data()[i * 192 + 7], 0x10 | (i % 16)) << i;
  EXPECT_EQ(reader->readDataOfLength(2000)->size(), 0u);

  ASSERT_TRUE(origin_->startServer());
  bool real = false;
  for (int i = 0; i < 60 && !real; ++i) {
    read = reader->readDataOfLength(65536);
    ASSERT_TRUE(read);
    real = !isNullUnits(stringView(*read));
  }
  EXPECT_TRUE(real);
}

TEST_F(HLSReServeTest, AnEndedPlaylistEndsTheResponseAfterItsLastSegment) {
  auto context = openContext("/vod.m3u8");
  const auto out = freshDirectory("hls-vod") / "out.ts";
  const auto fetched = runShell("curl -s --max-time 60 -o " + shellQuote(out.string()) + " " +
                                base_ + "/hls/" + context->contextID());
  EXPECT_EQ(fetched.status, 0);
  const std::string bytes = readFileBytes(out);
  ASSERT_GT(bytes.size(), 100'000u);
  EXPECT_EQ(bytes.size() % 192, 0u);
  EXPECT_FALSE(isNullUnits(std::string_view(bytes).substr(0, 192 * 10)));
  const auto probed = runShell("ffprobe -v error -show_entries format=duration -of csv=p=0 " +
                               shellQuote(out.string()) + " 2>&1");
  EXPECT_NEAR(std::stod(probed.output.empty() ? "0" : probed.output), 6.0, 0.5) << probed.output;
  const AudioCheck check = checkAudio(bytes);
  EXPECT_EQ(check.pesWithDTS, 0);
  EXPECT_EQ(check.adtsWithoutID, 0);
  EXPECT_GT(check.adtsHeaders, 100);
}

TEST_F(HLSReServeTest, ANativeMasterKeepsItsLargeVariants) {
  std::ofstream(origin_->dir() / "master.m3u8")
      << "#EXTM3U\n"
         "#EXT-X-SESSION-DATA:DATA-ID=\"com.example.title\",VALUE=\"Café Ünïcode\"\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=5000000,RESOLUTION=1920x1080\nlive.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=2500000,RESOLUTION=1280x720\nlive.m3u8?q=720\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360\nlive.m3u8?q=360\n";
  auto context = openContext("/master.m3u8", true);
  const auto answer = curl("-i " + base_ + "/hls_native/" + context->contextID());
  const size_t split = answer.output.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  const std::string head = answer.output.substr(0, split);
  const std::string body = answer.output.substr(split + 4);
  EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(head.find("Content-type: application/x-mpegurl"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size())), std::string::npos);
  EXPECT_NE(body.find("Ünïcode"), std::string::npos);
  EXPECT_NE(body.find("RESOLUTION=1920x1080\n" + origin_->url("/live.m3u8")), std::string::npos)
      << body;
  EXPECT_NE(body.find("RESOLUTION=1280x720"), std::string::npos);
  EXPECT_EQ(body.find("640x360"), std::string::npos);

  // No playlist, nothing to serve.
  EXPECT_NE(curl("-i " + base_ + "/hls_native/" + std::string(40, 'a')).output.find("404"),
            std::string::npos);
}

TEST_F(HLSReServeTest, TheWrapperPlaysSignedChainsAndRefusesEverythingElse) {
  ASSERT_TRUE(origin_->waitForLive(3));
  const std::string signedURL =
      HLSm3u8Proxy::encodeToLocalURL(origin_->url("/live.m3u8"), true, base_);
  const auto played =
      runShell("ffmpeg -v error -i " + shellQuote(signedURL) + " -t 10 -f null - 2>&1");
  EXPECT_EQ(played.status, 0);
  EXPECT_EQ(played.output, "");
  // The chain went through us: the segments were asked for by the wrapper.
  EXPECT_NE(origin_->serverLog().find(".ts HTTP/1.1\" 200"), std::string::npos);

  auto unsignedURL = [&](const std::string& remote) {
    return base_ + "/hlswrapper/x.m3u8?src=" + KSTNBase64::encode(remote);
  };
  auto signedFor = [&](const std::string& remote) {
    return HLSm3u8Proxy::encodeToLocalURL(remote, false, base_);
  };
  // The signature's last hex digit changed to another.
  std::string tampered = signedURL;
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  const std::string logBefore = origin_->serverLog();
  const std::string refused[] = {
      unsignedURL("file:///etc/passwd"),       unsignedURL("http://127.0.0.1:631/"),
      unsignedURL(origin_->url("/live.m3u8")), tampered,
      signedFor("file:///etc/passwd"),
      signedFor("http://127.0.0.1:631/"),  // loopback the test did not allow
  };
  for (const std::string& url : refused) {
    const auto answer = curl("-o /dev/null -w '%{http_code}' -g " + shellQuote(url));
    EXPECT_EQ(answer.output, "403") << url;
  }
  EXPECT_EQ(origin_->serverLog(), logBefore);

  // A failed fetch is a bad gateway, not an empty success.
  const auto missing = curl("-o /dev/null -w '%{http_code}' -g " +
                            shellQuote(signedFor(origin_->url("/missing.ts"))));
  EXPECT_EQ(missing.output, "502");
}

}  // namespace
}  // namespace kst::test
