#include "drivers/DriverFinders.h"

#include <memory>

#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "KSTNDLNA/Control/KSTNTVFinders.h"
#include "drivers/lg/LGTVWSFinder.h"
#include "drivers/receiverapp/WSServer.h"
#include "platform/MainQueue.h"

namespace kst {
namespace {

class DriverFinders final : public KSTNTVFinders {
 public:
  // ---- LG ----
  DevicePtr lgFindNativePlayerOnDevice(const DevicePtr& device) override {
    return LGTVWSFinder::onlyInstance().FindNativePlayerOnDevice(device);
  }
  void lgStopMediaOnDevice(const DevicePtr& device) override {
    LGTVWSFinder::onlyInstance().stopMediaOnDevice(device);
  }
  void lgPlayMedia(const std::string& url, const std::string& contentType,
                   const DevicePtr& device) override {
    LGTVWSFinder::onlyInstance().playMedia(url, contentType, device);
  }
  void lgResetDeviceList() override { LGTVWSFinder::onlyInstance().resetDeviceList(); }
  void lgPauseMediaOnDevice(const DevicePtr& device) override {
    LGTVWSFinder::onlyInstance().pauseMediaOnDevice(device);
  }
  void lgSeekMedia(uint64_t seconds, const DevicePtr& device) override {
    LGTVWSFinder::onlyInstance().seekMedia(seconds, device);
  }
  void lgPlayStopped(const DevicePtr& device) override {
    if (std::dynamic_pointer_cast<LGTVWSDevice>(device))
      LGTVWSFinder::onlyInstance().playStopped(device);
  }
  std::optional<bool> lgDeviceSupportsCMAF(const std::string& host) override {
    auto device = LGTVWSFinder::onlyInstance().deviceWithHost(host);
    if (!device) return std::nullopt;
    return device->doesSupportCMAF();
  }
  void lgLaunchAppStoreIfNotInstalled(const std::string& host) override {
    if (auto device = LGTVWSFinder::onlyInstance().deviceWithHost(host))
      MainQueue::post([device] { device->launchAppStoreIfNotInstalled(); });
  }
  void lgStartSearch() override { LGTVWSFinder::onlyInstance().startVandrelSearch(); }
  void lgInitStarted(const DevicePtr& device) override {
    LGTVWSFinder::onlyInstance().initStarted(device);
  }
};

class DriverAppFinders final : public ReceiverAppFinders {
 public:
  std::shared_ptr<KSTNRendererDevice> lgDeviceWithHost(const std::string& host) override {
    return LGTVWSFinder::onlyInstance().deviceWithHost(host);
  }
  void lgDeviceDidBecomeActive(const std::shared_ptr<KSTNRendererDevice>& device) override {
    LGTVWSFinder::onlyInstance().LGTVWSDeviceDidBecomeActive(
        std::dynamic_pointer_cast<LGTVWSDevice>(device));
  }
  void setCurrentDeviceWithUUID(const std::string& uuid) override {
    KSTNMediaControllerWrapper::defaultWrapper().setCurrentDeviceWithUUID(uuid, true);
  }
};

}  // namespace

void installDriverFinders() {
  KSTNTVFinders::install(std::make_shared<DriverFinders>());
  WSServer::sharedInstance().setFinders(std::make_shared<DriverAppFinders>());
}

}  // namespace kst
