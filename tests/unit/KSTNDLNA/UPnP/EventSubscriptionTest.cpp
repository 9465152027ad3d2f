// GENA subscriptions and events through the control point against a
// scripted renderer on loopback: the SUBSCRIBE requests, the answers'
// outcomes, the event server's checks, early events, LastChange and
// renewal in virtual time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ControlTestRenderer.h"
#include "KSTNDLNA/UPnP/PLT_HttpServer.h"
#include "support/WaitUntil.h"

namespace kst::upnp {
namespace {

using test::ControlPointLoopbackTest;

std::string PropertySet(const std::string& properties) {
  return "<?xml version=\"1.0\"?>\n<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">" +
         properties + "</e:propertyset>";
}

std::string LastChange(const std::string& instanceVal, const std::string& inner) {
  // The LastChange document travels escaped inside the property.
  std::string doc = "<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/AVT/\"><InstanceID val=\"" +
                    instanceVal + "\">" + inner + "</InstanceID></Event>";
  std::string escaped;
  for (char c : doc) {
    if (c == '<')
      escaped += "&lt;";
    else if (c == '>')
      escaped += "&gt;";
    else if (c == '"')
      escaped += "&quot;";
    else
      escaped += c;
  }
  return PropertySet("<e:property><LastChange>" + escaped + "</LastChange></e:property>");
}

class EventSubscriptionTest : public ControlPointLoopbackTest {
 protected:
  void ScriptSubscribe(const std::string& sid, const std::string& timeout = "Second-1800") {
    for (const char* name : {"AVTransport", "RenderingControl", "ConnectionManager"}) {
      renderer_.Script(std::string("SUBSCRIBE /event/") + name,
                       {200, {{"SID", sid + "-" + name}, {"TIMEOUT", timeout}}, ""});
      renderer_.Script(std::string("UNSUBSCRIBE /event/") + name, {200, {}, ""});
    }
  }
  // Subscribes to AVTransport and waits for the answer.
  std::shared_ptr<PLT_EventSubscriber> SubscribeAVT() {
    if (cp_->Subscribe(Service("AVTransport")) != NPT_SUCCESS) return nullptr;
    kst::test::waitUntil([&] { return !cp_->GetSubscribers().empty(); }, 3 * kNsPerSec);
    auto subscribers = cp_->GetSubscribers();
    return subscribers.empty() ? nullptr : subscribers.front();
  }
  NPT_HttpRequest Notify(
      const std::string& sid, const std::string& seq, const std::string& body,
      const std::string& path = "/renderer-1/urn:upnp-org:serviceId:AVTransport") {
    NPT_HttpRequest request("NOTIFY", NPT_HttpUrl("http://127.0.0.1:1" + path));
    request.SetHeader("NT", "upnp:event");
    request.SetHeader("NTS", "upnp:propchange");
    if (!sid.empty()) request.SetHeader("SID", sid);
    if (!seq.empty()) request.SetHeader("SEQ", seq);
    request.body = body;
    return request;
  }
  int Handle(const NPT_HttpRequest& request, const std::string& from = "127.0.0.1") {
    NPT_HttpRequestContext context;
    context.remoteAddress = from;
    context.localAddress = "127.0.0.1";
    NPT_HttpResponse response;
    response.status = 200;
    EXPECT_EQ(cp_->SetupResponse(request, context, response), NPT_SUCCESS);
    return response.status;
  }
  NPT_Result Answer(NPT_HttpResponse response, const char* method = "SUBSCRIBE") {
    NPT_HttpRequest request(method, Service("AVTransport")->GetAbsoluteEventSubURL());
    return cp_->ProcessSubscribeResponse(NPT_SUCCESS, request, {}, &response,
                                         Service("AVTransport"), nullptr);
  }
};

TEST_F(EventSubscriptionTest, SubscribeWritesGenaHeadersAndKeepsTheGrant) {
  ScriptSubscribe("uuid:sub");
  EXPECT_EQ(cp_->GetEventServerPort("127.0.0.1"), 0) << "no server before a subscription";
  auto sub = SubscribeAVT();
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->GetSID(), "uuid:sub-AVTransport");
  EXPECT_EQ(sub->GetExpirationTimeNs(), clock_.nowNs() + 1800 * kNsPerSec);
  const uint16_t port = cp_->GetEventServerPort("127.0.0.1");
  ASSERT_NE(port, 0);

  const auto requests = renderer_.Requests("SUBSCRIBE");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/event/AVTransport");
  EXPECT_EQ(requests[0].header("NT"), "upnp:event");
  EXPECT_EQ(requests[0].header("TIMEOUT"), "Second-1800");
  EXPECT_EQ(requests[0].header("CALLBACK"), "<http://127.0.0.1:" + std::to_string(port) +
                                                "/renderer-1/urn:upnp-org:serviceId:AVTransport>");
  EXPECT_EQ(requests[0].header("User-Agent"), "Kestrovia");
  EXPECT_EQ(requests[0].header("SID"), "");

  // A second Subscribe, a second later, renews with the SID and no call-back.
  clock_.advance(1 * kNsPerSec);
  ASSERT_EQ(cp_->Subscribe(Service("AVTransport")), NPT_SUCCESS);
  kst::test::waitUntil([&] { return renderer_.Requests("SUBSCRIBE").size() >= 2; }, 3 * kNsPerSec);
  // Its answer extends the lease; until it is in, the subscription is under way.
  EXPECT_TRUE(kst::test::waitUntil(
      [&] { return sub->GetExpirationTimeNs() == clock_.nowNs() + 1800 * kNsPerSec; },
      5 * kNsPerSec));
  const auto renewal = renderer_.Requests("SUBSCRIBE").at(1);
  EXPECT_EQ(renewal.header("SID"), "uuid:sub-AVTransport");
  EXPECT_EQ(renewal.header("TIMEOUT"), "Second-1800");
  EXPECT_EQ(renewal.header("CALLBACK"), "");

  // Cancelling sends UNSUBSCRIBE with the SID, forgets the subscription at
  // once and ends the event server.
  ASSERT_EQ(cp_->Subscribe(Service("AVTransport"), true), NPT_SUCCESS);
  EXPECT_TRUE(cp_->GetSubscribers().empty());
  kst::test::waitUntil([&] { return !renderer_.Requests("UNSUBSCRIBE").empty(); }, 3 * kNsPerSec);
  ASSERT_EQ(renderer_.Requests("UNSUBSCRIBE").size(), 1u);
  EXPECT_EQ(renderer_.Requests("UNSUBSCRIBE")[0].header("SID"), "uuid:sub-AVTransport");
  EXPECT_EQ(cp_->GetEventServerPort("127.0.0.1"), 0);
  EXPECT_EQ(cp_->Subscribe(Service("AVTransport"), true), NPT_FAILURE);
}

TEST_F(EventSubscriptionTest, RefusedSubscriptions) {
  EXPECT_EQ(cp_->Subscribe(nullptr), NPT_ERROR_INVALID_PARAMETERS);
  // A stopped control point subscribes to nothing.
  PLT_Service* avt = Service("AVTransport");
  ASSERT_EQ(cp_->Stop(*listen_), NPT_SUCCESS);
  EXPECT_EQ(cp_->Subscribe(avt), NPT_ERROR_INVALID_STATE);
}

TEST_F(EventSubscriptionTest, SubscribeAnswers) {
  struct Row {
    const char* name;
    int status;
    NPT_HttpHeaders headers;
    NPT_Result outcome;
    int64_t grantedSec;  // -1: no subscription afterwards
  } rows[] = {
      {"Second-300", 200, {{"SID", "uuid:a"}, {"TIMEOUT", "Second-300"}}, NPT_SUCCESS, 300},
      {"infinite counts as 300 s",
       200,
       {{"SID", "uuid:a"}, {"TIMEOUT", "second-INFINITE"}},
       NPT_SUCCESS,
       300},
      {"no SID", 200, {{"TIMEOUT", "Second-300"}}, NPT_ERROR_INVALID_SYNTAX, -1},
      {"no TIMEOUT", 200, {{"SID", "uuid:a"}}, NPT_ERROR_INVALID_SYNTAX, -1},
      {"TIMEOUT without a number",
       200,
       {{"SID", "uuid:a"}, {"TIMEOUT", "Second-"}},
       NPT_ERROR_INVALID_SYNTAX,
       -1},
      {"TIMEOUT in minutes",
       200,
       {{"SID", "uuid:a"}, {"TIMEOUT", "Minute-5"}},
       NPT_ERROR_INVALID_SYNTAX,
       -1},
      {"refused", 412, {{"SID", "uuid:a"}, {"TIMEOUT", "Second-300"}}, NPT_FAILURE, -1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    NPT_HttpResponse response;
    response.status = row.status;
    response.headers = row.headers;
    // Each row starts from an existing subscription: a bad answer removes it.
    ASSERT_EQ(Answer({200, {{"SID", "uuid:a"}, {"TIMEOUT", "Second-60"}}, ""}), NPT_SUCCESS);
    ASSERT_EQ(cp_->GetSubscribers().size(), 1u);
    EXPECT_EQ(Answer(response), row.outcome);
    const auto subs = cp_->GetSubscribers();
    if (row.grantedSec < 0) {
      EXPECT_TRUE(subs.empty());
    } else {
      ASSERT_EQ(subs.size(), 1u);
      EXPECT_EQ(subs[0]->GetExpirationTimeNs(), clock_.nowNs() + row.grantedSec * kNsPerSec);
    }
  }
  // A failed request (no answer at all) removes it too.
  ASSERT_EQ(Answer({200, {{"SID", "uuid:a"}, {"TIMEOUT", "Second-60"}}, ""}), NPT_SUCCESS);
  NPT_HttpRequest request("SUBSCRIBE", Service("AVTransport")->GetAbsoluteEventSubURL());
  EXPECT_EQ(cp_->ProcessSubscribeResponse(NPT_ERROR_TIMEOUT, request, {}, nullptr,
                                          Service("AVTransport"), nullptr),
            NPT_ERROR_TIMEOUT);
  EXPECT_TRUE(cp_->GetSubscribers().empty());
}

TEST_F(EventSubscriptionTest, EventChecksOrderAndLastChange) {
  ScriptSubscribe("uuid:sub");
  auto sub = SubscribeAVT();
  ASSERT_TRUE(sub);
  const std::string sid = sub->GetSID();
  const std::string playing = LastChange("0", "<TransportState val=\"PLAYING\"/>");
  struct Row {
    const char* name;
    NPT_HttpRequest request;
    std::string from;
    int status;
    std::string heard;  // the listener's line, empty when nothing is heard
  } rows[] = {
      {"GET", NPT_HttpRequest("GET", NPT_HttpUrl("http://127.0.0.1:1/")), "127.0.0.1", 412, ""},
      {"notify in lower case",
       [&] {
         auto r = Notify(sid, "0", playing);
         r.method = "notify";
         return r;
       }(),
       "127.0.0.1", 412, ""},
      {"LastChange for instance 0", Notify(sid, "0", playing), "127.0.0.1", 200,
       "AVTransport: TransportState=PLAYING"},
      {"SID in another letter case, later SEQ",
       Notify("UUID:SUB-AVTRANSPORT", "5",
              LastChange("0", "<TransportState val=\"STOPPED\"/><TransportStatus val=\"OK\"/>")),
       "127.0.0.1", 200, "AVTransport: TransportState=STOPPED TransportStatus=OK"},
      {"out of order", Notify(sid, "3", playing), "127.0.0.1", 412, ""},
      {"instance 1 only", Notify(sid, "6", LastChange("1", "<TransportState val=\"PLAYING\"/>")),
       "127.0.0.1", 200, ""},
      {"wrong call-back path", Notify(sid, "7", playing, "/renderer-1/other"), "127.0.0.1", 412,
       ""},
      {"not XML", Notify(sid, "8", "<e:propertyset"), "127.0.0.1", 412, ""},
      {"another root", Notify(sid, "9", "<properties/>"), "127.0.0.1", 412, ""},
      {"empty property", Notify(sid, "10", PropertySet("<e:property/>")), "127.0.0.1", 412, ""},
      {"unknown variable only",
       Notify(sid, "11", PropertySet("<e:property><Nothing>1</Nothing></e:property>")), "127.0.0.1",
       200, ""},
      {"no NT",
       [&] {
         auto r = Notify(sid, "12", playing);
         r.headers.erase(r.headers.begin());
         return r;
       }(),
       "127.0.0.1", 400, ""},
      {"no SEQ", Notify(sid, "", playing), "127.0.0.1", 412, ""},
      {"from another host", Notify(sid, "13", playing), "127.0.0.2", 412, ""},
      {"unknown SID from a host not subscribing", Notify("uuid:other", "1", playing), "127.0.0.1",
       412, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t before = listener_.Events().size();
    EXPECT_EQ(Handle(row.request, row.from), row.status);
    const auto events = listener_.Events();
    if (row.heard.empty()) {
      EXPECT_EQ(events.size(), before);
    } else {
      ASSERT_EQ(events.size(), before + 1);
      EXPECT_EQ(events.back(), row.heard);
    }
  }
  EXPECT_EQ(cp_->GetPendingEventNotificationCount(), 0u);
  // The stored state follows the events the listeners heard.
  std::string state;
  EXPECT_EQ(Service("AVTransport")->GetStateVariableValue("TransportState", state), NPT_SUCCESS);
  EXPECT_EQ(state, "STOPPED");
}

TEST_F(EventSubscriptionTest, EarlyEventsWaitForTheirSubscription) {
  // A renderer that takes the SUBSCRIBE and does not answer: its events
  // overtake the answer, which the test hands in itself.
  kst::test::SilentServer silent;
  Service("AVTransport")->SetEventSubURL(silent.baseURL() + "/event");
  ASSERT_EQ(cp_->Subscribe(Service("AVTransport")), NPT_SUCCESS);
  // 22 events overtake the answer; the first one is pushed out.
  for (int seq = 0; seq < 22; ++seq)
    EXPECT_EQ(
        Handle(Notify("uuid:early", std::to_string(seq),
                      LastChange("0", "<TransportState val=\"S" + std::to_string(seq) + "\"/>"))),
        200);
  EXPECT_EQ(cp_->GetPendingEventNotificationCount(), 21u);
  // From a host we are not subscribing to, nothing is kept.
  EXPECT_EQ(Handle(Notify("uuid:early", "30", ""), "127.0.0.9"), 412);
  EXPECT_EQ(cp_->GetPendingEventNotificationCount(), 21u);
  EXPECT_TRUE(listener_.Events().empty());

  // The answer arrives: the kept events are delivered in order, oldest first.
  ASSERT_EQ(Answer({200, {{"SID", "uuid:early"}, {"TIMEOUT", "Second-1800"}}, ""}), NPT_SUCCESS);
  const auto events = listener_.Events();
  ASSERT_EQ(events.size(), 21u);
  EXPECT_EQ(events.front(), "AVTransport: TransportState=S1");
  EXPECT_EQ(events.back(), "AVTransport: TransportState=S21");
  EXPECT_EQ(cp_->GetPendingEventNotificationCount(), 0u);
}

TEST_F(EventSubscriptionTest, EventServerOverTheWire) {
  ScriptSubscribe("uuid:wire");
  auto sub = SubscribeAVT();
  ASSERT_TRUE(sub);
  const std::string base =
      "http://127.0.0.1:" + std::to_string(cp_->GetEventServerPort("127.0.0.1"));
  auto send = [&](NPT_HttpRequest request) {
    request.url = NPT_HttpUrl(base + request.url.ToRequestString());
    NPT_HttpResponse response;
    NPT_HttpRequestContext context;
    EXPECT_EQ(PLT_HttpClientTask::Perform(request, "test", {}, nullptr, response, context),
              NPT_SUCCESS);
    return response.status;
  };
  EXPECT_EQ(send(NPT_HttpRequest("GET", NPT_HttpUrl("http://x/"))), 412);
  EXPECT_EQ(send(Notify(sub->GetSID(), "1", LastChange("0", "<TransportState val=\"PLAYING\"/>"))),
            200);
  ASSERT_EQ(listener_.Events().size(), 1u);
  EXPECT_EQ(listener_.Events()[0], "AVTransport: TransportState=PLAYING");
  // Bodies beyond the cap are refused before anything reads them.
  EXPECT_EQ(send(Notify(sub->GetSID(), "2",
                        PropertySet(std::string(PLT_HttpServer::kMaxBodyBytes, ' ')))),
            413);
  EXPECT_EQ(listener_.Events().size(), 1u);

  // Stopping ends the subscriptions without UNSUBSCRIBE, and the server with them.
  ASSERT_EQ(cp_->Stop(*listen_), NPT_SUCCESS);
  EXPECT_TRUE(cp_->GetSubscribers().empty());
  EXPECT_EQ(cp_->GetEventServerPort("127.0.0.1"), 0);
  EXPECT_TRUE(renderer_.Requests("UNSUBSCRIBE").empty());
  NPT_HttpResponse response;
  NPT_HttpRequestContext context;
  PLT_HttpClientOptions quick;
  quick.connectTimeoutMs = 1000;
  quick.totalTimeoutMs = 2000;
  EXPECT_NE(PLT_HttpClientTask::Perform(NPT_HttpRequest("GET", NPT_HttpUrl(base + "/")), "test",
                                        quick, nullptr, response, context),
            NPT_SUCCESS)
      << "nothing listens any more";
}

// A socket from `from` connected to the event server, saying nothing.
int SilentConnection(const char* from, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{}, remote{};
  local.sin_family = remote.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  remote.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Another host opens more connections than the server takes in all and says
// nothing on them: it holds at most 4 (of 50; 20 kept for the hosts we
// subscribed to), and the subscribed renderer's event is still taken.
TEST_F(EventSubscriptionTest, AnotherHostsSilentConnectionsNeverLockTheRendererOut) {
  ScriptSubscribe("uuid:held");
  auto sub = SubscribeAVT();
  ASSERT_TRUE(sub);
  const uint16_t port = cp_->GetEventServerPort("127.0.0.1");
  std::vector<int> silent;
  for (size_t i = 0; i < PLT_HttpServer::kMaxConnections + 10; ++i)
    silent.push_back(SilentConnection("127.0.0.2", port));
  NPT_HttpRequest notify =
      Notify(sub->GetSID(), "1", LastChange("0", "<TransportState val=\"PLAYING\"/>"));
  notify.url =
      NPT_HttpUrl("http://127.0.0.1:" + std::to_string(port) + notify.url.ToRequestString());
  NPT_HttpResponse response;
  NPT_HttpRequestContext context;
  EXPECT_EQ(PLT_HttpClientTask::Perform(notify, "test", {}, nullptr, response, context),
            NPT_SUCCESS);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(listener_.Events(), std::vector<std::string>{"AVTransport: TransportState=PLAYING"});
  for (const int fd : silent) ::close(fd);
}

TEST_F(EventSubscriptionTest, HouseKeepingRenewsBeforeExpiryAndDropsWithTheDevice) {
  ScriptSubscribe("uuid:renew");
  auto sub = SubscribeAVT();
  ASSERT_TRUE(sub);
  const int64_t granted = clock_.nowNs();
  auto renewals = [&] { return renderer_.Requests("SUBSCRIBE").size() - 1; };
  // Leases of the device itself must not run out meanwhile: it keeps announcing.
  while (clock_.nowNs() - granted < 1705 * kNsPerSec) {
    clock_.advance(5 * kNsPerSec);
    device_->SetLeaseTime(1800, clock_.nowNs());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(renewals(), 0u) << "renewed before 1710 s";
  // Past 1710 s, each second waits long enough for a renewal the house
  // keeping starts to reach the renderer on a loaded machine before the clock
  // moves on: the check is on the clock, not on how fast the request travels.
  while (renewals() == 0 && clock_.nowNs() - granted < 1720 * kNsPerSec) {
    clock_.advance(1 * kNsPerSec);
    const bool due = clock_.nowNs() - granted > 1710 * kNsPerSec;
    kst::test::waitUntil([&] { return renewals() > 0; }, (due ? 1000 : 100) * kNsPerMs);
  }
  ASSERT_GE(renewals(), 1u);
  const int64_t at = clock_.nowNs() - granted;
  EXPECT_GT(at, 1710 * kNsPerSec);
  EXPECT_LE(at, 1716 * kNsPerSec);
  EXPECT_EQ(renderer_.Requests("SUBSCRIBE").back().header("SID"), "uuid:renew-AVTransport");
  // The renewal's answer extends the lease; until it is in, the event server
  // stays up for the subscription under way.
  EXPECT_TRUE(kst::test::waitUntil(
      [&] { return sub->GetExpirationTimeNs() > granted + 1800 * kNsPerSec; }, 5 * kNsPerSec));

  // Removing the device drops its subscription and the event server with it.
  ASSERT_EQ(cp_->RemoveDeviceWithUUID(renderer_.Uuid(), false), NPT_SUCCESS);
  EXPECT_TRUE(cp_->GetSubscribers().empty());
  EXPECT_EQ(cp_->GetEventServerPort("127.0.0.1"), 0);
}

}  // namespace
}  // namespace kst::upnp
