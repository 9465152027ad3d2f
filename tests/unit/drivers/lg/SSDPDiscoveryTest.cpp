// The webOS SSDP listener and search against real UDP sockets and a real
// HTTP peer, inside loopback namespaces the tests create.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../KSTNModel/LogCapture.h"
#include "KSTNDLNA/Control/KSTNRememberedDevices.h"
#include "KSTNModel/KSTNRendererDevice.h"
#include "KSTNModel/KSTNStartingTVs.h"
#include "LGTestCertificates.h"
#include "drivers/lg/LGTVWSFinder.h"
#include "drivers/lg/SSDPDiscoveryProvider.h"
#include "drivers/lg/SSDPSocketListener.h"
#include "platform/MainQueue.h"
#include "platform/Settings.h"
#include "support/Commands.h"
#include "support/Gate.h"
#include "support/HostileNetwork.h"
#include "support/LoopbackHttpServer.h"
#include "support/NetworkThread.h"
#include "support/PacketCapture.h"
#include "support/PrivateNetwork.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"
#include "unit/KSTNDLNA/UPnP/SsdpTestPeers.h"

namespace kst {
namespace {

using test::RunInPrivateNetwork;
using test::Topology;

constexpr const char* kType = "urn:lge-com:service:webos-second-screen:1";

// A plain UDP socket of the test, optionally on the SSDP group.
class Peer {
 public:
  explicit Peer(uint16_t port = 0, bool joinGroup = false) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (joinGroup) {
      ip_mreq m{};
      inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
      inet_pton(AF_INET, "127.0.0.1", &m.imr_interface);
      setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
      setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &m.imr_interface, sizeof m.imr_interface);
    }
  }
  ~Peer() { ::close(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  struct Datagram {
    std::string payload;
    uint16_t fromPort = 0;
  };
  std::optional<Datagram> receive(int timeoutMs = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    std::string buf(65536, '\0');
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    return Datagram{buf.substr(0, static_cast<size_t>(n)), ntohs(from.sin_port)};
  }
  // Multicast goes out through `via`, an address of this namespace (its source).
  void sendTo(const std::string& data, const char* address, uint16_t port,
              const char* via = nullptr) {
    if (via) {
      in_addr a{};
      inet_pton(AF_INET, via, &a);
      setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address, &to.sin_addr);
    sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  uint16_t port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

 private:
  int fd_ = -1;
};

// Every datagram a listener hands over, with the thread-safe counts.
class Received : public SocketListenerDelegate {
 public:
  void socketDidReceiveData(SSDPSocketListener&, const std::string& data,
                            const std::string& from) override {
    std::lock_guard lock(mutex_);
    datagrams.emplace_back(data, from);
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return datagrams.size();
  }
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> datagrams;
};

// The IPv4 datagram sockets the process holds, by descriptor and inode: what
// SSDPSocketListener::open() makes. Other descriptors (the reactor's, the
// logger's, whatever another thread opens or closes late) are not counted.
std::set<std::pair<int, ino_t>> udpSockets() {
  std::set<std::pair<int, ino_t>> found;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (const dirent* e = readdir(d)) {
      char* end = nullptr;
      const long fd = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || fd == dirfd(d)) continue;
      struct stat st {};
      int domain = 0, type = 0;
      socklen_t size = sizeof domain;
      if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode) ||
          getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 ||
          domain != AF_INET)
        continue;
      size = sizeof type;
      if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &size) != 0 ||
          type != SOCK_DGRAM)
        continue;
      found.emplace(static_cast<int>(fd), st.st_ino);
    }
    closedir(d);
  }
  return found;
}

TEST(SSDPSocketListener, TwoOn1900ShareTheGroupAndAnEphemeralPortGetsItsAnswers) {
  if (!RunInPrivateNetwork(Topology::kLoopback)) return;
  test::NetworkThread network;
  auto firstSink = std::make_shared<Received>(), secondSink = std::make_shared<Received>(),
       searchSink = std::make_shared<Received>();
  auto first = SSDPSocketListener::create("239.255.255.250", 1900, network.io());
  auto second = SSDPSocketListener::create("239.255.255.250", 1900, network.io());
  auto search = SSDPSocketListener::create("239.255.255.250", 0, network.io());
  first->setDelegate(firstSink);
  second->setDelegate(secondSink);
  search->setDelegate(searchSink);
  ASSERT_TRUE(first->open());
  ASSERT_TRUE(second->open());
  ASSERT_TRUE(search->open());
  EXPECT_EQ(first->localPort(), 1900);
  EXPECT_NE(search->localPort(), 0);
  EXPECT_GT(search->socket(), 0);

  Peer device(1900, true);
  device.sendTo("NOTIFY * HTTP/1.1\r\n\r\n", "239.255.255.250", 1900);
  ASSERT_TRUE(test::waitUntil([&] { return firstSink->count() == 1 && secondSink->count() == 1; }));
  EXPECT_EQ(firstSink->datagrams[0].second, "127.0.0.1");
  EXPECT_EQ(secondSink->datagrams[0].first, "NOTIFY * HTTP/1.1\r\n\r\n");

  // A search from the ephemeral port is answered to that port.
  search->sendData("M-SEARCH", "239.255.255.250", 1900);
  std::optional<Peer::Datagram> got;
  while ((got = device.receive()) && got->payload != "M-SEARCH") {
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->fromPort, search->localPort());
  device.sendTo("HTTP/1.1 200 OK\r\n\r\n", "127.0.0.1", got->fromPort);
  ASSERT_TRUE(test::waitUntil([&] { return searchSink->count() == 1; }));
  EXPECT_EQ(searchSink->datagrams[0].first, "HTTP/1.1 200 OK\r\n\r\n");

  search->close();
  EXPECT_EQ(search->socket(), SSDPSocketListener::kNotOpen);
  search->sendData("after close", "239.255.255.250", 1900);  // sends nothing, reopens nothing
  EXPECT_EQ(search->socket(), SSDPSocketListener::kNotOpen);
}

// Three datagrams waiting at one readiness event arrive as three calls, and
// the largest IPv4 UDP payload arrives whole.
TEST(SSDPSocketListener, ReadsEveryWaitingDatagramAtOneEventAndTheLargestWhole) {
  if (!RunInPrivateNetwork(Topology::kLoopback)) return;
  boost::asio::io_context io;  // run by hand: nothing is read before the datagrams wait
  auto sink = std::make_shared<Received>();
  auto listener = SSDPSocketListener::create("0.0.0.0", 0, io);
  listener->setDelegate(sink);
  ASSERT_TRUE(listener->open());
  Peer sender;
  const std::string largest(65'507, 'L');
  for (const std::string& d : {std::string("one"), std::string("two"), largest})
    sender.sendTo(d, "127.0.0.1", listener->localPort());
  ASSERT_TRUE(test::waitUntil([&] {
    int waiting = 0;
    return ioctl(listener->socket(), FIONREAD, &waiting) == 0 && waiting > 0;
  }));
  usleep(50'000);  // the kernel queues the three sends at once; let the last one land
  EXPECT_EQ(io.poll_one(), 1u);
  ASSERT_EQ(sink->count(), 3u);
  EXPECT_EQ(sink->datagrams[0].first, "one");
  EXPECT_EQ(sink->datagrams[1].first, "two");
  EXPECT_EQ(sink->datagrams[2].first.size(), largest.size());
  EXPECT_EQ(sink->datagrams[2].first, largest);
  EXPECT_EQ(sink->datagrams[2].second, "127.0.0.1");
}

TEST(SSDPSocketListener, FailedOpensKeepNoDescriptorAndSendNothing) {
  if (!RunInPrivateNetwork(Topology::kLoopback)) return;
  boost::asio::io_context io;
  // A port bound without sharing, so a bind to it fails.
  const int taken = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  const struct {
    const char* group;
    int64_t port;
  } cases[] = {{"not-an-address", 0}, {"10.1.2.3", 0}, {"0.0.0.0", ntohs(a.sin_port)}};
  const auto before = udpSockets();
  for (const auto& c : cases) {
    for (int i = 0; i < 100; ++i) {
      auto listener = SSDPSocketListener::create(c.group, c.port, io);
      EXPECT_FALSE(listener->open()) << c.group;
      EXPECT_EQ(listener->socket(), SSDPSocketListener::kNotOpen);
      listener->sendData("x", "127.0.0.1", 9);
    }
  }
  // Every socket a failed open made is closed: none is held that was not
  // held before (a descriptor number reused by a new socket has a new inode).
  std::vector<std::pair<int, ino_t>> kept;
  std::ranges::set_difference(udpSockets(), before, std::back_inserter(kept));
  EXPECT_TRUE(kept.empty()) << kept.size() << " sockets kept, the first descriptor "
                            << (kept.empty() ? -1 : kept.front().first);
  ::close(taken);
}

// ---- the search ----

class Reports : public DiscoveryProviderDelegate {
 public:
  void didFindWebOSService(const ServiceDescription& s) override { found.push_back(s); }
  void didLoseWebOSService(const ServiceDescription& s) override { lost.push_back(s); }
  std::vector<ServiceDescription> found, lost;
};

class SSDPDiscoveryProviderTest : public test::MainQueueTest {};

TEST_F(SSDPDiscoveryProviderTest, SixExactSearchesPerTenSecondCycle) {
  if (!RunInPrivateNetwork(Topology::kLoopback)) return;
  test::NetworkThread network;
  Peer device(1900, true);
  auto provider = SSDPDiscoveryProvider::create(network.io());
  provider->startDiscovery();
  const std::string expected =
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
      "MX: 5\r\nST: urn:lge-com:service:webos-second-screen:1\r\n\r\n";
  const uint16_t searchPort = provider->searchSocket()->localPort();
  ASSERT_NE(searchPort, 0);
  // Returns the source ports of what arrives within a short real-time window.
  const auto take = [&] {
    std::vector<uint16_t> ports;
    while (auto d = device.receive(300)) {
      EXPECT_EQ(d->payload, expected);
      ports.push_back(d->fromPort);
    }
    std::sort(ports.begin(), ports.end());
    return ports;
  };
  const std::vector<uint16_t> pair = {std::min<uint16_t>(1900, searchPort),
                                      std::max<uint16_t>(1900, searchPort)};
  for (int cycle = 0; cycle < 2; ++cycle) {
    EXPECT_EQ(take(), pair) << "+0 s of cycle " << cycle;
    advance(kNsPerSec);
    EXPECT_EQ(take(), pair) << "+1 s";
    advance(kNsPerSec);
    EXPECT_EQ(take(), pair) << "+2 s";
    advance(7 * kNsPerSec);
    EXPECT_TRUE(take().empty()) << "nothing until the next cycle";
    advance(kNsPerSec);
  }
  EXPECT_EQ(take(), pair) << "the third cycle";
  provider->stopDiscovery();  // its delayed sends go with it
  advance(3 * kNsPerSec);
  EXPECT_TRUE(take().empty());
}

// On the wire of a veth pair: per cycle six datagrams, at +0, +1 and +2 s,
// each time one from 1900 and one from the search socket's port.
TEST_F(SSDPDiscoveryProviderTest, TheWireCarriesSixSearchesPerCycle) {
  if (!RunInPrivateNetwork(Topology::kVethPair)) return;
  test::PacketCapture capture({"-i", test::kControlInterface, "-A", "udp port 1900"});
  ASSERT_TRUE(capture.ready()) << capture.text();
  test::NetworkThread network;
  auto provider = SSDPDiscoveryProvider::create(network.io());
  provider->startDiscovery();
  const std::string search = std::to_string(provider->searchSocket()->localPort());
  const auto packets = [&] { return capture.packets(); };
  ASSERT_TRUE(test::waitUntil([&] { return packets().size() == 2; })) << capture.text();
  advance(kNsPerSec);
  ASSERT_TRUE(test::waitUntil([&] { return packets().size() == 4; })) << capture.text();
  advance(kNsPerSec);
  ASSERT_TRUE(test::waitUntil([&] { return packets().size() == 6; })) << capture.text();
  advance(7 * kNsPerSec);
  provider->stopDiscovery();
  capture.stop();
  const auto all = packets();
  ASSERT_EQ(all.size(), 6u) << capture.text();
  int from1900 = 0, fromSearch = 0;
  for (const auto& p : all) {
    EXPECT_NE(p.find("> 239.255.255.250.1900"), std::string::npos) << p;
    EXPECT_NE(p.find("ST: urn:lge-com:service:webos-second-screen:1"), std::string::npos) << p;
    from1900 += p.find(".1900 > ") != std::string::npos;
    fromSearch += p.find("." + search + " > ") != std::string::npos;
  }
  EXPECT_EQ(from1900, 3);
  EXPECT_EQ(fromSearch, 3);
}

std::string answer(const std::string& uuid, const std::string& location) {
  return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nLOCATION: " + location +
         "\r\nST: " + kType + "\r\nUSN: uuid:" + uuid + "::" + kType + "\r\n\r\n";
}

std::string notify(const std::string& uuid, const std::string& nts, const std::string& location,
                   int maxAgeSec = 0) {
  return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: " + std::string(kType) +
         "\r\nNTS: " + nts + "\r\nUSN: uuid:" + uuid + "::" + kType +
         (location.empty() ? "" : "\r\nLOCATION: " + location) +
         (maxAgeSec > 0 ? "\r\nCACHE-CONTROL: max-age=" + std::to_string(maxAgeSec) : "") +
         "\r\n\r\n";
}

const char* kDescription = R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><device>
<friendlyName>Living room</friendlyName><manufacturer>LG Electronics</manufacturer>
<modelName>OLED55C1</modelName><modelNumber>55C1</modelNumber><modelDescription>TV</modelDescription>
<serviceList><service><serviceType>urn:a</serviceType></service></serviceList>
<deviceList><device><serviceList><service><serviceType>urn:b</serviceType></service>
<service><serviceType>urn:c</serviceType></service></serviceList></device></deviceList>
</device></root>)";

// The description above, naming `uuid` as its device.
std::string describedAs(const std::string& uuid) {
  std::string d = kDescription;
  return d.replace(d.find("<friendlyName>"), 0, "<UDN>uuid:" + uuid + "</UDN>");
}

TEST_F(SSDPDiscoveryProviderTest, OneFetchOneReportAndOneLossPerTV) {
  if (!RunInPrivateNetwork(Topology::kLoopback)) return;
  test::NetworkThread network;
  std::atomic<bool> gone{false};
  test::LoopbackHttpServer http([&](const test::RecordedRequest& r) -> test::CannedResponse {
    if (r.target == "/good.xml" && !gone)
      return {200, {{"Content-Type", "text/xml"}}, describedAs("tv-1")};
    if (r.target == "/wrong-root.xml")
      return {200, {}, "<scpd><device><friendlyName>x</friendlyName></device></scpd>"};
    if (r.target == "/no-device.xml") return {200, {}, "<root><specVersion/></root>"};
    return {404};
  });
  const std::string base = http.baseURL();
  Peer device(1900, true);
  auto reports = std::make_shared<Reports>();
  auto provider = SSDPDiscoveryProvider::create(network.io());
  provider->setDelegate(reports);
  provider->startDiscovery();
  const uint16_t searchPort = provider->searchSocket()->localPort();

  // The same TV answers the search socket and notifies the group (both sockets).
  device.sendTo(answer("tv-1", base + "/good.xml"), "127.0.0.1", searchPort);
  device.sendTo(notify("tv-1", "ssdp:alive", base + "/good.xml"), "239.255.255.250", 1900);
  device.sendTo(answer("tv-1", base + "/good.xml"), "127.0.0.1", searchPort);
  ASSERT_TRUE(runUntil([&] { return reports->found.size() == 1; }, 10000));
  ASSERT_TRUE(runUntil([&] { return provider->pendingCount() == 0; }, 10000));
  device.sendTo(answer("tv-1", base + "/good.xml"), "127.0.0.1", searchPort);
  runUntil([] { return false; }, 300);
  EXPECT_EQ(reports->found.size(), 1u);
  EXPECT_EQ(http.requests().size(), 1u);
  const ServiceDescription& tv = reports->found[0];
  EXPECT_EQ(tv.UUID, "tv-1");
  EXPECT_EQ(tv.address, "127.0.0.1");
  EXPECT_EQ(tv.port, 3001u);
  EXPECT_EQ(tv.serviceId, "webOS TV");
  EXPECT_EQ(tv.type, kType);
  EXPECT_EQ(tv.friendlyName, "Living room");
  EXPECT_EQ(tv.manufacturer, "LG Electronics");
  EXPECT_EQ(tv.modelName, "OLED55C1");
  EXPECT_EQ(tv.modelNumber, "55C1");
  EXPECT_EQ(tv.modelDescription, "TV");
  EXPECT_EQ(tv.locationXML, describedAs("tv-1"));
  EXPECT_EQ(tv.commandURL, base + "/good.xml");
  ASSERT_TRUE(tv.serviceList);
  ASSERT_EQ(tv.serviceList->size(), 3u);
  EXPECT_EQ((*tv.serviceList)[0]["serviceType"], "urn:a");
  EXPECT_EQ((*tv.serviceList)[2]["serviceType"], "urn:c");

  // Descriptions that give no TV, and a Location that is not the sender's.
  const struct {
    const char* uuid;
    std::string location;
    size_t gets;
  } refused[] = {
      {"other-host", "http://127.0.0.2:" + std::to_string(http.port()) + "/good.xml", 0},
      {"https", "https://127.0.0.1:" + std::to_string(http.port()) + "/good.xml", 0},
      {"wrong-root", base + "/wrong-root.xml", 1},
      {"another UUID", base + "/good.xml", 1},
      {"no-device", base + "/no-device.xml", 1},
      {"missing", base + "/missing.xml", 1},
      {"unreachable", "http://127.0.0.1:9/description.xml", 0},
  };
  size_t gets = http.requests().size();
  for (const auto& r : refused) {
    device.sendTo(answer(r.uuid, r.location), "127.0.0.1", searchPort);
    gets += r.gets;
  }
  ASSERT_TRUE(http.waitForRequests(gets));
  ASSERT_TRUE(runUntil([&] { return provider->pendingCount() == 0; }, 15000));
  drain();
  EXPECT_EQ(reports->found.size(), 1u);
  EXPECT_EQ(provider->foundServices().size(), 1u);

  // Goodbye, and gone: one lost record; a second goodbye changes nothing.
  gone = true;
  device.sendTo(notify("tv-1", "ssdp:byebye", ""), "239.255.255.250", 1900);
  ASSERT_TRUE(runUntil([&] { return reports->lost.size() == 1; }, 5000));
  EXPECT_EQ(reports->lost[0].serviceId, "webOS TV");
  EXPECT_EQ(reports->lost[0].UUID, "tv-1");
  device.sendTo(notify("tv-1", "ssdp:byebye", ""), "239.255.255.250", 1900);
  runUntil([] { return false; }, 300);
  EXPECT_EQ(reports->lost.size(), 1u);
  EXPECT_TRUE(provider->foundServices().empty());
}

TEST_F(SSDPDiscoveryProviderTest, ATVIsFoundAfterItsMachineRefusedConnections) {
  // Eight announcements name closed ports at the TV's address before the
  // TV's own: past its machine's burst, the locations wait for its turns, and
  // the search's timer starts them; the TV is found within 30 s.
  if (!RunInPrivateNetwork(Topology::kLoopback)) return;
  test::NetworkThread network;
  test::LoopbackHttpServer http([](const test::RecordedRequest& r) -> test::CannedResponse {
    if (r.target == "/good.xml") return {200, {{"Content-Type", "text/xml"}}, describedAs("tv-1")};
    return {404};
  });
  Peer device(1900, true);
  auto reports = std::make_shared<Reports>();
  auto provider = SSDPDiscoveryProvider::create(network.io());
  provider->setDelegate(reports);
  provider->startDiscovery();
  for (int i = 0; i < 8; ++i) {
    uint16_t port = static_cast<uint16_t>(20001 + i);
    if (port == http.port()) port = 20100;
    // Each fetched and refused before the next (none beyond its machine's share).
    device.sendTo(notify("closed-" + std::to_string(i), "ssdp:alive",
                         "http://127.0.0.1:" + std::to_string(port) + "/description.xml"),
                  "239.255.255.250", 1900);
    runUntil([] { return false; }, 300);
    ASSERT_TRUE(runUntil([&] { return provider->pendingCount() == 0; }, 10000));
  }
  const int64_t sent = Clock::system().nowNs();
  device.sendTo(notify("tv-1", "ssdp:alive", http.baseURL() + "/good.xml"), "239.255.255.250",
                1900);
  EXPECT_TRUE(runUntil([&] { return reports->found.size() == 1; }, 30000));
  std::printf("[ FOUND    ] after 8 refused connections, within %.2f s\n",
              static_cast<double>(Clock::system().nowNs() - sent) / kNsPerSec);
  EXPECT_EQ(http.requests().size(), 1u);
  provider->stopDiscovery();
  drain();
}

TEST(SSDPDiscoveryProviderReading, USNRows) {
  const struct {
    const char* usn;
    std::optional<std::string> uuid;
  } rows[] = {
      {"uuid:abc-1::urn:lge-com:service:webos-second-screen:1", "abc-1"},
      {"uuid:abc-2", "abc-2"},
      {"uuid:", std::nullopt},
      {"abcde", std::nullopt},
      {"uuid:a::b::c", "a::b"},
      {"uuid:::", std::nullopt},
      {"xxuuid:zz::t", "zz"},
      {"12345678", "678"},
  };
  for (const auto& r : rows) EXPECT_EQ(SSDPDiscoveryProvider::uuidFromUSN(r.usn), r.uuid) << r.usn;
}

TEST(SSDPDiscoveryProviderReading, WhichDatagramsCount) {
  const std::string loc = "http://10.0.0.5:1234/d.xml";
  const struct {
    std::string datagram;
    bool counts;
    bool byebye;
  } rows[] = {
      {answer("a", loc), true, false},
      {notify("a", "ssdp:alive", loc), true, false},
      {notify("a", "ssdp:byebye", ""), true, true},
      {"HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nUSN: uuid:a::upnp:rootdevice\r\nLOCATION: " +
           loc + "\r\n\r\n",
       false, false},
      {"M-SEARCH * HTTP/1.1\r\nST: " + std::string(kType) + "\r\nUSN: uuid:a\r\n\r\n", false,
       false},
      {"HTTP/1.1 404 Not Found\r\nST: " + std::string(kType) + "\r\nUSN: uuid:a\r\n\r\n", false,
       false},
      {"HTTP/1.1 200 OK\r\nST: " + std::string(kType) + "\r\n\r\n", false, false},  // no USN
      {"HTTP/1.1 200 OK\r\nST: " + std::string(kType) + "\r\nUSN: uuid:a", false, false},
  };
  for (const auto& r : rows) {
    const auto notice = SSDPDiscoveryProvider::readNotice(r.datagram);
    EXPECT_EQ(notice.has_value(), r.counts) << r.datagram;
    if (notice) {
      EXPECT_EQ(notice->byebye, r.byebye) << r.datagram;
    }
  }
  EXPECT_TRUE(SSDPDiscoveryProvider::locationAllowed("http://10.0.0.5:1234/d.xml", "10.0.0.5"));
  EXPECT_FALSE(SSDPDiscoveryProvider::locationAllowed("http://10.0.0.6:1234/d.xml", "10.0.0.5"));
  EXPECT_FALSE(SSDPDiscoveryProvider::locationAllowed("file:///etc/passwd", "10.0.0.5"));
  EXPECT_FALSE(SSDPDiscoveryProvider::locationAllowed("http://tv.local/d.xml", "10.0.0.5"));
}

TEST_F(SSDPDiscoveryProviderTest,
       AByebyeIsBelievedOnlyOnceTheTVsLocationIsSilentAndAnotherHostsCopyIsRefused) {
  // Anyone can say byebye for a found TV or announce its UUID at their own
  // Location. A byebye costs one fetch of the TV's Location; while it
  // answers for its UUID the byebye is refused with one log line and
  // nothing is reported. A copy of the TV at another host's Location (its
  // description names the TV's UUID) costs one more fetch of the TV's
  // Location, is refused while the TV answers there, and its sender and
  // Location are not heard again on it for kClaimRefusalHoldNs. A TV that leaves (byebye, then
  // silence) is lost; one that restarts on another port, its old one silent, is found there.
  if (!RunInPrivateNetwork(Topology::kLoopback)) return;
  test::NetworkThread network;
  const std::string described =
      std::string(kDescription)
          .replace(std::string(kDescription).find("<friendlyName>"), 0, "<UDN>uuid:tv-1</UDN>");
  std::atomic<bool> answering{true};
  const auto serve = [&](const std::string& address, std::atomic<bool>* on) {
    test::ServerOptions options;
    options.address = address;
    return std::make_unique<test::LoopbackHttpServer>(
        [&, on](const test::RecordedRequest&) -> test::CannedResponse {
          if (on && !*on) return {404};
          return {200, {{"Content-Type", "text/xml"}}, described};
        },
        options);
  };
  auto tv = serve("127.0.0.1", &answering);
  auto hostile = serve("127.0.0.2", nullptr);
  auto reports = std::make_shared<Reports>();
  auto provider = SSDPDiscoveryProvider::create(network.io());
  provider->setDelegate(reports);
  auto socket = SSDPSocketListener::create("239.255.255.250", 0, network.io());
  const auto hear = [&](const std::string& datagram, const std::string& from) {
    provider->socketDidReceiveData(*socket, datagram, from);
  };
  const std::string tvLocation = tv->baseURL() + "/tv.xml";
  hear(answer("tv-1", tvLocation), "127.0.0.1");
  ASSERT_TRUE(runUntil([&] { return reports->found.size() == 1; }, 10000));

  test::LogCapture log;
  const std::string byebye =
      "a byebye for webOS TV tv-1 (from 127.0.0.2) refused: it still answers at " + tvLocation;
  const std::string copy = "a copy of webOS TV tv-1 at " + hostile->baseURL() +
                           "/tv.xml (from 127.0.0.2) refused: the machine that first held it "
                           "is heard";
  hear(notify("tv-1", "ssdp:byebye", ""), "127.0.0.2");
  ASSERT_TRUE(runUntil([&] { return log.contains(byebye); }, 10000)) << log.text();
  // Again: checked again, its line counted, not written again.
  hear(notify("tv-1", "ssdp:byebye", ""), "127.0.0.2");
  ASSERT_TRUE(tv->waitForRequests(3, 10000));
  hear(notify("tv-1", "ssdp:alive", hostile->baseURL() + "/tv.xml"), "127.0.0.2");
  ASSERT_TRUE(runUntil([&] { return log.contains(copy); }, 10000)) << log.text();
  // Within the hold the copy's Location is not fetched again.
  hear(notify("tv-1", "ssdp:alive", hostile->baseURL() + "/tv.xml"), "127.0.0.2");
  runUntil([] { return false; }, 500);
  const std::string text = log.text();
  EXPECT_EQ(text.find(byebye), text.rfind(byebye)) << "logged twice";
  EXPECT_EQ(tv->requests().size(), 4u);
  EXPECT_EQ(hostile->requests().size(), 1u);
  EXPECT_TRUE(reports->lost.empty());
  EXPECT_EQ(reports->found.size(), 1u);

  // The TV leaves.
  answering = false;
  hear(notify("tv-1", "ssdp:byebye", ""), "127.0.0.1");
  ASSERT_TRUE(runUntil([&] { return reports->lost.size() == 1; }, 10000));
  EXPECT_TRUE(provider->foundServices().empty());

  // Found again, it restarts on another port; its old Location is silent.
  answering = true;
  hear(answer("tv-1", tvLocation), "127.0.0.1");
  ASSERT_TRUE(runUntil([&] { return reports->found.size() == 2; }, 10000));
  answering = false;
  auto restarted = serve("127.0.0.1", nullptr);
  hear(answer("tv-1", restarted->baseURL() + "/tv.xml"), "127.0.0.1");
  ASSERT_TRUE(runUntil([&] { return reports->found.size() == 3; }, 10000));
  EXPECT_EQ(reports->lost.size(), 2u);
  EXPECT_EQ(reports->found.back().commandURL, restarted->baseURL() + "/tv.xml");
}

// Only the answer proves a UUID: a description that does not name the
// announced UUID (no UDN, another one) gives its sender no hold on it and
// no record of it, so the TV's own answer later is found (a UDN of its own
// is found as that, the sender's own TV); one whose tree names it (as its
// device, or as a device it lists) holds it for its machine.
TEST_F(SSDPDiscoveryProviderTest, OnlyTheUUIDsADescriptionNamesAreHeldByItsSender) {
  if (!RunInPrivateNetwork(Topology::kLoopback)) return;
  test::NetworkThread network;
  const std::string embedded =
      std::string(kDescription)
          .replace(std::string(kDescription)
                       .find("<serviceList><service>"
                             "<serviceType>urn:b"),
                   0, "<UDN>uuid:tv-1</UDN>")
          .replace(std::string(kDescription).find("<friendlyName>"), 0, "<UDN>uuid:root-1</UDN>");
  const struct {
    const char* name;
    std::string body;
    bool holds;
    const char* foundAs;  // the sender's own TV found, if any
  } rows[] = {
      {"no UDN", kDescription, false, nullptr},
      {"another UUID", describedAs("other-1"), false, "other-1"},
      {"a UDN that only begins with it", describedAs("tv-1-copy"), false, "tv-1-copy"},
      {"its UDN", describedAs("tv-1"), true, nullptr},
      {"a listed device's UDN", embedded, true, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::ServerOptions options;
    options.address = "127.0.0.2";
    test::LoopbackHttpServer hostile(
        [&](const test::RecordedRequest&) -> test::CannedResponse {
          return {200, {{"Content-Type", "text/xml"}}, row.body};
        },
        options);
    test::LoopbackHttpServer tv([](const test::RecordedRequest&) -> test::CannedResponse {
      return {200, {{"Content-Type", "text/xml"}}, describedAs("tv-1")};
    });
    auto reports = std::make_shared<Reports>();
    auto provider = SSDPDiscoveryProvider::create(network.io());
    provider->setDelegate(reports);
    auto socket = SSDPSocketListener::create("239.255.255.250", 0, network.io());
    provider->socketDidReceiveData(*socket, answer("tv-1", hostile.baseURL() + "/tv.xml"),
                                   "127.0.0.2");
    ASSERT_TRUE(hostile.waitForRequests(1));
    if (row.holds) {
      ASSERT_TRUE(runUntil([&] { return reports->found.size() == 1; }, 10000));
      EXPECT_EQ(provider->holderLocation("tv-1"), hostile.baseURL() + "/tv.xml");
      continue;
    }
    ASSERT_TRUE(runUntil([&] { return provider->pendingCount() == 0; }, 10000));
    const size_t own = row.foundAs ? 1 : 0;
    ASSERT_TRUE(runUntil([&] { return reports->found.size() == own; }, 10000));
    if (row.foundAs) {
      EXPECT_EQ(reports->found[0].UUID, row.foundAs);
      EXPECT_EQ(reports->found[0].address, "127.0.0.2");
    }
    // The TV's own answer is found: the sender above holds nothing of its UUID.
    provider->socketDidReceiveData(*socket, answer("tv-1", tv.baseURL() + "/tv.xml"), "127.0.0.1");
    ASSERT_TRUE(runUntil([&] { return reports->found.size() > own; }, 10000));
    drain();
    ASSERT_EQ(reports->found.size(), own + 1);
    EXPECT_EQ(reports->found.back().UUID, "tv-1");
    EXPECT_EQ(reports->found.back().address, "127.0.0.1");
    EXPECT_EQ(provider->holderLocation("tv-1"), tv.baseURL() + "/tv.xml");
  }
}

TEST_F(SSDPDiscoveryProviderTest, AnAnswerAtAFoundTVsOwnLocationRenewsItsHold) {
  // Room for two UUIDs' holders: past it, the least recently proven goes.
  // The TV is found first, then another machine's TV; a datagram from the
  // TV's address names its Location for another UUID, and the TV answers
  // there with its own: its hold is renewed, so a third machine's TV costs
  // the second its hold, not the TV.
  if (!RunInPrivateNetwork(Topology::kLoopback)) return;
  test::NetworkThread network;
  const auto host = [](const char* address, const std::string& uuid) {
    test::ServerOptions options;
    options.address = address;
    return std::make_unique<test::LoopbackHttpServer>(
        [uuid](const test::RecordedRequest&) -> test::CannedResponse {
          return {200, {{"Content-Type", "text/xml"}}, describedAs(uuid)};
        },
        options);
  };
  const auto tv = host("127.0.0.44", "tv");
  const auto second = host("127.0.0.2", "second");
  const auto third = host("127.0.0.3", "third");
  auto reports = std::make_shared<Reports>();
  auto provider = SSDPDiscoveryProvider::create(network.io(), 2);
  provider->setKeptUUIDs([](std::string_view) { return false; });
  provider->setDelegate(reports);
  auto socket = SSDPSocketListener::create("239.255.255.250", 0, network.io());
  const auto find = [&](const std::string& uuid, const test::LoopbackHttpServer& at,
                        const char* from) {
    provider->socketDidReceiveData(*socket, answer(uuid, at.baseURL() + "/tv.xml"), from);
    const size_t before = reports->found.size();
    return runUntil([&] { return reports->found.size() == before + 1; }, 10000);
  };
  ASSERT_TRUE(find("tv", *tv, "127.0.0.44"));
  ASSERT_TRUE(find("second", *second, "127.0.0.2"));
  provider->socketDidReceiveData(*socket, answer("other", tv->baseURL() + "/tv.xml"), "127.0.0.44");
  ASSERT_TRUE(tv->waitForRequests(2));
  // Its answer is read on the network thread before the next one's.
  ASSERT_TRUE(runUntil([&] { return provider->pendingCount() == 0; }, 10000));
  ASSERT_TRUE(find("third", *third, "127.0.0.3"));
  EXPECT_EQ(provider->holderLocation("tv"), tv->baseURL() + "/tv.xml");
  EXPECT_FALSE(provider->holderLocation("second"));
  EXPECT_FALSE(provider->isHeldBack("127.0.0.44", tv->baseURL() + "/tv.xml"));
  EXPECT_EQ(reports->found.size(), 3u);
}

// The TV restarts on another port and says so to nobody: a datagram from its
// address naming another Location of its UUID (a closed port, named over
// and over), or the silence of its known Location after a byebye, has its
// machine asked where it is; its answer, from its address to the search's
// own port, is followed. Its machine is asked at its rate, with a standard
// search.
TEST_F(SSDPDiscoveryProviderTest, AHolderThatMovedIsAskedWhereItIs) {
  if (!RunInPrivateNetwork(Topology::kLoopback)) return;
  const struct {
    const char* name;
    bool forgedPorts;  // else a byebye
  } rows[] = {{"64 closed ports named over and over", true}, {"a byebye", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::NetworkThread network;
    upnp::test::AnsweringMachine machine("127.0.0.3");
    ASSERT_TRUE(machine.ok());
    test::ServerOptions options;
    options.address = "127.0.0.3";
    const auto serve = [&] {
      return std::make_unique<test::LoopbackHttpServer>(
          [](const test::RecordedRequest&) -> test::CannedResponse {
            return {200, {{"Content-Type", "text/xml"}}, describedAs("tv-1")};
          },
          options);
    };
    auto tv = serve();
    const std::string before = tv->baseURL() + "/tv.xml";
    auto reports = std::make_shared<Reports>();
    auto provider = SSDPDiscoveryProvider::create(network.io());
    provider->setDelegate(reports);
    auto socket = SSDPSocketListener::create("239.255.255.250", 0, network.io());
    const auto hear = [&](const std::string& datagram) {
      provider->socketDidReceiveData(*socket, datagram, "127.0.0.3");
    };
    hear(answer("tv-1", before));
    ASSERT_TRUE(runUntil([&] { return reports->found.size() == 1; }, 10000));

    // Restarted elsewhere; its old port refuses.
    tv = serve();
    const std::string after = tv->baseURL() + "/tv.xml";
    machine.answerWith("tv-1", after);
    const int64_t since = Clock::system().nowNs();
    // The forged datagrams go on while the TV is awaited, a few each turn.
    size_t forged = 0;
    const auto forge = [&] {
      for (int i = 0; row.forgedPorts && i < 4; ++i, ++forged)
        hear(notify("tv-1", "ssdp:alive",
                    "http://127.0.0.3:" + std::to_string(50000 + forged % 64) + "/tv.xml"));
    };
    if (!row.forgedPorts) hear(notify("tv-1", "ssdp:byebye", ""));
    ASSERT_TRUE(runUntil(
        [&] {
          forge();
          return !reports->found.empty() && reports->found.back().commandURL == after;
        },
        30000))
        << machine.searches() << " searches, " << forged << " datagrams forged";
    const size_t searches = machine.searches();
    const int64_t ms = (Clock::system().nowNs() - since) / kNsPerMs;
    EXPECT_EQ(reports->lost.size(), 1u);
    EXPECT_GE(searches, 1u);
    // A burst of two, then one a second.
    EXPECT_LE(searches, static_cast<size_t>(2 + ms / 1000 + 1));
    EXPECT_EQ(machine.lastSearch(), upnp::MachineSearches::request(kType));
    std::printf(
        "[ FOUND    ] %s: at its new port after %lld ms, %zu search(es) of its machine, "
        "%zu datagrams forged\n",
        row.name, static_cast<long long>(ms), searches, forged);
  }
}

// A host of webOS TVs: it answers "/<uuid>.xml" with that TV's description,
// and holds every request without an answer once `silent` is set.
struct WebOSHost {
  explicit WebOSHost(const std::string& address) {
    test::ServerOptions options;
    options.address = address;
    server = std::make_unique<test::LoopbackHttpServer>(
        [silent = silent](const test::RecordedRequest& r) -> test::CannedResponse {
          if (*silent) {
            test::CannedResponse held;
            held.silent = true;
            return held;
          }
          const size_t end = r.target.find(".xml");
          if (end == std::string::npos || end < 1) return {404};
          return {200, {{"Content-Type", "text/xml"}}, describedAs(r.target.substr(1, end - 1))};
        },
        options);
  }
  std::string location(const std::string& uuid) const {
    return server->baseURL() + "/" + uuid + ".xml";
  }
  std::shared_ptr<std::atomic<bool>> silent = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<test::LoopbackHttpServer> server;
};

// The webOS search with what it hears handed in directly, as from `from`.
struct HeardSearch {
  explicit HeardSearch(test::NetworkThread& network)
      : provider(SSDPDiscoveryProvider::create(network.io())),
        socket(SSDPSocketListener::create("239.255.255.250", 0, network.io())) {
    provider->setDelegate(reports);
  }
  void hear(const std::string& datagram, const std::string& from) {
    provider->socketDidReceiveData(*socket, datagram, from);
  }
  std::shared_ptr<Reports> reports = std::make_shared<Reports>();
  std::shared_ptr<SSDPDiscoveryProvider> provider;
  std::shared_ptr<SSDPSocketListener> socket;
};

class SSDPDiscoveryClaimsTest : public SSDPDiscoveryProviderTest {
 protected:
  // `count` TVs of `host` at `address` found by the search, a few at a time
  // (its fetches under way are capped).
  void findTVs(HeardSearch& search, const WebOSHost& host, const std::string& address, int count) {
    const size_t before = search.reports->found.size();
    for (int i = 0; i < count; ++i) {
      const std::string uuid = address + "-tv-" + std::to_string(i);
      search.hear(answer(uuid, host.location(uuid)), address);
      if (i % 4 == 3 || i + 1 == count)
        ASSERT_TRUE(runUntil([&] { return search.reports->found.size() == before + i + 1; }, 10000))
            << address << " " << i;
    }
  }
};

// Sixteen machines fill the found TVs, sixteen each (256 in all), and a
// seventeenth machine's TV is found in the place of the least recently
// heard TV of a machine holding the most: that one is lost, and the list
// holds 256 again (the evicted record's key read after its erase before).
TEST_F(SSDPDiscoveryClaimsTest, AFullListGivesAPlaceToAnotherMachinesTV) {
  if (!RunInPrivateNetwork(Topology::kLoopback)) return;
  test::NetworkThread network;
  constexpr size_t kMachines =
      SSDPDiscoveryProvider::kMaxFoundServices / SSDPDiscoveryProvider::kMaxFoundPerMachine;
  ASSERT_EQ(kMachines, 16u);
  const auto address = [](size_t m) { return "127.0.1." + std::to_string(m + 1); };
  std::vector<std::unique_ptr<WebOSHost>> hosts;
  for (size_t m = 0; m <= kMachines; ++m) hosts.push_back(std::make_unique<WebOSHost>(address(m)));
  HeardSearch search(network);
  const auto uuidOf = [&](size_t m, size_t i) { return address(m) + "-tv-" + std::to_string(i); };
  // Each machine's TVs not found yet are announced, four at a time (its
  // share of the fetches), until every one is.
  const auto fill = [&](size_t machines, size_t each) {
    const auto all = [&] { return search.provider->foundServices().size() >= machines * each; };
    for (int round = 0; round < 600 && !all(); ++round) {
      std::set<std::string> found;
      for (const auto& f : search.provider->foundServices()) found.insert(f.UUID.value_or(""));
      for (size_t m = 0; m < machines; ++m)
        for (size_t i = 0, asked = 0; i < each && asked < 4; ++i)
          if (!found.count(uuidOf(m, i))) {
            search.hear(answer(uuidOf(m, i), hosts[m]->location(uuidOf(m, i))), address(m));
            ++asked;
          }
      runUntil(all, 200);
    }
    return all();
  };
  ASSERT_TRUE(fill(kMachines, SSDPDiscoveryProvider::kMaxFoundPerMachine));
  ASSERT_EQ(search.provider->foundServices().size(), SSDPDiscoveryProvider::kMaxFoundServices);
  ASSERT_TRUE(runUntil(
      [&] { return search.reports->found.size() == SSDPDiscoveryProvider::kMaxFoundServices; },
      10000));
  const std::string newcomer = uuidOf(kMachines, 0);
  search.hear(answer(newcomer, hosts[kMachines]->location(newcomer)), address(kMachines));
  ASSERT_TRUE(runUntil([&] { return !search.reports->lost.empty(); }, 10000));
  ASSERT_TRUE(runUntil([&] { return search.provider->pendingCount() == 0; }, 10000));
  drain();
  ASSERT_EQ(search.reports->lost.size(), 1u);
  const std::string evicted = search.reports->lost[0].UUID.value_or("");
  EXPECT_NE(evicted, newcomer);
  const auto found = search.provider->foundServices();
  EXPECT_EQ(found.size(), SSDPDiscoveryProvider::kMaxFoundServices);
  EXPECT_TRUE(
      std::any_of(found.begin(), found.end(), [&](const auto& f) { return f.UUID == newcomer; }));
  EXPECT_FALSE(
      std::any_of(found.begin(), found.end(), [&](const auto& f) { return f.UUID == evicted; }));
  EXPECT_EQ(search.reports->found.back().UUID, newcomer);
}

// Four hosts list four webOS TVs each and say byebye for every one while
// their known Locations hold each request unanswered. The 16 identity
// checks that follow take no thread of the shared worker pool: a task
// posted there runs while all of them are still under way.
TEST_F(SSDPDiscoveryClaimsTest, SixteenSilentChecksLeaveTheWorkerPoolFree) {
  if (!RunInPrivateNetwork(Topology::kLoopback)) return;
  test::NetworkThread network;
  std::vector<std::unique_ptr<WebOSHost>> hosts;
  HeardSearch search(network);
  for (int h = 0; h < 4; ++h) {
    const std::string address = "127.0.0." + std::to_string(h + 2);
    hosts.push_back(std::make_unique<WebOSHost>(address));
    findTVs(search, *hosts.back(), address, 4);
  }
  const auto requests = [&] {
    size_t n = 0;
    for (const auto& host : hosts) n += host->server->requests().size();
    return n;
  };
  ASSERT_EQ(requests(), 16u);

  for (int h = 0; h < 4; ++h) {
    const std::string address = "127.0.0." + std::to_string(h + 2);
    *hosts[h]->silent = true;
    for (int i = 0; i < 4; ++i)
      search.hear(notify(address + "-tv-" + std::to_string(i), "ssdp:byebye", ""), address);
  }
  // Every check has reached its host, which holds it.
  ASSERT_TRUE(test::waitUntil([&] { return requests() == 32; })) << requests();
  EXPECT_EQ(search.provider->identityChecksUnderWay(), 16u);

  struct Probe {
    std::atomic<bool> ran{false};
    std::atomic<size_t> checksThen{0};
    std::atomic<int64_t> waitedNs{0};
  };
  auto probe = std::make_shared<Probe>();
  const int64_t posted = hostTimeNs();
  WorkerPool::post([probe, posted, provider = search.provider] {
    probe->waitedNs = hostTimeNs() - posted;
    probe->checksThen = provider->identityChecksUnderWay();
    probe->ran = true;
  });
  ASSERT_TRUE(test::waitUntil([&] { return probe->ran.load(); }));
  EXPECT_EQ(probe->checksThen.load(), 16u) << "the task waited for checks to end";
  std::cout << "worker pool task started " << probe->waitedNs / kNsPerMs
            << " ms after it was posted, 16 checks under way\n";
}

// Two TVs with the shortest lease, each announced at its own Location every
// half second; one is switched off as soon as it is found, while datagrams
// forged with its address go on naming its Location. Past half a lease
// since its Location last answered, an announcement renews nothing: the
// Location is checked. The TV that answers stays found; the one switched
// off is lost within a lease.
TEST_F(SSDPDiscoveryClaimsTest,
       DatagramsNamingASwitchedOffTVsLocationKeepItFoundNoLongerThanALease) {
  if (!RunInPrivateNetwork(Topology::kLoopback)) return;
  test::NetworkThread network;
  auto off = std::make_unique<WebOSHost>("127.0.0.5");
  WebOSHost on("127.0.0.6");
  HeardSearch search(network);
  constexpr int kLeaseSec = SSDPDiscoveryProvider::kMinLeaseSec;
  const std::string offAt = off->location("off");
  const std::string onAt = on.location("on");
  const auto announce = [&] {
    search.hear(notify("off", "ssdp:alive", offAt, kLeaseSec), "127.0.0.5");
    search.hear(notify("on", "ssdp:alive", onAt, kLeaseSec), "127.0.0.6");
  };
  announce();
  ASSERT_TRUE(runUntil([&] { return search.reports->found.size() == 2; }, 10000));
  off.reset();
  const int64_t offNs = hostTimeNs();
  int64_t lostNs = 0;
  const auto lost = [&](const std::string& uuid) {
    return std::any_of(search.reports->lost.begin(), search.reports->lost.end(),
                       [&](const ServiceDescription& s) { return s.UUID == uuid; });
  };
  while (hostTimeNs() - offNs < 2 * kLeaseSec * kNsPerSec) {
    announce();
    runUntil([] { return false; }, 500);
    if (!lostNs && lost("off")) lostNs = hostTimeNs();
  }
  ASSERT_NE(lostNs, 0) << "the switched-off TV is still found";
  std::cout << "switched off, lost within " << (lostNs - offNs) / kNsPerMs << " ms (lease "
            << kLeaseSec << " s); the TV that answers was asked " << on.server->requests().size()
            << " times\n";
  EXPECT_LE(lostNs - offNs, kLeaseSec * kNsPerSec);
  EXPECT_FALSE(lost("on"));
}

// One host lists 16 webOS TVs and says byebye for each, its known Locations
// silent, so that checks of its machine's TVs wait. The user's TV then
// moves (its old Location stops answering, it announces a new one on its
// own address) and later says byebye: each is checked and believed,
// whatever the host's checks hold.
TEST_F(SSDPDiscoveryClaimsTest, OneHostsSixteenClaimsLeaveTheTVsOwnChecked) {
  if (!RunInPrivateNetwork(Topology::kLoopback)) return;
  test::NetworkThread network;
  WebOSHost hostile("127.0.0.2"), tv("127.0.0.1"), movedTV("127.0.0.1");
  HeardSearch search(network);
  search.hear(answer("tv-1", tv.location("tv-1")), "127.0.0.1");
  ASSERT_TRUE(runUntil([&] { return search.reports->found.size() == 1; }, 10000));
  findTVs(search, hostile, "127.0.0.2", 16);

  *hostile.silent = true;
  for (int i = 0; i < 16; ++i)
    search.hear(notify("127.0.0.2-tv-" + std::to_string(i), "ssdp:byebye", ""), "127.0.0.2");

  // The TV restarts on another port; its old Location is closed.
  tv.server.reset();
  search.hear(notify("tv-1", "ssdp:alive", movedTV.location("tv-1")), "127.0.0.1");
  ASSERT_TRUE(runUntil(
      [&] {
        return !search.reports->lost.empty() && search.reports->found.size() == 18 &&
               search.reports->found.back().commandURL == movedTV.location("tv-1");
      },
      20000))
      << "lost " << search.reports->lost.size() << ", found " << search.reports->found.size();
  EXPECT_EQ(search.reports->lost[0].UUID, "tv-1");

  // It goes: its byebye is believed once its Location is closed.
  movedTV.server.reset();
  search.hear(notify("tv-1", "ssdp:byebye", ""), "127.0.0.1");
  const auto tvLost = [&] {
    return std::count_if(search.reports->lost.begin(), search.reports->lost.end(),
                         [](const auto& s) { return s.UUID == "tv-1"; });
  };
  ASSERT_TRUE(runUntil([&] { return tvLost() == 2; }, 20000)) << tvLost();
  for (const auto& s : search.provider->foundServices()) EXPECT_NE(s.UUID, "tv-1");
}

// ---- a stop and a new start ----

// A description fetch started before stopDiscovery(), whose answer the TV's
// host holds until the next run's fetch of the same Location is under way,
// ends nothing of the next run: its TV is found once, as the next run's own
// answer describes it. A byebye's check set before the stop is not made in
// the next run.
TEST_F(SSDPDiscoveryProviderTest, AStoppedRunsLateAnswerChangesNothingOfTheNextRun) {
  if (!RunInPrivateNetwork(Topology::kLoopback)) return;
  test::NetworkThread network;
  // Request n (from 1) is held by gates[n - 1], then answered as "Run n".
  std::vector<std::unique_ptr<test::Gate>> gates;
  gates.reserve(2);
  for (int i = 0; i < 2; ++i) gates.push_back(std::make_unique<test::Gate>(false));
  std::atomic<size_t> served{0};
  std::atomic<size_t> arrived{0};
  test::LoopbackHttpServer tv([&](const test::RecordedRequest&) -> test::CannedResponse {
    const size_t n = ++arrived;
    if (n <= gates.size()) gates[n - 1]->pass();
    std::string body = describedAs("tv-1");
    body.replace(body.find("Living room"), 11, "Run " + std::to_string(n));
    ++served;
    return {200, {{"Content-Type", "text/xml"}}, body};
  });
  const std::string location = tv.baseURL() + "/tv.xml";
  HeardSearch search(network);
  search.provider->startDiscovery();
  search.hear(answer("tv-1", location), "127.0.0.1");
  ASSERT_TRUE(test::waitUntil([&] { return gates[0]->waiting(); }));

  search.provider->stopDiscovery();
  search.provider->startDiscovery();
  search.hear(answer("tv-1", location), "127.0.0.1");
  ASSERT_TRUE(test::waitUntil([&] { return gates[1]->waiting(); }));
  EXPECT_EQ(search.provider->pendingCount(), 1u) << "the next run's fetch alone";
  // The stopped run's answer comes first.
  gates[0]->open();
  ASSERT_TRUE(test::waitUntil([&] { return served >= 1; }));
  gates[1]->open();
  ASSERT_TRUE(runUntil([&] { return !search.reports->found.empty(); }, 10000));
  ASSERT_TRUE(runUntil([&] { return search.provider->pendingCount() == 0; }, 10000));
  drain();
  ASSERT_EQ(search.reports->found.size(), 1u);
  EXPECT_EQ(search.reports->found[0].friendlyName, "Run 2");
  const auto found = search.provider->foundServices();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].friendlyName, "Run 2");

  // A byebye's check waits kIdentityCheckDelayNs; the search stops and
  // starts again meanwhile and finds the TV at another Location. The next
  // run's own byebye is checked there, and the stopped run's check asks
  // nothing (nor ends the next run's check of the same UUID).
  test::LogCapture log;
  search.hear(notify("tv-1", "ssdp:byebye", ""), "127.0.0.2");
  search.provider->stopDiscovery();
  search.provider->startDiscovery();
  const std::string moved = tv.baseURL() + "/moved.xml";
  search.hear(answer("tv-1", moved), "127.0.0.1");
  ASSERT_TRUE(runUntil([&] { return search.reports->found.size() == 2; }, 10000));
  search.hear(notify("tv-1", "ssdp:byebye", ""), "127.0.0.3");
  const std::string refused =
      "a byebye for webOS TV tv-1 (from 127.0.0.3) refused: it still answers at " + moved;
  ASSERT_TRUE(runUntil([&] { return log.contains(refused); }, 10000)) << log.text();
  const auto requests = tv.requests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const auto& r) { return r.target == "/tv.xml"; }),
            2)
      << "the stopped run's check was made";
  drain();
  EXPECT_TRUE(search.reports->lost.empty());
  ASSERT_EQ(search.provider->foundServices().size(), 1u);
  EXPECT_EQ(search.provider->foundServices()[0].commandURL, moved);
}

// ---- what the search remembers of a TV ----

// The TV's holder, remembered from an earlier run, is kept whatever other
// machines' TVs fill the holders' table, when the TV is kept: by the
// search's predicate, or by default while its start sequence is under way
// (known by its DLNA face, at its host). Another machine's copy of its UUID
// is then refused while the TV answers at its location, and the TV is found
// there. A TV not kept gives its place in the full table, and the copy is
// found (the table's bound is small here; it is kMaxHolders in the app).
TEST_F(SSDPDiscoveryClaimsTest, AKeptTVsRememberedHolderOutlastsOtherMachinesTVs) {
  if (!RunInPrivateNetwork(Topology::kLoopback)) return;
  test::NetworkThread network;
  constexpr size_t kHolders = 4;
  enum class Kept { kByPredicate, kStarting, kNot };
  const struct {
    const char* name;
    Kept kept;
    const char* found;  // where the TV's UUID is found
  } rows[] = {{"kept by the predicate", Kept::kByPredicate, "127.0.0.1"},
              {"its start sequence under way", Kept::kStarting, "127.0.0.1"},
              {"not kept", Kept::kNot, "127.0.0.9"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WebOSHost tv("127.0.0.1"), copy("127.0.0.9");
    HeardSearch search(network);
    search.provider = SSDPDiscoveryProvider::create(network.io(), kHolders);
    search.provider->setDelegate(search.reports);
    if (row.kept != Kept::kStarting)
      search.provider->setKeptUUIDs([kept = row.kept == Kept::kByPredicate](std::string_view uuid) {
        return kept && uuid == "tv-1";
      });
    auto dlnaFace = std::make_shared<KSTNRendererDevice>();
    dlnaFace->setUuid("dlna-face-of-tv-1");
    dlnaFace->setHost("127.0.0.1");
    if (row.kept == Kept::kStarting) KSTNStartingTVs::noteStep(dlnaFace);
    search.provider->rememberHolder("tv-1", "127.0.0.1", tv.location("tv-1"));
    search.provider->startDiscovery();
    // One TV of each of kHolders other machines: a holder more than the table holds.
    std::vector<std::unique_ptr<WebOSHost>> others;
    for (size_t m = 0; m < kHolders; ++m) {
      const std::string address = "127.0.0." + std::to_string(m + 2);
      others.push_back(std::make_unique<WebOSHost>(address));
      search.hear(answer(address + "-tv", others.back()->location(address + "-tv")), address);
      ASSERT_TRUE(runUntil([&] { return search.reports->found.size() == m + 1; }, 10000));
    }
    search.hear(notify("tv-1", "ssdp:alive", copy.location("tv-1")), "127.0.0.9");
    ASSERT_TRUE(runUntil(
        [&] {
          return std::any_of(search.reports->found.begin(), search.reports->found.end(),
                             [](const auto& s) { return s.UUID == "tv-1"; });
        },
        10000));
    ASSERT_TRUE(runUntil([&] { return search.provider->pendingCount() == 0; }, 10000));
    drain();
    for (const auto& s : search.reports->found)
      if (s.UUID == "tv-1") EXPECT_EQ(s.address, row.found);
    search.provider->stopDiscovery();
    KSTNStartingTVs::clear(*dlnaFace);
    drain();
  }
}

// ---- a hostile machine on the TV's network ----

// The scripted webOS TV (libgssdp) on the TV's side of a kHostileLan run:
// switched on when made, serving its description on a port of its own each
// time; switched off (its byebye sent) when destroyed.
class SwitchedOnTV {
 public:
  // `httpPort` 0: a free port each time.
  SwitchedOnTV(const test::TestCertificate& cert, const std::string& uuid, int httpPort = 0) {
    static int started = 0;
    log_ = test::freshDirectory("webos-tv-" + std::to_string(++started)) / "tv.log";
    pid_ = test::SpawnInRendererNamespace(
        "/usr/bin/python3 " +
        test::shellQuote(std::string(KST_TEST_SOURCE_DIR) + "/tests/support/webos_tv_peer.py") +
        " --cert " + test::shellQuote(cert.cert.string()) + " --key " +
        test::shellQuote(cert.key.string()) + " --address " + test::kRendererAddress +
        " --ssdp-iface " + test::kRendererInterface + " --ssdp-uuid " + uuid +
        " --ssdp-http-port " + std::to_string(httpPort) + " > " + test::shellQuote(log_.string()) +
        " 2>&1");
  }
  ~SwitchedOnTV() {
    if (pid_ > 0) test::StopProcess(pid_);
  }
  SwitchedOnTV(const SwitchedOnTV&) = delete;
  SwitchedOnTV& operator=(const SwitchedOnTV&) = delete;
  bool started() const { return pid_ > 0; }
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
};

// The hostile machine of a kHostileLan run: the first `count` addresses of
// its one interface (added before), each serving "/<uuid>.xml" as `serve`
// says, and a socket that announces from any of them.
class HostileMachine {
 public:
  using Serve = std::function<test::CannedResponse(int address, const std::string& uuid)>;
  HostileMachine(int count, const Serve& serve) {
    addresses_ = test::HostileAddresses(count);
    std::thread([&] {
      test::EnterNamespace inside(test::HostileNamespace());
      if (!inside.ok()) return;
      for (int a = 0; a < count; ++a)
        servers_.push_back(std::make_unique<test::LoopbackHttpServer>(
            [serve, a, off = off_](const test::RecordedRequest& r) -> test::CannedResponse {
              if (*off) {
                test::CannedResponse closed;
                closed.closeWithoutAnswer = true;
                return closed;
              }
              const size_t end = r.target.rfind(".xml");
              if (end == std::string::npos || end < 2) return {404};
              return serve(a, r.target.substr(1, end - 1));
            },
            test::ServerOptions{.address = addresses_[static_cast<size_t>(a)]}));
      peer_ = std::make_unique<Peer>();
    }).join();
  }
  bool ok() const { return peer_ && servers_.size() == addresses_.size(); }
  // Nothing answers at its locations any more: each connection is closed
  // at once, as a port nobody listens on refuses it. (Its servers stay:
  // their sockets may be held by a process spawned since.)
  void switchOff() { *off_ = true; }
  const std::string& address(int a) const { return addresses_[static_cast<size_t>(a)]; }
  bool holds(const std::string& address) const {
    return std::find(addresses_.begin(), addresses_.end(), address) != addresses_.end();
  }
  std::string location(int a, const std::string& uuid) const {
    return servers_[static_cast<size_t>(a)]->baseURL() + "/" + uuid + ".xml";
  }
  void announce(int a, const std::string& uuid, int maxAgeSec = 0) {
    peer_->sendTo(notify(uuid, "ssdp:alive", location(a, uuid), maxAgeSec), "239.255.255.250", 1900,
                  address(a).c_str());
  }

 private:
  std::vector<std::string> addresses_;
  std::shared_ptr<std::atomic<bool>> off_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::unique_ptr<test::LoopbackHttpServer>> servers_;
  std::unique_ptr<Peer> peer_;
};

class SSDPDiscoveryHostileLanTest : public SSDPDiscoveryProviderTest {
 protected:
  // Runs the main queue with its clock kept to real time (the searches
  // every 10 s) until `pred` holds or `boundNs` passed; the real time taken.
  std::optional<int64_t> pump(const std::function<bool()>& pred, int64_t boundNs) {
    const int64_t start = Clock::system().nowNs();
    while (Clock::system().nowNs() - start < boundNs) {
      if (pred()) return Clock::system().nowNs() - start;
      advance(100 * kNsPerMs, 10 * kNsPerMs);
      runUntil(pred, 100);
    }
    if (pred()) return Clock::system().nowNs() - start;
    return std::nullopt;
  }
};

// A hostile machine on the TV's network (one link-layer address, many IP
// addresses) tries three ways to keep the user's webOS TV from being found
// when it is switched on; each time the TV is found within 30 s, and no
// copy of it from the hostile machine ever is.
TEST_F(SSDPDiscoveryHostileLanTest, AHostileMachineKeepsNoWebOSTVFromBeingFound) {
  if (!RunInPrivateNetwork(Topology::kHostileLan, 300)) return;
  constexpr int64_t kFoundWithinNs = 30 * kNsPerSec;
  constexpr int kLeaseSec = 10;
  const std::string tvUUID = "living-room-webos-tv";
  const auto cert = test::makeSelfSigned("webos-hostile-lan", "webOS TV");
  // A description sent one byte every 100 ms: longer than the fetch's bound.
  const auto trickled = [](const std::string& uuid) {
    test::CannedResponse answer{200, {{"Content-Type", "text/xml"}}, describedAs(uuid)};
    answer.trickleIntervalMs = 100;
    return answer;
  };
  const auto whole = [](const std::string& uuid) {
    return test::CannedResponse{200, {{"Content-Type", "text/xml"}}, describedAs(uuid)};
  };
  const struct Attack {
    const char* name;
    int addresses;
    HostileMachine::Serve serve;
    // Sent every 50 ms, `round` counting from 0.
    std::function<void(HostileMachine&, size_t round)> send;
    bool foundBefore;  // the TV was found, then switched off, before the attack
    // The attack stops once the TV is found and the hostile machine goes
    // silent: its devices are lost once their leases end and their
    // locations, asked, do not answer.
    bool expires;
  } attacks[] = {
      {"ten UUIDs of one address, their descriptions trickled", 1,
       [&](int, const std::string& uuid) { return trickled(uuid); },
       [](HostileMachine& m, size_t) {
         for (int i = 0; i < 10; ++i) m.announce(0, "trickled-" + std::to_string(i));
       },
       false, false},
      {"the TV's UUID 20 times a second, trickled and answered as the TV", 2,
       [&](int a, const std::string& uuid) { return a == 0 ? trickled(uuid) : whole(uuid); },
       [&](HostileMachine& m, size_t round) { m.announce(static_cast<int>(round % 2), tvUUID); },
       true, false},
      {"256 devices of one machine from 32 addresses", 32,
       [&](int, const std::string& uuid) { return whole(uuid); },
       [&](HostileMachine& m, size_t round) {
         // Each device every 800 ms.
         for (size_t d = (round % 16) * 16; d < (round % 16) * 16 + 16; ++d)
           m.announce(static_cast<int>(d % 32), "many-" + std::to_string(d), kLeaseSec);
       },
       false, true},
  };
  ASSERT_TRUE(test::AddHostileAddresses(32));
  test::NetworkThread network;
  for (const auto& attack : attacks) {
    SCOPED_TRACE(attack.name);
    HostileMachine hostile(attack.addresses, attack.serve);
    ASSERT_TRUE(hostile.ok());
    auto reports = std::make_shared<Reports>();
    auto provider = SSDPDiscoveryProvider::create(network.io());
    provider->setDelegate(reports);
    provider->startDiscovery();
    const auto tvFound = [&] {
      return std::any_of(reports->found.begin(), reports->found.end(), [&](const auto& s) {
        return s.UUID == tvUUID && s.address == test::kRendererAddress;
      });
    };
    if (attack.foundBefore) {
      auto tv = std::make_unique<SwitchedOnTV>(cert, tvUUID);
      ASSERT_TRUE(pump(tvFound, 60 * kNsPerSec)) << tv->log();
      tv.reset();  // its byebye, then its Location is silent
      ASSERT_TRUE(pump([&] { return !reports->lost.empty(); }, 20 * kNsPerSec));
      reports->found.clear();
    }

    std::atomic<bool> stop{false};
    std::thread attacking([&] {
      for (size_t round = 0; !stop; ++round) {
        attack.send(hostile, round);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    // The hostile machine holds what it can before the TV comes.
    pump([] { return false; }, 3 * kNsPerSec);
    const SwitchedOnTV tv(cert, tvUUID);
    EXPECT_TRUE(tv.started());
    const auto found = pump(tvFound, kFoundWithinNs);
    EXPECT_TRUE(found) << "not found within 30 s of switching on\n" << tv.log();
    std::printf("[ FOUND    ] %s: the TV %s after %lld ms (bound %lld ms)\n", attack.name,
                found ? "found" : "not found",
                static_cast<long long>(found.value_or(kFoundWithinNs) / kNsPerMs),
                static_cast<long long>(kFoundWithinNs / kNsPerMs));
    for (const auto& s : reports->found)
      EXPECT_FALSE(s.UUID == tvUUID && hostile.holds(s.address.value_or("")))
          << "the hostile machine's copy was found at " << s.commandURL.value_or("");
    const auto hostileFound = [&] {
      const auto all = provider->foundServices();
      return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const auto& s) {
        return hostile.holds(s.address.value_or(""));
      }));
    };
    EXPECT_LE(hostileFound(), SSDPDiscoveryProvider::kMaxFoundPerMachine);

    stop = true;
    attacking.join();
    if (attack.expires) {
      hostile.switchOff();
      const size_t held = hostileFound();
      // A lease, then the checks of its locations (each failing at once, at
      // its machine's turns, four at a time).
      const int64_t boundNs = (kLeaseSec + 10) * kNsPerSec;
      const auto expired = pump([&] { return hostileFound() == 0; }, boundNs);
      EXPECT_TRUE(expired) << hostileFound() << " of the hostile machine's devices still found";
      const auto fromHostile = [&](const std::vector<ServiceDescription>& reported) {
        return std::count_if(reported.begin(), reported.end(),
                             [&](const auto& s) { return hostile.holds(s.address.value_or("")); });
      };
      // The records go first, then each loss is posted to the main queue: the
      // last reports may still be on their way when the list is empty.
      pump([&] { return fromHostile(reports->lost) >= fromHostile(reports->found); },
           5 * kNsPerSec);
      drain();
      EXPECT_GT(held, 0u);
      EXPECT_EQ(fromHostile(reports->lost), fromHostile(reports->found)) << "each reported lost";
      EXPECT_EQ(provider->foundServices().size(), 1u) << "the TV stays";
      std::printf(
          "[ EXPIRED  ] %s: %zu devices %s %lld ms after the attack ended "
          "(lease %d s)\n",
          attack.name, held, expired ? "lost" : "not lost",
          static_cast<long long>(expired.value_or(boundNs) / kNsPerMs), kLeaseSec);
    }
    provider->stopDiscovery();
    drain();
  }
}

// The scripted TV's description (webos_tv_peer.py), as a copy of it serves it.
std::string scriptedTVDescription(const std::string& uuid) {
  const auto printed = test::runCommand(
      {"/usr/bin/python3", std::string(KST_TEST_SOURCE_DIR) + "/tests/support/webos_tv_peer.py",
       "--print-description", uuid});
  EXPECT_EQ(printed.status, 0) << printed.output;
  return printed.output;
}

// The webOS search of a new run of the app, told the TVs the last runs
// remembered, as the LG finder tells it.
class SSDPDiscoveryRememberedTest : public SSDPDiscoveryHostileLanTest {
 protected:
  static constexpr int kTVHttpPort = 1754;
  static std::string tvLocation() {
    return "http://" + std::string(test::kRendererAddress) + ":" + std::to_string(kTVHttpPort) +
           "/description.xml";
  }
  static KSTNRememberedDevices known(KSTNRememberedDevices::MachineOf machineOf = {}) {
    return {LGTVWSFinder::kKnownDevicesKey, LGTVWSFinder::kMaxRememberedDevices,
            std::move(machineOf)};
  }
  // An earlier run: the TV switched on, found and remembered with its
  // machine, then switched off.
  void rememberFromAnEarlierRun(test::NetworkThread& network, const test::TestCertificate& cert,
                                const std::string& uuid) {
    Settings::standard().remove(LGTVWSFinder::kKnownDevicesKey);
    auto reports = std::make_shared<Reports>();
    auto earlier = SSDPDiscoveryProvider::create(network.io());
    earlier->setDelegate(reports);
    earlier->startDiscovery();
    auto tv = std::make_unique<SwitchedOnTV>(cert, uuid, kTVHttpPort);
    ASSERT_TRUE(pump([&] { return !reports->found.empty(); }, 60 * kNsPerSec)) << tv->log();
    auto record = known([&](std::string_view ip) { return earlier->machineOf(ip); });
    for (const auto& s : reports->found)
      record.remember(s.UUID.value_or(""), s.commandURL.value_or(""), s.modelName, s.friendlyName);
    tv.reset();
    earlier->stopDiscovery();
    drain();
  }
  // This run's search, told each remembered TV's machine.
  std::shared_ptr<SSDPDiscoveryProvider> startSearch(test::NetworkThread& network,
                                                     const std::shared_ptr<Reports>& reports) {
    auto provider = SSDPDiscoveryProvider::create(network.io());
    provider->setDelegate(reports);
    const auto holders = known().holders();
    EXPECT_EQ(holders.size(), 1u);
    for (const auto& h : holders) {
      EXPECT_EQ(h.location, tvLocation());
      EXPECT_EQ(h.machine.rfind("ll:", 0), 0u) << h.machine;
      provider->rememberHolder(h.uuid, h.machine, h.location);
    }
    provider->startDiscovery();
    return provider;
  }
  // Whether the TV's UUID is found at its own Location.
  bool foundAtTheTV(const SSDPDiscoveryProvider& provider, const std::string& uuid) {
    const auto all = provider.foundServices();
    return std::any_of(all.begin(), all.end(), [&](const auto& s) {
      return s.UUID == uuid && s.address == test::kRendererAddress && s.commandURL == tvLocation();
    });
  }
};

// The TV was found in an earlier run. The app starts while it is off, and
// another machine announces the TV's UUID from its own address, its
// description that of the TV: for a few seconds, or past the time after
// which a silent holder's UUID may be listed elsewhere (then the copy may
// be found meanwhile). The TV, switched on, is found at its own Location
// within 30 s, and its UUID stays on it at every sample after: the copy is
// never found again while the TV answers.
TEST_F(SSDPDiscoveryRememberedTest, ARememberedTVIsFoundAtItsOwnLocationWhateverACopyAnnounces) {
  if (!RunInPrivateNetwork(Topology::kHostileLan, 280)) return;
  constexpr int64_t kFoundWithinNs = 30 * kNsPerSec;
  constexpr int64_t kWatchNs = 20 * kNsPerSec;
  const std::string tvUUID = "remembered-webos-tv";
  const auto cert = test::makeSelfSigned("webos-remembered", "webOS TV");
  ASSERT_TRUE(test::AddHostileAddresses(1));
  test::NetworkThread network;
  rememberFromAnEarlierRun(network, cert, tvUUID);
  if (HasFatalFailure()) return;
  const struct {
    const char* name;
    int64_t offNs;     // how long the copy announces before the TV is switched on
    bool copyMayShow;  // the TV's location silent long enough to list the copy meanwhile
  } rows[] = {
      {"switched on 3 s after the start", 3 * kNsPerSec, false},
      {"off past the holder's silence", upnp::UUIDHolders::kSilenceNs + 5 * kNsPerSec, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto reports = std::make_shared<Reports>();
    auto provider = startSearch(network, reports);
    HostileMachine copy(1, [copied = scriptedTVDescription(tvUUID)](int, const std::string&) {
      return test::CannedResponse{200, {{"Content-Type", "text/xml"}}, copied};
    });
    ASSERT_TRUE(copy.ok());
    std::atomic<bool> stop{false};
    std::thread announcing([&] {
      while (!stop) {
        copy.announce(0, tvUUID);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    const auto copyFound = [&] {
      return std::count_if(reports->found.begin(), reports->found.end(), [&](const auto& s) {
        return s.UUID == tvUUID && copy.holds(s.address.value_or(""));
      });
    };
    pump([] { return false; }, row.offNs);
    const auto copiesBefore = copyFound();
    if (!row.copyMayShow) EXPECT_EQ(copiesBefore, 0) << "the copy was found while the TV was off";

    auto tv = std::make_unique<SwitchedOnTV>(cert, tvUUID, kTVHttpPort);
    const auto found = pump([&] { return foundAtTheTV(*provider, tvUUID); }, kFoundWithinNs);
    EXPECT_TRUE(found) << "not found at its Location within 30 s of switching on\n" << tv->log();
    std::printf(
        "[ FOUND    ] %s: the remembered TV %s after %lld ms (bound %lld ms); the copy "
        "found %ld times before\n",
        row.name, found ? "found" : "not found",
        static_cast<long long>(found.value_or(kFoundWithinNs) / kNsPerMs),
        static_cast<long long>(kFoundWithinNs / kNsPerMs), static_cast<long>(copiesBefore));
    int samples = 0, elsewhere = 0;
    pump(
        [&] {
          ++samples;
          elsewhere += !foundAtTheTV(*provider, tvUUID);
          return false;
        },
        kWatchNs);
    EXPECT_EQ(elsewhere, 0) << "samples without the TV at its Location, of " << samples;
    EXPECT_EQ(copyFound(), copiesBefore) << "the copy was found while the TV answers";
    std::printf("[ HELD     ] %s: the TV's UUID on the TV at %d of %d samples over %lld ms\n",
                row.name, samples - elsewhere, samples,
                static_cast<long long>(kWatchNs / kNsPerMs));
    stop = true;
    announcing.join();
    tv.reset();
    provider->stopDiscovery();
    drain();
  }
}

// The TV was found in an earlier run. Datagrams forged with the TV's address
// and UUID, each naming a new closed port of it, come 200 a second while the
// TV is switched on and off at its Location: once found in this run and
// switched off, once off since the app started. Switched on, it is found
// within 30 s.
TEST_F(SSDPDiscoveryRememberedTest, AForgedFloodAtTheTVsAddressKeepsNoRememberedTVOut) {
  if (!RunInPrivateNetwork(Topology::kHostileLan, 300)) return;
  constexpr int64_t kFoundWithinNs = 30 * kNsPerSec;
  const std::string tvUUID = "remembered-webos-tv";
  const auto cert = test::makeSelfSigned("webos-forged", "webOS TV");
  test::NetworkThread network;
  rememberFromAnEarlierRun(network, cert, tvUUID);
  if (HasFatalFailure()) return;
  const struct {
    const char* name;
    bool foundFirst;  // found in this run, then switched off amid the flood
  } rows[] = {{"found, then switched off and on", true}, {"off since the start", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto reports = std::make_shared<Reports>();
    auto provider = startSearch(network, reports);
    std::unique_ptr<SwitchedOnTV> tv;
    if (row.foundFirst) {
      tv = std::make_unique<SwitchedOnTV>(cert, tvUUID, kTVHttpPort);
      ASSERT_TRUE(pump([&] { return foundAtTheTV(*provider, tvUUID); }, 60 * kNsPerSec))
          << tv->log();
    }
    const test::ForgedSsdp forged(test::ForgedDatagrams{
        .messages = {{test::kRendererAddress, tvUUID,
                      "http://" + std::string(test::kRendererAddress) + ":{port}/description.xml"}},
        .perSecond = 200,
        .seconds = 120,
        .type = kType});
    ASSERT_TRUE(forged.ok()) << forged.log();
    pump([] { return false; }, 2 * kNsPerSec);
    if (tv) {
      tv.reset();  // its byebye; its Location is closed
      ASSERT_TRUE(pump([&] { return !reports->lost.empty(); }, 20 * kNsPerSec));
    }
    pump([] { return false; }, 3 * kNsPerSec);
    tv = std::make_unique<SwitchedOnTV>(cert, tvUUID, kTVHttpPort);
    const auto found = pump([&] { return foundAtTheTV(*provider, tvUUID); }, kFoundWithinNs);
    EXPECT_TRUE(found) << "not found within 30 s of switching on\n" << tv->log();
    std::printf(
        "[ FOUND    ] %s: the TV %s after %lld ms (bound %lld ms), %zu forged "
        "datagrams sent\n",
        row.name, found ? "found" : "not found",
        static_cast<long long>(found.value_or(kFoundWithinNs) / kNsPerMs),
        static_cast<long long>(kFoundWithinNs / kNsPerMs), forged.sent());
    EXPECT_GT(forged.sent(), 1000u) << forged.log();
    tv.reset();
    provider->stopDiscovery();
    drain();
  }
}

}  // namespace
}  // namespace kst
