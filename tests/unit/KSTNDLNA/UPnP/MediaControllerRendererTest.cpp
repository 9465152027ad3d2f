// The media controller and the control point's actions and subscriptions
// against a real renderer: gmediarender in the renderer side of a private
// network, reached from the control side over the veth pair. The media file is
// made here with ffmpeg and served from our end of the pair; the renderer's answers and events
// reach the test on the main queue, as they reach the library's shared state.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "KSTNDLNA/UPnP/PLT_Action.h"
#include "KSTNDLNA/UPnP/PLT_MediaController.h"
#include "UPnPTestData.h"
#include "platform/MainQueue.h"
#include "support/Gmediarender.h"
#include "support/LoopbackHttpServer.h"
#include "support/PrivateNetwork.h"
#include "support/Skip.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"

namespace kst::upnp {
namespace {

constexpr int kRendererPort = 49494;  // inside the private namespace

struct Answer {
  Answer(std::string a, NPT_Result c) : action(std::move(a)), code(c) {}
  std::string action;
  NPT_Result code = 0;
  PLT_TransportInfo transport;
  PLT_PositionInfo position;
  bool hasRecord = false;
  std::string channel;
  uint32_t volume = 0;
};

// Hands every answer and event to the main queue, where the test reads them.
class MainQueueDelegate : public PLT_MediaControllerDelegate {
 public:
  std::vector<Answer> answers;                               // main queue only
  std::vector<std::pair<std::string, std::string>> changes;  // main queue only
  std::vector<std::string> added;                            // main queue only

  bool OnMRAdded(PLT_DeviceDataReference& device) override {
    Post([this, uuid = device->GetUUID()] { added.push_back(uuid); });
    return true;
  }
  void OnMRStateVariablesChanged(PLT_Service* service,
                                 std::vector<PLT_StateVariable*>* vars) override {
    std::vector<std::pair<std::string, std::string>> copy;
    for (auto* v : *vars)
      copy.emplace_back(service->GetServiceName() + "/" + v->GetName(), v->GetValue());
    Post([this, copy] { changes.insert(changes.end(), copy.begin(), copy.end()); });
  }
  void OnGetTransportInfoResult(NPT_Result res, PLT_DeviceDataReference&, PLT_TransportInfo* info,
                                void*) override {
    Answer a{"GetTransportInfo", res};
    if (info) a.transport = *info, a.hasRecord = true;
    Record(a);
  }
  void OnGetPositionInfoResult(NPT_Result res, PLT_DeviceDataReference&, PLT_PositionInfo* info,
                               void*) override {
    Answer a{"GetPositionInfo", res};
    if (info) a.position = *info, a.hasRecord = true;
    Record(a);
  }
  void OnGetVolumeResult(NPT_Result res, PLT_DeviceDataReference&, const std::string& channel,
                         uint32_t volume, void*) override {
    Answer a{"GetVolume", res};
    a.channel = channel;
    a.volume = volume;
    Record(a);
  }
  void OnSetVolumeResult(NPT_Result res, PLT_DeviceDataReference&, void*) override {
    Record({"SetVolume", res});
  }
  void OnPauseResult(NPT_Result res, PLT_DeviceDataReference&, void*) override {
    Record({"Pause", res});
  }
  void OnPlayResult(NPT_Result res, PLT_DeviceDataReference&, void*) override {
    Record({"Play", res});
  }
  void OnStopResult(NPT_Result res, PLT_DeviceDataReference&, void*) override {
    Record({"Stop", res});
  }
  void OnSetAVTransportURIResult(NPT_Result res, PLT_DeviceDataReference&, void*) override {
    Record({"SetAVTransportURI", res});
  }

 private:
  void Record(Answer a) {
    Post([this, a] { answers.push_back(a); });
  }
  static void Post(std::function<void()> f) { MainQueue::post(std::move(f)); }
};

// The UPnP error of each answer, read where the control point reports it.
class FaultListener : public PLT_CtrlPointListener {
 public:
  NPT_Result OnDeviceAdded(PLT_DeviceDataReference&) override { return NPT_SUCCESS; }
  NPT_Result OnDeviceRemoved(PLT_DeviceDataReference&) override { return NPT_SUCCESS; }
  NPT_Result OnActionResponse(NPT_Result result, std::shared_ptr<PLT_Action>& action,
                              void*) override {
    std::lock_guard lock(mutex);
    faults[action->GetActionDesc().GetName()] = {result, action->GetErrorCode(),
                                                 action->GetErrorDescription()};
    return NPT_SUCCESS;
  }
  struct Fault {
    NPT_Result result;
    int code;
    std::string description;
  };
  std::mutex mutex;
  std::map<std::string, Fault> faults;
};

class MediaControllerRenderer : public test::MainQueueTest {
 protected:
  static void SetUpTestSuite() {
    ns_ = test::PrivateNetwork::create(test::Topology::kVethPair, "mc");
    if (!ns_) return;
    test::EnterNamespace control(ns_->controlNamespace());
    media_ = (test::freshDirectory("media") / "tone.mp3").string();
    // 30 s of a 440 Hz tone at a low bit rate: small enough to be served at once.
    if (test::runCommand({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                          "sine=frequency=440:duration=30", "-c:a", "libmp3lame", "-b:a", "32k",
                          "-y", media_})
            .status != 0)
      media_.clear();
    ns_->spawn(
        {"gmediarender", "-I", test::kRendererInterface, "-p", std::to_string(kRendererPort), "-f",
         "Kestrovia Test Renderer", "-u", "kst-mc-renderer", "--gstout-videopipe",
         "fakesink sync=true", "--gstout-audiopipe", "fakesink sync=true", "--logfile", "stderr"},
        (test::testHome() / "gmediarender-mc.log").string());
    ready_ = control.ok() &&
             test::WaitUntilGmediarenderReady(test::testHome() / "gmediarender-mc.log") &&
             testdata::WaitUntilServing(DescriptionUrl());
  }
  static void TearDownTestSuite() { ns_.reset(); }

  void SetUp() override {
    // Everything the test starts (control point, event server, file server)
    // lives on the control side.
    if (ns_) control_ = std::make_unique<test::EnterNamespace>(ns_->controlNamespace());
    test::MainQueueTest::SetUp();
    if (!ns_) KST_SKIP() << "no network namespace: " << test::PrivateNetwork::lastError();
    ASSERT_TRUE(control_->ok());
    ASSERT_TRUE(ready_) << "gmediarender did not answer";
    ASSERT_FALSE(media_.empty()) << "ffmpeg made no media file";
  }

  static std::string DescriptionUrl() {
    return "http://" + std::string(test::kRendererAddress) + ":" + std::to_string(kRendererPort) +
           "/description.xml";
  }

  // The first answer of `action` after `from`, waiting for it on the main queue.
  const Answer* WaitFor(const std::string& action, size_t& from, int ms = 10000) {
    const Answer* found = nullptr;
    runUntil(
        [&] {
          for (size_t i = from; i < delegate_.answers.size(); ++i)
            if (delegate_.answers[i].action == action) {
              found = &delegate_.answers[i];
              from = i + 1;
              return true;
            }
          return false;
        },
        ms);
    return found;
  }

  static inline std::unique_ptr<test::PrivateNetwork> ns_;
  static inline std::string media_;
  static inline bool ready_ = false;
  MainQueueDelegate delegate_;
  std::unique_ptr<test::EnterNamespace> control_;
};

TEST_F(MediaControllerRenderer, PlaysAFileAnswersTypedAndHearsItsEvents) {
  std::string bytes;
  {
    std::ifstream in(media_, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(bytes.size(), 1000u);
  test::LoopbackHttpServer files(
      [&](const test::RecordedRequest& r) {
        if (r.target != "/media/tone.mp3") return test::CannedResponse{404, {}, ""};
        return test::CannedResponse{200, {{"Content-Type", "audio/mpeg"}}, bytes};
      },
      {.address = test::kControlAddress});

  auto cp = PLT_CtrlPoint::Create();
  auto listen = PLT_SsdpListenTask::Create();  // never started: no SSDP here
  ASSERT_EQ(cp->Start(*listen), NPT_SUCCESS);
  FaultListener faults;
  cp->AddListener(&faults);
  PLT_MediaController mc(cp, &delegate_);

  ASSERT_EQ(cp->InspectDevice(NPT_HttpUrl(DescriptionUrl()), "kst-mc-renderer"), NPT_SUCCESS);
  ASSERT_TRUE(runUntil([&] { return !delegate_.added.empty(); }, 15000)) << "not accepted";
  PLT_DeviceDataReference device;
  ASSERT_EQ(mc.FindRenderer(delegate_.added[0], device), NPT_SUCCESS);
  EXPECT_EQ(device->GetFriendlyName(), "Kestrovia Test Renderer");

  // The delegate answered yes: AVTransport, ConnectionManager and
  // RenderingControl are subscribed, each with a SID and a time-out.
  ASSERT_TRUE(runUntil([&] { return cp->GetSubscribers().size() == 3; }, 10000));
  for (const auto& s : cp->GetSubscribers()) {
    EXPECT_EQ(s->GetSID().rfind("uuid:", 0), 0u) << s->GetSID();
    const int64_t left = s->GetExpirationTimeNs() - hostTimeNs();
    EXPECT_GT(left, 60 * kNsPerSec) << s->GetService()->GetServiceName();
    EXPECT_LE(left, 1801 * kNsPerSec) << s->GetService()->GetServiceName();
  }
  // The event server listens on our end of the pair only.
  const uint16_t eventPort = cp->GetEventServerPort(test::kControlAddress);
  ASSERT_NE(eventPort, 0);
  EXPECT_EQ(cp->GetEventServerPort("127.0.0.1"), 0);
  {
    NPT_HttpResponse response;
    NPT_HttpRequestContext context;
    const std::string eventBase =
        "http://" + std::string(test::kControlAddress) + ":" + std::to_string(eventPort);
    ASSERT_EQ(PLT_HttpClientTask::Perform(NPT_HttpRequest("GET", NPT_HttpUrl(eventBase + "/")),
                                          "curl", {}, nullptr, response, context),
              NPT_SUCCESS);
    EXPECT_EQ(response.status, 412) << "a plain GET is refused";
    // A NOTIFY with a real SID from a host that is not the renderer is refused too.
    NPT_HttpRequest notify("NOTIFY", NPT_HttpUrl(eventBase + "/kst-mc-renderer/x"));
    notify.SetHeader("NT", "upnp:event");
    notify.SetHeader("NTS", "upnp:propchange");
    notify.SetHeader("SID", cp->GetSubscribers()[0]->GetSID());
    notify.SetHeader("SEQ", "99");
    notify.body = "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\"/>";
    ASSERT_EQ(PLT_HttpClientTask::Perform(notify, "curl", {}, nullptr, response, context),
              NPT_SUCCESS);
    EXPECT_EQ(response.status, 412);
  }

  size_t next = 0;
  // Pause while stopped: the renderer's fault, 501 with its description.
  ASSERT_EQ(mc.Pause(device, 0, nullptr), NPT_SUCCESS);
  const Answer* pause = WaitFor("Pause", next);
  ASSERT_TRUE(pause);
  EXPECT_EQ(pause->code, NPT_FAILURE);
  {
    std::lock_guard lock(faults.mutex);
    EXPECT_EQ(faults.faults["Pause"].result, NPT_FAILURE);
    EXPECT_EQ(faults.faults["Pause"].code, 501);
    EXPECT_NE(faults.faults["Pause"].description.find("PAUSE"), std::string::npos)
        << faults.faults["Pause"].description;
  }

  // Volume round trip.
  ASSERT_EQ(mc.SetVolume(device, 0, "Master", 37, nullptr), NPT_SUCCESS);
  const Answer* setVolume = WaitFor("SetVolume", next);
  ASSERT_TRUE(setVolume);
  EXPECT_EQ(setVolume->code, NPT_SUCCESS);
  ASSERT_EQ(mc.GetVolume(device, 0, "Master", nullptr), NPT_SUCCESS);
  const Answer* volume = WaitFor("GetVolume", next);
  ASSERT_TRUE(volume);
  EXPECT_EQ(volume->code, NPT_SUCCESS);
  EXPECT_EQ(volume->channel, "Master");
  EXPECT_EQ(volume->volume, 37u);

  // Play the file: the renderer fetches it from us and reports PLAYING.
  const std::string url = files.baseURL() + "/media/tone.mp3";
  ASSERT_EQ(mc.SetAVTransportURI(device, 0, url, "", nullptr), NPT_SUCCESS);
  const Answer* setUri = WaitFor("SetAVTransportURI", next);
  ASSERT_TRUE(setUri);
  EXPECT_EQ(setUri->code, NPT_SUCCESS);
  ASSERT_EQ(mc.Play(device, 0, "1", nullptr), NPT_SUCCESS);
  const Answer* play = WaitFor("Play", next);
  ASSERT_TRUE(play);
  EXPECT_EQ(play->code, NPT_SUCCESS);

  std::string state;
  kst::test::waitUntil(
      [&] {
        EXPECT_EQ(mc.GetTransportInfo(device, 0, nullptr), NPT_SUCCESS);
        const Answer* info = WaitFor("GetTransportInfo", next);
        EXPECT_TRUE(info && info->hasRecord);
        state = info && info->hasRecord ? info->transport.cur_transport_state : "";
        return state == "PLAYING";
      },
      5 * kNsPerSec, 250 * kNsPerMs);
  EXPECT_EQ(state, "PLAYING");
  EXPECT_TRUE(files.waitForRequests(1, 1000));
  EXPECT_EQ(files.requests().at(0).target, "/media/tone.mp3");

  // The relative time moves on while it plays.
  ASSERT_EQ(mc.GetPositionInfo(device, 0, nullptr), NPT_SUCCESS);
  const Answer* first = WaitFor("GetPositionInfo", next);
  ASSERT_TRUE(first && first->hasRecord);
  const int64_t firstRel = first->position.rel_time;
  const Answer* second = nullptr;
  kst::test::waitUntil(
      [&] {
        EXPECT_EQ(mc.GetPositionInfo(device, 0, nullptr), NPT_SUCCESS);
        second = WaitFor("GetPositionInfo", next);
        return second && second->hasRecord && second->position.rel_time >= firstRel + 1;
      },
      10 * kNsPerSec, 250 * kNsPerMs);
  ASSERT_TRUE(second && second->hasRecord);
  EXPECT_GE(second->position.rel_time, firstRel + 1);
  EXPECT_EQ(second->position.track_duration, 30);
  EXPECT_EQ(second->position.track_uri, url);

  // The LastChange event arrives split: TransportState, not LastChange.
  ASSERT_TRUE(runUntil(
      [&] {
        return std::find(delegate_.changes.begin(), delegate_.changes.end(),
                         std::pair<std::string, std::string>("AVTransport/TransportState",
                                                             "PLAYING")) != delegate_.changes.end();
      },
      10000))
      << "no TransportState event";
  for (const auto& [name, value] : delegate_.changes) EXPECT_NE(name, "AVTransport/LastChange");
  EXPECT_EQ(mc.GetTransportState(device->GetUUID(), state), NPT_SUCCESS);
  EXPECT_EQ(state, "PLAYING");

  ASSERT_EQ(mc.Stop(device, 0, nullptr), NPT_SUCCESS);
  const Answer* stop = WaitFor("Stop", next);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->code, NPT_SUCCESS);

  // Cancelling every subscription ends the event server.
  for (const auto& s : cp->GetSubscribers()) EXPECT_EQ(cp->Subscribe(s->GetService(), true), 0);
  EXPECT_TRUE(cp->GetSubscribers().empty());
  EXPECT_EQ(cp->GetEventServerPort(test::kControlAddress), 0);

  EXPECT_EQ(cp->Stop(*listen), NPT_SUCCESS);
  cp->RemoveListener(&faults);
  drain();
}

}  // namespace
}  // namespace kst::upnp
