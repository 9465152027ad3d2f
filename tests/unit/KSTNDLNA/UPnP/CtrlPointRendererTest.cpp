// The control point against a real renderer: gmediarender in a namespace of
// its own, joined to the test's namespace by a veth pair ("en0" on our side).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "CtrlPointTestDevices.h"
#include "KSTNDLNA/UPnP/PLT_UPnP.h"
#include "SsdpTestPeers.h"
#include "support/PrivateNetwork.h"

namespace kst::upnp {
namespace {

constexpr const char* kUuid = "5e1f0c2a-kst-test-renderer";

int StartRenderer() {
  return kst::test::SpawnInRendererNamespace(
      std::string("gmediarender -f 'Smart TV' -I rn0 -p 49494 -u ") + kUuid +
      " --gstout-videopipe 'fakesink sync=true' --gstout-audiopipe 'fakesink sync=true' >/dev/null "
      "2>&1");
}

// The HTTP requests our side sent to the renderer, as "GET /path".
std::vector<std::string> RequestsTo(const std::vector<test::PacketCapture::Packet>& packets) {
  std::vector<std::string> out;
  for (const auto& p : packets) {
    if (p.protocol != IPPROTO_TCP || p.dst != kst::test::kRendererAddress || p.payload.empty())
      continue;
    if (p.payload.rfind("GET ", 0) != 0) continue;
    out.push_back(p.payload.substr(0, p.payload.find(" HTTP/")));
  }
  return out;
}

TEST(CtrlPointRenderer, FindsGmediarenderByAnnouncementAndSearchAndLosesItOnByebye) {
  if (!kst::test::RunInPrivateNetwork(kst::test::Topology::kVethPair)) return;

  test::PacketCapture en0("en0");
  test::RecordingListener listener;
  PLT_UPnP upnp;
  auto cp = PLT_CtrlPoint::Create();
  cp->AddListener(&listener);
  ASSERT_EQ(upnp.AddCtrlPoint(cp), NPT_SUCCESS);
  ASSERT_EQ(upnp.Start(), NPT_SUCCESS);
  EXPECT_EQ(upnp.GetListenTask().JoinedAddresses(),
            std::vector<std::string>{kst::test::kControlAddress});

  // Announcements: the renderer's ssdp:alive on start-up.
  const int renderer = StartRenderer();
  ASSERT_GT(renderer, 0);
  ASSERT_TRUE(listener.WaitForEvents(1, 60000))
      << "the renderer was not found by its announcements";
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(listener.Events(), std::vector<std::string>{std::string("+") + kUuid});
  auto device = listener.LastAdded();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->GetType(), test::kRendererType);
  EXPECT_EQ(device->GetFriendlyName(), "Smart TV");
  EXPECT_EQ(device->GetModelName(), "gmediarender");
  EXPECT_EQ(device->GetServices().size(), 3u);
  auto requests = RequestsTo(en0.drain());
  ASSERT_EQ(requests.size(), 4u) << "one description and three service descriptions";
  EXPECT_EQ(requests[0], "GET /description.xml");

  // Search: forgotten first, then found again through an M-SEARCH answer.
  EXPECT_EQ(cp->RemoveRendererDevices(), NPT_SUCCESS);
  ASSERT_TRUE(listener.WaitForEvents(2));
  ASSERT_EQ(cp->Search(NPT_HttpUrl("http://239.255.255.250:1900/*"), test::kRendererType, 5, 0, 0),
            NPT_SUCCESS);
  ASSERT_TRUE(listener.WaitForEvents(3, 60000)) << "the renderer did not answer the search";
  EXPECT_EQ(listener.Events().back(), std::string("+") + kUuid);

  const auto captured = en0.drain();
  std::vector<test::PacketCapture::Packet> searches;
  for (const auto& p : test::SsdpPackets(captured))
    if (p.payload.rfind("M-SEARCH", 0) == 0) searches.push_back(p);
  ASSERT_EQ(searches.size(), 2u) << "the request is sent twice";
  for (const auto& p : searches) {
    EXPECT_EQ(p.ttl, kSsdpSearchTtl);
    EXPECT_TRUE(p.srcPort >= 1024 && p.srcPort <= 16023 && p.srcPort != 1900 &&
                (p.srcPort < 8080 || p.srcPort > 8083));
    EXPECT_EQ(p.srcPort, searches[0].srcPort);
    auto m = ParseSsdpMessage(p.payload);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m->header("MAN"), "\"ssdp:discover\"");
    EXPECT_EQ(*m->header("MX"), "5");
    EXPECT_EQ(*m->header("ST"), test::kRendererType);
    EXPECT_EQ(m->header("User-Agent"), nullptr);
  }
  EXPECT_EQ(RequestsTo(captured).size(), 4u);

  // SIGTERM: the renderer says byebye and is removed.
  const size_t before = listener.Events().size();
  kst::test::StopProcess(renderer);
  ASSERT_TRUE(listener.WaitForEvents(before + 1, 60000)) << "no byebye";
  EXPECT_EQ(listener.Events().back(), std::string("-") + kUuid);
  EXPECT_TRUE(cp->GetRootDevices().empty());

  EXPECT_EQ(upnp.Stop(), NPT_SUCCESS);
  cp->RemoveListener(&listener);
}

}  // namespace
}  // namespace kst::upnp
