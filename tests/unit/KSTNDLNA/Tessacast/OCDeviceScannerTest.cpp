// Cast receiver discovery on real mDNS: avahi-daemon on each side of the
// test's veth pair, each on a private bus, and avahi-publish on the renderer
// side standing in for a receiver's announcement.
#include "KSTNDLNA/Tessacast/OCDeviceScanner.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdlib>

#include "support/Commands.h"
#include "support/PrivateAvahi.h"
#include "support/PrivateNetwork.h"
#include "support/TestEnvironment.h"

namespace kst {
namespace {

using test::PrivateAvahi;

struct Report {
  bool online;
  std::string address;
  uint32_t port;
  std::string name;
};

class RecordingListener : public OCDeviceScannerListener {
 public:
  void deviceDidComeOnline(const std::shared_ptr<OCDevice>& d) override {
    reports.push_back({true, d->ipAddress(), d->servicePort(), d->friendlyName});
  }
  void deviceDidGoOffline(const std::shared_ptr<OCDevice>& d) override {
    reports.push_back({false, d->ipAddress(), d->servicePort(), d->friendlyName});
  }
  bool has(bool online, const std::string& name, const std::string& address = {}) const {
    for (const auto& r : reports)
      if (r.online == online && r.name == name && (address.empty() || r.address == address))
        return true;
    return false;
  }
  std::vector<Report> reports;  // main queue only
};

class OCDeviceScannerTest : public test::MainQueueTest {
 protected:
  // Both daemons up and this process on the control side's bus; false (with
  // a failure) otherwise.
  bool startDaemons() {
    std::string error;
    control_ = PrivateAvahi::start(PrivateAvahi::Side::kControl, test::kControlInterface, &error);
    if (!control_) {
      ADD_FAILURE() << error;
      return false;
    }
    renderer_ =
        PrivateAvahi::start(PrivateAvahi::Side::kRenderer, test::kRendererInterface, &error);
    if (!renderer_) {
      ADD_FAILURE() << error;
      return false;
    }
    setenv("DBUS_SYSTEM_BUS_ADDRESS", control_->busAddress().c_str(), 1);
    return true;
  }

  void TearDown() override {
    scanner_.reset();
    renderer_.reset();
    control_.reset();
    MainQueueTest::TearDown();
  }

  std::unique_ptr<PrivateAvahi> control_, renderer_;
  std::unique_ptr<OCDeviceScanner> scanner_ = std::make_unique<OCDeviceScanner>();
  std::shared_ptr<RecordingListener> listener_ = std::make_shared<RecordingListener>();
};

TEST_F(OCDeviceScannerTest, AReceiverComesOnlineAndGoesOffline) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  ASSERT_TRUE(startDaemons());
  scanner_->addListener(listener_);
  ASSERT_TRUE(scanner_->startScan());

  const pid_t publisher = renderer_->spawn("avahi-publish -s 'Living Room' _googlecast._tcp 8009");
  ASSERT_GT(publisher, 0);
  ASSERT_TRUE(
      runUntil([&] { return listener_->has(true, "Living Room", test::kRendererAddress); }, 15000));
  for (const auto& r : listener_->reports) {
    if (r.online && r.address == test::kRendererAddress) {
      EXPECT_EQ(r.port, 8009u);
    }
  }

  renderer_->stop(publisher);
  ASSERT_TRUE(runUntil([&] { return listener_->has(false, "Living Room"); }, 15000));
  for (const auto& r : listener_->reports) {
    if (!r.online) {
      EXPECT_EQ(r.name, "Living Room");
    }
  }
  EXPECT_TRUE(runUntil([&] { return scanner_->pendingServiceCount() == 0; }));
}

TEST_F(OCDeviceScannerTest, AnIPv6OnlyReceiverIsReportedWithItsAddress) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  // A routable IPv6 prefix on the link, beside the link-local addresses.
  ASSERT_EQ(
      test::runCommand({"ip", "addr", "add", "fd77::1/64", "dev", test::kControlInterface, "nodad"})
          .status,
      0);
  ASSERT_EQ(test::runCommand({"ip", "-n", test::RendererNamespace(), "addr", "add", "fd77::2/64",
                              "dev", test::kRendererInterface, "nodad"})
                .status,
            0);
  ASSERT_TRUE(startDaemons());
  scanner_->addListener(listener_);
  ASSERT_TRUE(scanner_->startScan());
  // A host known by its IPv6 address alone, and one whose address is off the link.
  renderer_->spawn("avahi-publish -a -R tv6.local fd77::2");
  renderer_->spawn("avahi-publish -s -H tv6.local Bedroom _googlecast._tcp 8009");
  renderer_->spawn("avahi-publish -a -R far.local 10.99.0.9");
  renderer_->spawn("avahi-publish -s -H far.local Far _googlecast._tcp 8009");

  // The same daemon resolves "Far" for a browser of our own: seen, but off-link.
  bool farResolved = false;
  mdns::ServiceBrowser::Callbacks callbacks;
  std::unique_ptr<mdns::ServiceBrowser> raw;
  callbacks.found = [&](const mdns::ServiceKey& key) {
    if (key.name != "Far") return;
    raw->resolve(key, 5'000'000'000, [&](const mdns::ResolvedService& s) {
      EXPECT_EQ(s.address, "10.99.0.9");
      EXPECT_FALSE(s.onLink);
      farResolved = true;
    });
  };
  raw =
      mdns::ServiceBrowser::browse(OCDeviceScanner::kServiceType, "", callbacks, MainQueue::get());
  ASSERT_TRUE(raw);

  ASSERT_TRUE(runUntil([&] { return listener_->has(true, "Bedroom", "fd77::2"); }, 15000));
  ASSERT_TRUE(runUntil([&] { return farResolved; }, 15000));
  ASSERT_TRUE(runUntil([&] { return scanner_->pendingServiceCount() == 0; }, 5000));
  EXPECT_FALSE(listener_->has(true, "Far"));
  raw.reset();
}

TEST_F(OCDeviceScannerTest, AnUnresolvedServiceTimesOutAndGoesOfflineWithoutAnAddress) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair)) return;
  ASSERT_TRUE(startDaemons());
  scanner_->addListener(listener_);
  ASSERT_TRUE(scanner_->startScan());
  // Its host has no address record: the resolution never completes.
  const pid_t publisher =
      renderer_->spawn("avahi-publish -s -H ghost.local Ghost _googlecast._tcp 8009");
  // The daemon reports it once per protocol of the link (IPv4 and IPv6), each
  // report a resolution of its own, and the second may come well after the
  // first. Both are pending before the clock moves, so both time out together.
  ASSERT_TRUE(runUntil([&] { return scanner_->pendingServiceCount() == 2; }, 15000))
      << scanner_->pendingServiceCount();
  advance(OCDeviceScanner::kResolveTimeoutNs);
  EXPECT_EQ(scanner_->pendingServiceCount(), 0u);

  renderer_->stop(publisher);
  ASSERT_TRUE(runUntil([&] { return listener_->has(false, "Ghost"); }, 15000));
  for (const auto& r : listener_->reports) {
    EXPECT_FALSE(r.online);
    EXPECT_EQ(r.address, "");
    EXPECT_EQ(r.port, 0u);
  }
}

TEST(OCDeviceScanner, DeviceFromAResolution) {
  auto resolved = [](std::string address, int family, uint16_t port, bool onLink) {
    mdns::ResolvedService s;
    s.key.name = "TV";
    s.address = std::move(address);
    s.family = family;
    s.port = port;
    s.onLink = onLink;
    return s;
  };
  auto device = OCDeviceScanner::deviceFromService(resolved("10.77.0.2", AF_INET, 8009, true));
  ASSERT_TRUE(device);
  EXPECT_EQ(device->ipAddress(), "10.77.0.2");
  EXPECT_EQ(device->servicePort(), 8009u);
  EXPECT_EQ(device->friendlyName, "TV");
  EXPECT_TRUE(OCDeviceScanner::deviceFromService(resolved("fe80::1%en0", AF_INET6, 8009, true)));
  EXPECT_FALSE(OCDeviceScanner::deviceFromService(resolved("10.77.0.2", AF_INET, 0, true)));
  EXPECT_FALSE(OCDeviceScanner::deviceFromService(resolved("10.99.0.9", AF_INET, 8009, false)));
}

TEST(OCDeviceScanner, OnLinkMeansInASubnetOfThatInterface) {
  // Loopback holds 127.0.0.1/8 and ::1/128 on every machine.
  const int lo = 1;
  EXPECT_TRUE(mdns::IsOnLink("127.0.0.9", AF_INET, lo));
  EXPECT_FALSE(mdns::IsOnLink("10.1.2.3", AF_INET, lo));
  EXPECT_TRUE(mdns::IsOnLink("::1", AF_INET6, lo));
  EXPECT_FALSE(mdns::IsOnLink("2001:db8::1", AF_INET6, lo));
  EXPECT_TRUE(mdns::IsOnLink("fe80::1", AF_INET6, 12345)) << "link-local is on its link";
  EXPECT_FALSE(mdns::IsOnLink("127.0.0.1", AF_INET, 12345)) << "no such interface";
  EXPECT_FALSE(mdns::IsOnLink("not an address", AF_INET, lo));
}

}  // namespace
}  // namespace kst
