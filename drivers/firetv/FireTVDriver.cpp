#include "KSTNCommon/KSTNLog.h"
#include "drivers/FinderDriver.h"
#include "drivers/firetv/FireTVFinder.h"

namespace kst {

namespace {

// The Fire TV family's driver: Fire TVs with our app, through FireTVFinder.
class FireTVDriver final : public FinderDriver<FireTVFinder, &FireTVFinder::onlyInstance> {
 public:
  using FinderDriver::FinderDriver;

  // The app's face ends its playback itself: nothing is sent. A TV with its
  // DLNA face takes the UPnP stop.
  Stop stop(const DevicePtr& device) override {
    return device->mrType() == KSTNMediaRendererTypeReceiverApp ? Stop::kStopped : Stop::kNotOwn;
  }

  // Fire TVs come from the UPnP search: the start only reads the switch.
  std::optional<Start> start(const FeatureProtocol& features) override {
    (void)features.FIRETV_SUPPORT();
    return std::nullopt;
  }

  DevicePtr claim(const DevicePtr& device) override {
    return switchedOn() ? finder()->FindNativePlayerOnDevice(device) : device;
  }

  // A Fire TV's DIAL face: Amazon's maker name, an AFT model.
  bool adopt(const DevicePtr& device, Found how) override {
    if (how != Found::kDial || !switchedOn() || device->manufacturer() != "Amazon" ||
        device->modelName().value_or("").find("AFT") == std::string::npos)
      return false;
    finder()->addFireTVDialDevice(device);
    return true;
  }

  // The DIAL face leaving the search is not the TV leaving.
  bool keepsLost(const std::string& uuid) override {
    if (!switchedOn() || !finder()->isFireTVDialDeviceUUID(uuid)) return false;
    KSTNLog(this, "FireTV Dial Device remove requested, Should Ignore");
    return true;
  }

  void deviceRemoved(const DevicePtr& device) override {
    if (switchedOn()) finder()->removeDeviceWithDLNAUUID(device->uuid().value_or(""));
  }

 private:
  bool switchedOn() const { return KSTNFamilyDriver::switchedOn(&FeatureProtocol::FIRETV_SUPPORT); }
};

}  // namespace

std::shared_ptr<KSTNFamilyDriver> makeFireTVDriver(std::shared_ptr<FireTVFinder> finder) {
  return std::make_shared<FireTVDriver>(std::move(finder));
}

}  // namespace kst
