// Asking one machine where its devices are: scripted answering peers on
// loopback addresses of their own (127.0.0.x), the rate in virtual time.
#include "KSTNDLNA/UPnP/MachineSearches.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <vector>

#include "support/Commands.h"
#include "support/Gmediarender.h"
#include "support/NetworkThread.h"
#include "support/PrivateNetwork.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"

namespace kst::upnp {
namespace {

using kst::test::NetworkThread;
using kst::test::waitUntil;

// A UDP socket on one loopback address: the asked machine, or another host.
class LoopbackPeer {
 public:
  explicit LoopbackPeer(const char* address) : address_(address) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackPeer() { ::close(fd_); }
  uint16_t port() const { return port_; }

  struct Datagram {
    std::string payload;
    uint16_t fromPort = 0;
  };
  std::optional<Datagram> receive(int timeoutMs = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    char buf[9000];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    return Datagram{std::string(buf, static_cast<size_t>(n)), ntohs(from.sin_port)};
  }
  void sendTo(const std::string& payload, uint16_t port, const char* to = "127.0.0.1") {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, to, &a.sin_addr);
    (void)::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a),
                   sizeof a);
  }

 private:
  std::string address_;
  int fd_ = -1;
  uint16_t port_ = 0;
};

std::string answer(const std::string& location, int status = 200) {
  return "HTTP/1.1 " + std::to_string(status) +
         " OK\r\nCACHE-CONTROL: max-age=120\r\nEXT:\r\nLOCATION: " + location +
         "\r\nST: upnp:rootdevice\r\nUSN: uuid:tv-1::upnp:rootdevice\r\n\r\n";
}

// What the handlers of one search saw, from the network thread.
struct Seen {
  std::mutex mutex;
  std::vector<MachineSearches::Answer> answers;
  std::optional<size_t> ended;
  MachineSearches::Handlers handlers() {
    return {[this](const MachineSearches::Answer& a) {
              std::lock_guard lock(mutex);
              answers.push_back(a);
            },
            [this](size_t locations) {
              std::lock_guard lock(mutex);
              ended = locations;
            }};
  }
  bool hasEnded() {
    std::lock_guard lock(mutex);
    return ended.has_value();
  }
  std::vector<std::string> locations() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& a : answers) out.push_back(a.location);
    return out;
  }
};

MachineSearches::Limits limitsFor(const LoopbackPeer& peer) {
  MachineSearches::Limits limits;
  limits.port = peer.port();
  limits.windowNs = 500 * kNsPerMs;
  return limits;
}

TEST(MachineSearchesTest, SendsAStandardSearchFromAFreshPortToTheMachineItself) {
  NetworkThread network;
  LoopbackPeer tv("127.0.0.2");
  auto searches = MachineSearches::create(network.io(), Clock::system(), limitsFor(tv));
  std::set<uint16_t> ports;
  for (int i = 0; i < 3; ++i) {
    Seen seen;
    ASSERT_EQ(
        searches->ask("127.0.0.2", "tv-" + std::to_string(i), "upnp:rootdevice", seen.handlers()),
        MachineSearches::Verdict::kAsked);
    auto request = tv.receive();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->payload,
              "M-SEARCH * HTTP/1.1\r\nHost: 239.255.255.250:1900\r\nMAN: "
              "\"ssdp:discover\"\r\nMX: 1\r\nST: upnp:rootdevice\r\n\r\n");
    EXPECT_NE(request->fromPort, kSsdpPort);
    ports.insert(request->fromPort);
    ASSERT_TRUE(waitUntil([&] { return seen.hasEnded(); }));
  }
  // Each search binds a port of its own, drawn at random.
  EXPECT_GE(ports.size(), 2u);
}

TEST(MachineSearchesTest, HandsBackOnlyLocationsOnTheAskedMachineFromIt) {
  NetworkThread network;
  LoopbackPeer tv("127.0.0.2");
  LoopbackPeer other("127.0.0.3");
  auto searches = MachineSearches::create(network.io(), Clock::system(), limitsFor(tv));
  Seen seen;
  ASSERT_EQ(searches->ask("127.0.0.2", "tv", "upnp:rootdevice", seen.handlers()),
            MachineSearches::Verdict::kAsked);
  auto request = tv.receive();
  ASSERT_TRUE(request);
  const uint16_t to = request->fromPort;
  struct Row {
    const char* name;
    LoopbackPeer* from;
    std::string datagram;
  } rows[] = {
      {"another host's answer naming itself", &other, answer("http://127.0.0.3:49152/d.xml")},
      {"another host's answer naming the machine", &other, answer("http://127.0.0.2:1/d.xml")},
      {"the machine naming another host", &tv, answer("http://127.0.0.3:49152/d.xml")},
      {"the machine's error answer", &tv, answer("http://127.0.0.2:2/d.xml", 404)},
      {"the machine's https location", &tv, answer("https://127.0.0.2:3/d.xml")},
      {"a search sent back", &tv, "M-SEARCH * HTTP/1.1\r\nHOST: x\r\nST: ssdp:all\r\n\r\n"},
      {"garbage", &tv, "\x01\x02"},
      {"the machine's answer", &tv, answer("http://127.0.0.2:49152/d.xml")},
      {"the same location again", &tv, answer("http://127.0.0.2:49152/d.xml")},
  };
  for (const auto& row : rows) row.from->sendTo(row.datagram, to);
  ASSERT_TRUE(waitUntil([&] { return seen.hasEnded(); }));
  EXPECT_EQ(seen.locations(), std::vector<std::string>{"http://127.0.0.2:49152/d.xml"});
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(*seen.ended, 1u);
  EXPECT_EQ(seen.answers[0].address, "127.0.0.2");
  EXPECT_EQ(seen.answers[0].usn, "uuid:tv-1::upnp:rootdevice");
  EXPECT_EQ(seen.answers[0].leaseSec, 120);
}

TEST(MachineSearchesTest, ASearchReadsABoundedNumberOfAnswersAndEnds) {
  NetworkThread network;
  LoopbackPeer tv("127.0.0.2");
  auto limits = limitsFor(tv);
  limits.windowNs = 60 * kNsPerSec;  // the bounds end it, not the window
  auto searches = MachineSearches::create(network.io(), Clock::system(), limits);
  struct Row {
    const char* name;
    bool sameLocation;
    size_t locations;
  } rows[] = {
      {"one location answered without end", true, 1},
      {"new locations without end", false, limits.maxLocations},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Seen seen;
    ASSERT_EQ(searches->ask("127.0.0.2", row.name, "upnp:rootdevice", seen.handlers()),
              MachineSearches::Verdict::kAsked);
    auto request = tv.receive();
    ASSERT_TRUE(request);
    for (int i = 0; i < 500; ++i)
      tv.sendTo(
          answer("http://127.0.0.2:" + std::to_string(row.sameLocation ? 80 : 1000 + i) + "/d.xml"),
          request->fromPort);
    ASSERT_TRUE(waitUntil([&] { return seen.hasEnded(); }));
    EXPECT_EQ(seen.locations().size(), row.locations);
    EXPECT_EQ(searches->underWay(), 0u);
  }
}

TEST(MachineSearchesTest, EachMachineIsAskedAtItsRateAndSearchesAreBoundedInAll) {
  NetworkThread network;
  ManualClock clock;
  LoopbackPeer tv("127.0.0.2");
  auto limits = limitsFor(tv);
  limits.windowNs = 60 * kNsPerSec;  // every search stays under way
  limits.maxUnderWay = 6;
  auto searches = MachineSearches::create(network.io(), clock, limits);
  using V = MachineSearches::Verdict;
  Seen seen;
  auto ask = [&](const std::string& address, const std::string& machine) {
    return searches->ask(address, machine, "upnp:rootdevice", seen.handlers());
  };
  // A machine of two addresses: its burst, then one an interval.
  EXPECT_EQ(ask("127.0.0.2", "ll:tv"), V::kAsked);
  EXPECT_EQ(ask("127.0.0.2", "ll:tv"), V::kUnderWay);
  EXPECT_EQ(ask("127.0.0.5", "ll:tv"), V::kAsked);
  EXPECT_EQ(ask("127.0.0.6", "ll:tv"), V::kRateBound);
  // Another machine is asked meanwhile.
  EXPECT_EQ(ask("127.0.0.7", "ll:other"), V::kAsked);
  clock.advance(MachineRates::kSearchIntervalNs - 1);
  EXPECT_EQ(ask("127.0.0.6", "ll:tv"), V::kRateBound);
  clock.advance(1);
  EXPECT_EQ(ask("127.0.0.6", "ll:tv"), V::kAsked);
  EXPECT_EQ(ask("127.0.0.8", "ll:tv"), V::kRateBound);
  // A rested machine has its burst back, no more.
  clock.advance(100 * MachineRates::kSearchIntervalNs);
  EXPECT_EQ(ask("127.0.0.8", "ll:tv"), V::kAsked);
  EXPECT_EQ(ask("127.0.0.9", "ll:tv"), V::kAsked);
  EXPECT_EQ(searches->underWay(), 6u);
  EXPECT_EQ(ask("127.0.0.10", "ll:new"), V::kFull);
  EXPECT_EQ(ask("not an address", "ll:new"), V::kInvalid);
  EXPECT_EQ(ask("239.255.255.250", "ll:new"), V::kInvalid);
  // Stopped: nothing more is asked, and no handler is called.
  searches->stop();
  EXPECT_EQ(searches->underWay(), 0u);
  EXPECT_EQ(ask("127.0.0.10", "ll:new"), V::kInvalid);
  std::lock_guard lock(seen.mutex);
  EXPECT_FALSE(seen.ended);
}

// Nothing asked before a stop is sent after it, and no answer to a search
// of a stopped run is handed on, though a start came meanwhile. The
// network thread's work runs here, on the test's thread, so that a stop
// lands at the moments that show it: before the posted send, and after the
// answer was read but before its handler ran.
TEST(MachineSearchesTest, NothingAskedBeforeAStopIsSentOrHandedOnAfterIt) {
  boost::asio::io_context io;
  LoopbackPeer tv("127.0.0.2");
  auto limits = limitsFor(tv);
  limits.windowNs = 60 * kNsPerSec;  // the stop ends each search, not the window
  // Rates of its own: it asks "tv" twice within a second, which the app's
  // rates may not allow when another test of this process asked it just
  // before.
  auto searches =
      MachineSearches::create(io, Clock::system(), limits, std::make_shared<MachineRates>());
  using V = MachineSearches::Verdict;

  // Asked, and stopped before the network thread sent it.
  Seen unsent;
  ASSERT_EQ(searches->ask("127.0.0.2", "tv", "upnp:rootdevice", unsent.handlers()), V::kAsked);
  searches->stop();
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(tv.receive(300)) << "sent after the stop";

  // Asked, sent and answered; the answer is read, then the search stops
  // and starts again before the answer's handler runs.
  searches->start();
  io.restart();
  Seen old;
  ASSERT_EQ(searches->ask("127.0.0.2", "tv", "upnp:rootdevice", old.handlers()), V::kAsked);
  io.poll();
  auto request = tv.receive();
  ASSERT_TRUE(request);
  tv.sendTo(answer("http://127.0.0.2:49152/d.xml"), request->fromPort);
  // Queued behind the read of the socket that the next step makes.
  boost::asio::post(io, [&] {
    searches->stop();
    searches->start();
  });
  ASSERT_EQ(io.run_one(), 1u);
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(old.locations().empty()) << "an answer of the stopped run handed on";

  // The new run's searches are sent and answered.
  io.restart();
  Seen next;
  ASSERT_EQ(searches->ask("127.0.0.2", "tv-next", "upnp:rootdevice", next.handlers()), V::kAsked);
  io.poll();
  request = tv.receive();
  ASSERT_TRUE(request);
  tv.sendTo(answer("http://127.0.0.2:49152/d.xml"), request->fromPort);
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(next.locations(), std::vector<std::string>{"http://127.0.0.2:49152/d.xml"});
  searches->stop();
  io.run_for(std::chrono::milliseconds(100));
}

TEST(MachineSearchesTest, ASearchIsSentAtItsMachinesNextRequestTurn) {
  // The machine's fetches spent its burst just now (the other search's, or
  // this one's): the search is a request as they are, and waits for the
  // next turn, a quarter of a second away; its window runs from then.
  NetworkThread network;
  LoopbackPeer tv("127.0.0.2");
  auto rates = std::make_shared<MachineRates>();
  auto searches = MachineSearches::create(network.io(), Clock::system(), limitsFor(tv), rates);
  const int64_t asked = Clock::system().nowNs();
  while (rates->tryTake("ll:tv", asked)) {
  }
  Seen seen;
  ASSERT_EQ(searches->ask("127.0.0.2", "ll:tv", "upnp:rootdevice", seen.handlers()),
            MachineSearches::Verdict::kAsked);
  ASSERT_TRUE(tv.receive());
  EXPECT_GE(Clock::system().nowNs() - asked, MachineRates::kTurnNs - 10 * kNsPerMs);
  // That turn is the search's: no fetch has it.
  EXPECT_FALSE(rates->tryTake("ll:tv", asked + MachineRates::kTurnNs));
  ASSERT_TRUE(waitUntil([&] { return seen.hasEnded(); }));
}

TEST(MachineSearchesTest, AnOffLinkAddressIsNeverAsked) {
  NetworkThread network;
  LoopbackPeer tv("127.0.0.2");
  auto limits = limitsFor(tv);
  limits.offLink = [](std::string_view ip) { return ip == "127.0.0.2"; };
  auto searches = MachineSearches::create(network.io(), Clock::system(), limits,
                                          std::make_shared<MachineRates>());
  using V = MachineSearches::Verdict;
  EXPECT_EQ(searches->ask("127.0.0.2", "127.0.0.2", "upnp:rootdevice", {}), V::kOffLink);
  // Nor any address counted among the off-link senders.
  EXPECT_EQ(searches->ask("127.0.0.3", MachineRates::kOffLinkMachine, "upnp:rootdevice", {}),
            V::kOffLink);
  EXPECT_EQ(searches->underWay(), 0u);
  EXPECT_FALSE(tv.receive(500));
}

TEST(MachineSearchesTest, ASilentMachineEndsItsSearchWithNothing) {
  NetworkThread network;
  LoopbackPeer tv("127.0.0.2");
  auto searches = MachineSearches::create(network.io(), Clock::system(), limitsFor(tv));
  Seen seen;
  ASSERT_EQ(searches->ask("127.0.0.2", "tv", "upnp:rootdevice", seen.handlers()),
            MachineSearches::Verdict::kAsked);
  ASSERT_TRUE(tv.receive());
  ASSERT_TRUE(waitUntil([&] { return seen.hasEnded(); }));
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(*seen.ended, 0u);
  EXPECT_TRUE(seen.answers.empty());
  EXPECT_EQ(searches->underWay(), 0u);
}

// The real peers of the UPnP tests, on two different UPnP stacks, in the
// renderer side of a private network: each answers the standard search
// (HOST naming the group) sent to its own address, with its description's
// location on that address.
TEST(MachineSearchesTest, RealRenderersAnswerASearchSentToTheirOwnAddress) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  namespace fs = std::filesystem;
  const fs::path rygelHome = test::freshDirectory("rygel");
  fs::create_directories(rygelHome / "config");
  std::ofstream(rygelHome / "config" / "rygel.conf")
      << "[general]\nupnp-enabled=true\ninterface=" << test::kRendererInterface
      << "\nport=49510\nenable-transcoding=false\n\n[Playbin]\nenabled=true\n"
         "title=Kestrovia Playbin\n\n[MediaExport]\nenabled=false\n"
         "[Tracker]\nenabled=false\n[Tracker3]\nenabled=false\n"
         "[LMS]\nenabled=false\n[GstLaunch]\nenabled=false\n"
         "[External]\nenabled=false\n[MPRIS]\nenabled=false\n"
         "[Ruih]\nenabled=false\n";
  const fs::path gmediarenderLog = test::testHome() / "gmediarender.log";
  const std::string home = test::shellQuote(rygelHome.string());
  const struct {
    const char* name;
    std::string command;
    std::string location;  // the answers' locations begin so
  } peers[] = {
      {"gmediarender",
       "gmediarender -f 'Smart TV' -I rn0 -p 49494 --gstout-videopipe 'fakesink sync=true' "
       "--gstout-audiopipe 'fakesink sync=true' 2>" +
           test::shellQuote(gmediarenderLog.string()),
       "http://10.77.0.2:49494/"},
      {"rygel",
       "env HOME=" + home + " XDG_CONFIG_HOME=" + home + "/config XDG_CACHE_HOME=" + home +
           "/cache XDG_DATA_HOME=" + home + "/data rygel -c " + home + "/config/rygel.conf >" +
           home + "/rygel.log 2>&1",
       "http://10.77.0.2:49510/"},
  };
  NetworkThread network;
  auto searches = MachineSearches::create(network.io(), Clock::system());
  for (const auto& peer : peers) {
    SCOPED_TRACE(peer.name);
    const pid_t pid = test::SpawnInRendererNamespace(peer.command);
    ASSERT_GT(pid, 0);
    if (std::string(peer.name) == "gmediarender")
      ASSERT_TRUE(test::WaitUntilGmediarenderReady(gmediarenderLog))
          << paths::readFile(gmediarenderLog).value_or("(no log)");
    // Asked until it answers: a peer that has just started may not have
    // joined its SSDP socket yet.
    std::vector<std::string> locations;
    int asked = 0;
    const bool answered = test::waitUntil(
        [&] {
          Seen seen;
          if (searches->ask(test::kRendererAddress, peer.name, "upnp:rootdevice",
                            seen.handlers()) != MachineSearches::Verdict::kAsked)
            return false;
          ++asked;
          EXPECT_TRUE(test::waitUntil([&] { return seen.hasEnded(); }));
          locations = seen.locations();
          return !locations.empty();
        },
        test::kPeerStartNs, 200 * kNsPerMs);
    test::StopProcess(pid);
    ASSERT_TRUE(answered) << peer.name << " answered none of " << asked << " searches";
    for (const auto& location : locations)
      EXPECT_EQ(location.rfind(peer.location, 0), 0u) << location;
    std::printf("[ ANSWERED ] %s: %zu location(s) after %d search(es), first %s\n", peer.name,
                locations.size(), asked, locations.front().c_str());
  }
}

}  // namespace
}  // namespace kst::upnp
