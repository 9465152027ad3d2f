// Who a TV is, against real peers: gmediarender is the user's TV in the
// renderer namespace (rn0 10.77.0.2), the library runs in this process on
// en0; a second address of the renderer namespace (10.77.0.3) plays a host
// beside the TV that sends a byebye and an announcement in the TV's name.
// The TV stays listed, current and at its own address while it answers; a
// TV that leaves, restarts or gets a new address is followed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../KSTNModel/LogCapture.h"
#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "KSTNDLNA/UPnP/PLT_CtrlPoint.h"
#include "KSTNDLNA/UPnP/PLT_DeviceData.h"
#include "platform/MainQueue.h"
#include "support/Commands.h"
#include "support/DiscoveryPeers.h"
#include "support/PrivateNetwork.h"
#include "support/Skip.h"
#include "unit/KSTNDLNA/UPnP/CtrlPointTestDevices.h"

namespace kst {
namespace {

using test::runCommand;

// Another machine's address on the TV's network (kHostileLan's hostile namespace).
constexpr const char* kHostileAddress = "10.77.1.1";
constexpr int kTVPort = 49520;

bool prepare() {
  if (getuid() != 0 || runCommand({"sh", "-c", "command -v gmediarender ip curl"}).status != 0)
    return false;
  runCommand({"sysctl", "-qw", "net.ipv6.conf.en0.disable_ipv6=1"});
  runCommand({"ip", "netns", "exec", test::RendererNamespace(), "sysctl", "-qw",
              "net.ipv6.conf.rn0.disable_ipv6=1"});
  return true;
}

bool renderer(const std::vector<std::string>& command) {
  std::vector<std::string> argv{"ip", "netns", "exec", test::RendererNamespace()};
  argv.insert(argv.end(), command.begin(), command.end());
  return runCommand(argv).status == 0;
}

std::string uniqueUUID(int n) {
  return "5e1f0a52-d15c-4e00-83" + std::to_string(10 + n) + "-" +
         std::to_string(100000 + getpid() % 100000);
}

std::shared_ptr<KSTNRendererDevice> current() {
  std::shared_ptr<KSTNRendererDevice> device;
  MainQueue::sync([&] { device = KSTNMediaControllerWrapper::defaultWrapper().currentDevice(); });
  return device;
}

bool isCurrentAt(const std::string& uuid, const std::string& host) {
  const auto device = current();
  return device && device->uuid() == uuid && device->host().value_or("") == host;
}

// gmediarender listed and made the current TV, the library started first.
pid_t StartCurrentTV(const std::string& uuid) {
  const pid_t tv = test::SpawnGmediarender("Smart TV", kTVPort, uuid);
  if (tv <= 0) return -1;
  test::StartLibraryOnControlInterface();
  if (!test::WaitForMs([&] { return test::RegisteredDevice(uuid) != nullptr; }, 20'000)) {
    ADD_FAILURE() << "the TV was not listed";
    return tv;
  }
  MainQueue::sync(
      [&] { KSTNMediaControllerWrapper::defaultWrapper().setCurrentDeviceWithUUID(uuid, true); });
  EXPECT_TRUE(isCurrentAt(uuid, test::kRendererAddress));
  return tv;
}

// Another machine beside the TV (a kHostileLan run): its HTTP server and its
// SSDP datagrams from kHostileAddress, of the hostile namespace.
class HostileHost {
 public:
  HostileHost() {
    std::thread([this] {
      test::EnterNamespace inside(test::HostileNamespace());
      if (!inside.ok()) return;
      http_ = std::make_unique<upnp::test::FakeDeviceServer>(kHostileAddress);
      fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      inet_pton(AF_INET, kHostileAddress, &from.sin_addr);
      in_addr interface {};
      inet_pton(AF_INET, kHostileAddress, &interface);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
          setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface) != 0) {
        close(fd_);
        fd_ = -1;
      }
    }).join();
  }
  ~HostileHost() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return http_ && fd_ >= 0; }
  upnp::test::FakeDeviceServer& http() { return *http_; }
  std::string url(const std::string& path) const { return http_->Url(path); }

  // A NOTIFY for the root device `uuid` to the SSDP group, as a device sends it.
  void notify(const std::string& nts, const std::string& uuid, const std::string& location) {
    const std::string datagram =
        "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\n"
        "LOCATION: " +
        location + "\r\nNT: upnp:rootdevice\r\nNTS: " + nts + "\r\nUSN: uuid:" + uuid +
        "::upnp:rootdevice\r\n\r\n";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(1900);
    inet_pton(AF_INET, upnp::kSsdpGroupAddress, &to.sin_addr);
    ASSERT_EQ(sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to),
              static_cast<ssize_t>(datagram.size()));
  }
  // Its byebye for the TV, then its announcement of the TV's UUID at its own
  // location, made again every second (as a device announces itself) until
  // `done` or kFollowedWithinMs.
  bool claim(const std::string& uuid, const std::string& path, const std::function<bool()>& done);

 private:
  std::unique_ptr<upnp::test::FakeDeviceServer> http_;
  int fd_ = -1;
};

// Bounds on how soon the TV is followed: the identity check's delay and
// description fetch bound, and the time gmediarender takes to announce itself.
constexpr int kFollowedWithinMs = 30'000;

bool HostileHost::claim(const std::string& uuid, const std::string& path,
                        const std::function<bool()>& done) {
  for (int s = 0; s < kFollowedWithinMs / 1000; ++s) {
    notify("ssdp:byebye", uuid, url(path));
    notify("ssdp:alive", uuid, url(path));
    if (test::WaitForMs(done, 1000)) return true;
  }
  return false;
}

std::string tvURL(const std::string& path) {
  return "http://" + std::string(test::kRendererAddress) + ":" + std::to_string(kTVPort) + path;
}

// The log lines of the two claims refused while the TV answers.
std::string byebyeRefused(const std::string& uuid) {
  return "a byebye for device " + uuid + " (from " + kHostileAddress +
         ") refused: it still answers";
}
// The line of a copy of the TV served at another location, refused while
// the TV is heard.
std::string copyRefused(const std::string& uuid, const std::string& at) {
  return "a copy of device " + uuid + " at " + at + " (from " + kHostileAddress +
         ") refused: the machine that first held it is heard";
}
std::string oversizeRefused(const std::string& uuid) {
  return "device " + uuid + " (from " + kHostileAddress + ") refused: more than";
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(PrivateNetworkDeviceIdentity, AnotherHostsRefusedClaimLeavesTheTVListedThroughItsRestart) {
  // Another machine says byebye for the TV, then announces the TV's UUID with a
  // description beyond the bounds (65 services). The byebye is refused while
  // the TV answers; the description is asked for once and refused for good,
  // its service descriptions never; the TV never leaves the list, and after
  // its restart it is listed and current within kFollowedWithinMs.
  if (!test::RunInPrivateNetwork(test::Topology::kHostileLan, 180)) return;
  if (!prepare()) KST_SKIP() << "needs root, gmediarender, curl and ip";
  const std::string uuid = uniqueUUID(0);
  test::LogCapture log;
  pid_t tv = StartCurrentTV(uuid);
  ASSERT_GT(tv, 0);
  HostileHost host;
  ASSERT_TRUE(host.ok());
  std::vector<upnp::test::FakeService> many;
  for (size_t i = 0; i <= upnp::PLT_DeviceData::kMaxServices; ++i)
    many.push_back({"S" + std::to_string(i), "/s.xml"});
  host.http().Route("/tv.xml", upnp::test::RootXml(upnp::test::DeviceXml(
                                   upnp::test::kRendererType, "uuid:" + uuid, "Smart TV", many)));
  test::LeaveWatch watch(uuid);

  EXPECT_TRUE(host.claim(uuid, "/tv.xml", [&] {
    return log.contains(byebyeRefused(uuid)) && log.contains(oversizeRefused(uuid));
  })) << log.text();
  MainQueue::sync([] {});
  EXPECT_FALSE(watch.left());
  EXPECT_TRUE(isCurrentAt(uuid, test::kRendererAddress));

  test::StopProcess(tv, 5000);
  tv = test::SpawnGmediarender("Smart TV", kTVPort, uuid);
  ASSERT_GT(tv, 0);
  EXPECT_TRUE(
      test::WaitForMs([&] { return isCurrentAt(uuid, test::kRendererAddress); }, kFollowedWithinMs))
      << "the TV was not listed and current again within " << kFollowedWithinMs << " ms\n"
      << log.text();
  const std::string text = log.text();
  EXPECT_GE(count(text, byebyeRefused(uuid)), 1u) << text;
  EXPECT_EQ(count(text, oversizeRefused(uuid)), 1u) << text;
  EXPECT_EQ(host.http().Targets(), std::vector<std::string>{"/tv.xml"});
  test::StopProcess(tv, 5000);
}

TEST(PrivateNetworkDeviceIdentity, AnotherHostCannotTakeTheCurrentTVsPlace) {
  // The host serves a copy of the TV's description and service descriptions
  // (the same UUID, name and model), says byebye for the TV and announces the
  // copy. The copy's description is asked for once and refused while the TV
  // is heard; the TV stays the registry's record for its UUID, current, at
  // its own address (the streaming server keeps its share for that address).
  if (!test::RunInPrivateNetwork(test::Topology::kHostileLan, 180)) return;
  if (!prepare()) KST_SKIP() << "needs root, gmediarender, curl and ip";
  const std::string uuid = uniqueUUID(1);
  test::LogCapture log;
  const pid_t tv = StartCurrentTV(uuid);
  ASSERT_GT(tv, 0);
  HostileHost host;
  ASSERT_TRUE(host.ok());
  const auto fetch = [](const std::string& url) {
    return runCommand({"curl", "-sf", "--max-time", "10", url}).output;
  };
  const std::string description = fetch(tvURL("/description.xml"));
  ASSERT_NE(description.find(uuid), std::string::npos) << description;
  host.http().Route("/description.xml", description);
  for (size_t at = description.find("<SCPDURL>"); at != std::string::npos;
       at = description.find("<SCPDURL>", at + 1)) {
    const size_t begin = at + 9;
    const std::string path = description.substr(begin, description.find('<', begin) - begin);
    host.http().Route(path, fetch(tvURL(path)));
  }
  test::LeaveWatch watch(uuid);

  EXPECT_TRUE(host.claim(uuid, "/description.xml", [&] {
    return log.contains(byebyeRefused(uuid)) &&
           log.contains(copyRefused(uuid, host.url("/description.xml")));
  })) << log.text();
  MainQueue::sync([] {});
  EXPECT_FALSE(watch.left());
  const auto listed = test::RegisteredDevice(uuid);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->host().value_or(""), test::kRendererAddress);
  EXPECT_TRUE(isCurrentAt(uuid, test::kRendererAddress));
  EXPECT_EQ(host.http().Targets(), std::vector<std::string>{"/description.xml"});
  test::StopProcess(tv, 5000);
}

TEST(PrivateNetworkDeviceIdentity, ATVThatLeavesIsRemoved) {
  // Its byebye is believed once its location no longer answers.
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  if (!prepare()) KST_SKIP() << "needs root, gmediarender, curl and ip";
  const std::string uuid = uniqueUUID(2);
  const pid_t tv = StartCurrentTV(uuid);
  ASSERT_GT(tv, 0);
  test::StopProcess(tv, 5000);
  EXPECT_TRUE(
      test::WaitForMs([&] { return test::RegisteredDevice(uuid) == nullptr; }, kFollowedWithinMs))
      << "the TV was still listed after " << kFollowedWithinMs << " ms";
  EXPECT_FALSE(current());
}

TEST(PrivateNetworkDeviceIdentity, ATVThatRestartsIsListedAndCurrentAgain) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  if (!prepare()) KST_SKIP() << "needs root, gmediarender, curl and ip";
  const std::string uuid = uniqueUUID(3);
  pid_t tv = StartCurrentTV(uuid);
  ASSERT_GT(tv, 0);
  test::StopProcess(tv, 5000);
  tv = test::SpawnGmediarender("Smart TV", kTVPort, uuid);
  ASSERT_GT(tv, 0);
  EXPECT_TRUE(
      test::WaitForMs([&] { return isCurrentAt(uuid, test::kRendererAddress); }, kFollowedWithinMs))
      << "not listed and current again within " << kFollowedWithinMs << " ms";
  test::StopProcess(tv, 5000);
}

TEST(PrivateNetworkDeviceIdentity, ATVThatGetsANewAddressIsFollowedThere) {
  // The TV is cut off (no byebye), its address goes to nobody, and it comes
  // back at another one, as after a new DHCP lease: its announcements there
  // are believed once its old location stays silent, and it is current there.
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  if (!prepare()) KST_SKIP() << "needs root, gmediarender, curl and ip";
  const std::string uuid = uniqueUUID(4);
  pid_t tv = StartCurrentTV(uuid);
  ASSERT_GT(tv, 0);
  kill(-tv, SIGKILL);
  waitpid(tv, nullptr, 0);
  constexpr const char* kNewAddress = "10.77.0.4";
  ASSERT_TRUE(renderer({"ip", "addr", "flush", "dev", test::kRendererInterface}));
  ASSERT_TRUE(renderer(
      {"ip", "addr", "add", std::string(kNewAddress) + "/24", "dev", test::kRendererInterface}));
  // Its last address gone, the interface lost its routes: multicast too.
  ASSERT_TRUE(renderer({"ip", "route", "add", "224.0.0.0/4", "dev", test::kRendererInterface}));
  tv = test::SpawnGmediarender("Smart TV", kTVPort, uuid);
  ASSERT_GT(tv, 0);
  EXPECT_TRUE(test::WaitForMs([&] { return isCurrentAt(uuid, kNewAddress); }, kFollowedWithinMs))
      << "not current at its new address within " << kFollowedWithinMs << " ms";
  test::StopProcess(tv, 5000);
}

}  // namespace
}  // namespace kst
