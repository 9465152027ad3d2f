// A real DLNA renderer accepts our DIDL-Lite: gmediarender runs in a network
// namespace made by the test, fetches a small transport stream from a server
// the test runs in the same namespace, and reports PLAYING.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "KSTNCommon/KSTNStringUtils.h"
#include "KSTNModel/MediaItems/KSTNMediaItem.h"
#include "KSTNModel/MediaItems/KSTNMediaRendererInfo.h"
#include "platform/Paths.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestEnvironment.h"

extern char** environ;

namespace kst {
namespace {

constexpr const char* kRendererAddress = "10.213.0.1";
constexpr int kRendererPort = 49494;  // inside the private namespace only

int run(const std::string& cmd) { return WEXITSTATUS(std::system(cmd.c_str())); }

struct Renderer : KSTNMediaRendererInfo {
  std::vector<std::string> workarounds;
  bool isWorkaroundEnabled(const std::string& w) const override {
    return std::find(workarounds.begin(), workarounds.end(), w) != workarounds.end();
  }
  std::optional<std::string> rendererAlias() const override { return std::nullopt; }
};

// One HTTP/1.1 exchange with Connection: close; the whole answer, or "" on failure.
std::string httpExchange(const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kRendererPort);
  inet_pton(AF_INET, kRendererAddress, &addr.sin_addr);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
      answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return answer;
}

std::string soap(const std::string& controlPath, const std::string& action,
                 const std::string& arguments) {
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
      "<u:" +
      action +
      " xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"><InstanceID>0</InstanceID>" +
      arguments + "</u:" + action + "></s:Body></s:Envelope>";
  return httpExchange("POST " + controlPath + " HTTP/1.1\r\nHost: " + kRendererAddress + ":" +
                      std::to_string(kRendererPort) +
                      "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
                      "SOAPACTION: \"urn:schemas-upnp-org:service:AVTransport:1#" +
                      action + "\"\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
}

std::string elementText(const std::string& xml, const std::string& name) {
  const auto open = xml.find("<" + name + ">");
  if (open == std::string::npos) return {};
  const auto start = open + name.size() + 2;
  return xml.substr(start, xml.find("</" + name + ">", start) - start);
}

class DIDLGmediarenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0 || run("command -v gmediarender ffmpeg ip >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "needs root, gmediarender, ffmpeg and ip";
    ns_ = "kstdidl" + std::to_string(getpid());
    // A namespace of its own: loopback and a veth pair whose both ends stay
    // inside, so the renderer's multicast never leaves it. No default route.
    const std::string n = " -n " + ns_ + " ";
    ASSERT_EQ(run("ip netns add " + ns_ + " && ip" + n + "link set lo up && ip" + n +
                  "link add v0 type veth peer name v1 && ip" + n + "addr add " + kRendererAddress +
                  "/24 dev v0 && ip" + n + "link set v0 up && ip" + n + "link set v1 up"),
              0);
    created_ = true;

    dir_ = test::freshDirectory("gmediarender");
    ASSERT_EQ(run("ffmpeg -loglevel error -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
                  "sine=frequency=440 "
                  "-t 8 -c:v mpeg2video -b:v 200k -c:a mp2 -f mpegts '" +
                  (dir_ / "clip.ts").string() + "'"),
              0);
    clip_ = paths::readFile(dir_ / "clip.ts").value_or("");
    ASSERT_GT(clip_.size(), 10000u);

    const std::string log = (dir_ / "gmediarender.log").string();
    std::vector<std::string> args = {"ip",
                                     "netns",
                                     "exec",
                                     ns_,
                                     "gmediarender",
                                     "-I",
                                     "v0",
                                     "-p",
                                     std::to_string(kRendererPort),
                                     "-f",
                                     "Kestrovia test renderer",
                                     "-u",
                                     "5e1f0a52-" + std::to_string(getpid()),
                                     "--gstout-videopipe",
                                     "fakesink sync=true",
                                     "--gstout-audiopipe",
                                     "fakesink sync=true",
                                     "--logfile",
                                     log};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawnp(&renderer_, "ip", nullptr, nullptr, argv.data(), environ), 0);
  }

  void TearDown() override {
    // Stop the renderer we started (by its pid), then remove the namespace.
    if (renderer_ > 0) {
      kill(renderer_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 50 && waitpid(renderer_, &status, WNOHANG) == 0; ++i) usleep(100'000);
      if (waitpid(renderer_, &status, WNOHANG) == 0) {
        kill(renderer_, SIGKILL);
        waitpid(renderer_, &status, 0);
      }
    }
    if (created_) run("ip netns del " + ns_);
  }

  // Runs `body` on a thread that lives in the test's namespace, so every
  // socket it makes (server and client) belongs there.
  void inNamespace(const std::function<void()>& body) {
    std::thread t([&] {
      const int fd = open(("/var/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
      close(fd);
      body();
    });
    t.join();
  }

  // The AVTransport control path from the renderer's description, once it answers.
  std::string controlPath() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto description = httpExchange(std::string("GET /description.xml HTTP/1.1\r\nHost: ") +
                                            kRendererAddress + "\r\nConnection: close\r\n\r\n");
      const auto service = description.find("urn:schemas-upnp-org:service:AVTransport:1");
      if (service != std::string::npos)
        return elementText(description.substr(service), "controlURL");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return {};
  }

  std::string ns_;
  bool created_ = false;
  pid_t renderer_ = -1;
  std::filesystem::path dir_;
  std::string clip_;
};

TEST_F(DIDLGmediarenderTest, PlaysWithOurMetadata) {
  inNamespace([&] {
    test::LoopbackHttpServer server([&](const test::RecordedRequest&) {
      return test::CannedResponse{200, {{"Content-Type", "video/mp2t"}}, clip_};
    });
    const std::string control = controlPath();
    ASSERT_FALSE(control.empty()) << paths::readFile(dir_ / "gmediarender.log").value_or("");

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
    size_t served = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string url = server.baseURL() + "/clip.ts" + c.query;
      auto item = KSTNMediaItem::initWithUri(url, "Kestrovia & friends", 8);
      item->setMediaType(KSTNMediaTypeVideo);
      item->ensureMainResource()->setContentType("video/mp2t");
      item->ensureMainResource()->setDLNA_PN(KSTNMediaItem::kCommonDLNAExtensions);
      Renderer renderer;
      renderer.workarounds = c.workarounds;
      const std::string didl = item->getDidlForURI(url, &renderer);

      // Both arguments are XML text inside the SOAP body: escaped once more.
      const auto set = soap(control, "SetAVTransportURI",
                            "<CurrentURI>" + xmlEscape(url) + "</CurrentURI><CurrentURIMetaData>" +
                                xmlEscape(didl) + "</CurrentURIMetaData>");
      ASSERT_NE(set.find(" 200 OK"), std::string::npos) << set;
      const auto play = soap(control, "Play", "<Speed>1</Speed>");
      ASSERT_NE(play.find(" 200 OK"), std::string::npos) << play;

      std::string state;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (state != "PLAYING" && std::chrono::steady_clock::now() < deadline) {
        state = elementText(soap(control, "GetTransportInfo", ""), "CurrentTransportState");
        if (state != "PLAYING") std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      EXPECT_EQ(state, "PLAYING") << paths::readFile(dir_ / "gmediarender.log").value_or("");
      // The renderer fetched the URL exactly as we meant it.
      ASSERT_TRUE(server.waitForRequests(served + 1));
      const auto requests = server.requests();
      EXPECT_EQ(requests[served].target, "/clip.ts" + c.query);
      served = requests.size();

      // It keeps our metadata and hands it back unchanged.
      const auto media = soap(control, "GetMediaInfo", "");
      EXPECT_NE(media.find(xmlEscape("<dc:title>Kestrovia &amp; friends</dc:title>")),
                std::string::npos)
          << media;
      soap(control, "Stop", "");
    }
  });
}

}  // namespace
}  // namespace kst
