// The control point against scripted devices: SSDP answers and
// announcements handed in as the listen and search tasks hand them, device
// and service descriptions served over loopback HTTP, delays and leases in
// virtual time. No SSDP socket is opened here.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "../../KSTNModel/LogCapture.h"
#include "CtrlPointTestDevices.h"
#include "KSTNDLNA/UPnP/PLT_CtrlPoint.h"
#include "KSTNModel/KSTNRendererDevice.h"
#include "support/ClosedPorts.h"
#include "support/WaitUntil.h"

namespace kst::upnp {
namespace {

using namespace test;

class CtrlPointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cp_ = PLT_CtrlPoint::Create({}, clock_, [this](std::string_view ip) {
      std::lock_guard lock(neighboursMutex_);
      auto it = neighbours_.find(std::string(ip));
      if (it != neighbours_.end()) return std::optional<std::string>(it->second);
      // Each address a machine of its own on the LAN, unless a test says.
      unsigned a = 0, b = 0, c = 0, d = 0;
      if (std::sscanf(std::string(ip).c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4)
        return std::optional<std::string>();
      char ll[18];
      std::snprintf(ll, sizeof ll, "02:00:%02x:%02x:%02x:%02x", a & 255, b & 255, c & 255, d & 255);
      return std::optional<std::string>(ll);
    });
    cp_->AddListener(&listener_);
    // The listen task is never started: no socket, the control point only registers.
    ASSERT_EQ(cp_->Start(*listen_), NPT_SUCCESS);
  }
  void TearDown() override {
    if (cp_->IsStarted()) (void)cp_->Stop(*listen_);
    cp_->RemoveListener(&listener_);
  }

  // Moves virtual time on in steps, giving the task threads real time to
  // run, until `pred` holds or `maxNs` of virtual time passed.
  bool AdvanceUntil(const std::function<bool()>& pred, int64_t maxNs = 10 * kNsPerSec,
                    int64_t stepNs = 100 * kNsPerMs) {
    for (int64_t done = 0;; done += stepNs) {
      if (kst::test::waitUntil(pred, 100 * kNsPerMs)) return true;
      if (done >= maxNs) return false;
      clock_.advance(stepNs);
    }
  }
  void Settle(int64_t ns) {
    AdvanceUntil([] { return false; }, ns);
  }

  int Answer(const SsdpMessage& m, const PLT_SsdpContext& c = FromLoopback()) {
    return cp_->ProcessSsdpSearchResponse(0, c, &m);
  }
  // Serves a renderer at /<name>.xml and answers a search for it.
  void AddRenderer(const std::string& uuid, const std::string& type = kRendererType,
                   const std::string& embedded = {}) {
    device_.Route("/" + uuid + ".xml",
                  RootXml(DeviceXml(type, "uuid:" + uuid, uuid, kRendererServices, embedded)));
    device_.RouteRendererScpds();
    ASSERT_EQ(Answer(SearchAnswer("upnp:rootdevice", "uuid:" + uuid + "::upnp:rootdevice",
                                  device_.Url("/" + uuid + ".xml"))),
              NPT_SUCCESS);
  }
  bool Heard(const std::string& event) {
    auto e = listener_.Events();
    return std::find(e.begin(), e.end(), event) != e.end();
  }
  bool Listed(const std::string& uuid) {
    PLT_DeviceDataReference device;
    return NPT_SUCCEEDED(cp_->FindDevice(uuid, device));
  }
  // Lets every description fetch under way end (and its answer be handled).
  bool FetchesEnd() {
    PastTheWait();
    return AdvanceUntil([&] { return cp_->GetInspectionCount() == 0; }, 30 * kNsPerSec);
  }
  // The fetches announced so far are past their wait and admitted (past a
  // machine's burst, at its turns).
  // Time moves on a second (a machine's turns in it) once the fetches under
  // way ended.
  void PastTheWait() {
    clock_.advance(PLT_CtrlPoint::kDescriptionDelayNs);
    for (int64_t done = 0;
         !kst::test::waitUntil([&] { return cp_->GetDelayedInspectionCount() == 0; }, 5 * kNsPerMs);
         done += kNsPerSec) {
      ASSERT_LT(done, 60 * kNsPerSec);
      (void)kst::test::waitUntil([&] { return cp_->GetInspectionCount() == 0; }, 100 * kNsPerMs);
      clock_.advance(kNsPerSec);
    }
  }
  // A machine's turns (its burst spent).
  static constexpr int64_t kTurnNs = DescriptionFetches<int>::kTurnNs;

  // The link-layer addresses the control point finds for senders (one of
  // its own for each address unless a test says).
  std::mutex neighboursMutex_;
  std::map<std::string, std::string> neighbours_;
  ManualClock clock_;
  RecordingListener listener_;
  FakeDeviceServer device_;
  std::shared_ptr<PLT_SsdpListenTask> listen_ = PLT_SsdpListenTask::Create();
  std::shared_ptr<PLT_CtrlPoint> cp_;
};

TEST_F(CtrlPointTest, AnnouncesARendererOnceAfterItsDescriptionAndThreeServiceDescriptions) {
  device_.Route("/desc.xml",
                RootXml(DeviceXml(kRendererType, "uuid:r1", "Smart TV", kRendererServices)));
  device_.RouteRendererScpds();
  const auto answer = SearchAnswer(kRendererType, std::string("uuid:r1::") + kRendererType,
                                   device_.Url("/desc.xml"));
  ASSERT_EQ(Answer(answer), NPT_SUCCESS);
  EXPECT_TRUE(cp_->IsInspecting("r1"));
  // A second answer 100 ms later starts no second fetch.
  clock_.advance(100 * kNsPerMs);
  ASSERT_EQ(Answer(answer), NPT_SUCCESS);

  // Nothing is fetched before the 0.5 s delay.
  clock_.advance(300 * kNsPerMs);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(device_.Targets().empty());

  ASSERT_TRUE(AdvanceUntil([&] { return !listener_.Events().empty(); }));
  Settle(3 * kNsPerSec);
  EXPECT_EQ(listener_.Events(), std::vector<std::string>{"+r1"});
  EXPECT_EQ(device_.Targets(),
            (std::vector<std::string>{"/desc.xml", "/avt.xml", "/rc.xml", "/cm.xml"}));
  for (const auto& r : device_.Requests())
    EXPECT_EQ(r.header("User-Agent"), PLT_CtrlPoint::GetUserAgent());
  EXPECT_EQ(PLT_CtrlPoint::GetUserAgent(), "Kestrovia");
  auto device = listener_.LastAdded();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->GetType(), kRendererType);
  EXPECT_EQ(device->GetFriendlyName(), "Smart TV");
  EXPECT_FALSE(cp_->IsInspecting("r1"));

  // Later announcements at its location only renew the lease, and never to
  // an earlier end: half an hour from now renews it, a quarter of an hour
  // leaves it as it was.
  const auto alive = [&](const char* maxAge) {
    return cp_->ProcessSsdpNotify(
        Notify("ssdp:alive", "upnp:rootdevice", "uuid:r1::upnp:rootdevice",
               device_.Url("/desc.xml"), maxAge),
        FromLoopback());
  };
  clock_.advance(10 * kNsPerSec);
  EXPECT_EQ(alive("max-age=1800"), NPT_SUCCESS);
  const int64_t renewedNs = clock_.nowNs();
  EXPECT_EQ(device->GetLeaseTimeLastUpdate(), renewedNs);
  EXPECT_EQ(device->GetLeaseTime(), 1800);
  clock_.advance(10 * kNsPerSec);
  EXPECT_EQ(alive("max-age=900"), NPT_SUCCESS);
  EXPECT_EQ(device->GetLeaseTimeLastUpdate(), renewedNs);
  EXPECT_EQ(device->GetLeaseTime(), 1800);
  Settle(1 * kNsPerSec);
  EXPECT_EQ(device_.Targets().size(), 4u);
}

TEST_F(CtrlPointTest, SearchAnswers) {
  cp_->IgnoreUUID("ignored");
  // A fetch belongs to its location: each answer names one of its own.
  int n = 0;
  const auto at = [&] { return device_.Url("/none" + std::to_string(++n) + ".xml"); };
  const std::string localhost = "http://localhost:" + std::to_string(device_.Port()) + "/none.xml";
  struct Case {
    const char* name;
    SsdpMessage answer;
    NPT_Result result;
    const char* inspected;  // the key now being fetched, or null
  };
  const Case cases[] = {
      {"no EXT",
       SearchAnswer("upnp:rootdevice", "uuid:a1::upnp:rootdevice", at(), "max-age=60", false),
       NPT_ERROR_INVALID_PARAMETERS, nullptr},
      {"empty EXT", SearchAnswer("upnp:rootdevice", "uuid:a2::upnp:rootdevice", at()), NPT_SUCCESS,
       "a2"},
      {"404",
       SearchAnswer("upnp:rootdevice", "uuid:a3::upnp:rootdevice", at(), "max-age=60", true, 404),
       NPT_FAILURE, nullptr},
      {"uuid:uuid:", SearchAnswer("upnp:rootdevice", "uuid:uuid:a4::upnp:rootdevice", at()),
       NPT_SUCCESS, "a4"},
      {"roku:ecp", SearchAnswer("roku:ecp", "uuid:roku:ecp:X1", at()), NPT_SUCCESS, "roku:ecp:X1"},
      {"ST other than the USN's type",
       SearchAnswer("upnp:rootdevice", std::string("uuid:a5::") + kRendererType, at()), NPT_FAILURE,
       nullptr},
      {"localhost Location", SearchAnswer("upnp:rootdevice", "uuid:a6::upnp:rootdevice", localhost),
       NPT_SUCCESS, "a6"},
      {"Location naming another host",
       SearchAnswer("upnp:rootdevice", "uuid:a7::upnp:rootdevice",
                    "http://10.9.9.9:49152/desc.xml"),
       NPT_FAILURE, nullptr},
      {"no Location",
       *ParseSsdpMessage("HTTP/1.1 200 OK\r\nEXT:\r\nST: upnp:rootdevice\r\n"
                         "USN: uuid:a8::upnp:rootdevice\r\n\r\n"),
       NPT_ERROR_INVALID_PARAMETERS, nullptr},
      {"ignored UUID", SearchAnswer("upnp:rootdevice", "uuid:ignored::upnp:rootdevice", at()),
       NPT_SUCCESS, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Answer(c.answer), c.result) << c.name;
    if (c.inspected) {
      EXPECT_TRUE(cp_->IsInspecting(c.inspected)) << c.name;
    }
  }
  for (const char* never : {"a1", "a3", "a5", "a7", "a8", "ignored"})
    EXPECT_FALSE(cp_->IsInspecting(never)) << never;

  // The localhost Location is fetched from the sender.
  const auto fetchedFromSender = [&] {
    const auto t = device_.Targets();
    return std::find(t.begin(), t.end(), "/none.xml") != t.end();
  };
  EXPECT_TRUE(AdvanceUntil(fetchedFromSender));
}

TEST_F(CtrlPointTest, Announcements) {
  const std::string loc = device_.Url("/none.xml");
  struct Case {
    const char* name;
    SsdpMessage notify;
    NPT_Result result;
    const char* inspected;
  };
  const Case cases[] = {
      {"alive", Notify("ssdp:alive", "upnp:rootdevice", "uuid:n1::upnp:rootdevice", loc),
       NPT_SUCCESS, "n1"},
      {"path /",
       Notify("ssdp:alive", "upnp:rootdevice", "uuid:n2::upnp:rootdevice", loc, "max-age=60", "/"),
       NPT_FAILURE, nullptr},
      {"HTTP/1.0",
       Notify("ssdp:alive", "upnp:rootdevice", "uuid:n3::upnp:rootdevice", loc, "max-age=60", "*",
              "HTTP/1.0"),
       NPT_FAILURE, nullptr},
      {"Roku announcement", Notify("ssdp:alive", "roku:ecp", "uuid:roku:ecp:X1", loc), NPT_FAILURE,
       nullptr},
      {"no NTS",
       *ParseSsdpMessage(
           "NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\nUSN: uuid:n4::upnp:rootdevice\r\n"
           "LOCATION: " +
           loc + "\r\n\r\n"),
       NPT_ERROR_INVALID_PARAMETERS, nullptr},
      {"M-SEARCH of another control point",
       *ParseSsdpMessage(BuildSsdpSearchRequest("upnp:rootdevice", 5)), NPT_FAILURE, nullptr},
      {"byebye of an unknown device",
       Notify("ssdp:byebye", "upnp:rootdevice", "uuid:n5::upnp:rootdevice", loc), NPT_SUCCESS,
       nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cp_->OnSsdpPacket(c.notify, FromLoopback()), c.result) << c.name;
    if (c.inspected) {
      EXPECT_TRUE(cp_->IsInspecting(c.inspected)) << c.name;
    }
  }
  for (const char* never : {"n2", "n3", "roku:ecp:X1", "n4", "n5"})
    EXPECT_FALSE(cp_->IsInspecting(never)) << never;
}

TEST_F(CtrlPointTest, DialDevicesAreAnnouncedWithoutServiceDescriptions) {
  const std::string dialType = "urn:dial-multiscreen-org:device:dial:1";
  const std::string appUrl = device_.Url("/apps/");
  struct Case {
    const char* uuid;
    int status;
    const char* expectedAppUrl;
  };
  const Case cases[] = {{"dial-200", 200, nullptr}, {"dial-203", 203, ""}};
  for (const auto& c : cases) {
    device_.Route(std::string("/") + c.uuid + ".xml",
                  {c.status,
                   {{"Application-URL", appUrl}},
                   RootXml(DeviceXml(dialType, std::string("uuid:") + c.uuid, "DIAL TV",
                                     {{"dial", "/dial-scpd.xml"}}))});
    ASSERT_EQ(Answer(SearchAnswer(dialType, std::string("uuid:") + c.uuid,
                                  device_.Url(std::string("/") + c.uuid + ".xml"))),
              NPT_SUCCESS);
    ASSERT_TRUE(AdvanceUntil([&] { return Heard(std::string("+") + c.uuid); })) << c.uuid;
    EXPECT_EQ(listener_.LastAdded()->GetApplicationUrl(),
              c.expectedAppUrl ? c.expectedAppUrl : appUrl)
        << c.uuid;
  }
  Settle(2 * kNsPerSec);
  EXPECT_EQ(device_.Targets(), (std::vector<std::string>{"/dial-200.xml", "/dial-203.xml"}));
}

TEST_F(CtrlPointTest, ReadinessRules) {
  // A Roku player is announced after each service description; a renderer
  // whose second service description is an error page is removed unannounced;
  // one whose service description cannot be fetched stays listed, unannounced.
  device_.Route("/roku.xml", RootXml(DeviceXml("urn:roku-com:device:player:1-0", "uuid:k1", "Roku",
                                               {{"ecp", "/ecp1.xml"}, {"dial", "/ecp2.xml"}})));
  device_.Route("/ecp1.xml", ScpdXml());
  device_.Route("/ecp2.xml", ScpdXml());
  device_.Route("/broken.xml",
                RootXml(DeviceXml(kRendererType, "uuid:b1", "Broken TV", kRendererServices)));
  device_.Route("/avt.xml", ScpdXml());
  device_.Route("/rc.xml",
                {500, {{"Content-Type", "text/html"}}, "<html><body>Internal error</body></html>"});
  device_.Route("/cm.xml", ScpdXml());
  device_.Route("/silent.xml", RootXml(DeviceXml(kRendererType, "uuid:s1", "Silent TV",
                                                 {{"AVTransport", "http://127.0.0.1:1/avt.xml"}})));

  ASSERT_EQ(Answer(SearchAnswer("roku:ecp", "uuid:k1", device_.Url("/roku.xml"))), NPT_SUCCESS);
  ASSERT_EQ(Answer(SearchAnswer("upnp:rootdevice", "uuid:b1::upnp:rootdevice",
                                device_.Url("/broken.xml"))),
            NPT_SUCCESS);
  ASSERT_TRUE(AdvanceUntil([&] { return listener_.Events().size() >= 3; }));
  Settle(2 * kNsPerSec);
  auto events = listener_.Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "+k1"), 2);
  EXPECT_EQ(std::count(events.begin(), events.end(), "-b1"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "+b1"), 0);

  ASSERT_EQ(Answer(SearchAnswer("upnp:rootdevice", "uuid:s1::upnp:rootdevice",
                                device_.Url("/silent.xml"))),
            NPT_SUCCESS);
  PLT_DeviceDataReference silent;
  ASSERT_TRUE(AdvanceUntil([&] { return NPT_SUCCEEDED(cp_->FindDevice("s1", silent)); }));
  Settle(2 * kNsPerSec);
  EXPECT_FALSE(Heard("+s1"));
  // Its announcements only renew its lease.
  ASSERT_EQ(Answer(SearchAnswer("upnp:rootdevice", "uuid:s1::upnp:rootdevice",
                                device_.Url("/silent.xml"))),
            NPT_SUCCESS);
  EXPECT_FALSE(cp_->IsInspecting("s1"));
}

TEST_F(CtrlPointTest, ADatagramGivesALeaseOfHalfAnHourAtMost) {
  // An alive at the device's own location with a max-age of years (forged
  // from its address just before it is switched off): its lease, and so how
  // long it stays listed without answering, is half an hour at most.
  AddRenderer("quiet");
  ASSERT_TRUE(AdvanceUntil([&] { return Heard("+quiet"); }));
  for (const char* maxAge : {"max-age=60", "max-age=2000000000"}) {
    ASSERT_EQ(cp_->ProcessSsdpNotify(
                  Notify("ssdp:alive", "upnp:rootdevice", "uuid:quiet::upnp:rootdevice",
                         device_.Url("/quiet.xml"), maxAge),
                  FromLoopback()),
              NPT_SUCCESS);
    PLT_DeviceDataReference quiet;
    ASSERT_EQ(cp_->FindDevice("quiet", quiet), NPT_SUCCESS);
    EXPECT_LE(quiet->GetLeaseTime(), PLT_CtrlPoint::kMaxDatagramLeaseSec) << maxAge;
    EXPECT_GE(quiet->GetLeaseTime(), 60) << maxAge;
  }
}

TEST_F(CtrlPointTest, ByebyeOfAnEmbeddedDeviceRemovesTheWholeRoot) {
  AddRenderer("root1", kRendererType,
              DeviceXml(kRendererType, "uuid:emb1", "Inner", {{"AVTransport", "/avt.xml"}}));
  ASSERT_TRUE(AdvanceUntil([&] { return listener_.Events().size() >= 2; }));
  EXPECT_EQ(listener_.Events(), (std::vector<std::string>{"+root1", "+emb1"}));
  // Believed once the root's location no longer answers.
  device_.Route("/root1.xml", kst::test::CannedResponse{404, {}, "gone"});
  EXPECT_EQ(cp_->ProcessSsdpNotify(
                Notify("ssdp:byebye", "uuid:emb1", "uuid:emb1", device_.Url("/root1.xml")),
                FromLoopback()),
            NPT_SUCCESS);
  clock_.advance(PLT_CtrlPoint::kIdentityCheckDelayNs);
  ASSERT_TRUE(listener_.WaitForEvents(4));
  EXPECT_EQ(listener_.Events(), (std::vector<std::string>{"+root1", "+emb1", "-root1", "-emb1"}));
  EXPECT_TRUE(cp_->GetRootDevices().empty());
}

TEST_F(CtrlPointTest, StopAnnouncesRemovalsAndForgetsFetchesUnderWay) {
  AddRenderer("r1");
  ASSERT_TRUE(AdvanceUntil([&] { return Heard("+r1"); }));
  // A fetch waiting for its 0.5 s delay when the control point stops.
  AddRenderer("r2");
  ASSERT_TRUE(cp_->IsInspecting("r2"));

  EXPECT_EQ(cp_->Stop(*listen_), NPT_SUCCESS);
  EXPECT_EQ(cp_->Stop(*listen_), NPT_ERROR_INVALID_STATE);
  EXPECT_TRUE(Heard("-r1"));
  EXPECT_TRUE(cp_->GetRootDevices().empty());
  EXPECT_FALSE(cp_->IsInspecting("r2"));
  EXPECT_EQ(cp_->Search(), NPT_ERROR_INVALID_STATE);
  EXPECT_EQ(cp_->InspectDevice(NPT_HttpUrl(device_.Url("/r2.xml")), "r2"), NPT_FAILURE);
  EXPECT_FALSE(cp_->IsInspecting("r2"));

  // After a new start the device that was being fetched is found.
  ASSERT_EQ(cp_->Start(*listen_), NPT_SUCCESS);
  EXPECT_EQ(cp_->Start(*listen_), NPT_ERROR_INVALID_STATE);
  AddRenderer("r2");
  ASSERT_TRUE(AdvanceUntil([&] { return Heard("+r2"); }));
}

TEST_F(CtrlPointTest, RemovalOperations) {
  AddRenderer("tv", kRendererType,
              DeviceXml(kRendererType, "uuid:tv-inner", "Inner", {{"AVTransport", "/avt.xml"}}));
  device_.Route("/dial.xml",
                RootXml(DeviceXml("urn:dial-multiscreen-org:device:dial:1", "uuid:dial", "D", {})));
  device_.Route("/server.xml",
                RootXml(DeviceXml("urn:schemas-upnp-org:device:MediaServer:1", "uuid:server", "S",
                                  {{"ContentDirectory", "/cd.xml"}})));
  device_.Route("/cd.xml", ScpdXml("Browse"));
  device_.Route("/x.xml", RootXml(DeviceXml("urn:schemas-upnp-org:device:MediaRendererX:1",
                                            "uuid:x", "X", {{"AVTransport", "/avt.xml"}})));
  ASSERT_EQ(Answer(SearchAnswer("urn:dial-multiscreen-org:device:dial:1", "uuid:dial",
                                device_.Url("/dial.xml"))),
            NPT_SUCCESS);
  ASSERT_EQ(Answer(SearchAnswer("upnp:rootdevice", "uuid:server::upnp:rootdevice",
                                device_.Url("/server.xml"))),
            NPT_SUCCESS);
  ASSERT_EQ(
      Answer(SearchAnswer("upnp:rootdevice", "uuid:x::upnp:rootdevice", device_.Url("/x.xml"))),
      NPT_SUCCESS);
  ASSERT_TRUE(AdvanceUntil([&] { return listener_.Events().size() >= 5; }));
  ASSERT_EQ(cp_->GetRootDevices().size(), 4u);

  struct Step {
    const char* name;
    std::function<NPT_Result()> op;
    NPT_Result result;
    std::vector<std::string> heard;
  };
  const Step steps[] = {
      {"unknown UUID", [&] { return cp_->RemoveDeviceWithUUID("nobody", false); }, NPT_FAILURE, {}},
      {"embedded, root flag clear",
       [&] { return cp_->RemoveDeviceWithUUID("TV-INNER", false); },
       NPT_SUCCESS,
       {"-tv-inner"}},
      {"embedded, root flag set",
       [&] { return cp_->RemoveDeviceWithUUID("tv-inner", true); },
       NPT_SUCCESS,
       {"-tv", "-tv-inner"}},
      // The DIAL device is renderer-like; the media server and the look-alike type are dropped
      // silently.
      {"renderer-like devices",
       [&] { return cp_->RemoveRendererDevices(); },
       NPT_SUCCESS,
       {"-dial"}},
  };
  for (const auto& step : steps) {
    const size_t before = listener_.Events().size();
    EXPECT_EQ(step.op(), step.result) << step.name;
    auto events = listener_.Events();
    EXPECT_EQ(std::vector<std::string>(events.begin() + static_cast<long>(before), events.end()),
              step.heard)
        << step.name;
  }
  EXPECT_TRUE(cp_->GetRootDevices().empty());
}

TEST_F(CtrlPointTest, BoundsOnWhatTheNetworkCanMakeItHold) {
  // Fetches under way: one sender's share, then all of them from several
  // senders. Each description trickles, so that the fetches stay under way
  // while they are counted.
  size_t fetch = 0;
  std::map<size_t, std::unique_ptr<FakeDeviceServer>> senders;
  const auto urlOf = [&](size_t sender) {
    auto& server = senders[sender];
    if (!server)
      server = std::make_unique<FakeDeviceServer>("127.0.9." + std::to_string(sender + 1));
    const std::string path = "/none" + std::to_string(++fetch) + ".xml";
    server->Route(path, Trickled(std::string(64, ' ')));
    return NPT_HttpUrl(server->Url(path));
  };
  // Fetches admitted at once (the wait before a fetch holds no place), each
  // at a turn of its machine's.
  const auto inspect = [&](size_t sender, const std::string& uuid) {
    clock_.advance(kTurnNs);
    return cp_->InspectDevice(urlOf(sender), uuid, PLT_Constants::kDefaultDeviceLeaseSec, 0);
  };
  for (size_t i = 0; i < PLT_CtrlPoint::kMaxInspectionsUnderWay; ++i) {
    const size_t sender = i / PLT_CtrlPoint::kMaxInspectionsPerSender;
    ASSERT_EQ(inspect(sender, "u" + std::to_string(i)), NPT_SUCCESS) << i;
    if (i % PLT_CtrlPoint::kMaxInspectionsPerSender ==
        PLT_CtrlPoint::kMaxInspectionsPerSender - 1) {
      EXPECT_EQ(inspect(sender, "beyond-share" + std::to_string(sender)), NPT_FAILURE);
    }
  }
  // A sender holding none waits for a place rather than start a fetch.
  EXPECT_EQ(inspect(200, "waits"), NPT_SUCCESS);
  EXPECT_TRUE(cp_->IsInspecting("waits"));
  EXPECT_EQ(cp_->GetInspectionCount(), PLT_CtrlPoint::kMaxInspectionsUnderWay);
  // Every fetch ends before the next step, which needs the room they held
  // (their hosts go away); the waiting one is fetched once a place frees.
  senders.clear();
  ASSERT_TRUE(AdvanceUntil([&] {
    for (size_t i = 0; i < PLT_CtrlPoint::kMaxInspectionsUnderWay; ++i)
      if (cp_->IsInspecting("u" + std::to_string(i))) return false;
    return !cp_->IsInspecting("waits");
  }));

  // Root devices from one sender, announced a share of fetches at a time.
  const std::string tvType = "urn:schemas-upnp-org:device:tvdevice:1";
  const size_t n = PLT_CtrlPoint::kMaxRootDevicesPerSender + 1;
  for (size_t first = 0; first < n; first += PLT_CtrlPoint::kMaxInspectionsPerSender) {
    const size_t end = std::min(n, first + PLT_CtrlPoint::kMaxInspectionsPerSender);
    for (size_t i = first; i < end; ++i) {
      const std::string id = "tv" + std::to_string(i);
      device_.Route("/" + id + ".xml", RootXml(DeviceXml(tvType, "uuid:" + id, id, {})));
      ASSERT_EQ(Answer(SearchAnswer("upnp:rootdevice", "uuid:" + id + "::upnp:rootdevice",
                                    device_.Url("/" + id + ".xml"))),
                NPT_SUCCESS);
    }
    ASSERT_TRUE(AdvanceUntil(
        [&] {
          for (size_t i = first; i < end; ++i)
            if (cp_->IsInspecting("tv" + std::to_string(i))) return false;
          return true;
        },
        20 * kNsPerSec));
  }
  Settle(2 * kNsPerSec);
  EXPECT_EQ(cp_->GetRootDevices().size(), PLT_CtrlPoint::kMaxRootDevicesPerSender);
}

TEST_F(CtrlPointTest, AHostWhoseDescriptionsTrickleHoldsOnlyItsShareOfTheFetches) {
  // One host announces more new devices than there are fetches, and serves
  // each description at one byte per second.
  const int64_t start = clock_.nowNs();
  FakeDeviceServer slow("127.0.0.2");
  const size_t hostile = PLT_CtrlPoint::kMaxInspectionsUnderWay + 8;
  const auto slowId = [](size_t i) { return "slow" + std::to_string(i); };
  for (size_t i = 0; i < hostile; ++i) {
    slow.Route("/" + slowId(i) + ".xml",
               Trickled(RootXml(
                   DeviceXml(kRendererType, "uuid:" + slowId(i), slowId(i), kRendererServices))));
    (void)cp_->OnSsdpPacket(
        Notify("ssdp:alive", "upnp:rootdevice", "uuid:" + slowId(i) + "::upnp:rootdevice",
               slow.Url("/" + slowId(i) + ".xml")),
        From("127.0.0.2"));
  }
  const auto slowFetches = [&] {
    size_t count = 0;
    for (size_t i = 0; i < hostile; ++i) count += cp_->IsInspecting(slowId(i)) ? 1 : 0;
    return count;
  };
  // Their wait holds no place; once it is over, the host holds its share
  // under way (the others wait for its turns).
  EXPECT_EQ(slowFetches(), hostile);
  EXPECT_EQ(cp_->GetInspectionCount(), 0u);
  clock_.advance(PLT_CtrlPoint::kDescriptionDelayNs);
  ASSERT_TRUE(AdvanceUntil(
      [&] { return cp_->GetInspectionCount() == PLT_CtrlPoint::kMaxInspectionsPerSender; },
      2 * kNsPerSec, kTurnNs));
  ASSERT_TRUE(AdvanceUntil([&] { return !slow.Targets().empty(); }));

  // A TV that appears while they trickle is fetched and listed.
  AddRenderer("tv");
  ASSERT_TRUE(AdvanceUntil([&] { return Heard("+tv"); }));
  EXPECT_EQ(cp_->GetInspectionCount(), PLT_CtrlPoint::kMaxInspectionsPerSender);
  // Found by its share of the fetches, not by the end of theirs.
  EXPECT_LT(clock_.nowNs(), start + PLT_CtrlPoint::kDescriptionFetchBoundNs);
}

TEST_F(CtrlPointTest, TheWaitBeforeAFetchHoldsNoPlace) {
  // Datagrams with the TV's address name a new closed port on it every
  // 10 ms, more than its machine's share within one wait; the TV's own
  // location comes among them once. Each of those fetches is refused by the
  // kernel at once; the waits hold no place, so the TV's is fetched.
  constexpr size_t kForged = 4 * PLT_CtrlPoint::kMaxInspectionsPerSender;
  std::vector<int> closed;
  {
    std::vector<int> sockets;
    for (size_t i = 0; i < kForged; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      ASSERT_GE(fd, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t size = sizeof(address);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
      ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
      closed.push_back(ntohs(address.sin_port));
      sockets.push_back(fd);
    }
    for (const int fd : sockets) ::close(fd);  // bound, never listening: refused
  }
  device_.Route("/tv.xml", RootXml(DeviceXml(kRendererType, "uuid:tv", "tv", kRendererServices)));
  device_.RouteRendererScpds();
  for (size_t i = 0; i < kForged; ++i) {
    const std::string forged = "http://127.0.0.1:" + std::to_string(closed[i]) + "/description.xml";
    (void)cp_->OnSsdpPacket(
        Notify("ssdp:alive", "upnp:rootdevice", "uuid:tv::upnp:rootdevice", forged),
        FromLoopback());
    if (i == kForged / 2)
      (void)cp_->OnSsdpPacket(Notify("ssdp:alive", "upnp:rootdevice", "uuid:tv::upnp:rootdevice",
                                     device_.Url("/tv.xml")),
                              FromLoopback());
    clock_.advance(10 * kNsPerMs);
    // What is due is admitted, and the refused fetches end.
    ASSERT_TRUE(kst::test::waitUntil(
        [&] {
          return cp_->GetInspectionCount() == 0 ||
                 (cp_->IsInspecting("tv") && cp_->GetInspectionCount() == 1);
        },
        10 * kNsPerSec));
  }
  // The TV announces itself again every second, as TVs do: its location
  // waits among the forged ones and is chosen at one of its machine's turns
  // (each forged one, refused once asked, is held back), however the
  // random choices fall.
  bool heard = false;
  for (int s = 0; s < 30 && !heard; ++s) {
    heard = AdvanceUntil([&] { return Heard("+tv"); }, kNsPerSec);
    if (!heard)
      (void)cp_->OnSsdpPacket(Notify("ssdp:alive", "upnp:rootdevice", "uuid:tv::upnp:rootdevice",
                                     device_.Url("/tv.xml")),
                              FromLoopback());
  }
  ASSERT_TRUE(heard);
  PLT_DeviceDataReference listed;
  ASSERT_EQ(cp_->FindDevice("tv", listed), NPT_SUCCESS);
  EXPECT_EQ(listed->GetDescriptionUrl(), device_.Url("/tv.xml"));
}

TEST_F(CtrlPointTest, DescriptionFetchesEndWithinTheirBound) {
  // Each row's peer holds its fetch open for minutes of real time; the fetch
  // ends once kDescriptionFetchBoundNs of virtual time has passed since it began.
  kst::test::CannedResponse silent;
  silent.silent = true;
  struct Case {
    const char* name;
    const char* uuid;
    kst::test::CannedResponse description;
    kst::test::CannedResponse firstScpd;
    const char* heldPath;         // the request held open
    std::function<bool()> ended;  // what shows that the fetch ended
  };
  const Case cases[] = {
      {"description trickled", "trickled",
       Trickled(
           RootXml(DeviceXml(kRendererType, "uuid:trickled", "T", {{"AVTransport", "/t.xml"}}))),
       XmlAnswer(ScpdXml()), "/trickled.xml", [&] { return !cp_->IsInspecting("trickled"); }},
      {"description never answered", "silent", silent, XmlAnswer(ScpdXml()), "/silent.xml",
       [&] { return !cp_->IsInspecting("silent"); }},
      {"first service description trickled", "scpd",
       XmlAnswer(RootXml(
           DeviceXml(kRendererType, "uuid:scpd", "S",
                     {{"AVTransport", "/scpd-avt.xml"}, {"RenderingControl", "/scpd-rc.xml"}}))),
       Trickled(ScpdXml()), "/scpd-avt.xml",
       [&] {
         auto t = device_.Targets();
         return std::find(t.begin(), t.end(), "/scpd-rc.xml") != t.end();
       }},
  };
  device_.Route("/scpd-rc.xml", ScpdXml());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    device_.Route(std::string("/") + c.uuid + ".xml", c.description);
    device_.Route("/t.xml", c.firstScpd);
    device_.Route("/scpd-avt.xml", c.firstScpd);
    // No fetch of this device starts before the description's delay: counted
    // from there, the bound is checked on its safe side however many steps of
    // the test clock the held request took to arrive on a loaded machine.
    const int64_t began = clock_.nowNs() + PLT_CtrlPoint::kDescriptionDelayNs;
    ASSERT_EQ(
        Answer(SearchAnswer("upnp:rootdevice", std::string("uuid:") + c.uuid + "::upnp:rootdevice",
                            device_.Url(std::string("/") + c.uuid + ".xml"))),
        NPT_SUCCESS);
    ASSERT_TRUE(AdvanceUntil([&] {
      auto t = device_.Targets();
      return std::find(t.begin(), t.end(), c.heldPath) != t.end();
    }));
    const int64_t almost = began + PLT_CtrlPoint::kDescriptionFetchBoundNs - 100 * kNsPerMs;
    ASSERT_LT(clock_.nowNs(), almost);
    clock_.advance(almost - clock_.nowNs());
    EXPECT_FALSE(kst::test::waitUntil(c.ended, 300 * kNsPerMs));
    ASSERT_TRUE(AdvanceUntil(c.ended, 2 * kNsPerSec));
    EXPECT_GE(clock_.nowNs(), began + PLT_CtrlPoint::kDescriptionFetchBoundNs);
  }
}

// Hosts of their own on loopback addresses (prefix + 1, 2, …), each serving
// the descriptions of its devices "h<host>-d<n>" and announcing them.
class Hosts {
 public:
  Hosts(const std::string& prefix, size_t count) {
    for (size_t h = 0; h < count; ++h)
      servers_.push_back(std::make_unique<FakeDeviceServer>(prefix + std::to_string(h + 1)));
  }
  size_t Count() const { return servers_.size(); }
  FakeDeviceServer& Server(size_t h) { return *servers_[h]; }
  std::string Address(size_t h) const { return NPT_HttpUrl(servers_[h]->Url("/")).GetHost(); }
  static std::string Id(size_t h, size_t d) {
    return "h" + std::to_string(h) + "-d" + std::to_string(d);
  }
  void Serve(size_t h, size_t d, const std::string& type,
             const std::vector<FakeService>& services = {}) {
    servers_[h]->Route("/" + Id(h, d) + ".xml",
                       RootXml(DeviceXml(type, "uuid:" + Id(h, d), Id(h, d), services)));
  }
  NPT_Result Announce(PLT_CtrlPoint& cp, size_t h, size_t d,
                      const std::string& cacheControl = "max-age=1800") {
    return cp.OnSsdpPacket(
        Notify("ssdp:alive", "upnp:rootdevice", "uuid:" + Id(h, d) + "::upnp:rootdevice",
               servers_[h]->Url("/" + Id(h, d) + ".xml"), cacheControl),
        From(Address(h)));
  }

 private:
  std::vector<std::unique_ptr<FakeDeviceServer>> servers_;
};

// How often `text` occurs in the log.
size_t LogCount(const kst::test::LogCapture& log, const std::string& text) {
  const std::string all = log.text();
  size_t count = 0;
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
  return count;
}

// The first logged line holding `text`; empty when none.
std::string LogLine(const kst::test::LogCapture& log, const std::string& text) {
  const std::string all = log.text();
  const size_t at = all.find(text);
  if (at == std::string::npos) return {};
  const size_t newline = all.rfind('\n', at);
  const size_t begin = newline == std::string::npos ? 0 : newline + 1;
  const size_t end = all.find('\n', at);
  return all.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// Parts of the log lines of a full device list.
std::string MadeRoomFor(const std::string& uuid, const std::string& sender) {
  return "for " + uuid + " (from " + sender + ")";
}
std::string Dropped(const std::string& uuid, const std::string& senderPrefix) {
  return "; " + uuid + " (from " + senderPrefix;
}
std::string NotListed(const std::string& uuid, const std::string& sender) {
  return "too many UPnP devices (from " + sender + "); " + uuid + " is not listed";
}

TEST_F(CtrlPointTest, HostsFillingTheDeviceListLeaveRoomForATVThatAppearsLater) {
  // 30 hosts announce 70 renderers each, with 30-minute leases, device by
  // device in turn, until their devices fill the list.
  Hosts hosts("127.0.1.", 30);
  constexpr size_t kEach = 70;
  for (size_t h = 0; h < hosts.Count(); ++h) {
    for (size_t d = 0; d < kEach; ++d) hosts.Serve(h, d, kRendererType, kRendererServices);
    hosts.Server(h).RouteRendererScpds();
  }
  const auto announceAll = [&] {
    for (size_t d = 0; d < kEach; ++d)
      for (size_t h = 0; h < hosts.Count(); ++h) (void)hosts.Announce(*cp_, h, d);
  };
  for (int round = 0; round < 40 && cp_->GetRootDevices().size() < PLT_CtrlPoint::kMaxRootDevices;
       ++round) {
    announceAll();
    ASSERT_TRUE(FetchesEnd());
  }
  ASSERT_EQ(cp_->GetRootDevices().size(), PLT_CtrlPoint::kMaxRootDevices);
  // The log's throttle counts a machine's evictions within its interval
  // after the first: the filling's are over before the TV comes, so the
  // line of the room made for it is the first of its interval.
  AdvanceUntil([] { return false; }, LogThrottle::kIntervalNs + kNsPerSec, kNsPerSec);

  // The TV appears: one of the hosts' devices makes room for it, logged once.
  kst::test::LogCapture log;
  FakeDeviceServer tv("127.0.2.1");
  tv.Route("/tv.xml",
           RootXml(DeviceXml(kRendererType, "uuid:tv", "Living Room TV", kRendererServices)));
  tv.RouteRendererScpds();
  const auto announceTv = [&] {
    return cp_->OnSsdpPacket(
        Notify("ssdp:alive", "upnp:rootdevice", "uuid:tv::upnp:rootdevice", tv.Url("/tv.xml")),
        From("127.0.2.1"));
  };
  ASSERT_EQ(announceTv(), NPT_SUCCESS);
  // Its fetches and the choice over a full list take real time on a loaded
  // machine while virtual time moves on in steps: a generous bound.
  ASSERT_TRUE(AdvanceUntil([&] { return Heard("+tv"); }, 60 * kNsPerSec));
  EXPECT_EQ(LogCount(log, MadeRoomFor("tv", "127.0.2.1")), 1u);

  // The hosts go on announcing every device, and the TV its own: it stays.
  for (int round = 0; round < 3; ++round) {
    announceAll();
    ASSERT_EQ(announceTv(), NPT_SUCCESS);
    ASSERT_TRUE(FetchesEnd());
  }
  EXPECT_TRUE(Listed("tv"));
  EXPECT_FALSE(Heard("-tv"));
  EXPECT_EQ(cp_->GetRootDevices().size(), PLT_CtrlPoint::kMaxRootDevices);
  EXPECT_EQ(LogCount(log, MadeRoomFor("tv", "127.0.2.1")), 1u);
}

TEST_F(CtrlPointTest, WhenTheDeviceListIsFullANewDeviceTakesThePlaceOf) {
  // 32 hosts fill the list: the first with 15 devices, the last with one,
  // each other with 8. A stranger is a host with none listed.
  Hosts hosts("127.0.3.", 32);
  const auto heldBy = [&](size_t h) -> size_t {
    return h == 0 ? 15 : h == hosts.Count() - 1 ? 1 : 8;
  };
  size_t total = 0;
  for (size_t h = 0; h < hosts.Count(); ++h) total += heldBy(h);
  ASSERT_EQ(total, PLT_CtrlPoint::kMaxRootDevices);
  Hosts stranger("127.0.4.", 1);
  const std::string tvType = "urn:schemas-upnp-org:device:tvdevice:1";
  kst::test::LogCapture log;

  struct Case {
    const char* name;
    Hosts* newcomerHosts;
    size_t newcomerHost;
    // h5-d2 announced a 60 s lease, not renewed since, and its location,
    // asked once that ran out, has not answered yet.
    bool lapsedLease;
    bool scpdsUnreachable;  // h6-d0's service descriptions cannot be fetched
    const char* dropped;    // null: the newcomer is refused
  };
  const Case cases[] = {
      {"from a new sender: the least recently heard device of the sender holding most", &stranger,
       0, false, false, "h0-d3"},
      {"from a sender holding one: the same", &hosts, 31, false, false, "h0-d3"},
      {"from the sender holding most: refused", &hosts, 0, false, false, nullptr},
      {"a device whose lease ran out, its location not answering since, goes first", &hosts, 0,
       true, false, "h5-d2"},
      {"a device whose service descriptions could not be fetched goes first", &hosts, 0, false,
       true, "h6-d0"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    if (cp_->IsStarted()) {
      ASSERT_EQ(cp_->Stop(*listen_), NPT_SUCCESS);
    }
    ASSERT_EQ(cp_->Start(*listen_), NPT_SUCCESS);
    for (size_t h = 0; h < hosts.Count(); ++h)
      for (size_t d = 0; d < heldBy(h); ++d) hosts.Serve(h, d, tvType);
    if (c.scpdsUnreachable) {
      // Its second service description is asked for once the first failed.
      hosts.Serve(6, 0, kRendererType,
                  {{"AVTransport", "/h6-avt.xml"}, {"RenderingControl", "/h6-rc.xml"}});
      kst::test::CannedResponse cut;
      cut.closeWithoutAnswer = true;
      hosts.Server(6).Route("/h6-avt.xml", cut);
      hosts.Server(6).Route("/h6-rc.xml", ScpdXml());
    }
    const auto leaseOf = [&](size_t h, size_t d) {
      return c.lapsedLease && h == 5 && d == 2 ? "max-age=60" : "max-age=1800";
    };
    for (int round = 0; round < 20 && cp_->GetRootDevices().size() < PLT_CtrlPoint::kMaxRootDevices;
         ++round) {
      for (size_t d = 0; d < heldBy(0); ++d)
        for (size_t h = 0; h < hosts.Count(); ++h)
          if (d < heldBy(h)) (void)hosts.Announce(*cp_, h, d, leaseOf(h, d));
      ASSERT_TRUE(FetchesEnd());
    }
    ASSERT_EQ(cp_->GetRootDevices().size(), PLT_CtrlPoint::kMaxRootDevices);
    if (c.scpdsUnreachable) {
      ASSERT_TRUE(AdvanceUntil([&] {
        auto t = hosts.Server(6).Targets();
        return std::find(t.begin(), t.end(), "/h6-rc.xml") != t.end();
      }));
    }

    if (c.lapsedLease) {
      // Its location holds the check of its lease open (cut after the check's bound).
      kst::test::CannedResponse silent;
      silent.silent = true;
      hosts.Server(5).Route("/" + Hosts::Id(5, 2) + ".xml", silent);
    }
    // Every device is heard again a while later, except h0-d3 (and the lapsed one).
    clock_.advance((c.lapsedLease ? 61 : 10) * kNsPerSec);
    if (c.lapsedLease) {
      // House keeping, which runs on its task thread, may lag the test's clock.
      ASSERT_EQ(cp_->DoHouseKeeping(), NPT_SUCCESS);
      ASSERT_EQ(cp_->GetIdentityCheckCount(), 1u);
    }
    for (size_t h = 0; h < hosts.Count(); ++h)
      for (size_t d = 0; d < heldBy(h); ++d)
        if (Hosts::Id(h, d) != "h0-d3" && std::string(leaseOf(h, d)) == "max-age=1800") {
          ASSERT_EQ(hosts.Announce(*cp_, h, d), NPT_SUCCESS) << Hosts::Id(h, d);
        }

    const size_t heard = listener_.Events().size();
    const std::string newcomer = "newcomer" + std::to_string(i);
    FakeDeviceServer& server = c.newcomerHosts->Server(c.newcomerHost);
    const std::string sender = c.newcomerHosts->Address(c.newcomerHost);
    server.Route("/" + newcomer + ".xml",
                 RootXml(DeviceXml(tvType, "uuid:" + newcomer, newcomer, {})));
    ASSERT_EQ(cp_->OnSsdpPacket(
                  Notify("ssdp:alive", "upnp:rootdevice", "uuid:" + newcomer + "::upnp:rootdevice",
                         server.Url("/" + newcomer + ".xml")),
                  From(sender)),
              NPT_SUCCESS);
    ASSERT_TRUE(FetchesEnd());

    EXPECT_EQ(cp_->GetRootDevices().size(), PLT_CtrlPoint::kMaxRootDevices);
    auto events = listener_.Events();
    events.erase(events.begin(), events.begin() + static_cast<long>(heard));
    if (c.dropped) {
      EXPECT_TRUE(Listed(newcomer));
      EXPECT_FALSE(Listed(c.dropped));
      EXPECT_EQ(events, (std::vector<std::string>{std::string("-") + c.dropped, "+" + newcomer}));
      const std::string logged = MadeRoomFor(newcomer, sender);
      EXPECT_EQ(LogCount(log, logged), 1u);
      EXPECT_NE(LogLine(log, logged).find(Dropped(c.dropped, "127.0.3.")), std::string::npos)
          << LogLine(log, logged);
    } else {
      EXPECT_FALSE(Listed(newcomer));
      EXPECT_EQ(events, std::vector<std::string>{});
      EXPECT_EQ(LogCount(log, NotListed(newcomer, sender)), 1u);
    }
  }
}

TEST_F(CtrlPointTest, ASenderWaitingForItsFirstFetchGoesBeforeSendersHoldingSome) {
  // Eight hosts announce devices whose descriptions trickle, in turn, until
  // they hold every fetch under way and every waiting place (four each). A
  // TV appears: it waits in the place of the newest waiting device of a host
  // holding the most, and takes the first fetch that ends (one host's first
  // device answers at once, without a description) before any of theirs.
  const int64_t start = clock_.nowNs();
  Hosts hosts("127.0.7.", PLT_CtrlPoint::kMaxInspectionsUnderWay / 4);
  const size_t rounds = PLT_CtrlPoint::kMaxInspectionsPerSender;
  for (size_t d = 0; d < rounds; ++d)
    for (size_t h = 0; h < hosts.Count(); ++h) {
      if (h > 0 || d > 0)
        hosts.Server(h).Route("/" + Hosts::Id(h, d) + ".xml",
                              Trickled(RootXml(DeviceXml(kRendererType, "uuid:" + Hosts::Id(h, d),
                                                         Hosts::Id(h, d), kRendererServices))));
      ASSERT_EQ(hosts.Announce(*cp_, h, d), NPT_SUCCESS) << Hosts::Id(h, d);
    }
  ASSERT_EQ(hosts.Announce(*cp_, 0, rounds), NPT_SUCCESS);
  AddRenderer("tv");
  // Each is admitted when its wait is over, in the order they came.
  PastTheWait();
  EXPECT_FALSE(cp_->IsInspecting(Hosts::Id(0, rounds))) << "beyond the host's share";
  EXPECT_TRUE(cp_->IsInspecting("tv"));
  const size_t newest = hosts.Count() - 1;
  EXPECT_FALSE(cp_->IsInspecting(Hosts::Id(newest, rounds - 1)));
  for (size_t d = 0; d < rounds; ++d)
    for (size_t h = 0; h < hosts.Count(); ++h)
      if ((h != newest || d != rounds - 1) && (h > 0 || d > 0))
        EXPECT_TRUE(cp_->IsInspecting(Hosts::Id(h, d)));

  ASSERT_TRUE(AdvanceUntil([&] { return Heard("+tv"); }));
  // Listed while their fetches still trickle.
  EXPECT_LT(clock_.nowNs(), start + PLT_CtrlPoint::kDescriptionFetchBoundNs);
  EXPECT_EQ(cp_->GetInspectionCount(), PLT_CtrlPoint::kMaxInspectionsUnderWay);
}

TEST_F(CtrlPointTest, PastTheDevicesBudgetTheNewestDeviceOfTheHostHoldingTheMostGoes) {
  // Heavy devices keep within their own bounds and hold some 6 MB each once
  // parsed. Host A lists them up to just below kMaxListedFootprintBytes, then
  // a small TV (its newest device); host B lists heavy ones until one goes.
  // A holds the most: its newest device is dropped, never the current TV.
  struct Case {
    const char* name;
    bool tvIsCurrent;
  };
  const Case cases[] = {{"the TV is current", true}, {"no TV is current", false}};
  for (size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    const std::string tv = "tv" + std::to_string(n);
    KSTNRendererDevice::setCurrentDeviceProvider([&]() -> std::shared_ptr<KSTNRendererDevice> {
      if (!c.tvIsCurrent) return nullptr;
      auto device = std::make_shared<KSTNRendererDevice>();
      device->setUuid(tv);
      return device;
    });
    kst::test::LogCapture log;
    const size_t logMark = log.text().size();
    // The first line about a drop logged in this case; empty when none.
    const auto firstDrop = [&] {
      const std::string text = log.text().substr(logMark);
      const size_t at = text.find("is dropped");
      if (at == std::string::npos) return std::string();
      const size_t begin = text.rfind('\n', at);
      return text.substr(begin == std::string::npos ? 0 : begin + 1,
                         at - (begin == std::string::npos ? 0 : begin + 1));
    };
    const std::string heavy = HeavyScpd();
    HostileHost a("127.0.6.1", SIZE_MAX), b("127.0.6.2", SIZE_MAX);
    const size_t mark = listener_.Events().size();
    const auto heardSince = [&](const std::string& event) {
      auto e = listener_.Events();
      return std::find(e.begin() + static_cast<ptrdiff_t>(mark), e.end(), event) != e.end();
    };
    // Announced together (a share of fetches at a time), listed in turn.
    const auto list = [&](HostileHost& host, const std::vector<std::string>& uuids) {
      for (size_t first = 0; first < uuids.size();
           first += PLT_CtrlPoint::kMaxInspectionsPerSender) {
        const size_t end = std::min(uuids.size(), first + PLT_CtrlPoint::kMaxInspectionsPerSender);
        for (size_t i = first; i < end; ++i) {
          host.Serve(uuids[i], kHeavyServices, heavy);
          ASSERT_EQ(host.Announce(*cp_, uuids[i]), NPT_SUCCESS);
        }
        ASSERT_TRUE(AdvanceUntil(
            [&] {
              for (size_t i = first; i < end; ++i)
                if (!heardSince("+" + uuids[i]) && !heardSince("-" + uuids[i])) return false;
              return true;
            },
            120 * kNsPerSec));
      }
    };
    const auto named = [&](const char* host, size_t from, size_t count) {
      std::vector<std::string> uuids;
      for (size_t i = from; i < from + count; ++i)
        uuids.push_back(host + std::to_string(n) + "-" + std::to_string(i));
      return uuids;
    };
    // One device tells what each holds; as many more as leave room for one
    // or two below the budget.
    ASSERT_NO_FATAL_FAILURE(list(a, named("a", 0, 1)));
    const size_t each = cp_->GetListedFootprint();
    ASSERT_GT(each, 0u);
    const size_t more = (PLT_CtrlPoint::kMaxListedFootprintBytes - 2 * each) / each;
    ASSERT_NO_FATAL_FAILURE(list(a, named("a", 1, more)));
    ASSERT_LT(cp_->GetListedFootprint(), PLT_CtrlPoint::kMaxListedFootprintBytes - each);
    // Those announced together are listed as their descriptions arrive.
    const std::string newestHeavy = cp_->GetRootDevices().back()->GetUUID();
    ASSERT_NO_FATAL_FAILURE(list(a, {tv}));
    std::vector<std::string> fromB;
    while (firstDrop().empty() && fromB.size() < 4) {
      fromB.push_back(named("b", fromB.size(), 1)[0]);
      ASSERT_NO_FATAL_FAILURE(list(b, {fromB.back()}));
    }
    // The first dropped; another may follow when the first was small.
    const std::string dropped = c.tvIsCurrent ? newestHeavy : tv;
    EXPECT_NE(firstDrop().find("; " + dropped + " (from 127.0.6.1, whose devices"),
              std::string::npos)
        << firstDrop();
    EXPECT_TRUE(heardSince("-" + dropped)) << dropped;
    EXPECT_EQ(Listed(tv), c.tvIsCurrent);
    for (const auto& uuid : fromB) EXPECT_TRUE(Listed(uuid)) << uuid;
    EXPECT_LE(cp_->GetListedFootprint(), PLT_CtrlPoint::kMaxListedFootprintBytes);
    KSTNRendererDevice::setCurrentDeviceProvider(nullptr);
    ASSERT_EQ(cp_->Stop(*listen_), NPT_SUCCESS);
    ASSERT_EQ(cp_->Start(*listen_), NPT_SUCCESS);
    // The next case's drop from the same host is a line of its own only
    // past the throttle's interval.
    clock_.advance(LogThrottle::kIntervalNs);
  }
}

TEST_F(CtrlPointTest, ADeviceBeyondTheDescriptionBoundsIsRefusedOnceAndItsFetchesStop) {
  // A host beside the TV announces, one after another, devices whose every
  // file keeps within the 1 MB and 50,000-node bounds but which together
  // would take the memory: fetched and parsed whole, the first alone (4,000
  // services of 12,000 state variables, about 2.8 MB each once parsed)
  // needed about 11 GB. Each is refused at the first bound it breaks, once,
  // whatever it announces after; the service descriptions it asked for are
  // no longer fetched, and the process grows by less than kRssGrowthBound.
  constexpr size_t kRssGrowthBound = 64u << 20;
  AddRenderer("tv");
  ASSERT_TRUE(AdvanceUntil([&] { return Heard("+tv"); }));
  HostileHost host;
  kst::test::LogCapture log;
  struct Case {
    const char* uuid;
    size_t services;
    std::string scpd;
    const char* refusal;  // the bound named in the log line
    size_t scpdFetches;   // those made before it was refused
  };
  const Case cases[] = {
      {"four-thousand-services", 4000, ScpdWithVariables(12'000), "more than 64 services", 0},
      {"twelve-thousand-variables", 3, ScpdWithVariables(12'000),
       "its service urn:upnp-org:serviceId:S0 declares more than 1024 state variables", 1},
      // 700 KB each: the second one passes the bound of all of them together.
      {"sixty-four-large-services", PLT_DeviceData::kMaxServices, ScpdWithVariables(1000, 650),
       "more than 1048576 bytes of service descriptions", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uuid);
    // The host's refusals are logged one per throttle interval.
    clock_.advance(LogThrottle::kIntervalNs);
    host.Serve(c.uuid, c.services, c.scpd);
    ASSERT_LT(host.DescriptionBytes(c.uuid), PLT_DeviceData::kMaxDescriptionBytes);
    ASSERT_LT(c.scpd.size(), PLT_Service::kMaxScpdBytes);
    const size_t before = ResidentBytes();
    size_t most = before;
    const size_t fetchedBefore = host.ScpdFetches();
    const std::string logged = "device " + std::string(c.uuid) + " (from 127.0.0.2) refused: ";
    ASSERT_EQ(host.Announce(*cp_, c.uuid), NPT_SUCCESS);
    ASSERT_TRUE(AdvanceUntil(
        [&] {
          most = std::max(most, ResidentBytes());
          return LogCount(log, logged) > 0 || host.ScpdFetches() >= HostileHost::kServedAtMost;
        },
        60 * kNsPerSec));
    // It goes on announcing itself.
    for (int i = 0; i < 3; ++i) {
      Settle(PLT_CtrlPoint::kDescriptionDelayNs + 100 * kNsPerMs);
      EXPECT_EQ(host.Announce(*cp_, c.uuid), NPT_SUCCESS);
      most = std::max(most, ResidentBytes());
    }
    Settle(1 * kNsPerSec);
    most = std::max(most, ResidentBytes());

    EXPECT_EQ(LogCount(log, logged), 1u);
    EXPECT_NE(LogLine(log, logged).find(logged + c.refusal), std::string::npos)
        << LogLine(log, logged);
    EXPECT_EQ(host.DescriptionFetches(c.uuid), 1u);
    EXPECT_EQ(host.ScpdFetches() - fetchedBefore, c.scpdFetches);
    EXPECT_FALSE(Listed(c.uuid));
    EXPECT_FALSE(Heard("+" + std::string(c.uuid)));
    EXPECT_LT(most - before, kRssGrowthBound)
        << "grew from " << (before >> 20) << " MB to " << (most >> 20) << " MB";
    std::printf("[ RSS      ] %s: %zu MB before, at most %zu MB after (bound +%zu MB)\n", c.uuid,
                before >> 20, most >> 20, kRssGrowthBound >> 20);
    EXPECT_TRUE(Listed("tv"));
  }
  EXPECT_FALSE(Heard("-tv"));
}

TEST_F(CtrlPointTest, RefusedDevicesAreRememberedUpToTheirSendersShare) {
  // One host announces more refused devices than its share: the oldest is
  // forgotten (fetched again, and refused again, when announced); the rest
  // stay refused without a fetch, and another sender's refused device stays
  // remembered. The host's refusal lines are throttled.
  HostileHost host;
  FakeDeviceServer other("127.0.0.3");
  kst::test::LogCapture log;
  const auto id = [](size_t i) { return "refused" + std::to_string(i); };
  const size_t n = PLT_CtrlPoint::kMaxRefusedDevicesPerSender + 1;
  for (size_t i = 0; i < n; ++i) host.Serve(id(i), PLT_DeviceData::kMaxServices + 1, ScpdXml());
  std::vector<FakeService> many;
  for (size_t i = 0; i <= PLT_DeviceData::kMaxServices; ++i)
    many.push_back({"S" + std::to_string(i), "/s.xml"});
  other.Route("/other.xml", RootXml(DeviceXml(kRendererType, "uuid:other", "O", many)));
  const auto announceOther = [&] {
    return cp_->OnSsdpPacket(Notify("ssdp:alive", "upnp:rootdevice", "uuid:other::upnp:rootdevice",
                                    other.Url("/other.xml")),
                             From("127.0.0.3"));
  };
  const int64_t start = clock_.nowNs();
  ASSERT_EQ(announceOther(), NPT_SUCCESS);
  // Announced one after another, so that they are refused in that order;
  // the second time the one forgotten comes last.
  const auto announce = [&](const std::vector<size_t>& order) {
    for (size_t i : order) {
      ASSERT_EQ(host.Announce(*cp_, id(i)), NPT_SUCCESS);
      ASSERT_TRUE(FetchesEnd());
    }
  };
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  announce(order);
  std::rotate(order.begin(), order.begin() + 1, order.end());
  announce(order);
  ASSERT_EQ(announceOther(), NPT_SUCCESS);
  ASSERT_TRUE(FetchesEnd());
  for (size_t i = 0; i < n; ++i)
    EXPECT_EQ(host.DescriptionFetches(id(i)), i == 0 ? 2u : 1u) << id(i);
  EXPECT_EQ(LogCount(log, "device refused0 (from 127.0.0.2) refused: more than 64 services"), 1u);
  EXPECT_EQ(LogCount(log, "device other (from 127.0.0.3) refused: more than 64 services"), 1u);
  const auto intervals = static_cast<size_t>((clock_.nowNs() - start) / LogThrottle::kIntervalNs);
  EXPECT_LE(LogCount(log, "(from 127.0.0.2) refused: "), intervals + 2) << log.text();
  EXPECT_EQ(other.Targets(), std::vector<std::string>{"/other.xml"});
  EXPECT_EQ(host.ScpdFetches(), 0u);
  EXPECT_TRUE(cp_->GetRootDevices().empty());
}

TEST_F(CtrlPointTest, OneMachineIsOneSenderAndItsDevicesNotListedCostNothingMore) {
  // Four addresses of one machine (one link-layer address) announce five
  // devices each, over and over: the machine lists its one share. Each
  // device beyond it is fetched once, its drop logged (throttled), and its
  // announcements start nothing more. A TV of another machine is listed.
  Hosts hosts("127.0.8.", 4);
  constexpr size_t kEach = 5;
  const std::string tvType = "urn:schemas-upnp-org:device:tvdevice:1";
  {
    std::lock_guard lock(neighboursMutex_);
    for (size_t h = 0; h < hosts.Count(); ++h) neighbours_[hosts.Address(h)] = "02:00:00:00:00:66";
  }
  for (size_t h = 0; h < hosts.Count(); ++h)
    for (size_t d = 0; d < kEach; ++d) hosts.Serve(h, d, tvType);
  kst::test::LogCapture log;
  const int64_t start = clock_.nowNs();
  for (int round = 0; round < 6; ++round) {
    for (size_t d = 0; d < kEach; ++d)
      for (size_t h = 0; h < hosts.Count(); ++h) (void)hosts.Announce(*cp_, h, d);
    ASSERT_TRUE(FetchesEnd());
  }
  EXPECT_EQ(cp_->GetRootDevices().size(), PLT_CtrlPoint::kMaxRootDevicesPerSender);
  for (size_t h = 0; h < hosts.Count(); ++h)
    EXPECT_EQ(hosts.Server(h).Targets().size(), kEach) << hosts.Address(h);
  const auto intervals = static_cast<size_t>((clock_.nowNs() - start) / LogThrottle::kIntervalNs);
  EXPECT_GE(LogCount(log, "too many UPnP devices (from 127.0.8."), 1u);
  EXPECT_LE(LogCount(log, "too many UPnP devices (from 127.0.8."), intervals + 2) << log.text();

  AddRenderer("tv");
  EXPECT_TRUE(AdvanceUntil([&] { return Heard("+tv"); }));
}

// ---- a listed device's identity ----

SsdpMessage Alive(const std::string& uuid, const std::string& location) {
  return Notify("ssdp:alive", "upnp:rootdevice", "uuid:" + uuid + "::upnp:rootdevice", location);
}
SsdpMessage Byebye(const std::string& uuid, const std::string& location) {
  return Notify("ssdp:byebye", "upnp:rootdevice", "uuid:" + uuid + "::upnp:rootdevice", location);
}

class CtrlPointIdentityTest : public CtrlPointTest {
 protected:
  // Where the TV ("tv") is listed; empty when it is not.
  std::string ListedAt() {
    PLT_DeviceDataReference listed;
    return NPT_SUCCEEDED(cp_->FindDevice("tv", listed)) ? listed->GetDescriptionUrl() : "";
  }
  // A renderer served by a server of its own at `address`, listed.
  std::unique_ptr<FakeDeviceServer> ListRenderer(const std::string& uuid,
                                                 const std::string& address) {
    auto tv = ServeRenderer(uuid, address);
    const size_t added = Added(uuid);
    EXPECT_EQ(cp_->OnSsdpPacket(Alive(uuid, tv->Url("/tv.xml")), From(address)), NPT_SUCCESS);
    EXPECT_TRUE(AdvanceUntil([&] { return Added(uuid) > added; }));
    return tv;
  }
  static std::unique_ptr<FakeDeviceServer> ServeRenderer(const std::string& uuid,
                                                         const std::string& address,
                                                         unsigned short port = 0) {
    auto server = std::make_unique<FakeDeviceServer>(address, port);
    server->Route("/tv.xml",
                  RootXml(DeviceXml(kRendererType, "uuid:" + uuid, "TV", kRendererServices)));
    server->RouteRendererScpds();
    return server;
  }
  size_t Added(const std::string& uuid) {
    const auto e = listener_.Events();
    return static_cast<size_t>(std::count(e.begin(), e.end(), "+" + uuid));
  }
  // Lets the checks (and the fetches they start) under way end.
  bool ChecksEnd() {
    clock_.advance(PLT_CtrlPoint::kIdentityCheckDelayNs);
    return AdvanceUntil(
        [&] { return cp_->GetIdentityCheckCount() == 0 && cp_->GetInspectionCount() == 0; },
        30 * kNsPerSec);
  }
  size_t Fetches(const FakeDeviceServer& server) { return server.Targets().size(); }
  // Moves virtual time on a second with a pass of house keeping (its own,
  // every kHouseKeepingPeriodNs on its task thread, may lag the test's
  // clock), and gives the checks it starts real time to end.
  void StepASecond() {
    clock_.advance(kNsPerSec);
    ASSERT_EQ(cp_->DoHouseKeeping(), NPT_SUCCESS);
    kst::test::waitUntil([&] { return cp_->GetIdentityCheckCount() == 0; }, 500 * kNsPerMs,
                         kNsPerMs);
  }
};

TEST_F(CtrlPointIdentityTest, AnotherHostsByebyeOrAnnouncementIsRefusedWhileTheDeviceAnswers) {
  // Anyone can say byebye for the TV, or announce its UUID at a location of
  // their own: a copy of its description, its name and services. A byebye
  // has the TV's location checked (one check at a time, one more for those
  // that came meanwhile) and holds nothing against its sender; a copy is
  // fetched once and has the TV's location checked, is refused while the TV
  // answers there, and its sender and location are not heard on it again
  // for kClaimRefusalHoldNs. Each kind logs one line a host and interval.
  auto tv = ListRenderer("tv", "127.0.0.4");
  auto hostile = ServeRenderer("tv", "127.0.0.2");
  hostile->Route("/other.xml",
                 RootXml(DeviceXml(kRendererType, "uuid:tv", "TV", kRendererServices)));
  kst::test::LogCapture log;
  const std::string atTV = "refused: it still answers at " + tv->Url("/tv.xml");
  struct Case {
    const char* name;
    SsdpMessage claim;
    PLT_SsdpContext from;
    std::string logged;
    size_t tvFetches[2];  // each round
    size_t hostileFetches;
  };
  const std::string copyRefused =
      "(from 127.0.0.2) refused: the machine that first held it is heard";
  const Case cases[] = {
      {"a byebye from another host",
       Byebye("tv", hostile->Url("/tv.xml")),
       From("127.0.0.2"),
       "a byebye for device tv (from 127.0.0.2) " + atTV,
       {2, 2},
       0},
      {"a byebye in the TV's own name",
       Byebye("tv", tv->Url("/tv.xml")),
       From("127.0.0.4"),
       "a byebye for device tv (from 127.0.0.4) " + atTV,
       {2, 2},
       0},
      {"an announcement at another host",
       Alive("tv", hostile->Url("/tv.xml")),
       From("127.0.0.2"),
       "a copy of device tv at " + hostile->Url("/tv.xml") + " " + copyRefused,
       {1, 0},
       1},
      {"a search answer at another host",
       SearchAnswer("upnp:rootdevice", "uuid:tv::upnp:rootdevice", hostile->Url("/other.xml")),
       From("127.0.0.2"),
       "a copy of device tv at " + hostile->Url("/other.xml") + " " + copyRefused,
       {1, 0},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A host's refusals of a kind are logged one per throttle interval.
    clock_.advance(LogThrottle::kIntervalNs);
    const size_t hostileFetches = Fetches(*hostile);
    for (int round = 0; round < 2; ++round) {
      const size_t tvFetches = Fetches(*tv);
      // Made three times before its check ends, and again after it.
      for (int i = 0; i < 3; ++i) {
        const int r = c.claim.isRequest ? cp_->OnSsdpPacket(c.claim, c.from)
                                        : cp_->ProcessSsdpSearchResponse(0, c.from, &c.claim);
        EXPECT_EQ(r, NPT_SUCCESS);
      }
      ASSERT_TRUE(FetchesEnd());
      ASSERT_TRUE(ChecksEnd());
      ASSERT_TRUE(ChecksEnd());
      EXPECT_EQ(LogCount(log, c.logged), 1u) << log.text();
      EXPECT_EQ(Fetches(*tv) - tvFetches, c.tvFetches[round]);
      EXPECT_TRUE(Listed("tv"));
    }
    EXPECT_EQ(Fetches(*hostile) - hostileFetches, c.hostileFetches);
    EXPECT_FALSE(cp_->IsRefused("127.0.0.4", tv->Url("/tv.xml")));
    // The TV's own announcements still renew it.
    ASSERT_EQ(cp_->OnSsdpPacket(Alive("tv", tv->Url("/tv.xml")), From("127.0.0.4")), NPT_SUCCESS);
    PLT_DeviceDataReference listed;
    ASSERT_EQ(cp_->FindDevice("tv", listed), NPT_SUCCESS);
    EXPECT_EQ(listed->GetLeaseTimeLastUpdate(), clock_.nowNs());
    EXPECT_EQ(listed->GetDescriptionUrl(), tv->Url("/tv.xml"));
  }
  EXPECT_EQ(listener_.Events(), std::vector<std::string>{"+tv"});

  // Past the hold the copy is fetched again, and refused again.
  clock_.advance(PLT_CtrlPoint::kClaimRefusalHoldNs);
  ASSERT_EQ(cp_->OnSsdpPacket(cases[2].claim, cases[2].from), NPT_SUCCESS);
  ASSERT_TRUE(FetchesEnd());
  ASSERT_TRUE(ChecksEnd());
  EXPECT_EQ(LogCount(log, cases[2].logged), 2u);
  EXPECT_TRUE(Listed("tv"));
}

TEST_F(CtrlPointIdentityTest, ADeviceThatNoLongerAnswersAtItsLocationIsFollowed) {
  // The TV leaves (its byebye, then silence), or comes back at another
  // address or port (a DHCP lease, a restart) while its old location is
  // silent: believed once that location no longer answers for its UUID.
  struct Case {
    const char* name;
    bool moves;
  };
  {
    std::lock_guard lock(neighboursMutex_);
    neighbours_ = {{"127.0.0.4", "02:00:00:00:00:7e"}, {"127.0.0.5", "02:00:00:00:00:7e"}};
  }
  for (const Case c : {Case{"it leaves", false}, Case{"it moves", true}}) {
    SCOPED_TRACE(c.name);
    const size_t heardBefore = listener_.Events().size();
    auto tv = ListRenderer("tv", "127.0.0.4");
    const size_t added = Added("tv");
    const std::string old = tv->Url("/tv.xml");
    tv.reset();
    auto moved = c.moves ? ServeRenderer("tv", "127.0.0.5") : nullptr;
    const auto claim = c.moves ? Alive("tv", moved->Url("/tv.xml")) : Byebye("tv", old);
    ASSERT_EQ(cp_->OnSsdpPacket(claim, From(c.moves ? "127.0.0.5" : "127.0.0.4")), NPT_SUCCESS);
    ASSERT_TRUE(ChecksEnd());
    if (c.moves) ASSERT_TRUE(AdvanceUntil([&] { return Added("tv") > added; }));
    PLT_DeviceDataReference listed;
    EXPECT_EQ(NPT_SUCCEEDED(cp_->FindDevice("tv", listed)), c.moves);
    if (c.moves) EXPECT_EQ(listed->GetDescriptionUrl(), moved->Url("/tv.xml"));
    const auto heard = listener_.Events();
    EXPECT_EQ(
        std::vector<std::string>(heard.begin() + static_cast<ptrdiff_t>(heardBefore), heard.end()),
        (c.moves ? std::vector<std::string>{"+tv", "-tv", "+tv"}
                 : std::vector<std::string>{"+tv", "-tv"}));
    (void)cp_->RemoveDeviceWithUUID("tv", true);
  }
}

TEST_F(CtrlPointIdentityTest, ARefusalIsRememberedForItsSenderAndLocationNotForTheUUID) {
  // Once the TV is gone another host announces its UUID with a description
  // beyond the bounds (65 services): refused, and remembered for that host
  // and location. The TV's own announcement when it comes back is heard.
  auto tv = ListRenderer("tv", "127.0.0.4");
  tv.reset();
  ASSERT_EQ(cp_->OnSsdpPacket(Byebye("tv", ""), From("127.0.0.4")), NPT_SUCCESS);
  ASSERT_TRUE(ChecksEnd());
  ASSERT_FALSE(Listed("tv"));
  HostileHost host;
  kst::test::LogCapture log;
  host.Serve("tv", PLT_DeviceData::kMaxServices + 1, ScpdXml());
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(host.Announce(*cp_, "tv"), NPT_SUCCESS);
    ASSERT_TRUE(FetchesEnd());
  }
  EXPECT_EQ(LogCount(log, "device tv (from 127.0.0.2) refused: more than 64 services"), 1u);
  EXPECT_EQ(host.DescriptionFetches("tv"), 1u);

  tv = ServeRenderer("tv", "127.0.0.4");
  ASSERT_EQ(cp_->OnSsdpPacket(Alive("tv", tv->Url("/tv.xml")), From("127.0.0.4")), NPT_SUCCESS);
  EXPECT_TRUE(AdvanceUntil([&] { return Added("tv") == 2; }));
  EXPECT_EQ(listener_.Events(), (std::vector<std::string>{"+tv", "-tv", "+tv"}));
}

TEST_F(CtrlPointIdentityTest,
       DatagramsNamingASwitchedOffTVsLocationKeepItListedNoLongerThanALease) {
  // Two TVs with one-minute leases, each announced at its own location every
  // 5 s; one is switched off while datagrams forged with its address go on
  // naming its location (with a longer lease, too). Past half a lease since
  // its location last answered, a datagram renews nothing: the location is
  // checked. The TV that answers stays listed throughout; the one switched
  // off leaves within a lease.
  constexpr int64_t kLeaseSec = 60;
  const auto alive = [&](const std::string& uuid, const std::string& location, int64_t leaseSec) {
    return Notify("ssdp:alive", "upnp:rootdevice", "uuid:" + uuid + "::upnp:rootdevice", location,
                  "max-age=" + std::to_string(leaseSec));
  };
  auto off = ServeRenderer("off", "127.0.0.5");
  auto on = ServeRenderer("on", "127.0.0.6");
  ASSERT_EQ(cp_->OnSsdpPacket(alive("off", off->Url("/tv.xml"), kLeaseSec), From("127.0.0.5")),
            NPT_SUCCESS);
  ASSERT_EQ(cp_->OnSsdpPacket(alive("on", on->Url("/tv.xml"), kLeaseSec), From("127.0.0.6")),
            NPT_SUCCESS);
  ASSERT_TRUE(AdvanceUntil([&] { return Heard("+off") && Heard("+on"); }));
  const std::string offAt = off->Url("/tv.xml");
  const std::string onAt = on->Url("/tv.xml");

  const int64_t start = clock_.nowNs();
  int64_t offNs = 0;
  int64_t goneNs = 0;
  for (int64_t s = 0; s < 3 * kLeaseSec; ++s) {
    if (s == 45) {
      off.reset();
      offNs = clock_.nowNs();
    }
    if (s % 5 == 0) {
      (void)cp_->OnSsdpPacket(alive("off", offAt, s < 45 ? kLeaseSec : 1800), From("127.0.0.5"));
      (void)cp_->OnSsdpPacket(alive("on", onAt, kLeaseSec), From("127.0.0.6"));
    }
    clock_.advance(kNsPerSec);
    // Gives the checks under way real time to end before time moves on.
    kst::test::waitUntil(
        [&] { return cp_->GetIdentityCheckCount() == 0 && cp_->GetInspectionCount() == 0; },
        500 * kNsPerMs, kNsPerMs);
    if (!goneNs && Heard("-off")) goneNs = clock_.nowNs();
    ASSERT_TRUE(Listed("on")) << "at " << s << " s";
  }
  ASSERT_NE(goneNs, 0) << "the switched-off TV is still listed";
  const auto asked = on->Targets();
  std::printf(
      "[ LEASE    ] switched off, gone within %.1f s (lease %lld s); the TV that answers "
      "was asked %zu times in %lld s\n",
      static_cast<double>(goneNs - offNs) / kNsPerSec, static_cast<long long>(kLeaseSec),
      static_cast<size_t>(std::count(asked.begin(), asked.end(), "/tv.xml")),
      static_cast<long long>((clock_.nowNs() - start) / kNsPerSec));
  EXPECT_LE(goneNs - offNs, kLeaseSec * kNsPerSec);
  EXPECT_FALSE(Heard("-on"));
}

TEST_F(CtrlPointIdentityTest, ALeaseRunOutHasTheLocationAskedBeforeTheDeviceGoes) {
  // Two TVs with one-minute leases announce themselves once, and their
  // later announcements are lost. One answers at its location all along;
  // the other is switched off without a byebye. When a lease runs out its
  // location is asked first: the TV that answers stays listed, its lease
  // renewed by each answer; the one switched off goes once its lease, a
  // house keeping period and a check's bound have passed at most.
  constexpr int64_t kLeaseSec = 60;
  constexpr int64_t kWatchSec = 150;
  auto off = ServeRenderer("off", "127.0.0.5");
  auto on = ServeRenderer("on", "127.0.0.6");
  for (const auto& [uuid, server, from] :
       {std::tuple{"off", off.get(), "127.0.0.5"}, std::tuple{"on", on.get(), "127.0.0.6"}})
    ASSERT_EQ(
        cp_->OnSsdpPacket(Notify("ssdp:alive", "upnp:rootdevice",
                                 std::string("uuid:") + uuid + "::upnp:rootdevice",
                                 server->Url("/tv.xml"), "max-age=" + std::to_string(kLeaseSec)),
                          From(from)),
        NPT_SUCCESS);
  ASSERT_TRUE(AdvanceUntil([&] { return Heard("+off") && Heard("+on"); }));
  PLT_DeviceDataReference listed;
  ASSERT_EQ(cp_->FindDevice("off", listed), NPT_SUCCESS);
  const int64_t leaseFromNs = listed->GetLeaseTimeLastUpdate();
  off.reset();
  const size_t askedBefore = on->Targets().size();

  int64_t goneNs = 0;
  for (int64_t s = 0; s < kWatchSec; ++s) {
    StepASecond();
    if (!goneNs && Heard("-off")) goneNs = clock_.nowNs();
    ASSERT_TRUE(Listed("on")) << "at " << s << " s";
  }
  ASSERT_NE(goneNs, 0) << "the switched-off TV is still listed";
  const size_t asked = on->Targets().size() - askedBefore;
  std::printf(
      "[ LEASE    ] switched off, gone %.1f s after its lease began (lease %lld s); the TV that "
      "answers was asked %zu times in %lld s\n",
      static_cast<double>(goneNs - leaseFromNs) / kNsPerSec, static_cast<long long>(kLeaseSec),
      asked, static_cast<long long>(kWatchSec));
  EXPECT_GE(goneNs - leaseFromNs, kLeaseSec * kNsPerSec);
  EXPECT_LE(goneNs - leaseFromNs, kLeaseSec * kNsPerSec + PLT_CtrlPoint::kHouseKeepingPeriodNs +
                                      PLT_CtrlPoint::kDescriptionFetchBoundNs);
  // Once at each lease's end: no more than the leases that ran out.
  EXPECT_GE(asked, 2u);
  EXPECT_LE(asked, static_cast<size_t>(kWatchSec / kLeaseSec));
  EXPECT_FALSE(Heard("-on"));
}

TEST_F(CtrlPointIdentityTest, AShortLeaseForgedInTheTVsNameShortensNothing) {
  // The TV announces itself once, for half an hour. Right after, a datagram
  // forged from its address names its own location and UUID with a max-age
  // of 10 s, and no announcement follows. Its server answers all along: it
  // is still listed 90 s later, its lease as it was.
  auto tv = ListRenderer("tv", "127.0.0.4");
  PLT_DeviceDataReference listed;
  ASSERT_EQ(cp_->FindDevice("tv", listed), NPT_SUCCESS);
  const auto leaseEndNs = [&] {
    return listed->GetLeaseTimeLastUpdate() + listed->GetLeaseTime() * kNsPerSec;
  };
  const int64_t endNs = leaseEndNs();
  clock_.advance(kNsPerSec);
  ASSERT_EQ(cp_->OnSsdpPacket(Notify("ssdp:alive", "upnp:rootdevice", "uuid:tv::upnp:rootdevice",
                                     tv->Url("/tv.xml"), "max-age=10"),
                              From("127.0.0.4")),
            NPT_SUCCESS);
  EXPECT_EQ(leaseEndNs(), endNs);
  for (int s = 0; s < 90; ++s) {
    StepASecond();
    ASSERT_TRUE(Listed("tv")) << "at " << s << " s";
  }
  EXPECT_EQ(listener_.Events(), std::vector<std::string>{"+tv"});
  EXPECT_EQ(leaseEndNs(), endNs);
}

TEST_F(CtrlPointIdentityTest, UUIDsRememberedFromAnEarlierRunNeverPushOutTheKeptTVsHold) {
  // The TV is kept and holds its UUID; then more UUIDs than the holders'
  // bound are remembered, each of a machine of its own and proven later
  // than the TV: the least recently proven goes each time, never the TV's.
  cp_->SetKeptDevices([](const PLT_DeviceData& root) { return root.GetUUID() == "tv"; });
  auto tv = ListRenderer("tv", "127.0.0.4");
  ASSERT_TRUE(cp_->IsHolder("tv", "127.0.0.4"));
  clock_.advance(kNsPerSec);
  const size_t bound = DeviceAdmission::Limits{}.maxHolders;
  for (size_t i = 0; i <= bound; ++i) {
    char machine[32];
    std::snprintf(machine, sizeof machine, "ll:02:00:00:01:%02zx:%02zx", i / 256, i % 256);
    const std::string address = "127.0.1." + std::to_string(i % 250 + 1);
    cp_->RememberHolder("old" + std::to_string(i), machine,
                        "http://" + address + ":" + std::to_string(2000 + i) + "/d.xml");
  }
  EXPECT_TRUE(cp_->IsHolder("tv", "127.0.0.4"));
}

TEST_F(CtrlPointIdentityTest, ADeviceEmbeddingTheTVsUUIDIsAClaimOnTheTVNotTheTV) {
  // A host lists a root device of its own whose embedded device carries the
  // TV's UDN, with that device's service description beyond a bound, not a
  // service description, not to be had, or within bounds. It is a claim on
  // the TV, refused while the TV answers: the TV stays listed and unrefused,
  // and its listeners hear nothing of the host's device.
  auto tv = ListRenderer("tv", "127.0.0.4");
  FakeDeviceServer hostile("127.0.0.2");
  kst::test::LogCapture log;
  struct Case {
    const char* name;
    std::optional<std::string> scpd;  // none: not found
  };
  const Case cases[] = {
      {"past a bound", ScpdWithVariables(PLT_Service::kMaxStateVariables + 1)},
      {"malformed", std::string("<scpd><actionList>")},
      {"not to be had", std::nullopt},
      {"within bounds", ScpdXml()},
  };
  for (size_t n = 0; n < std::size(cases); ++n) {
    const auto& c = cases[n];
    SCOPED_TRACE(c.name);
    const std::string root = "evil" + std::to_string(n);
    const std::string scpdPath = "/" + root + "/s.xml";
    hostile.Route(
        "/" + root + ".xml",
        RootXml(DeviceXml(kRendererType, "uuid:" + root, root, kRendererServices,
                          DeviceXml(kRendererType, "uuid:tv", "TV", {{"AVTransport", scpdPath}}))));
    hostile.RouteRendererScpds();
    if (c.scpd) hostile.Route(scpdPath, *c.scpd);
    ASSERT_EQ(cp_->OnSsdpPacket(Alive(root, hostile.Url("/" + root + ".xml")), From("127.0.0.2")),
              NPT_SUCCESS);
    ASSERT_TRUE(FetchesEnd());
    ASSERT_TRUE(ChecksEnd());
    Settle(2 * kNsPerSec);
    PLT_DeviceDataReference listed;
    ASSERT_EQ(cp_->FindDevice("tv", listed, true), NPT_SUCCESS);
    EXPECT_EQ(listed->GetDescriptionUrl(), tv->Url("/tv.xml"));
    EXPECT_FALSE(Listed(root));
    EXPECT_FALSE(cp_->IsRefused("127.0.0.4", tv->Url("/tv.xml")));
    EXPECT_EQ(listener_.Events(), std::vector<std::string>{"+tv"});
    // The TV's own announcements still renew it.
    ASSERT_EQ(cp_->OnSsdpPacket(Alive("tv", tv->Url("/tv.xml")), From("127.0.0.4")), NPT_SUCCESS);
    EXPECT_EQ(listed->GetLeaseTimeLastUpdate(), clock_.nowNs());
  }
}

// A hostile machine (127.0.0.2) claims the TV's UUID at a new location of its
// own every 50 ms, serving a copy of the TV's description there. The TV
// (127.0.0.4, and 127.0.0.5 after a move: one link-layer address) announces
// itself every second while it is on.
class CtrlPointClaimedTVTest : public CtrlPointIdentityTest {
 protected:
  static constexpr int64_t kStepNs = 50 * kNsPerMs;
  static constexpr int64_t kFollowedWithinNs = 30 * kNsPerSec;

  CtrlPointClaimedTVTest() {
    neighbours_ = {{"127.0.0.2", "02:00:00:00:00:66"},
                   {"127.0.0.4", "02:00:00:00:00:7e"},
                   {"127.0.0.5", "02:00:00:00:00:7e"}};
  }
  // Where the TV is listed; empty when it is not.
  // Runs `ns` of virtual time: each step the hostile claims, and `tv` (when
  // on) announces itself each second; `check` is asked after each step, and
  // the run ends early when it says so.
  void Run(int64_t ns, FakeDeviceServer* tv, const std::string& tvAddress,
           const std::function<bool()>& check) {
    for (int64_t done = 0; done < ns; done += kStepNs) {
      const std::string path = "/tv.xml?n=" + std::to_string(++claims_);
      hostile_->Route(path, copy_);
      (void)cp_->OnSsdpPacket(Alive("tv", hostile_->Url(path)), From("127.0.0.2"));
      if (tv && done % kNsPerSec == 0)
        (void)cp_->OnSsdpPacket(Alive("tv", tv->Url("/tv.xml")), From(tvAddress));
      clock_.advance(kStepNs);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (check()) return;
    }
  }

  std::unique_ptr<FakeDeviceServer> hostile_ = std::make_unique<FakeDeviceServer>("127.0.0.2");
  const std::string copy_ =
      RootXml(DeviceXml(kRendererType, "uuid:tv", "Smart TV", kRendererServices));
  size_t claims_ = 0;
};

TEST_F(CtrlPointClaimedTVTest, TheTVIsFollowedAndTheClaimNeverBelievedWhileItAnswers) {
  hostile_->RouteRendererScpds();
  struct Case {
    const char* name;
    const char* address;  // where it comes back
    int64_t offNs;        // switched off that long first
  };
  const Case cases[] = {
      {"it restarts on a new port", "127.0.0.4", 0},
      {"it moves to a new address", "127.0.0.5", 0},
      {"it comes back after a minute off", "127.0.0.4", 60 * kNsPerSec},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tv = ListRenderer("tv", "127.0.0.4");
    const auto atHostile = [&] { return ListedAt().find("127.0.0.2") != std::string::npos; };
    // Claimed while it answers: never believed.
    bool claimBelieved = false;
    Run(5 * kNsPerSec, tv.get(), "127.0.0.4", [&] {
      claimBelieved |= atHostile();
      return false;
    });
    EXPECT_FALSE(claimBelieved);
    EXPECT_EQ(ListedAt(), tv->Url("/tv.xml"));

    // Started before the old one stops, so that its port is another.
    auto back = c.offNs == 0 ? ServeRenderer("tv", c.address) : nullptr;
    tv.reset();
    if (c.offNs > 0) {
      Run(c.offNs, nullptr, {}, [] { return false; });
      back = ServeRenderer("tv", c.address);
    }
    const int64_t returned = clock_.nowNs();
    int64_t followed = -1;
    bool lostAgain = false;
    Run(kFollowedWithinNs + 5 * kNsPerSec, back.get(), c.address, [&] {
      // Off for a minute, it answered nowhere: the copy may have been listed.
      if (c.offNs == 0) claimBelieved |= atHostile();
      lostAgain |= followed >= 0 && ListedAt() != back->Url("/tv.xml");
      if (followed < 0 && ListedAt() == back->Url("/tv.xml")) followed = clock_.nowNs();
      return followed >= 0 && clock_.nowNs() >= followed + 5 * kNsPerSec;
    });
    EXPECT_GE(followed, 0) << "not followed; listed at " << ListedAt();
    if (followed >= 0) {
      std::printf("[ FOLLOWED ] %s: within %.2f s\n", c.name,
                  static_cast<double>(followed - returned) / kNsPerSec);
      EXPECT_LE(followed - returned, kFollowedWithinNs);
    }
    EXPECT_EQ(ListedAt(), back->Url("/tv.xml"));
    EXPECT_FALSE(claimBelieved);
    EXPECT_FALSE(lostAgain);
    (void)cp_->RemoveDeviceWithUUID("tv", true);
    ASSERT_TRUE(ChecksEnd());
  }
}

// What the app knows of the TV outranks any datagram. The TV (127.0.0.44,
// and 127.0.0.45 after a move: one link-layer address) was listed in an
// earlier run; a hostile machine (127.0.0.2) serves a copy of its
// description under its name. 127.0.0.46 is the TV on a cable (a link-layer
// address of its own).
class CtrlPointKnownTVTest : public CtrlPointIdentityTest {
 protected:
  static constexpr const char* kTVMachine = "ll:02:00:00:00:00:7e";
  CtrlPointKnownTVTest() {
    neighbours_ = {{"127.0.0.2", "02:00:00:00:00:66"},
                   {"127.0.0.44", "02:00:00:00:00:7e"},
                   {"127.0.0.45", "02:00:00:00:00:7e"},
                   {"127.0.0.46", "02:00:00:00:00:7f"}};
    hostile_.Route("/tv.xml",
                   RootXml(DeviceXml(kRendererType, "uuid:tv", "TV", kRendererServices)));
    hostile_.RouteRendererScpds();
  }
  // A location of the TV's that nothing serves now (its port free again).
  static std::string ClosedLocation(const std::string& address, unsigned short& port) {
    auto tv = ServeRenderer("tv", address);
    port = tv->Port();
    return tv->Url("/tv.xml");
  }
  // Runs until `done` or `ns` of virtual time: the copy announces itself
  // every 2 s, `tv` (when on) every second; `each` is asked every step.
  bool Run(
      int64_t ns, FakeDeviceServer* tv, const std::string& tvAddress,
      const std::function<bool()>& done, const std::function<void()>& each = [] {}) {
    constexpr int64_t kStepNs = 100 * kNsPerMs;
    for (int64_t t = 0; t < ns; t += kStepNs) {
      if (copyAnnounces_ && t % (2 * kNsPerSec) == 0)
        (void)cp_->OnSsdpPacket(Alive("tv", hostile_.Url("/tv.xml")), From("127.0.0.2"));
      if (tv && t % kNsPerSec == 0)
        (void)cp_->OnSsdpPacket(Alive("tv", tv->Url("/tv.xml")), From(tvAddress));
      each();
      clock_.advance(kStepNs);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (done()) return true;
    }
    return false;
  }
  // The TV was listed in an earlier run; the app starts while it is off and
  // the copy is listed meanwhile. Switched on at `address` (at its port,
  // with `samePort`), it is listed within 30 s and keeps its UUID.
  void TheRememberedTVComesBack(const std::string& address, bool samePort) {
    unsigned short port = 0;
    const std::string remembered = ClosedLocation("127.0.0.44", port);
    cp_->RememberHolder("tv", kTVMachine, remembered);
    ASSERT_EQ(cp_->InspectDevice(NPT_HttpUrl(remembered), "tv", 1800, 0), NPT_SUCCESS);
    ASSERT_TRUE(FetchesEnd());
    ASSERT_TRUE(Run(60 * kNsPerSec, nullptr, {}, [&] { return !ListedAt().empty(); }));
    EXPECT_EQ(ListedAt(), hostile_.Url("/tv.xml"));

    auto tv = ServeRenderer("tv", address, samePort ? port : 0);
    const int64_t on = clock_.nowNs();
    ASSERT_TRUE(
        Run(30 * kNsPerSec, tv.get(), address, [&] { return ListedAt() == tv->Url("/tv.xml"); }))
        << "listed at " << ListedAt();
    std::printf("[ LISTED   ] at %s: within %.2f s\n", address.c_str(),
                static_cast<double>(clock_.nowNs() - on) / kNsPerSec);
    // Its UUID stays on the TV at every sample while the copy announces.
    bool lost = false;
    Run(
        20 * kNsPerSec, tv.get(), address, [] { return false; },
        [&] { lost |= ListedAt() != tv->Url("/tv.xml"); });
    EXPECT_FALSE(lost);
  }

  FakeDeviceServer hostile_{"127.0.0.2"};
  bool copyAnnounces_ = true;
};

TEST_F(CtrlPointKnownTVTest, ARememberedTVTakesItsUUIDBackFromACopyListedWhileItWasOff) {
  TheRememberedTVComesBack("127.0.0.44", true);
}

TEST_F(CtrlPointKnownTVTest, ARememberedTVAtANewAddressTakesItsUUIDBackFromACopy) {
  TheRememberedTVComesBack("127.0.0.45", false);
}

TEST_F(CtrlPointKnownTVTest, ATVOnACableIsListedOnceItsWirelessLocationIsSilentWhateverIsForged) {
  // Listed over wireless; it moves to a cable (a new link-layer address)
  // and its wireless location falls silent, while datagrams forged from its
  // old address keep announcing it there: they renew nothing.
  copyAnnounces_ = false;
  auto tv = ListRenderer("tv", "127.0.0.44");
  ASSERT_EQ(ListedAt(), tv->Url("/tv.xml"));
  const std::string wireless = tv->Url("/tv.xml");
  tv.reset();
  auto cabled = ServeRenderer("tv", "127.0.0.46");
  const int64_t silent = clock_.nowNs();
  EXPECT_TRUE(Run(
      60 * kNsPerSec, cabled.get(), "127.0.0.46",
      [&] { return ListedAt() == cabled->Url("/tv.xml"); },
      [&] { (void)cp_->OnSsdpPacket(Alive("tv", wireless), From("127.0.0.44")); }))
      << "listed at " << ListedAt();
  std::printf("[ LISTED   ] on the cable within %.2f s\n",
              static_cast<double>(clock_.nowNs() - silent) / kNsPerSec);
}

TEST_F(CtrlPointKnownTVTest, ATVAtANewAddressIsFollowedOnceItsOldLocationIsAskedBriefly) {
  // Listed at 127.0.0.44, the TV announces itself at 127.0.0.45 (one
  // link-layer address). Its own machine answered there just now, so its
  // old location is asked at once and for kOwnMoveCheckBoundNs: where a
  // connection hangs (an address gone from the link neither answers nor
  // refuses), the TV is followed well within the bound of a description
  // fetch; where the old location still answers, it stays listed there.
  copyAnnounces_ = false;
  struct Case {
    const char* name;
    bool oldAnswers;
  };
  for (const Case c : {Case{"its old address hangs", false}, Case{"it answers at both", true}}) {
    SCOPED_TRACE(c.name);
    auto tv = ListRenderer("tv", "127.0.0.44");
    ASSERT_EQ(ListedAt(), tv->Url("/tv.xml"));
    if (!c.oldAnswers) {
      kst::test::CannedResponse hangs;
      hangs.silent = true;
      tv->Route("/tv.xml", hangs);
    }
    auto moved = ServeRenderer("tv", "127.0.0.45");
    const int64_t on = clock_.nowNs();
    ASSERT_EQ(cp_->OnSsdpPacket(Alive("tv", moved->Url("/tv.xml")), From("127.0.0.45")),
              NPT_SUCCESS);
    const auto followed = [&] { return ListedAt() == moved->Url("/tv.xml"); };
    if (c.oldAnswers) {
      EXPECT_FALSE(AdvanceUntil(followed, PLT_CtrlPoint::kOwnMoveCheckBoundNs + 2 * kNsPerSec));
      EXPECT_EQ(ListedAt(), tv->Url("/tv.xml"));
    } else {
      EXPECT_TRUE(AdvanceUntil(
          followed, PLT_CtrlPoint::kIdentityCheckDelayNs + PLT_CtrlPoint::kDescriptionFetchBoundNs))
          << "listed at " << ListedAt();
      std::printf("[ FOLLOWED ] while its old address hangs: within %.2f s\n",
                  static_cast<double>(clock_.nowNs() - on) / kNsPerSec);
    }
    (void)cp_->RemoveDeviceWithUUID("tv", true);
    ASSERT_TRUE(ChecksEnd());
  }
}

TEST_F(CtrlPointKnownTVTest, TheTVsOwnAnnouncementsAtAnEndpointThatFailedAreFetched) {
  // Its location refused a connection (the start-up look-up while it was
  // still off, and a datagram forged from its address for another UUID at
  // its port): its boot announcements there are fetched within a second.
  unsigned short port = 0;
  const std::string remembered = ClosedLocation("127.0.0.44", port);
  cp_->RememberHolder("tv", kTVMachine, remembered);
  ASSERT_EQ(cp_->InspectDevice(NPT_HttpUrl(remembered), "tv", 1800, 0), NPT_SUCCESS);
  ASSERT_EQ(
      cp_->OnSsdpPacket(Alive("other", "http://127.0.0.44:" + std::to_string(port) + "/o.xml"),
                        From("127.0.0.44")),
      NPT_SUCCESS);
  ASSERT_TRUE(FetchesEnd());
  auto tv = ServeRenderer("tv", "127.0.0.44", port);
  clock_.advance(DeviceAdmission::kKnownLocationRetryNs);
  ASSERT_EQ(cp_->OnSsdpPacket(Alive("tv", tv->Url("/tv.xml")), From("127.0.0.44")), NPT_SUCCESS);
  EXPECT_TRUE(AdvanceUntil([&] { return ListedAt() == tv->Url("/tv.xml"); }, 3 * kNsPerSec));
}

TEST_F(CtrlPointKnownTVTest, TheTVsKnownLocationIsFetchedWhateverItsMachinesOtherLocationsHold) {
  // Datagrams forged with the TV's address and UUID name new paths on its
  // HTTP port that never answer, more than its machine's share: the TV,
  // switched off and on at its location, is fetched there all the same.
  auto tv = ListRenderer("tv", "127.0.0.44");
  ASSERT_EQ(ListedAt(), tv->Url("/tv.xml"));
  const unsigned short port = tv->Port();
  (void)cp_->RemoveDeviceWithUUID("tv", true);
  tv.reset();
  // A host whose descriptions never come, at the TV's address.
  kst::test::LoopbackHttpServer stall(
      [](const kst::test::RecordedRequest&) {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        return kst::test::CannedResponse{404, {}, ""};
      },
      {.address = "127.0.0.44"});
  for (size_t i = 0; i < 2 * PLT_CtrlPoint::kMaxInspectionsPerSender; ++i)
    (void)cp_->OnSsdpPacket(Alive("tv", stall.baseURL() + "/f" + std::to_string(i) + ".xml"),
                            From("127.0.0.44"));
  clock_.advance(PLT_CtrlPoint::kDescriptionDelayNs);
  tv = ServeRenderer("tv", "127.0.0.44", port);
  ASSERT_EQ(cp_->OnSsdpPacket(Alive("tv", tv->Url("/tv.xml")), From("127.0.0.44")), NPT_SUCCESS);
  EXPECT_TRUE(AdvanceUntil([&] { return ListedAt() == tv->Url("/tv.xml"); }, 2 * kNsPerSec));
}

TEST_F(CtrlPointKnownTVTest, AStoredMachineOfNoneOfItsLocationsNeitherKeepsTheTVOutNorLoops) {
  // The settings name a machine for the TV that is none of its location's
  // (written by hand or by another program). Where the record is read as
  // naming no machine, the TV answering at its remembered location is
  // listed at once; whatever it names, that location is fetched at most
  // once a second while the TV announces itself every second.
  copyAnnounces_ = false;
  struct Case {
    const char* name;
    const char* machine;
    bool listed;
  };
  const Case cases[] = {
      {"garbage", "garbage", true},
      {"\"ll:\" alone", "ll:", true},
      {"its address after a space", " 127.0.0.44", true},
      {"an address nobody holds", "127.0.0.9", true},
      {"the copy's address", "127.0.0.2", true},
      {"another machine's link-layer address", "ll:02:00:00:00:00:66", false},
  };
  constexpr int64_t kStepNs = 100 * kNsPerMs;
  constexpr int64_t kRunNs = 10 * kNsPerSec;
  for (size_t n = 0; n < std::size(cases); ++n) {
    const auto& c = cases[n];
    SCOPED_TRACE(c.name);
    const std::string uuid = "tv" + std::to_string(n);
    auto tv = ServeRenderer(uuid, "127.0.0.44");
    const std::string at = tv->Url("/tv.xml");
    cp_->RememberHolder(uuid, c.machine, at);
    const int64_t start = clock_.nowNs();
    ASSERT_EQ(cp_->InspectDevice(NPT_HttpUrl(at), uuid, 1800, 0), NPT_SUCCESS);
    int64_t listedAt = -1;
    std::vector<int64_t> fetched;
    for (int64_t t = 0; t < kRunNs; t += kStepNs) {
      if (t % kNsPerSec == 0) (void)cp_->OnSsdpPacket(Alive(uuid, at), From("127.0.0.44"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      (void)kst::test::waitUntil([&] { return cp_->GetInspectionCount() == 0; }, kNsPerSec);
      const auto targets = tv->Targets();
      for (size_t f = fetched.size();
           f < static_cast<size_t>(std::count(targets.begin(), targets.end(), "/tv.xml")); ++f)
        fetched.push_back(clock_.nowNs());
      if (listedAt < 0 && Listed(uuid)) listedAt = clock_.nowNs();
      clock_.advance(kStepNs);
    }
    if (c.listed) {
      EXPECT_GE(listedAt, 0) << "not listed";
      if (listedAt >= 0) EXPECT_LE(listedAt - start, 2 * kNsPerSec);
    } else {
      EXPECT_LT(listedAt, 0);
    }
    int64_t closest = kRunNs;
    for (size_t f = 1; f < fetched.size(); ++f)
      closest = std::min(closest, fetched[f] - fetched[f - 1]);
    // To the step at which a fetch is seen.
    EXPECT_GE(closest, kNsPerSec - kStepNs) << fetched.size() << " fetches";
    std::printf(
        "[ FETCHED  ] %s: listed after %.1f s (-1: never); %zu fetches of its location "
        "in %lld s, at least %.1f s apart\n",
        c.name, listedAt < 0 ? -1.0 : static_cast<double>(listedAt - start) / kNsPerSec,
        fetched.size(), static_cast<long long>(kRunNs / kNsPerSec),
        static_cast<double>(closest) / kNsPerSec);
    (void)cp_->RemoveDeviceWithUUID(uuid, true);
    ASSERT_TRUE(ChecksEnd());
  }
}

// The TV moves from 127.0.0.44 to 127.0.0.45 keeping its link-layer address;
// another machine (a link-layer address of its own) takes the freed .44 and
// serves the TV's UUID at the TV's old location, announcing it there every
// second as the TV does at its new one. The TV is listed at its new address
// within 30 s and keeps its UUID at every sample after; the app knew it from
// this run (`remembered` false) or from an earlier one.
class CtrlPointMovedTVTest : public CtrlPointKnownTVTest {
 protected:
  void TheTVMovesAndAnotherMachineTakesItsOldAddress(bool remembered) {
    copyAnnounces_ = false;
    unsigned short port = 0;
    std::string old;
    if (remembered) {
      old = ClosedLocation("127.0.0.44", port);
      cp_->RememberHolder("tv", kTVMachine, old);
    } else {
      auto tv = ServeRenderer("tv", "127.0.0.44");
      ASSERT_EQ(cp_->OnSsdpPacket(Alive("tv", tv->Url("/tv.xml")), From("127.0.0.44")),
                NPT_SUCCESS);
      ASSERT_TRUE(AdvanceUntil([&] { return ListedAt() == tv->Url("/tv.xml"); }));
      old = tv->Url("/tv.xml");
      port = tv->Port();
    }
    {
      std::lock_guard lock(neighboursMutex_);
      neighbours_["127.0.0.44"] = "02:00:00:00:00:aa";
    }
    auto copy = ServeRenderer("tv", "127.0.0.44", port);
    auto moved = ServeRenderer("tv", "127.0.0.45");
    const int64_t on = clock_.nowNs();
    // The start-up look-up of what the app remembers.
    if (remembered) ASSERT_EQ(cp_->InspectDevice(NPT_HttpUrl(old), "tv", 1800, 0), NPT_SUCCESS);
    const auto each = [&] {
      if ((clock_.nowNs() - on) % kNsPerSec == 0)
        (void)cp_->OnSsdpPacket(Alive("tv", old), From("127.0.0.44"));
    };
    const auto atNew = [&] { return ListedAt() == moved->Url("/tv.xml"); };
    ASSERT_TRUE(Run(30 * kNsPerSec, moved.get(), "127.0.0.45", atNew, each))
        << "listed at " << ListedAt();
    const int64_t listed = clock_.nowNs() - on;
    size_t samples = 0, lost = 0;
    Run(
        20 * kNsPerSec, moved.get(), "127.0.0.45", [] { return false; },
        [&] {
          each();
          ++samples;
          lost += atNew() ? 0 : 1;
        });
    EXPECT_EQ(lost, 0u);
    EXPECT_TRUE(cp_->MachineOf("127.0.0.45") == kTVMachine);
    std::printf(
        "[ MOVED    ] %s: listed at its new address within %.2f s; elsewhere in %zu of "
        "%zu samples after\n",
        remembered ? "remembered" : "in this run", static_cast<double>(listed) / kNsPerSec, lost,
        samples);
  }
};

TEST_F(CtrlPointMovedTVTest, InThisRunItTakesItsUUIDBackFromTheMachineAtItsOldAddress) {
  TheTVMovesAndAnotherMachineTakesItsOldAddress(false);
}

TEST_F(CtrlPointMovedTVTest, RememberedItTakesItsUUIDBackFromTheMachineAtItsOldAddress) {
  TheTVMovesAndAnotherMachineTakesItsOldAddress(true);
}

// Datagrams forged with the TV's address (127.0.0.44) and UUID, at rates
// counted in virtual time, while the TV restarts on a new port.
class CtrlPointForgedTVTest : public CtrlPointKnownTVTest {
 protected:
  CtrlPointForgedTVTest() { copyAnnounces_ = false; }
  // `perSec` datagrams a second, one step's worth: each names the next of `locations`.
  std::function<void()> Flood(std::vector<std::string> locations, int perSec) {
    return [this, locations = std::move(locations), perSec, next = size_t{0}]() mutable {
      for (int i = 0; i < perSec / 10; ++i)
        (void)cp_->OnSsdpPacket(Alive("tv", locations[next++ % locations.size()]),
                                From("127.0.0.44"));
    };
  }
  // The TV, listed at 127.0.0.44, restarts on a new port amid `flood`
  // (begun `beforeNs` earlier): listed there within 30 s.
  void RestartAmid(const std::function<void()>& datagrams, int64_t beforeNs) {
    // Each step's fetches (refused at once, or the TV's answer) end before
    // virtual time moves on, as they would at the machine's own pace however
    // loaded this one is: the machine's turns, not the test's, set the rate.
    const auto flood = [&] {
      datagrams();
      (void)kst::test::waitUntil([&] { return cp_->GetInspectionCount() == 0; }, kNsPerSec);
    };
    auto tv = ListRenderer("tv", "127.0.0.44");
    ASSERT_EQ(ListedAt(), tv->Url("/tv.xml"));
    Run(
        beforeNs, tv.get(), "127.0.0.44", [] { return false; }, flood);
    tv = ServeRenderer("tv", "127.0.0.44");
    const int64_t on = clock_.nowNs();
    EXPECT_TRUE(Run(
        30 * kNsPerSec, tv.get(), "127.0.0.44", [&] { return ListedAt() == tv->Url("/tv.xml"); },
        flood))
        << "listed at " << ListedAt();
    std::printf("[ LISTED   ] on its new port within %.2f s\n",
                static_cast<double>(clock_.nowNs() - on) / kNsPerSec);
  }
};

struct ForgedPortsCase {
  const char* name;
  size_t ports;
  int perSec;
  // How long the flood ran before the restart. Past the rate times the
  // hold (240 ports) nothing here lists the TV but chance: the search sent
  // to its machine does.
  int64_t beforeNs;
};

class CtrlPointForgedPortsTest : public CtrlPointForgedTVTest,
                                 public ::testing::WithParamInterface<ForgedPortsCase> {};

TEST_P(CtrlPointForgedPortsTest, TheTVRestartingOnANewPortIsListedWithin30s) {
  // The same closed ports at the TV's address, named over and over: each is
  // asked at a turn of the TV's machine, chosen at random, and held back
  // for longer than the machine's turns take to ask them all; the TV's new
  // port, however rarely named, is asked in its turn.
  const auto& c = GetParam();
  std::vector<std::string> forged;
  for (const auto port : kst::test::ClosedPorts("127.0.0.44", c.ports))
    forged.push_back("http://127.0.0.44:" + std::to_string(port) + "/tv.xml");
  ASSERT_EQ(forged.size(), c.ports);
  RestartAmid(Flood(forged, c.perSec), c.beforeNs);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, CtrlPointForgedPortsTest,
    ::testing::Values(ForgedPortsCase{"p64_at200", 64, 200, 0},
                      ForgedPortsCase{"p64_at2000", 64, 2000, 0},
                      ForgedPortsCase{"p64_at200_after30s", 64, 200, 30 * kNsPerSec},
                      ForgedPortsCase{"p64_at2000_after30s", 64, 2000, 30 * kNsPerSec},
                      ForgedPortsCase{"p200_at200_after30s", 200, 200, 30 * kNsPerSec},
                      ForgedPortsCase{"p200_at2000_after30s", 200, 2000, 30 * kNsPerSec}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CtrlPointForgedTVTest, PathsOnTheTVsOldPortCostOneFetchEachAHoldAndHoldNothingOfItsNewOne) {
  // Datagrams name 16 paths on the TV's old port, 2,000 a second, after it
  // restarted elsewhere: the old port, closed, is held back at its first
  // refusal; taken by another service that answers 404, each path is asked
  // once in the hold. The TV is listed on its new port.
  struct Case {
    const char* name;
    bool oldPortAnswers;
  };
  for (const Case c : {Case{"closed", false}, Case{"answers 404", true}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto tv = ListRenderer("tv", "127.0.0.44");
    ASSERT_EQ(ListedAt(), tv->Url("/tv.xml"));
    const unsigned short oldPort = tv->Port();
    tv.reset();
    std::unique_ptr<FakeDeviceServer> other;
    if (c.oldPortAnswers) other = std::make_unique<FakeDeviceServer>("127.0.0.44", oldPort);
    std::vector<std::string> paths;
    paths.reserve(16);
    for (int i = 0; i < 16; ++i)
      paths.push_back("http://127.0.0.44:" + std::to_string(oldPort) + "/p" + std::to_string(i) +
                      ".xml");
    const auto flood = Flood(paths, 2000);
    tv = ServeRenderer("tv", "127.0.0.44");
    const int64_t on = clock_.nowNs();
    EXPECT_TRUE(Run(
        30 * kNsPerSec, tv.get(), "127.0.0.44", [&] { return ListedAt() == tv->Url("/tv.xml"); },
        flood))
        << "listed at " << ListedAt();
    std::printf("[ LISTED   ] on its new port (old port %s) within %.2f s\n", c.name,
                static_cast<double>(clock_.nowNs() - on) / kNsPerSec);
    if (other) {
      Run(
          10 * kNsPerSec, tv.get(), "127.0.0.44", [] { return false; }, flood);
      std::printf("[ OLD PORT ] %zu requests in %.0f s\n", other->Targets().size(),
                  static_cast<double>(clock_.nowNs() - on) / kNsPerSec);
      EXPECT_LE(other->Targets().size(), paths.size() + 1);
    }
  }
}

TEST_F(CtrlPointForgedTVTest, TheTVsKnownLocationIsNeverBehindAnotherMachinesHeldDevices) {
  // The hostile machine holds 16 UUIDs (each proved at a location of its
  // own) whose descriptions trickle past the fetch bound and are announced
  // again and again, filling the known places but its share; datagrams name
  // 64 closed ports at the TV's address. The TV, gone from the list, comes
  // back at its own location: it is listed within seconds.
  auto tv = ListRenderer("tv", "127.0.0.44");
  ASSERT_EQ(ListedAt(), tv->Url("/tv.xml"));
  const unsigned short port = tv->Port();
  (void)cp_->RemoveDeviceWithUUID("tv", true);
  tv.reset();
  kst::test::LoopbackHttpServer trickle(
      [](const kst::test::RecordedRequest&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return kst::test::CannedResponse{404, {}, ""};
      },
      {.address = "127.0.0.2"});
  std::vector<std::string> held;
  for (int i = 0; i < 16; ++i) {
    held.push_back(trickle.baseURL() + "/h" + std::to_string(i) + ".xml");
    cp_->RememberHolder("h" + std::to_string(i), "ll:02:00:00:00:00:66", held.back());
  }
  std::vector<std::string> forged;
  for (const auto p : kst::test::ClosedPorts("127.0.0.44", 64))
    forged.push_back("http://127.0.0.44:" + std::to_string(p) + "/tv.xml");
  auto forgedFlood = Flood(forged, 2000);
  const auto flood = [&] {
    forgedFlood();
    for (size_t i = 0; i < held.size(); ++i)
      (void)cp_->OnSsdpPacket(Alive("h" + std::to_string(i), held[i]), From("127.0.0.2"));
  };
  Run(
      5 * kNsPerSec, nullptr, {}, [] { return false; }, flood);
  tv = ServeRenderer("tv", "127.0.0.44", port);
  const int64_t on = clock_.nowNs();
  EXPECT_TRUE(Run(
      30 * kNsPerSec, tv.get(), "127.0.0.44", [&] { return ListedAt() == tv->Url("/tv.xml"); },
      flood))
      << "listed at " << ListedAt();
  std::printf("[ LISTED   ] at its known location within %.2f s\n",
              static_cast<double>(clock_.nowNs() - on) / kNsPerSec);
}

// Requests a server saw in each second of virtual time.
class RequestsPerSecond {
 public:
  explicit RequestsPerSecond(const ManualClock& clock) : clock_(clock) {}
  void note() {
    std::lock_guard lock(mutex_);
    ++counts_[clock_.nowNs() / kNsPerSec];
  }
  size_t most() const {
    std::lock_guard lock(mutex_);
    size_t most = 0;
    for (const auto& [sec, n] : counts_) most = std::max(most, n);
    return most;
  }
  size_t total() const {
    std::lock_guard lock(mutex_);
    size_t total = 0;
    for (const auto& [sec, n] : counts_) total += n;
    return total;
  }

 private:
  const ManualClock& clock_;
  mutable std::mutex mutex_;
  std::map<int64_t, size_t> counts_;
};

TEST_F(CtrlPointForgedTVTest, AMachineSeesAtMostTenRequestsASecondWhateverIsForgedInItsName) {
  // Each step's fetches are answered before virtual time moves on, so each
  // is counted in the second it was made.
  struct Case {
    const char* name;
    const char* host;  // the datagrams' sender, whose requests are counted
    int perSec;
    const char* uuid;  // announced at a new path each datagram
  };
  const Case cases[] = {
      // Fresh paths on the TV's live port, each answered 404.
      {"fresh paths on the TV's port", "127.0.0.44", 1000, "tv"},
      // The hostile machine's copies of the TV at a new location each
      // datagram: fetches there, checks at the TV.
      {"copies at new locations", "127.0.0.2", 600, "tv"},
      // Its own device moving each datagram: a fetch and a check of its
      // own known location each time, were they not rated.
      {"its own device moving", "127.0.0.2", 700, "own"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // Description fetches and checks at each machine; the service
    // descriptions a listing fetches are counted apart.
    RequestsPerSecond tvRequests(clock_), hostRequests(clock_), scpds(clock_);
    // The TV serves its description at /tv.xml; the hostile machine serves
    // a copy of it, or its own device, at every path.
    const auto serve = [&scpds](RequestsPerSecond& counter, const std::string& uuid,
                                bool everywhere) {
      return [&counter, &scpds, uuid, everywhere](const kst::test::RecordedRequest& r) {
        for (const auto& service : kRendererServices)
          if (r.target == service.scpdPath) {
            scpds.note();
            return XmlAnswer(ScpdXml());
          }
        counter.note();
        if (r.target == "/tv.xml" || everywhere)
          return XmlAnswer(
              RootXml(DeviceXml(kRendererType, "uuid:" + uuid, uuid, kRendererServices)));
        return kst::test::CannedResponse{404, {}, "not found"};
      };
    };
    kst::test::LoopbackHttpServer tv(serve(tvRequests, "tv", false), {.address = "127.0.0.44"});
    kst::test::LoopbackHttpServer hostile(serve(hostRequests, c.uuid, true),
                                          {.address = "127.0.0.2"});
    ASSERT_EQ(cp_->OnSsdpPacket(Alive("tv", tv.baseURL() + "/tv.xml"), From("127.0.0.44")),
              NPT_SUCCESS);
    ASSERT_TRUE(AdvanceUntil([&] { return ListedAt() == tv.baseURL() + "/tv.xml"; }));
    const std::string base = c.host == std::string("127.0.0.44") ? tv.baseURL() : hostile.baseURL();
    if (c.uuid == std::string("own")) {
      ASSERT_EQ(cp_->OnSsdpPacket(Alive("own", base + "/m0.xml"), From(c.host)), NPT_SUCCESS);
      ASSERT_TRUE(AdvanceUntil([&] { return Listed("own"); }));
    }
    int n = 1;
    // (A check's request may still be on its way when time moves on: it is
    // counted a step late, which the bound allows past the first second.)
    const auto quiet = [&] { return cp_->GetInspectionCount() == 0; };
    for (int64_t t = 0; t < 20 * kNsPerSec; t += 100 * kNsPerMs) {
      for (int i = 0; i < c.perSec / 10; ++i, ++n)
        (void)cp_->OnSsdpPacket(Alive(c.uuid, base + "/m" + std::to_string(n) + ".xml"),
                                From(c.host));
      if (t % kNsPerSec == 0)
        (void)cp_->OnSsdpPacket(Alive("tv", tv.baseURL() + "/tv.xml"), From("127.0.0.44"));
      (void)kst::test::waitUntil(quiet, kNsPerSec);
      clock_.advance(100 * kNsPerMs);
    }
    std::printf(
        "[ REQUESTS ] %s, 20 s: at the TV at most %zu a second (%zu in all), at the "
        "hostile machine at most %zu (%zu); %zu service descriptions\n",
        c.name, tvRequests.most(), tvRequests.total(), hostRequests.most(), hostRequests.total(),
        scpds.total());
    EXPECT_LE(tvRequests.most(), 10u);
    EXPECT_LE(hostRequests.most(), 10u);
    EXPECT_EQ(ListedAt(), tv.baseURL() + "/tv.xml") << "the TV keeps its UUID";
  }
}

TEST(CtrlPointStopped, RefusesSearchesAndInspections) {
  auto cp = PLT_CtrlPoint::Create();
  EXPECT_EQ(cp->Search(), NPT_ERROR_INVALID_STATE);
  EXPECT_EQ(cp->InspectDevice(NPT_HttpUrl("http://127.0.0.1:9/d.xml"), "u1"), NPT_FAILURE);
  EXPECT_FALSE(cp->IsInspecting("u1"));
  auto listen = PLT_SsdpListenTask::Create();
  EXPECT_EQ(cp->Stop(*listen), NPT_ERROR_INVALID_STATE);
}

}  // namespace
}  // namespace kst::upnp
