// Whole mirroring sessions: a private X display and sound server with a tone,
// the engine with the real capture and encoders, the streaming server, and
// real clients pulling the live stream (ffmpeg, curl, gmediarender).
#include "tools/session/MirrorSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "KSTNDLNA/Server/KSTNCMAFResponse.h"
#include "KSTNDLNA/UPnP/PLT_Action.h"
#include "KSTNDLNA/UPnP/PLT_DeviceData.h"
#include "KSTNDLNA/UPnP/PLT_HttpClientTask.h"
#include "engine/MirroringEngine.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/Paths.h"
#include "support/Commands.h"
#include "support/DisplayServers.h"
#include "support/Gmediarender.h"
#include "support/PrivateNetwork.h"
#include "support/Skip.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"

namespace kst {
namespace {

constexpr const char* kDriverSink = "tv.kestrov.audiodriver_v2_3";

// A shell command's status and its output, standard error included.
test::CommandResult shell(const std::string& command) { return test::runShell(command + " 2>&1"); }

// The engine's states as they change, with the host time of each change.
class StateTrail {
 public:
  explicit StateTrail(MirroringEngine& engine)
      : subscription_(engine.currentStateProperty.observe([this](const int& s, const int&) {
          std::lock_guard lock(mutex_);
          states_.push_back(s);
          times_.push_back(hostTimeNs());
        })) {}
  std::vector<int> states() const {
    std::lock_guard lock(mutex_);
    return states_;
  }
  // When the state last became `state`; 0 when it never did.
  int64_t timeOf(int state) const {
    std::lock_guard lock(mutex_);
    for (size_t i = states_.size(); i-- > 0;)
      if (states_[i] == state) return times_[i];
    return 0;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int> states_;
  std::vector<int64_t> times_;
  Subscription subscription_;
};

// A 720p display and a sound server whose Kestrovia driver sink plays a tone.
class MirrorSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (shell("command -v ffmpeg ffprobe curl pactl Xvfb pulseaudio").status != 0)
      KST_SKIP() << "needs ffmpeg, curl, Xvfb and PulseAudio";
    xvfb_ = std::make_unique<test::XvfbServer>(1280, 720, 96);
    ASSERT_TRUE(xvfb_->running());
    pulse_ = std::make_unique<test::PulseServer>(std::vector<test::PulseServer::Sink>{
        {"kst.test.speakers", "Speakers"}, {kDriverSink, "Kestrovia Audio"}});
    ASSERT_TRUE(pulse_->running());
    ASSERT_TRUE(pulse_->playTone(kDriverSink));
    // Something on the screen that moves.
    ASSERT_EQ(shell("command -v xsetroot >/dev/null && DISPLAY=" + xvfb_->name() +
                    " xsetroot -solid '#3366cc' || true")
                  .status,
              0);
  }

  std::unique_ptr<test::XvfbServer> xvfb_;
  std::unique_ptr<test::PulseServer> pulse_;
};

TEST_F(MirrorSessionTest, ASamsungTVPullingWithFFmpegSeesH264AndAacAndTheStopTakesItsDelays) {
  // The TV: ffprobe reads the stream's start, then ffmpeg plays 15 s from the
  // live edge (a later connection joins there, as on a real TV).
  std::promise<std::string> served;
  std::future<std::pair<test::CommandResult, test::CommandResult>> clients;
  MirrorSession::Options options;
  // ffmpeg reports no transport state: the engine ends the stream on its own after the stop.
  options.confirmStop = false;
  options.onServing = [&](const std::string& url) {
    served.set_value(url);
    clients = std::async(std::launch::async, [url] {
      auto probe =
          shell("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " +
                test::shellQuote(url) + " | sort -u");
      auto play =
          shell("ffmpeg -nostdin -v error -i " + test::shellQuote(url) + " -t 15 -f null -");
      return std::make_pair(probe, play);
    });
  };
  MirrorSession session(options);
  StateTrail trail(*session.engine());
  ASSERT_TRUE(session.start().ok());
  auto servedURL = served.get_future();
  ASSERT_EQ(servedURL.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const std::string url = servedURL.get();
  EXPECT_EQ(url.rfind("http://127.0.0.1:" + std::to_string(session.port()) + "/mirror/", 0), 0u)
      << url;

  ASSERT_EQ(clients.wait_for(std::chrono::seconds(40)), std::future_status::ready);
  const auto [probe, played] = clients.get();
  EXPECT_EQ(probe.status, 0) << probe.output;
  // The stream has the display's own size (720 lines: no larger stream).
  EXPECT_EQ(probe.output, "\naac\nh264,1280,720\n");
  EXPECT_EQ(played.status, 0) << played.output;
  EXPECT_EQ(trail.states(), (std::vector<int>{2, 3}));
  EXPECT_EQ(session.engine()->currentState(), MirroringEngine::kStateMirroring);
  EXPECT_LT(hostTimeNs() - session.engine()->lastTvDataRequestTime(), 2 * kNsPerSec);

  const int64_t stopAt = hostTimeNs();
  session.stop();
  EXPECT_EQ(session.engine()->currentState(), MirroringEngine::kStateStopping);
  ASSERT_TRUE(session.waitUntilIdle(10 * kNsPerSec));
  EXPECT_EQ(trail.states(), (std::vector<int>{2, 3, 4, 1}));
  // No confirmation from the TV: the stream ends at the 6 s step.
  const double stopSeconds = double(trail.timeOf(1) - stopAt) / kNsPerSec;
  EXPECT_GT(stopSeconds, 5.9);
  EXPECT_LT(stopSeconds, 8.0);
  MainQueue::sync([] {});  // the rest of the step
  EXPECT_TRUE(session.engine()->forceStopAndExit());
}

// The 188-byte packets of a file, and how many of them are NULL packets (PID 0x1FFF).
std::pair<size_t, size_t> packetCounts(const std::string& ts) {
  size_t nulls = 0;
  for (size_t at = 0; at + 188 <= ts.size(); at += 188)
    if ((uint8_t(ts[at + 1]) & 0x1F) == 0x1F && uint8_t(ts[at + 2]) == 0xFF) ++nulls;
  return {ts.size() / 188, nulls};
}

TEST_F(MirrorSessionTest, TwoReadersOfOneSessionGetTheSameStreamWithoutNullPackets) {
  const auto dir = test::freshDirectory("two-readers");
  std::promise<std::string> served;
  MirrorSession::Options options;
  options.onServing = [&](const std::string& url) { served.set_value(url); };
  MirrorSession session(options);
  ASSERT_TRUE(session.start().ok());
  auto servedURL = served.get_future();
  ASSERT_EQ(servedURL.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const std::string url = test::shellQuote(servedURL.get());
  const auto a = dir / "a.ts", b = dir / "b.ts";
  shell("curl -s -N --max-time 8 -o " + a.string() + " " + url + " & sleep 1; curl -s -N " +
        "--max-time 7 -o " + b.string() + " " + url + "; wait");
  session.stop();
  ASSERT_TRUE(session.waitUntilIdle(10 * kNsPerSec));

  const std::string first = paths::readFile(a, 1u << 30).value_or("");
  const std::string second = paths::readFile(b, 1u << 30).value_or("");
  for (const auto* body : {&first, &second}) {
    const auto [packets, nulls] = packetCounts(*body);
    ASSERT_GT(packets, 1000u);
    EXPECT_LT(nulls * 100, packets) << nulls << " NULL packets of " << packets;
    // The stream's own rate (a 720p picture that hardly changes), not a flood.
    EXPECT_LT(body->size(), 64u << 20);
  }
  // The second reader starts with the tables and gets the first one's packets.
  EXPECT_EQ(((uint8_t(second[1]) & 0x1F) << 8) | uint8_t(second[2]), 0x11);  // SDT
  const std::string middle = second.substr(second.size() / 2 / 188 * 188, 188 * 20);
  EXPECT_NE(first.find(middle), std::string::npos);
  // It joins at a key frame made for it, not at the session's first one
  // (where the first reader's body starts, after its tables), and decodes
  // cleanly from its first bytes.
  const size_t joinedAt = first.find(second.substr(3 * 188, 188 * 20));
  ASSERT_NE(joinedAt, std::string::npos);
  EXPECT_GT(joinedAt, 3u * 188);
  auto decode = shell("ffmpeg -nostdin -v error -i " + b.string() + " -f null -");
  EXPECT_EQ(decode.status, 0) << decode.output;
  // Every picture decodes without a complaint (ffprobe: no muxer to object
  // to the ten-per-second frame rate a Samsung stream announces).
  auto frames = shell(
      "ffprobe -v error -select_streams v -show_entries frame=key_frame,pict_type "
      "-of csv=p=0 " +
      b.string());
  EXPECT_EQ(frames.status, 0);
  EXPECT_EQ(frames.output.substr(0, 4), "1,I\n") << frames.output.substr(0, 2000);
  EXPECT_EQ(frames.output.find_first_not_of("01,IP\n"), std::string::npos)
      << frames.output.substr(0, 2000);
}

// The frames of a "/spiegel" body, unscrambled; a cut last frame is left out.
std::vector<CMAFFragment> cmafFrames(const std::string& scrambled) {
  const std::string body = DataToXOR(scrambled);
  std::vector<CMAFFragment> frames;
  size_t at = 0;
  auto read64 = [&](size_t offset) {
    int64_t v = 0;
    std::memcpy(&v, body.data() + at + offset, sizeof v);  // little-endian host
    return v;
  };
  while (at + kCMAFFrameHeadLength <= body.size()) {
    EXPECT_EQ(body.substr(at, 4), "KSTR") << "at " << at;
    if (body.compare(at, 4, "KSTR") != 0) break;
    uint32_t length = 0;
    std::memcpy(&length, body.data() + at + 4, sizeof length);
    if (at + kCMAFFrameHeadLength + length > body.size()) break;
    CMAFFragment f;
    f.startCTS = read64(8);
    f.duration = read64(16);
    f.sequenceNumber = read64(24);
    f.flags = read64(32);
    f.data = body.substr(at + kCMAFFrameHeadLength, length);
    frames.push_back(std::move(f));
    at += kCMAFFrameHeadLength + length;
  }
  return frames;
}

TEST_F(MirrorSessionTest, ACMAFTVReadsFramesThatDecodeAfterTheInitSegment) {
  const auto dir = test::freshDirectory("cmaf");
  std::promise<std::string> served;
  MirrorSession::Options options;
  options.cmaf = true;
  options.onServing = [&](const std::string& url) { served.set_value(url); };
  MirrorSession session(options);
  ASSERT_TRUE(session.start().ok());
  auto servedURL = served.get_future();
  ASSERT_EQ(servedURL.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const std::string url = servedURL.get();
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(session.port()) + "/spiegel?chunked=true");

  const auto body = dir / "spiegel.bin";
  shell("curl -s -N --max-time 8 -o " + test::shellQuote(body.string()) + " " +
        test::shellQuote(url));
  EXPECT_TRUE(test::waitUntil(
      [&] { return session.engine()->currentState() == MirroringEngine::kStateMirroring; },
      2 * kNsPerSec));
  session.stop();
  ASSERT_TRUE(session.waitUntilIdle(10 * kNsPerSec));

  const auto frames = cmafFrames(paths::readFile(body).value_or(""));
  ASSERT_GE(frames.size(), 10u);
  EXPECT_EQ(frames[0].flags & CMAFFragment::kInitSegmentFlag, CMAFFragment::kInitSegmentFlag);
  for (size_t i = 1; i < frames.size(); ++i)
    EXPECT_EQ(frames[i].flags & CMAFFragment::kInitSegmentFlag, 0) << i;
  std::string mp4;
  for (const auto& f : frames) mp4 += f.data;
  ASSERT_TRUE(paths::writeFileAtomically(dir / "stream.mp4", mp4));
  // Timestamps passed through: frames bunched by a busy machine are not the
  // null muxer's frame-rate guess to complain about.
  const auto decoded =
      shell("ffmpeg -nostdin -v error -i " + test::shellQuote((dir / "stream.mp4").string()) +
            " -fps_mode passthrough -f null -");
  EXPECT_EQ(decoded.status, 0);
  EXPECT_EQ(decoded.output, "");
  const auto probe = shell("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " +
                           test::shellQuote((dir / "stream.mp4").string()));
  EXPECT_EQ(probe.output, "h264\naac\n");
}

// ---- a real renderer ----

constexpr int kRendererPort = 49494;  // inside the private namespace only
constexpr const char* kAVTransport = "urn:schemas-upnp-org:service:AVTransport:1";

// Reads the renderer's description and SCPDs, as the control point does.
upnp::PLT_DeviceDataReference fetchRenderer(const std::string& descriptionURL) {
  using namespace upnp;
  NPT_HttpResponse response;
  NPT_HttpRequestContext context;
  const NPT_HttpUrl url(descriptionURL);
  PLT_HttpClientOptions quick;
  quick.connectTimeoutMs = 200;
  quick.totalTimeoutMs = 1000;
  if (PLT_HttpClientTask::Perform(NPT_HttpRequest("GET", url), "Kestrovia", quick, nullptr,
                                  response, context) != NPT_SUCCESS ||
      response.status != 200)
    return nullptr;
  PLT_DeviceDataReference device;
  if (PLT_DeviceData::SetDescription(device, 1800, url, response.body, context) != NPT_SUCCESS)
    return nullptr;
  for (const auto& service : device->GetServices()) {
    NPT_HttpResponse scpd;
    if (PLT_HttpClientTask::Perform(NPT_HttpRequest("GET", service->GetAbsoluteSCPDURL()),
                                    "Kestrovia", {}, nullptr, scpd, context) != NPT_SUCCESS ||
        service->SetSCPDXML(scpd.body) != NPT_SUCCESS)
      return nullptr;
  }
  return device;
}

// Sends an AVTransport action with these arguments; the action with its answer, or none.
std::shared_ptr<upnp::PLT_Action> invoke(
    const upnp::PLT_DeviceDataReference& device, const char* name,
    const std::vector<std::pair<std::string, std::string>>& arguments) {
  using namespace upnp;
  PLT_Service* service = nullptr;
  if (device->FindServiceByType(kAVTransport, service) != NPT_SUCCESS) return nullptr;
  PLT_ActionDesc* desc = service->FindActionDesc(name);
  if (!desc) return nullptr;
  auto action = std::make_shared<PLT_Action>(*desc, device);
  for (const auto& [key, value] : arguments)
    if (action->SetArgumentValue(key.c_str(), value.c_str()) != NPT_SUCCESS) return nullptr;
  NPT_HttpRequest request;
  NPT_HttpResponse response;
  NPT_HttpRequestContext context;
  if (action->FormatControlRequest(request) != NPT_SUCCESS ||
      PLT_HttpClientTask::Perform(request, "Kestrovia", {}, nullptr, response, context) !=
          NPT_SUCCESS ||
      action->ProcessSoapResponse(response.body) != NPT_SUCCESS)
    return nullptr;
  return action;
}

std::string transportState(const upnp::PLT_DeviceDataReference& device) {
  auto info = invoke(device, "GetTransportInfo", {{"InstanceID", "0"}});
  std::string state;
  if (info) info->GetArgumentValue("CurrentTransportState", state);
  return state;
}

TEST_F(MirrorSessionTest, GmediarenderPlaysTheLiveStreamFor30Seconds) {
  if (shell("command -v gmediarender ip").status != 0)
    KST_SKIP() << "needs gmediarender and iproute2";
  auto ns = test::PrivateNetwork::create(test::Topology::kVethPair, "mirror");
  if (!ns) KST_SKIP() << "no network namespace: " << test::PrivateNetwork::lastError();
  // Our side (the server, the test's requests and clients) lives in the control
  // namespace; the renderer in the other one.
  test::EnterNamespace control(ns->controlNamespace());
  ASSERT_TRUE(control.ok());
  // The TV is the renderer; the stream URL names the host's end of the veth pair.
  MirrorSession::Options options;
  options.address = std::string(test::kRendererAddress);
  options.serverAddress = std::string(test::kControlAddress);
  MirrorSession session(options);
  ASSERT_TRUE(session.start().ok());
  ASSERT_TRUE(test::waitUntil([&] { return !session.streamURL().empty(); }, 10 * kNsPerSec));
  const std::string url = session.streamURL();
  ASSERT_EQ(url.rfind("http://" + std::string(test::kControlAddress) + ":", 0), 0u) << url;

  const std::filesystem::path log =
      test::testHome() / ("gmediarender-" + std::to_string(kRendererPort) + ".log");
  ASSERT_GT(ns->spawn({"gmediarender", "-I", test::kRendererInterface, "-p",
                       std::to_string(kRendererPort), "-f", "Kestrovia Test Renderer",
                       "--gstout-videopipe", "fakesink sync=true", "--gstout-audiopipe",
                       "fakesink sync=true", "--logfile", "stderr"},
                      log.string()),
            0);
  ASSERT_TRUE(test::WaitUntilGmediarenderReady(log)) << paths::readFile(log).value_or("");
  const std::string description = "http://" + std::string(test::kRendererAddress) + ":" +
                                  std::to_string(kRendererPort) + "/description.xml";
  upnp::PLT_DeviceDataReference renderer;
  ASSERT_TRUE(
      test::waitUntil([&] { return bool(renderer = fetchRenderer(description)); }, 15 * kNsPerSec))
      << paths::readFile(log).value_or("");
  const bool playing =
      invoke(renderer, "SetAVTransportURI",
             {{"InstanceID", "0"}, {"CurrentURI", url}, {"CurrentURIMetaData", ""}}) &&
      invoke(renderer, "Play", {{"InstanceID", "0"}, {"Speed", "1"}}) &&
      test::waitUntil([&] { return transportState(renderer) == "PLAYING"; }, 15 * kNsPerSec);
  ASSERT_TRUE(playing) << paths::readFile(log).value_or("");
  ASSERT_TRUE(test::waitUntil(
      [&] { return session.engine()->currentState() == MirroringEngine::kStateMirroring; },
      5 * kNsPerSec));

  // 30 s of playback: the renderer keeps pulling, the session keeps mirroring.
  // Midway a second connection opens the same URL (as the renderer's own
  // second open does) and is served from the live edge beside the first.
  const int64_t end = hostTimeNs() + 30 * kNsPerSec;
  bool secondOpened = false;
  int64_t seen = session.engine()->lastTvDataRequestTime();
  while (hostTimeNs() < end) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_EQ(session.engine()->currentState(), MirroringEngine::kStateMirroring);
    // A pull came since the last look (waited for: a loaded machine may space them out).
    EXPECT_TRUE(test::waitUntil([&] { return session.engine()->lastTvDataRequestTime() > seen; }));
    seen = session.engine()->lastTvDataRequestTime();
    if (!secondOpened && hostTimeNs() > end - 20 * kNsPerSec) {
      secondOpened = true;
      // From the live edge, at the stream's own rate (a still picture and its sound).
      const auto second =
          shell("curl -s -N --max-time 8 " + test::shellQuote(url) + " | head -c 100000 | wc -c");
      EXPECT_EQ(second.output, "100000\n");
    }
  }
  EXPECT_EQ(transportState(renderer), "PLAYING") << paths::readFile(log).value_or("");
  session.stop();
  EXPECT_TRUE(session.waitUntilIdle(10 * kNsPerSec));
}

}  // namespace
}  // namespace kst
