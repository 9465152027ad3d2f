// The library start, the network monitor and the service manager in private
// networks: our side is the control namespace (en0 10.77.0.1), nothing
// reaches the machine's own interfaces. Each test runs in a process of its
// own, so every one starts the library afresh.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "KSTNCommon/FeatureFlags.h"
#include "KSTNCommon/KSTNLogger.h"
#include "KSTNCommon/KSTNNetworking.h"
#include "KSTNCommon/KSTNReachability.h"
#include "KSTNDLNA/Control/KSTNServiceManager.h"
#include "KSTNDLNA/Control/Kestrovia.h"
#include "KSTNDLNA/Control/KestroviaPrivate.h"
#include "KSTNDLNA/Server/KSTNHTTPServer.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/Settings.h"
#include "support/Commands.h"
#include "support/PacketCapture.h"
#include "support/PrivateNetwork.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"

namespace kst {
namespace {

using test::runCommand;

// The services every start brings up, whatever the flags.
const std::vector<std::string> kCoreServices = {"KSTNHTTPServer", "KSTNProxyService",
                                                "KSTNUPnPServiceWrapper"};

// The milliseconds are widened to 64 bits before the multiplication: the longest wait here, 20'000
// ms, is 20'000'000'000 ns and does not fit in 32 bits.
bool waitFor(const std::function<bool()>& pred, int ms) {
  return test::waitUntil(pred, int64_t{ms} * kNsPerMs);
}

// Lets everything already posted to the main queue run.
void drainMainQueue() {
  // The first call returns once the jobs queued before it have run; the second covers jobs which
  // those have posted in turn. A longer chain would need more rounds.
  MainQueue::sync([] {});
  MainQueue::sync([] {});
}

// Keeps the statuses in the order they arrive, repeats included, so a test can compare the whole
// path and not just the last value. The lock is there because the library reports from another
// thread than the one that reads, and statuses() hands out a copy for the same reason.
class Recorder final : public KestroviaDelegate {
 public:
  bool kestroviaStatusChanged(int status) override {
    std::lock_guard lock(mutex_);
    statuses_.push_back(status);
    return true;
  }
  std::vector<int> statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int> statuses_;
};

// Counts three notifications by name. The handlers hold a pointer to this object, so the
// destructor has to take them out of the center before the members go away.
class NotificationCounter {
 public:
  NotificationCounter() {
    for (const char* name : {KSTNNetworking::kAddressChangedNotification,
                             KSTNNetworking::kAvailabilityChangedNotification,
                             KestroviaPrivate::kStatusChangedNotification})
      NotificationCenter::defaultCenter().addObserver(this, name, [this](const Notification& n) {
        std::lock_guard lock(mutex_);
        ++counts_[n.name];
      });
  }
  ~NotificationCounter() { NotificationCenter::defaultCenter().removeObserver(this); }
  // Uses find and not the index operator, which would insert an entry and cannot be used in a
  // const method; a name never seen counts as 0.
  int count(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(name);
    return it == counts_.end() ? 0 : it->second;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    counts_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int> counts_;
};

class ServiceRecorder {
 public:
  ServiceRecorder() {
    KSTNServiceManager::defaultManager().setServiceObserver([this](const std::string& s) {
      std::lock_guard lock(mutex_);
      services_.push_back(s);
    });
  }
  std::vector<std::string> services() const {
    std::lock_guard lock(mutex_);
    return services_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> services_;
};

// Log lines are written through a queue, so it is flushed first; otherwise the newest lines, the
// ones a test looks for, could still be absent from the file.
std::string logText() {
  KSTNLogger::instance().flushQueue();
  return KSTNLogger::instance().logContentsOfURL(KSTNLogger::instance().currentLogURL());
}

// Runs the start on the main queue and returns when startWithDelegate has returned, so statuses
// and services reported during the start can be checked straight away.
void start(std::shared_ptr<KestroviaDelegate> delegate, std::shared_ptr<FeatureProtocol> f) {
  MainQueue::sync([&] { Kestrovia::startWithDelegate(delegate, f); });
}

bool ipCommand(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand(argv).status == 0;
}

using Capture = test::PacketCapture;

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

TEST(PrivateNetworkLibraryStart, StatusPathLinkLossAndSecondStart) {
  // The rest of the body runs just where this returns true. The other tests on private networks
  // begin the same way, so no interface command may come before it.
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  // Names the interface before the start, so that the monitor uses en0 and does not choose for
  // itself.
  Settings::standard().set(KSTNNetworking::kInterfaceSettingKey, "en0");
  auto recorder = std::make_shared<Recorder>();
  NotificationCounter counter;
  ServiceRecorder services;

  start(recorder, std::make_shared<FeatureFlags>());
  EXPECT_EQ(recorder->statuses(), (std::vector<int>{0, 8, 9}));
  // Compares whole lists, so the order in which the services come up is checked as well as their
  // names.
  EXPECT_EQ(services.services(), kCoreServices);
  ASSERT_TRUE(Kestrovia::HttpServerURL());
  // rfind with position 0 is a test for a prefix: the address must be that of en0, while the port
  // is left open.
  EXPECT_EQ(Kestrovia::HttpServerURL()->rfind("http://10.77.0.1:", 0), 0u)
      << *Kestrovia::HttpServerURL();
  // Reports posted to the main queue during start change nothing afterwards.
  drainMainQueue();
  EXPECT_EQ(Kestrovia::status(), 9);
  EXPECT_EQ(recorder->statuses(), (std::vector<int>{0, 8, 9}));

  // Drops what the start itself posted, so the counts below belong to the link loss alone.
  counter.reset();
  ASSERT_TRUE(ipCommand({"link", "set", "en0", "down"}));
  // From the link's loss, not from the start of the "ip" process that
  // takes it down (which a busy machine may take long to run).
  const auto down = std::chrono::steady_clock::now();
  EXPECT_TRUE(waitFor([&] { return Kestrovia::status() == 7; }, 1500)) << "no status 7 in 1.5 s";
  EXPECT_LE(std::chrono::steady_clock::now() - down, std::chrono::milliseconds(1500));
  // Two more address checks pass while the link stays down.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  drainMainQueue();
  // Exactly 1 after further checks means that the loss is announced when it happens and not again
  // at each check that still finds the link down.
  EXPECT_EQ(counter.count(KSTNNetworking::kAddressChangedNotification), 1);
  EXPECT_EQ(counter.count(KSTNNetworking::kAvailabilityChangedNotification), 1);
  EXPECT_EQ(counter.count(KestroviaPrivate::kStatusChangedNotification), 1);
  EXPECT_FALSE(KSTNNetworking::instance().wifiAvailable());
  EXPECT_EQ(KSTNNetworking::instance().wifiIPAddress(), "10.77.0.1");  // kept

  ASSERT_TRUE(ipCommand({"link", "set", "en0", "up"}));
  EXPECT_TRUE(waitFor([&] { return Kestrovia::status() == 9; }, 3000));
  // The link's return leads straight from 7 to 9; the 0 and 8 of a start do not come again.
  EXPECT_EQ(recorder->statuses(), (std::vector<int>{0, 8, 9, 7, 9}));

  // A second start changes nothing.
  auto other = std::make_shared<Recorder>();
  // This start differs from the first in delegate and flags, so the checks below can tell whose
  // values are in force. With equal flags, a replaced feature set would go unnoticed.
  start(other, std::make_shared<FeatureFlags>(
                   FeatureFlags::Families{.samsungNative = true, .relay = true}));
  const std::string log = logText();
  EXPECT_NE(log.find("[KSTN WARNING] Framework started twice!"), std::string::npos);
  EXPECT_NE(log.find("] Framework started twice!"), std::string::npos);
  EXPECT_EQ(Kestrovia::status(), 9);
  EXPECT_EQ(Kestrovia::delegate(), recorder);
  EXPECT_FALSE(Kestrovia::features()->OON_SUPPORT());
  EXPECT_TRUE(other->statuses().empty());
}

TEST(PrivateNetworkLibraryStart, WithoutAnAddressTheDelegateSeesEightAndNine) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  // Takes away the address before the library starts. Compared with the start above, the 0 is
  // missing from the statuses and there is no server URL, but 8 and 9 are still reported.
  ASSERT_TRUE(ipCommand({"addr", "flush", "dev", "en0"}));
  Settings::standard().set(KSTNNetworking::kInterfaceSettingKey, "en0");
  auto recorder = std::make_shared<Recorder>();
  start(recorder, std::make_shared<FeatureFlags>());
  drainMainQueue();
  EXPECT_EQ(recorder->statuses(), (std::vector<int>{8, 9}));
  EXPECT_FALSE(Kestrovia::HttpServerURL());
}

TEST(PrivateNetworkMonitor, SelfAssignedAddressIsSkippedAndAMoveIsOneNotification) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  const std::string renderer = test::RendererNamespace();
  ASSERT_FALSE(renderer.empty());
  // Without a configured name the monitor has to pick an interface itself, which is the subject of
  // this test.
  Settings::standard().remove(KSTNNetworking::kInterfaceSettingKey);
  ASSERT_TRUE(ipCommand({"addr", "flush", "dev", "en0"}));
  ASSERT_TRUE(ipCommand({"addr", "add", "169.254.3.4/16", "dev", "en0"}));
  ASSERT_TRUE(
      ipCommand({"link", "add", "en1", "type", "veth", "peer", "name", "rn1", "netns", renderer}));
  // A veth end has a carrier only while its peer is up too, so both ends are raised, this one
  // inside the renderer's namespace.
  ASSERT_TRUE(ipCommand({"-n", renderer, "link", "set", "rn1", "up"}));
  ASSERT_TRUE(ipCommand({"addr", "add", "10.66.0.1/24", "dev", "en1"}));
  ASSERT_TRUE(ipCommand({"link", "set", "en1", "up"}));
  // The link may take a moment to come up after the commands return. Starting the monitor earlier
  // could make it find no usable interface at all.
  ASSERT_TRUE(waitFor(
      [] {
        for (const auto& ia : net::ipv4Interfaces())
          if (ia.name == "en1" && ia.up) return true;
        return false;
      },
      5000));

  // The library is not started in this test, so the logger is prepared by hand; the text about the
  // skipped interface is read from its log.
  KSTNLogger::instance().prepare();
  NotificationCounter counter;
  auto& monitor = KSTNNetworking::instance();
  MainQueue::sync([&] { monitor.start(); });
  EXPECT_TRUE(monitor.wifiAvailable());
  EXPECT_EQ(monitor.wifiIPAddress(), "10.66.0.1");
  EXPECT_EQ(monitor.interfaceName(), "en1");
  EXPECT_NE(logText().find("Found WiFi network interface en0 with self assigned ip 169.254.3.4. "
                           "Skipping...."),
            std::string::npos);
  drainMainQueue();
  // The monitor's own start may have posted notifications; from here on the counts are about the
  // move alone.
  counter.reset();

  // The new address comes first, so the interface never goes without one.
  ASSERT_TRUE(ipCommand({"addr", "add", "10.88.0.1/24", "dev", "en1"}));
  ASSERT_TRUE(ipCommand({"addr", "del", "10.66.0.1/24", "dev", "en1"}));
  EXPECT_TRUE(waitFor([&] { return monitor.wifiIPAddress() == "10.88.0.1"; }, 3000));
  // Leaves time for further address checks, so that a repeated notification would be counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  drainMainQueue();
  EXPECT_EQ(counter.count(KSTNNetworking::kAddressChangedNotification), 1);
  // Availability stays silent because the new address was added before the old one was deleted;
  // with the two commands swapped there could be a moment without any address.
  EXPECT_EQ(counter.count(KSTNNetworking::kAvailabilityChangedNotification), 0);
  EXPECT_TRUE(monitor.wifiAvailable());
}

TEST(PrivateNetworkReachability, LocalURLsWithoutAnyDNSPacket) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  // A route out, so that a name look-up would leave as a DNS packet.
  ASSERT_TRUE(ipCommand({"route", "add", "default", "via", test::kRendererAddress}));
  Capture dns({"-i", "any", "port", "53"});
  // The capture has to be running before the first URL is checked, or a look-up made by that call
  // could slip past it.
  ASSERT_TRUE(dns.ready()) << dns.text();

  EXPECT_TRUE(KSTNReachability::isLocalNetworkURL("http://10.77.0.2:49152/desc.xml"));
  EXPECT_FALSE(KSTNReachability::isLocalNetworkURL("http://10.99.0.1/"));  // via the router
  EXPECT_TRUE(KSTNReachability::isLocalURL("http://10.77.0.1:8080/"));
  EXPECT_FALSE(KSTNReachability::isLocalURL("http://10.77.0.2/"));
  // A host given by name is answered with false in both functions; resolving it first would show
  // up in the capture.
  EXPECT_FALSE(KSTNReachability::isLocalURL("http://OurScreen/"));
  EXPECT_FALSE(KSTNReachability::isLocalNetworkURL("http://OurScreen/"));
  EXPECT_EQ(KSTNReachability::reachabilityForInternetConnection()->currentReachabilityStatus(), 1);

  // The capture would have seen one: a real look-up shows up in it.
  runCommand({"timeout", "2", "getent", "hosts", "kestrovia-capture-check"},
             test::Stderr::kDiscard);
  // Guards against an empty success: if the capture saw nothing at all, the loop below would have
  // nothing to check and would pass.
  const bool captureWorks = waitFor([&] { return !dns.packets().empty(); }, 3000);
  // Stopped before the packets are copied, so the list checked below is final.
  dns.stop();
  const auto packets = dns.packets();
  ASSERT_TRUE(captureWorks) << "the capture saw no DNS look-up at all: " << dns.text();
  for (const auto& p : packets)
    EXPECT_NE(p.find("kestrovia-capture-check"), std::string::npos) << "our own look-up: " << p;
}

TEST(PrivateNetworkServiceManager, RefreshReplacesAStoppedServerAndLeavesALiveOne) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  Settings::standard().set(KSTNNetworking::kInterfaceSettingKey, "en0");
  start(std::make_shared<Recorder>(), std::make_shared<FeatureFlags>());
  auto& manager = KSTNServiceManager::defaultManager();
  // Posts the refresh to the main queue and blocks the test thread until its completion callback
  // has run. The callback may come later than the call itself, so a plain sync would not be
  // enough. False means it did not come within 10 s.
  auto refresh = [&] {
    std::promise<void> done;
    MainQueue::post([&] { manager.refresh([&] { done.set_value(); }); });
    return done.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  };

  auto live = manager.httpServer();
  ASSERT_TRUE(live && live->isRunning());
  ASSERT_TRUE(refresh());
  // Compares identity: a refresh must leave the running server itself in place, not put an equal
  // one there.
  EXPECT_EQ(manager.httpServer(), live);
  EXPECT_TRUE(live->isRunning());

  MainQueue::sync([&] { live->stop(); });
  ASSERT_TRUE(refresh());
  auto fresh = manager.httpServer();
  ASSERT_TRUE(fresh);
  // A stopped server is not started again but replaced, so code that keeps a server across a
  // refresh may be holding one that no longer runs.
  EXPECT_NE(fresh, live);
  EXPECT_TRUE(fresh->isRunning());
  EXPECT_TRUE(fresh->serverURL());

  // Stopped services have no server; a second stop does nothing.
  MainQueue::sync([&] { KestroviaPrivate::sharedInstance().terminateAllServices(); });
  EXPECT_FALSE(manager.httpServer());
  EXPECT_FALSE(manager.started());
  MainQueue::sync([&] { KestroviaPrivate::sharedInstance().terminateAllServices(); });
}

#ifdef KST_LIBRARY_HOST_PATH
// What one run of the host program leaves behind: its whole output and the names of its threads.
// This part is built just when the build defines the program's path.
struct HostRun {
  std::string output;
  std::vector<std::string> threadNames;
};

// library_host in the control namespace, its thread names read while it runs.
HostRun runHost(const std::string& features) {
  HostRun run;
  // A fresh directory for each run, so the polling below cannot take "status 9" from an earlier
  // run for this one's.
  const auto out = test::freshDirectory("host") / "out.txt";
  const pid_t pid = test::startProcess(
      {KST_LIBRARY_HOST_PATH, "--interface", "en0", "--features", features, "--seconds", "3"},
      out.string());
  // Reads the whole file again at each call, because another process is still writing to it. A
  // file that does not exist yet gives an empty string, which simply keeps the wait going.
  auto read = [&] {
    std::ifstream in(out);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  // The host has reached its last start status here but is still inside its 3 s run, so its
  // threads can be listed. If the status never comes, the list stays empty and the check for
  // "kst-network" fails.
  if (waitFor([&] { return read().find("status 9") != std::string::npos; }, 20'000)) {
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
      // Linux has one directory per thread under task, and its comm file holds the name, cut to 15
      // characters; "kst-network" has 11 and fits.
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      run.threadNames.push_back(name);
    }
  }
  // It ends by itself after 3 s; SIGTERM only if it does not.
  waitFor(
      [&] {
        return read().find("KSTNServiceManager") != std::string::npos &&
               read().find("] stop") != std::string::npos;
      },
      10'000);
  test::StopProcess(pid, 5000);
  // Read once more after the process has been stopped, so the result includes its last lines.
  run.output = read();
  return run;
}

// Picks the lines that begin with the prefix and keeps their order, so "status " gives the status
// path and "service " the start order, free of other output.
std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

TEST(PrivateNetworkLibraryHost, StartsOnlyWhatTheFlagsAllowAndSendsOnlyTheSearchesOnTheWire) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  // The kernels' own IPv6 chatter (router solicitations, MLD) on either end is not ours.
  ASSERT_EQ(runCommand({"sysctl", "-qw", "net.ipv6.conf.en0.disable_ipv6=1"}).status, 0);
  ASSERT_EQ(runCommand({"ip", "netns", "exec", test::RendererNamespace(), "sysctl", "-qw",
                        "net.ipv6.conf.rn0.disable_ipv6=1"})
                .status,
            0);
  // With the contents (-A): a search is told by its text. tcpdump names a
  // datagram after the protocol of its ports, and a search's random source
  // port may be one it knows (53, 123, 500 …), so the summary line alone
  // would count that search as something else.
  Capture wire({"-A", "-i", "en0"});
  // One capture covers both runs below, so it must be ready before the first host starts.
  ASSERT_TRUE(wire.ready()) << wire.text();

  auto none = runHost("none");
  EXPECT_EQ(linesStartingWith(none.output, "status "),
            (std::vector<std::string>{"status 0", "status 8", "status 9"}))
      << none.output;
  std::vector<std::string> expected;
  // Built from the same list as the start test: with no features, the services must be the core
  // ones and no more.
  for (const auto& s : kCoreServices) expected.push_back("service " + s + " started");
  EXPECT_EQ(linesStartingWith(none.output, "service "), expected) << none.output;
  EXPECT_NE(std::find(none.threadNames.begin(), none.threadNames.end(), "kst-network"),
            none.threadNames.end());

  auto app = runHost("app");
  // The two finders come between the proxy and the UPnP wrapper, so this list is written out in
  // full and not made by adding to the core services.
  expected = {"service KSTNHTTPServer started", "service KSTNProxyService started",
              "service OONFinder started", "service SAMSUNGWSFinder started",
              "service KSTNUPnPServiceWrapper started"};
  EXPECT_EQ(linesStartingWith(app.output, "service "), expected) << app.output;
  EXPECT_EQ(linesStartingWith(app.output, "status "),
            (std::vector<std::string>{"status 0", "status 8", "status 9"}));

  wire.stop();
  // Discovery's search pass and the multicast membership reports are all that goes out.
  std::vector<std::string> others;
  for (const auto& p : wire.packets()) {
    // The first line is the one with addresses and protocol; what follows is the content that -A
    // adds. A packet without a line break is taken whole, as substr accepts npos as a length.
    const std::string summary = p.substr(0, p.find('\n'));
    // Both conditions are needed. The address alone would also let through other messages to the
    // SSDP group, such as announcements, and the text alone would accept a search sent somewhere
    // else.
    const bool search = summary.find("> 239.255.255.250.1900: ") != std::string::npos &&
                        p.find("M-SEARCH * HTTP/1.1") != std::string::npos;
    if (!search && summary.find(": igmp ") == std::string::npos) others.push_back(p);
  }
  // On failure the message shows the unexpected packets in full, which tells what was sent and to
  // whom.
  EXPECT_TRUE(others.empty()) << joined(others);
}
#endif

}  // namespace
}  // namespace kst
