#include "KSTNModel/KSTNRendererAliases.h"
#include "drivers/FinderDriver.h"
#include "drivers/lg/LGTVWSFinder.h"
#include "platform/MainQueue.h"

namespace kst {

namespace {

// The LG family's driver: webOS TVs with our app, through LGTVWSFinder.
class LGDriver final : public PausingFinderDriver<LGTVWSFinder, &LGTVWSFinder::onlyInstancePtr> {
 public:
  using PausingFinderDriver::PausingFinderDriver;

  Stop stop(const DevicePtr& device) override;
  void playStopped(const DevicePtr& device) override;

  // The finder holds the TV's app face back while its DLNA playback starts.
  void controllerStarting(const DevicePtr& device,
                          const std::optional<std::string>& alias) override {
    if (alias == aliases::kLGDLNATV) finder()->initStarted(device);
  }

  std::optional<Start> start(const FeatureProtocol& features) override {
    if (!features.LGNATIVE_SUPPORT()) return std::nullopt;
    return Start{"LGTVWSFinder", "LGTVWSFinder startVandrelSearch",
                 [this] { finder()->startVandrelSearch(); }};
  }

  DevicePtr claim(const DevicePtr& device) override {
    return switchedOn() ? finder()->FindNativePlayerOnDevice(device) : device;
  }

  void reload() override {
    if (switchedOn()) finder()->resetDeviceList();
  }

  // The app's device on the TV's host knows its answer.
  std::optional<bool> takesCMAF(const DevicePtr& device) override {
    auto app = finder()->deviceWithHost(device->host().value_or(""));
    if (!app) return std::nullopt;
    return app->doesSupportCMAF();
  }

  void installReceiver(const std::string& host, const DevicePtr& device) override {
    (void)device;
    if (auto app = finder()->deviceWithHost(host))
      MainQueue::post([app] { app->launchAppStoreIfNotInstalled(); });
  }

 private:
  bool switchedOn() const {
    return KSTNFamilyDriver::switchedOn(&FeatureProtocol::LGNATIVE_SUPPORT);
  }
};

}  // namespace

// The TV reports the end of its playback itself.
KSTNFamilyDriver::Stop LGDriver::stop(const DevicePtr& device) {
  finder()->stopMediaOnDevice(device);
  return Stop::kStoppedByTV;
}

// The finder forgets it as the rendering device and registers a TV that was waiting.
void LGDriver::playStopped(const DevicePtr& device) {
  if (std::dynamic_pointer_cast<LGTVWSDevice>(device)) finder()->playStopped(device);
}

std::shared_ptr<KSTNFamilyDriver> makeLGDriver(std::shared_ptr<LGTVWSFinder> finder) {
  return std::make_shared<LGDriver>(std::move(finder));
}

}  // namespace kst
