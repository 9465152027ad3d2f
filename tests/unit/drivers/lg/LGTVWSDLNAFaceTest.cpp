// The LG TV's two faces end to end, across a veth pair the test creates:
// gmediarender is the TV's DLNA renderer and the scripted webOS TV its
// second screen, both on the renderer address. The library runs with the LG
// family on; whichever face is found first, the registry ends with one entry
// for the TV, the LG device carrying the renderer's UUID, and a file URL turns
// it to its DLNA face and back.
#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <boost/asio/post.hpp>
#include <future>
#include <utility>

#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "KSTNModel/KSTNRendererAliases.h"
#include "LGTVWSDeviceTestSupport.h"
#include "drivers/FamilyDrivers.h"
#include "drivers/lg/LGTVCertificatePins.h"
#include "drivers/lg/LGTVWSFinder.h"
#include "support/DiscoveryPeers.h"
#include "support/PrivateNetwork.h"
#include "support/WaitUntil.h"

namespace kst {
namespace {

using DevicePtr = KSTNMediaControllerWrapper::DevicePtr;

constexpr const char* kDLNAUUID = "5b1a4c1e-0000-4000-8000-00000000d1a5";
constexpr const char* kWebOSUUID = "webos-face-uuid";
constexpr int kRendererPort = 49494;

std::string logText() {
  KSTNLogger::instance().flushQueue();
  return KSTNLogger::instance().logContentsOfURL(KSTNLogger::instance().currentLogURL());
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

struct Order {
  const char* name;
  bool dlnaFirst;
};

void PrintTo(const Order& order, std::ostream* os) { *os << order.name; }

class PrivateNetworkLGDLNAFace : public testing::TestWithParam<Order> {
 protected:
  static KSTNMediaControllerWrapper& registry() {
    return KSTNMediaControllerWrapper::defaultWrapper();
  }
  // The registry's entries for the TV's address.
  static std::vector<DevicePtr> entries() {
    std::vector<DevicePtr> out;
    MainQueue::sync([&] {
      for (const auto& d : registry().rendererDevices())
        if (d->host() == test::kRendererAddress) out.push_back(d);
    });
    return out;
  }
};

TEST_P(PrivateNetworkLGDLNAFace, OneEntryForTheTVWhicheverFaceIsFoundFirst) {
  if (!test::RunInPrivateNetwork(test::Topology::kVethPair, 180)) return;
  const auto dir = test::freshDirectory("lg-face");
  SecretStore secrets(dir / "Secrets" / "secrets.json", false);
  Settings settings(dir / "settings.json");
  const auto cert = test::makeSelfSigned("face", "webOS TV");
  // Paired earlier: the TV knows the key, and its certificate is pinned.
  secrets.set(std::string(LGTVWSDevice::kKeyPrefix) + kWebOSUUID, "KEY-FACE");
  LGTVCertificatePins(settings).pin(kWebOSUUID, test::keySHA256(cert));
  LGTVWSDevice::setReceiverAppId(test::kReceiverApp);
  LGTVWSDevice::setEnvironment({&secrets, &settings, LGTVWSDevice::kSSAPPort});

  installDrivers();
  test::StartLibraryOnControlInterface(std::make_shared<test::FamilyFeatures>(
      FeatureFamilies{.lgNative = true}, test::CompanionApps{.lgNative = test::kReceiverApp}));

  const auto tvLog = dir / "tv.log";
  const nlohmann::json script = {
      {"apps", {test::kReceiverApp}}, {"knownKeys", {"KEY-FACE"}}, {"version", "4.10.0"}};
  struct Stop {
    pid_t pid = -1;
    ~Stop() {
      if (pid > 0) test::StopProcess(pid);
    }
  } tv, renderer;
  const auto startTV = [&] {
    tv.pid = test::SpawnWebOSTV(cert, script, tvLog, kWebOSUUID);
    return tv.pid > 0;
  };
  const auto startRenderer = [&] {
    // A name the capability tables know, as the TV's own renderer would have.
    renderer.pid = test::SpawnGmediarender("Smart TV", kRendererPort, kDLNAUUID);
    return renderer.pid > 0;
  };
  auto& finder = LGTVWSFinder::onlyInstance();
  if (GetParam().dlnaFirst) {
    ASSERT_TRUE(startRenderer());
    ASSERT_TRUE(test::waitUntil([] { return !entries().empty(); }, 30 * kNsPerSec));
    EXPECT_FALSE(std::dynamic_pointer_cast<LGTVWSDevice>(entries().front()));
    ASSERT_TRUE(startTV());
  } else {
    ASSERT_TRUE(startTV());
    ASSERT_TRUE(test::waitUntil(
        [&] { return finder.deviceWithHost(test::kRendererAddress) != nullptr; }, 30 * kNsPerSec))
        << test::readText(tvLog);
    ASSERT_TRUE(startRenderer());
  }

  // One entry: the LG device with the renderer's UUID, active once the app list shows the app.
  const auto merged = [] {
    const auto at = entries();
    if (at.size() != 1) return std::shared_ptr<LGTVWSDevice>();
    auto lg = std::dynamic_pointer_cast<LGTVWSDevice>(at.front());
    return lg && lg->getDLNAUUID() == kDLNAUUID && lg->isActive() ? lg : nullptr;
  };
  ASSERT_TRUE(test::waitUntil([&] { return merged() != nullptr; }, 30 * kNsPerSec))
      << test::readText(tvLog) << logText();
  auto lg = merged();
  EXPECT_EQ(lg, finder.deviceWithHost(test::kRendererAddress));
  EXPECT_EQ(lg->serviceUuid(), kWebOSUUID);
  EXPECT_EQ(lg->alias(), aliases::kLGTVNative);
  EXPECT_EQ(lg->mrType(), KSTNMediaRendererTypeReceiverApp);
  EXPECT_EQ(lg->uuid(), kWebOSUUID);

  // A file goes to the DLNA face and a mirror back, re-registered each time.
  const auto registrations = [] {
    return occurrences(logText(), "add the media renderer to mediacontroller");
  };
  struct Face {
    const char* url;
    std::string_view alias;
    int32_t type;
    const char* uuid;
  };
  size_t expected = registrations();
  for (const Face& face :
       {Face{"file:///home/me/film.mp4", aliases::kLGDLNATV, KSTNMediaRendererTypeDLNA, kDLNAUUID},
        Face{"http://10.77.0.1:8080/mirror/1", aliases::kLGTVNative,
             KSTNMediaRendererTypeReceiverApp, kWebOSUUID}}) {
    SCOPED_TRACE(face.url);
    lg->setPlaybackURL(face.url);
    EXPECT_EQ(lg->alias(), face.alias);
    EXPECT_EQ(lg->mrType(), face.type);
    EXPECT_EQ(lg->uuid(), face.uuid);
    EXPECT_EQ(registrations(), ++expected);
    EXPECT_EQ(entries(), std::vector<DevicePtr>{lg});
  }

  // The search and the peers go, then the TLS connection; the threads that ran
  // TLS outlive the test, so their OpenSSL state goes now.
  finder.resetForTests();
  MainQueue::sync([&] { lg->closeSocket(); });
  test::StopProcess(std::exchange(tv.pid, -1));
  test::StopProcess(std::exchange(renderer.pid, -1));
  MainQueue::sync([] { OPENSSL_thread_stop(); });
  auto done = std::make_shared<std::promise<void>>();
  boost::asio::post(KSTNNetworking::networkContext(), [done] {
    OPENSSL_thread_stop();
    done->set_value();
  });
  EXPECT_EQ(done->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

INSTANTIATE_TEST_SUITE_P(Orders, PrivateNetworkLGDLNAFace,
                         testing::Values(Order{"DLNAFirst", true}, Order{"WebOSFirst", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kst
