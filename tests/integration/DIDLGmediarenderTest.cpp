// A real DLNA renderer accepts our DIDL-Lite: gmediarender runs on the
// renderer side of a private network made by the test, fetches a small
// transport stream from a server the test runs on the control side, and
// reports PLAYING.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "KSTNCommon/KSTNStringUtils.h"
#include "KSTNModel/MediaItems/KSTNMediaItem.h"
#include "KSTNModel/MediaItems/KSTNMediaRendererInfo.h"
#include "platform/Paths.h"
#include "support/Gmediarender.h"
#include "support/LoopbackHttpServer.h"
#include "support/PrivateNetwork.h"
#include "support/Skip.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"

namespace kst {
namespace {

using test::kRendererAddress;

int run(const std::string& cmd) { return test::runShell(cmd).status; }

struct Renderer : KSTNMediaRendererInfo {
  std::vector<std::string> workarounds;
  bool isWorkaroundEnabled(const std::string& w) const override {
    return std::find(workarounds.begin(), workarounds.end(), w) != workarounds.end();
  }
  std::optional<std::string> rendererAlias() const override { return std::nullopt; }
};

// One HTTP/1.1 exchange with Connection: close; the whole answer, or "" on failure.
std::string httpExchange(int port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  // The 5 s bound each single send or receive, not the exchange as a whole.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, kRendererAddress, &addr.sin_addr);
  std::string answer;
  // A short send counts as failure, and MSG_NOSIGNAL turns a connection closed by the renderer
  // into an error instead of a SIGPIPE that would end the test process.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[4096];
    // Reads until the renderer closes the connection, which is why each request asks for
    // Connection: close; on a connection kept open the loop would end only at the receive timeout.
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
      answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return answer;
}

// Returns the raw text of the first element whose tag is exactly the name, without prefix or
// attributes; entities stay escaped. The 2 skips the angle brackets: for the name "a" found at 0
// the text starts at 3. No such element gives an empty string.
std::string elementText(const std::string& xml, const std::string& name) {
  const auto open = xml.find("<" + name + ">");
  if (open == std::string::npos) return {};
  const auto start = open + name.size() + 2;
  return xml.substr(start, xml.find("</" + name + ">", start) - start);
}

// One gmediarender process on the renderer side, ended on destruction.
class Gmediarender {
 public:
  Gmediarender(test::PrivateNetwork& network, int port, const std::filesystem::path& log)
      : network_(network), port_(port) {
    // With sync=true the sinks discard the media at its own pace; otherwise the 8 s clip could run
    // through at once and PLAYING be over before a poll sees it. The process id and port make the
    // UUID differ from one renderer to the next.
    pid_ = network_.spawn({"gmediarender", "-I", test::kRendererInterface, "-p",
                           std::to_string(port), "-f", "Kestrovia test renderer", "-u",
                           "5e1f0a52-" + std::to_string(getpid()) + "-" + std::to_string(port),
                           "--gstout-videopipe", "fakesink sync=true", "--gstout-audiopipe",
                           "fakesink sync=true", "--logfile", log.string()});
  }
  ~Gmediarender() { network_.stop(pid_); }
  Gmediarender(const Gmediarender&) = delete;
  Gmediarender& operator=(const Gmediarender&) = delete;
  bool started() const { return pid_ > 0; }

  // The AVTransport control path from the renderer's description, once it answers.
  std::string controlPath() const {
    std::string control;
    test::waitUntil(
        [&] {
          const auto description =
              httpExchange(port_, std::string("GET /description.xml HTTP/1.1\r\nHost: ") +
                                      kRendererAddress + "\r\nConnection: close\r\n\r\n");
          // Each service in a description has its own controlURL, so the search starts at the
          // AVTransport type and takes the first one behind it. A renderer that does not answer in
          // 30 s leaves the path empty.
          const auto service = description.find("urn:schemas-upnp-org:service:AVTransport:1");
          if (service == std::string::npos) return false;
          control = elementText(description.substr(service), "controlURL");
          return true;
        },
        30 * kNsPerSec, 200 * kNsPerMs);
    return control;
  }

  // The arguments go into the body as they are, so the caller must have escaped their values. The
  // result is the whole HTTP answer, status line included, which the test searches for 200 OK.
  std::string soap(const std::string& control, const std::string& action,
                   const std::string& arguments) const {
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
        "<u:" +
        action +
        " xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
        "<InstanceID>0</InstanceID>" +
        arguments + "</u:" + action + "></s:Body></s:Envelope>";
    return httpExchange(port_, "POST " + control + " HTTP/1.1\r\nHost: " + kRendererAddress + ":" +
                                   std::to_string(port_) +
                                   "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
                                   "SOAPACTION: \"urn:schemas-upnp-org:service:AVTransport:1#" +
                                   action + "\"\r\nConnection: close\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  // Polls GetTransportInfo (real time: the renderer is a real process) for up to 10 s.
  std::string waitForState(const std::string& control, const std::string& wanted) const {
    // Returns the last state seen, wanted or not, so that a timeout shows in the caller's
    // comparison; it is empty when the last poll got no answer.
    std::string state;
    test::waitUntil(
        [&] {
          state = elementText(soap(control, "GetTransportInfo", ""), "CurrentTransportState");
          return state == wanted;
        },
        10 * kNsPerSec, 100 * kNsPerMs);
    return state;
  }

 private:
  test::PrivateNetwork& network_;
  int port_;
  pid_t pid_ = -1;
};

class DIDLGmediarenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0 || run("command -v gmediarender ffmpeg ip >/dev/null 2>&1") != 0)
      KST_SKIP() << "needs root, gmediarender, ffmpeg and ip";
    // The renderer's multicast never leaves the private pair.
    network_ = test::PrivateNetwork::create(test::Topology::kVethPair, "didl");
    ASSERT_TRUE(network_) << test::PrivateNetwork::lastError();

    dir_ = test::freshDirectory("gmediarender");
    ASSERT_EQ(run("ffmpeg -loglevel error -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
                  "sine=frequency=440 -t 8 -c:v mpeg2video -b:v 200k -c:a mp2 -f mpegts '" +
                  (dir_ / "clip.ts").string() + "'"),
              0);
    // A file that cannot be read becomes an empty string, which the size check then catches; 8 s
    // at 200 kbit/s come to about 200 kB, so 10000 is a low floor.
    clip_ = paths::readFile(dir_ / "clip.ts").value_or("");
    ASSERT_GT(clip_.size(), 10000u);
  }

  void TearDown() override { network_.reset(); }

  std::unique_ptr<test::PrivateNetwork> network_;
  std::filesystem::path dir_;
  std::string clip_;
};

// For each case a new renderer gets the URL and its DIDL, plays, and is asked for its media info;
// the request the server saw and the metadata handed back show whether both survived the escaping.
// A failed ASSERT returns from the lambda and so skips the remaining cases.
TEST_F(DIDLGmediarenderTest, PlaysWithOurMetadata) {
  // Server and client sockets all belong to the control side.
  network_->inControl([&] {
    test::LoopbackHttpServer server(
        [&](const test::RecordedRequest&) {
          return test::CannedResponse{200, {{"Content-Type", "video/mp2t"}}, clip_};
        },
        {.address = test::kControlAddress});
    struct Case {
      std::string name;
      std::string query;
      std::vector<std::string> workarounds;
    } cases[] = {
        {"plain URL", "", {}},
        // The URL's "&" is "&amp;" in CurrentURI and "&amp;amp;amp;" in the res text we build.
        {"URL with &", "?a=1&b=2", {}},
        {"URL with &, escaped once in the DIDL", "?a=1&b=2", {"UnescapeURLInDidl"}},
    };
    // Raised for each case, so a new renderer does not have to bind the port the last one has just
    // left, and its log gets its own name.
    int port = 49494;  // inside the private namespace only
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string url = server.baseURL() + "/clip.ts" + c.query;
      // The & in the title shows the levels of escaping: &amp; in the DIDL, and &amp;amp; once
      // that is escaped for the SOAP body. The last check looks for this second form, as the
      // answer is searched unparsed.
      auto item = KSTNMediaItem::initWithUri(url, "Kestrovia & friends", 8);
      item->setMediaType(KSTNMediaTypeVideo);
      item->ensureMainResource()->setContentType("video/mp2t");
      item->ensureMainResource()->setDLNA_PN(KSTNMediaItem::kCommonDLNAExtensions);
      Renderer info;
      info.workarounds = c.workarounds;
      const std::string didl = item->getDidlForURI(url, &info);

      const auto logFile = dir_ / ("gmediarender-" + std::to_string(port) + ".log");
      Gmediarender renderer(*network_, port++, logFile);
      ASSERT_TRUE(renderer.started());
      ASSERT_TRUE(test::WaitUntilGmediarenderReady(logFile))
          << paths::readFile(logFile).value_or("");
      const std::string control = renderer.controlPath();
      ASSERT_FALSE(control.empty()) << paths::readFile(logFile).value_or("");
      // The server is shared by the cases, so the count so far is the index of this case's first
      // request: after 2 requests the test waits for 3 and reads entry 2.
      const size_t before = server.requests().size();
      // Both arguments are XML text inside the SOAP body: escaped once more.
      const std::string set =
          renderer.soap(control, "SetAVTransportURI",
                        "<CurrentURI>" + xmlEscape(url) + "</CurrentURI><CurrentURIMetaData>" +
                            xmlEscape(didl) + "</CurrentURIMetaData>");
      // Gives the renderer time to take in the URL before Play; the result is not used, so after
      // 10 s Play is sent in any case.
      renderer.waitForState(control, "STOPPED");
      const std::string play = renderer.soap(control, "Play", "<Speed>1</Speed>");
      const std::string state = renderer.waitForState(control, "PLAYING");
      std::string fetched;
      if (server.waitForRequests(before + 1)) fetched = server.requests()[before].target;
      const std::string media = renderer.soap(control, "GetMediaInfo", "");
      // Read only after the whole exchange, so that the checks below can show what the renderer
      // logged up to its last answer.
      const std::string log = paths::readFile(logFile).value_or("");
      ASSERT_NE(set.find(" 200 OK"), std::string::npos) << set << log;
      ASSERT_NE(play.find(" 200 OK"), std::string::npos) << play << log;
      EXPECT_EQ(state, "PLAYING") << log;
      // The renderer fetched the URL exactly as we meant it.
      EXPECT_EQ(fetched, "/clip.ts" + c.query) << log;
      // It keeps our metadata and hands it back unchanged.
      EXPECT_NE(media.find(xmlEscape("<dc:title>Kestrovia &amp; friends</dc:title>")),
                std::string::npos)
          << media;
    }
  });
}

}  // namespace
}  // namespace kst
