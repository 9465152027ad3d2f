#include "KSTNDLNA/Control/Kestrovia_DevicesAndMedia.h"

#include <gtest/gtest.h>

namespace kst {
namespace {

using Facade = Kestrovia_DevicesAndMedia;

// Families answer their own renderer type.
struct TypedDevice : KSTNRendererDevice {
  int32_t type = KSTNMediaRendererTypeDLNA;
  int32_t mrType() const override { return type; }
};

std::shared_ptr<KSTNRendererDevice> device(const std::string& name, const std::string& host,
                                           const std::string& alias,
                                           int32_t type = KSTNMediaRendererTypeDLNA) {
  auto d = std::make_shared<TypedDevice>();
  d->type = type;
  d->setFriendlyName(name);
  d->setHost(host);
  d->setAlias(alias);
  return d;
}

struct Registry : Facade::Backend {
  std::vector<Facade::DevicePtr> devices;
  std::vector<std::string> calls;
  std::optional<bool> appCMAF;
  void playMedia(const std::string& url, const Facade::DevicePtr& d, bool) override {
    calls.push_back("play " + url + " " + d->friendlyName().value_or(""));
  }
  void stopMediaOnDevice(const Facade::DevicePtr& d) override {
    calls.push_back("stop " + d->friendlyName().value_or(""));
  }
  std::vector<Facade::DevicePtr> knownDevices() override { return devices; }
  std::optional<bool> receiverAppSupportsCMAF(const Facade::DevicePtr&) override { return appCMAF; }
};

class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override { Facade::setBackend(registry); }
  void TearDown() override { Facade::setBackend(nullptr); }
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
};

TEST_F(FacadeTest, OneDevicePerHostKeepingTheEarliestAlias) {
  registry->devices = {
      device("TV dlna", "10.0.0.5", "SamsungTV"), device("TV app", "10.0.0.5", "SamsungTVNative"),
      device("Sony", "10.0.0.6", "SonyTV"), device("Other", "10.0.0.7", "SamsungTV")};
  auto found = Facade::detectedMediaRenderersForAliases({"SamsungTVNative", "SamsungTV"});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]->friendlyName(), "TV app");
  EXPECT_EQ(found[1]->friendlyName(), "Other");
  EXPECT_TRUE(Facade::detectedMediaRenderersForAliases({}).empty());
}

TEST_F(FacadeTest, CmafSupportByTypeAliasOrTheReceiverAppsAnswer) {
  EXPECT_TRUE(Facade::doesSupportCMAF(device("cast", "h", "CAST", KSTNMediaRendererTypeCast)));
  EXPECT_TRUE(Facade::doesSupportCMAF(device("relay", "h", "OONCMAFLG")));
  EXPECT_FALSE(Facade::doesSupportCMAF(device("dlna", "h", "SamsungTV")));
  registry->appCMAF = true;
  EXPECT_TRUE(Facade::doesSupportCMAF(
      device("app", "h", "SamsungTVNative", KSTNMediaRendererTypeReceiverApp)));
  EXPECT_FALSE(Facade::doesSupportCMAF(nullptr));
}

TEST_F(FacadeTest, RequestsGoToTheBackendAndResetPlaybackCompleted) {
  auto tv = device("TV", "10.0.0.5", "SamsungTV");
  Facade::sharedInstance().playbackCompleted.set(true);
  Facade::playMedia("mirror://OurScreen", tv, false);
  Facade::stopMediaOnDevice(tv);
  EXPECT_FALSE(Facade::sharedInstance().playbackCompleted.get());
  EXPECT_EQ(registry->calls, (std::vector<std::string>{"play mirror://OurScreen TV", "stop TV"}));
  Facade::setBackend(nullptr);
  Facade::playMedia("mirror://OurScreen", tv, false);  // no renderer control yet: nothing happens
}

}  // namespace
}  // namespace kst
