// The Cast renderer device: its description, its identity rules, and from a
// discovered receiver to the registry and out again when it stops answering,
// with the description served on port 8008 in the test's own namespace.
#include "KSTNDLNA/Tessacast/ChromecastDevice.h"

#include <gtest/gtest.h>

#include <net/if.h>

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <functional>

#include "KSTNDLNA/Control/ChromecastController.h"
#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "platform/NotificationCenter.h"
#include "support/LoopbackHttpServer.h"
#include "support/PrivateNetwork.h"
#include "support/TestEnvironment.h"

namespace kst {
namespace {

using test::Topology;

// The name is wrapped in line breaks and spaces, so a test that expects "Living Room" also proves
// the trimming. The udn argument is the whole element, not its text: passing "" leaves the element
// out altogether.
std::string description(
    const std::string& name, const std::string& manufacturer,
    const std::string& udn = "<UDN>uuid:5ca1ab1e-0000-4000-8000-000000000001</UDN>") {
  return R"(<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0">)"
         R"(<specVersion><major>1</major><minor>0</minor></specVersion><device>)"
         R"(<deviceType>urn:dial-multiscreen-org:device:dial:1</deviceType>)"
         "<friendlyName>\n  " +
         name + "  \n</friendlyName><manufacturer>" + manufacturer +
         "</manufacturer><modelName>Chromecast</modelName>" + udn + "</device></root>";
}

// Each row gives the XML and what the extractors must return. Two verdicts are kept apart:
// readable means that parse gave a description, usable that it holds more than one entry. A device
// with only a UDN is readable with one entry and so not usable, while one without a UDN is usable
// by this count and yet has no uuid. The expected ids have lost their "uuid:" prefix and the space
// around them: " uuid:abc " becomes "abc".
TEST(ChromecastDeviceDescription, IdentityFromTheDescription) {
  struct Case {
    std::string what, xml;
    bool readable;
    std::string friendlyName, modelName, manufacturer;
    std::optional<std::string> uuid;
    bool usable;
  } cases[] = {
      {"Google keeps its name", description("Living Room", "Google Inc."), true, "Living Room",
       "Chromecast", "Google Inc.", "5ca1ab1e-0000-4000-8000-000000000001", true},
      {"a ChromeCast maker in any case", description("Den", "my chromecast co"), true, "Den",
       "Chromecast", "my chromecast co", "5ca1ab1e-0000-4000-8000-000000000001", true},
      {"another maker is AndroidTV", description("Bedroom", "Sony"), true, "Bedroom", "Chromecast",
       "AndroidTV", "5ca1ab1e-0000-4000-8000-000000000001", true},
      {"missing names fall back",
       "<root><device><UDN> uuid:abc </UDN><deviceType>x</deviceType></device></root>", true,
       "ChromeCast", "ChromeCast", "AndroidTV", "abc", true},
      {"no UDN", description("Attic", "Google Inc.", ""), true, "Attic", "Chromecast",
       "Google Inc.", std::nullopt, true},
      {"a device of one entry", "<root><device><UDN>uuid:a</UDN></device></root>", true,
       "ChromeCast", "ChromeCast", "AndroidTV", "a", false},
      {"no device element", "<root><service/></root>", false, "", "", "", std::nullopt, false},
      {"another root", "<html><device><UDN>a</UDN><x/></device></html>", false, "", "", "",
       std::nullopt, false},
      {"not XML", "{\"device\": 1}", false, "", "", "", std::nullopt, false},
      {"a megabyte", "<root><device>" + std::string(1 << 20, 'a') + "</device></root>", false, "",
       "", "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = CastDeviceDescription::parse(c.xml);
    // Stops the test on a mismatch. Past this line an empty d is an expected one, and the row has
    // nothing more to compare.
    ASSERT_EQ(d.has_value(), c.readable);
    if (!d) continue;
    EXPECT_EQ(ChromecastDevice::extractFriendlyName(*d), c.friendlyName);
    EXPECT_EQ(ChromecastDevice::extractModelName(*d), c.modelName);
    EXPECT_EQ(ChromecastDevice::extractManufacturer(*d), c.manufacturer);
    EXPECT_EQ(ChromecastDevice::extractUUID(*d), c.uuid);
    // The entry count is the usable test itself: the row with UDN and deviceType has two entries
    // and passes.
    EXPECT_EQ(d->entries > 1, c.usable);
  }
}

// An IPv6 literal needs brackets to keep its colons apart from the port, and inside a URL the
// percent sign before the zone is itself escaped, so "%en0" becomes "%25en0". An empty host gives
// no URL.
TEST(ChromecastDeviceDescription, UrlBracketsIPv6WithItsZone) {
  EXPECT_EQ(ChromecastDevice::descriptionURL("10.77.0.2"),
            "http://10.77.0.2:8008/ssdp/device-desc.xml");
  EXPECT_EQ(ChromecastDevice::descriptionURL("2001:db8::2"),
            "http://[2001:db8::2]:8008/ssdp/device-desc.xml");
  EXPECT_EQ(ChromecastDevice::descriptionURL("fe80::1%en0"),
            "http://[fe80::1%25en0]:8008/ssdp/device-desc.xml");
  EXPECT_EQ(ChromecastDevice::descriptionURL(""), std::nullopt);
  // The connection takes discovery's text as it is, zone included.
  boost::system::error_code ec;
  // Here the zone has its plain percent sign, not the escaped one of the URL. The parsed scope id
  // must be the index of that interface, or a link-local address would not say which link to use.
  const auto address = boost::asio::ip::make_address("fe80::1%lo", ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(address.to_v6().scope_id(), if_nametoindex("lo"));
}

TEST(ChromecastDevice, FacesAndEquality) {
  // An empty weak pointer is enough, since none of the getters checked here needs a live
  // controller.
  auto controller = std::weak_ptr<ChromecastController>();
  auto ocDevice = std::make_shared<OCDevice>("10.77.0.2", 8009);
  auto a = std::make_shared<ChromecastDevice>(ocDevice, controller);
  auto b = std::make_shared<ChromecastDevice>(ocDevice, controller);
  // Same host and port but its own OCDevice object, whereas a and b share one. Equality follows
  // the discovered object, not the address.
  auto c =
      std::make_shared<ChromecastDevice>(std::make_shared<OCDevice>("10.77.0.2", 8009), controller);
  EXPECT_EQ(a->alias(), "CAST");
  EXPECT_EQ(a->mrType(), 2);
  EXPECT_EQ(a->host(), "10.77.0.2");
  EXPECT_TRUE(a->supportsNativeHLS());
  EXPECT_TRUE(a->canControlVolume());
  EXPECT_TRUE(a->canMute());
  EXPECT_EQ(a->isIOSDevice(), false);
  EXPECT_TRUE(a->isEqual(b));
  EXPECT_FALSE(a->isEqual(c)) << "the same address is not the same discovered device";
}

// The test's main queue, which also knows the delayed tasks it holds, so
// virtual time can move on only to the next one.
class TimedQueue final : public Executor {
 public:
  explicit TimedQueue(std::shared_ptr<EventLoop> loop) : loop_(std::move(loop)) {}
  void post(Task task) override { loop_->post(std::move(task)); }
  TimerHandle postAfter(int64_t delayNs, Task task) override {
    // Shared by the wrapped task and the record in timers_, since either may outlive the other.
    // Atomic because a delayed task can be scheduled from a worker thread while the main queue
    // runs another.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    // An absolute time: a delay of 1 s asked for at 5 s is kept as 6 s, and stays right as the
    // clock moves.
    const int64_t dueNs = loop_->clock().nowNs() + delayNs;
    // The flag is set before the task runs, so a task that asks for the next due time doesn't find
    // itself still waiting.
    auto handle = loop_->postAfter(delayNs, [ran, task = std::move(task)] {
      *ran = true;
      task();
    });
    // The record is added after the loop has the task. Should the task run in between, its flag is
    // already true and the next call of nextDueNs drops the record.
    std::lock_guard lock(mutex_);
    timers_.push_back({dueNs, handle, std::move(ran)});
    return handle;
  }
  // Fails the test but still passes the timer on. Repeats are not recorded in timers_, so
  // nextDueNs would not know of them.
  TimerHandle repeat(int64_t intervalNs, Task task) override {
    ADD_FAILURE() << "a repeating timer would keep virtual time moving";
    return loop_->repeat(intervalNs, std::move(task));
  }
  void postAtEndOfTurn(Task task) override { loop_->postAtEndOfTurn(std::move(task)); }
  bool isCurrent() const override { return loop_->isCurrent(); }
  Clock& clock() const override { return loop_->clock(); }

  // When the earliest delayed task still to run falls due.
  std::optional<int64_t> nextDueNs() {
    std::lock_guard lock(mutex_);
    // Records that ran or were cancelled are dropped here and nowhere else. A cancelled one left
    // in would make the clock jump to a moment when nothing happens.
    std::erase_if(timers_, [](const Timer& t) { return *t.ran || t.handle.cancelled(); });
    std::optional<int64_t> next;
    // The first record is compared with itself, later ones with the least so far: 7 s and then 6 s
    // gives 7, then 6. With no records the result stays empty.
    for (const auto& t : timers_) next = std::min(next.value_or(t.dueNs), t.dueNs);
    return next;
  }

 private:
  struct Timer {
    int64_t dueNs;
    TimerHandle handle;
    std::shared_ptr<std::atomic<bool>> ran;
  };
  std::shared_ptr<EventLoop> loop_;
  std::mutex mutex_;
  std::vector<Timer> timers_;
};

// Runs a real controller against the shared registry on virtual time. A test reports a device
// through found, lets the description arrive over loopback HTTP, and looks the result up with
// registered. Heartbeats move on only when advanceUntil moves the clock.
class CastDiscoveryTest : public test::MainQueueTest {
 protected:
  void SetUp() override {
    MainQueueTest::SetUp();
    queue = std::make_shared<TimedQueue>(loop_);
    // Installed before the controller is created, so that none of its main queue timers can miss
    // being recorded.
    MainQueue::install(queue);
    controller = ChromecastController::create();
    // Without this the controller ignores the devices that found reports.
    controller->acceptNewDevices(true);
    availability = NotificationCenter::defaultCenter().observe(
        ChromecastController::kAvailabilityNotification, [this](const Notification& n) {
          EXPECT_TRUE(n.userInfo.empty());
          ++offlineReports;
        });
  }
  void TearDown() override {
    // Released while the queue and the loop beneath it are still in place, before the base class
    // tears down.
    controller.reset();
    MainQueueTest::TearDown();
  }
  // The name given here is the discovered one. The registry shows the name from the description,
  // so the two can differ. The returned object is what identity checks compare.
  std::shared_ptr<OCDevice> found(const std::string& name) {
    auto d = std::make_shared<OCDevice>("127.0.0.1", 8009);
    d->friendlyName = name;
    controller->deviceDidComeOnline(d);
    return d;
  }
  // Moves virtual time on until `done` holds, each time to the next delayed
  // task and only once one is queued; the virtual time that took. A request
  // takes no virtual time: a heartbeat's worker schedules the next one once
  // its request ended, and time stands still until it has.
  int64_t advanceUntil(const std::function<bool()>& done) {
    const int64_t start = clock_.nowNs();
    // The condition is looked at before the clock is moved, so no time is added once it holds. If
    // it never holds, the failure is recorded and the elapsed time is still returned.
    EXPECT_TRUE(runUntil(
        [&] {
          if (done()) return true;
          if (auto due = queue->nextDueNs()) {
            // The jump is exactly the time left: due at 12 s with the clock at 11.4 s gives 0.6 s.
            // A task already overdue gives zero, since the clock can't go back.
            const int64_t ns = std::max<int64_t>(*due - clock_.nowNs(), 0);
            advance(ns, ns);
          }
          return false;
        },
        10'000));
    return clock_.nowNs() - start;
  }
  static KSTNMediaControllerWrapper& registry() {
    return KSTNMediaControllerWrapper::defaultWrapper();
  }
  std::shared_ptr<KSTNRendererDevice> registered(const std::string& name) {
    // Gives the first device of that name, or null, which the tests also use to see that a device
    // is gone.
    for (const auto& d : registry().rendererDevices())
      if (d->friendlyName() == name) return d;
    return nullptr;
  }

  std::shared_ptr<TimedQueue> queue;
  std::shared_ptr<ChromecastController> controller;
  int offlineReports = 0;
  Subscription availability;
};

TEST_F(CastDiscoveryTest, DescribedRegisteredAndOfflineAfterTwoMisses) {
  // The servers need the fixed port 8008, hence the private network. The rest of the test runs
  // only when this call returns true.
  if (!test::RunInPrivateNetwork(Topology::kLoopback)) return;
  // The handler reads it while the test changes it. It is declared before the server, which holds
  // a reference to it, so it is destroyed after the server.
  std::atomic<bool> answering{true};
  test::LoopbackHttpServer server(
      [&](const test::RecordedRequest& r) -> test::CannedResponse {
        if (r.target != "/ssdp/device-desc.xml") return 404;
        // Closing without an answer is what makes a heartbeat a miss.
        if (!answering) {
          test::CannedResponse gone;
          gone.closeWithoutAnswer = true;
          return gone;
        }
        return {200, {{"Content-Type", "text/xml"}}, description("Living Room", "Google Inc.")};
      },
      {.port = 8008});
  // The same service seen first without an address: listed, never described.
  auto twin = std::make_shared<OCDevice>("", 0);
  twin->friendlyName = "Living Room._googlecast._tcp";
  controller->deviceDidComeOnline(twin);
  found("Living Room._googlecast._tcp");
  ASSERT_TRUE(runUntil([&] { return registered("Living Room") != nullptr; }));
  auto device = registered("Living Room");
  // The registry's alias rules name a Google-made Cast device "CASTGoogle".
  EXPECT_EQ(device->alias(), "CASTGoogle");
  EXPECT_EQ(device->mrType(), 2);
  EXPECT_EQ(device->uuid(), "5ca1ab1e-0000-4000-8000-000000000001");
  EXPECT_EQ(device->manufacturer(), "Google Inc.");
  EXPECT_EQ(device->host(), "127.0.0.1");
  // The controller lists both, the twin included, though only the described one reached the
  // registry.
  EXPECT_EQ(controller->devices().size(), 2u);
  // The registry is the process-wide one, so the test compares against this count and not against
  // a fixed number.
  const auto registeredCount = registry().deviceCount();

  // One heartbeat a second while it answers; the first went as it was described.
  ASSERT_TRUE(server.waitForRequests(2));
  const size_t before = server.requests().size();
  // Exact equality is possible because the clock only jumps to due times and a request takes no
  // virtual time.
  EXPECT_EQ(advanceUntil([&] { return server.requests().size() > before; }), kNsPerSec);

  // It stops answering: the first miss keeps it, the second reports it offline.
  answering = false;
  EXPECT_EQ(advanceUntil([&] { return server.requests().size() > before + 1; }), kNsPerSec);
  // The next heartbeat is queued only once the missed request has ended. Waiting for it makes sure
  // the check below sees the state after the first miss, not before it.
  ASSERT_TRUE(runUntil([&] { return queue->nextDueNs().has_value(); }));
  EXPECT_NE(registered("Living Room"), nullptr) << "one miss keeps the device";
  EXPECT_EQ(advanceUntil([&] { return registered("Living Room") == nullptr; }), kNsPerSec);
  EXPECT_EQ(registry().deviceCount(), registeredCount - 1);
  // The heartbeat's own device went, not the undescribed one of the same name.
  ASSERT_EQ(controller->devices().size(), 1u);
  // Compared by pointer, since both devices were discovered under the same name.
  EXPECT_EQ(controller->devices()[0]->gckDevice(), twin);
  // At the moment of removal no notification has been posted yet.
  EXPECT_EQ(offlineReports, 0);
  EXPECT_EQ(advanceUntil([&] { return offlineReports > 0; }), kNsPerSec)
      << "the availability report follows 1.0 s later";
  EXPECT_EQ(offlineReports, 1);
  // No heartbeat follows the offline report.
  const size_t after = server.requests().size();
  // Time enough for three more heartbeats, had the timer gone on.
  advance(3 * kNsPerSec);
  // A condition that never holds simply keeps the loop running up to the limit, so a stray request
  // has time to land before the count.
  runUntil([] { return false; }, 300);
  EXPECT_EQ(server.requests().size(), after);
}

TEST_F(CastDiscoveryTest, UnusableDescriptionsAreNeverRegistered) {
  if (!test::RunInPrivateNetwork(Topology::kLoopback)) return;
  const std::string bodies[] = {
      "not xml at all",
      std::string(1 << 20, '<'),
      description("No Id", "Google Inc.", ""),
      "<root><device><UDN>uuid:lonely</UDN></device></root>",
  };
  for (const auto& body : bodies) {
    // Cut to 40 characters, or the megabyte body would fill the trace.
    SCOPED_TRACE(body.substr(0, 40));
    // Built inside the loop, so each server gives up port 8008 before the next one needs it.
    test::LoopbackHttpServer server(
        [&](const test::RecordedRequest&) -> test::CannedResponse {
          return {200, {{"Content-Type", "text/xml"}}, body};
        },
        {.port = 8008});
    found("Broken");
    // Shows that the body was fetched, so a missing device means it was refused and not that
    // nobody asked.
    ASSERT_TRUE(server.waitForRequests(1));
    runUntil([] { return false; }, 300);
    // Looked up by the discovered name and by the described one, since either could have been used
    // to register it.
    EXPECT_EQ(registered("Broken"), nullptr);
    EXPECT_EQ(registered("No Id"), nullptr);
    controller->clearDeviceList();
  }
  // All goes on: a good one after them is registered.
  test::LoopbackHttpServer server(
      [&](const test::RecordedRequest&) -> test::CannedResponse {
        return {200, {{"Content-Type", "text/xml"}}, description("Kitchen", "Vizio")};
      },
      {.port = 8008});
  found("Kitchen");
  ASSERT_TRUE(runUntil([&] { return registered("Kitchen") != nullptr; }));
  // The maker "Vizio" is replaced by "AndroidTV", and the alias stays plain "CAST" instead of
  // becoming "CASTGoogle".
  EXPECT_EQ(registered("Kitchen")->manufacturer(), "AndroidTV");
  EXPECT_EQ(registered("Kitchen")->alias(), "CAST");
}

TEST_F(CastDiscoveryTest, ReloadWithoutScanningStartsNoBrowseAndDropsEveryDevice) {
  if (!test::RunInPrivateNetwork(Topology::kLoopback)) return;
  test::LoopbackHttpServer server(
      [&](const test::RecordedRequest&) -> test::CannedResponse {
        return {200, {{"Content-Type", "text/xml"}}, description("Living Room", "Google Inc.")};
      },
      {.port = 8008});
  found("Living Room");
  ASSERT_TRUE(runUntil([&] { return registered("Living Room") != nullptr; }));
  // Comes before the reload, which must then drop the devices without starting to browse again.
  controller->acceptNewDevices(false);
  controller->reloadChromecastDevice();
  // Checked without running the loop, so the reload has to remove the device before it returns.
  EXPECT_EQ(registered("Living Room"), nullptr);
  EXPECT_TRUE(controller->devices().empty());
  EXPECT_FALSE(controller->scanner().browsing());
  EXPECT_FALSE(controller->allowNewDevices());
  // Its heartbeat ended with it. A request sent just before the reload may
  // still land: the count is taken once it had the time to.
  runUntil([] { return false; }, 300);
  const size_t after = server.requests().size();
  advance(3 * kNsPerSec);
  runUntil([] { return false; }, 300);
  EXPECT_EQ(server.requests().size(), after);
  // While not accepting, a new report is ignored.
  found("Living Room");
  runUntil([] { return false; }, 300);
  EXPECT_TRUE(controller->devices().empty());
}

// The ghost was never reported online, and the second report carries no device at all. Both come
// at the same virtual moment, and one second later there is exactly one notification.
TEST_F(CastDiscoveryTest, OfflineReportForAnUnknownDeviceStillPostsAvailability) {
  auto ghost = std::make_shared<OCDevice>("", 0);
  ghost->friendlyName = "Nobody";
  controller->deviceDidGoOffline(ghost);
  controller->deviceDidGoOffline(nullptr);
  advance(kNsPerSec);
  EXPECT_EQ(offlineReports, 1);
}

}  // namespace
}  // namespace kst
