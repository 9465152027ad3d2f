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
};

}  // namespace

std::shared_ptr<KSTNFamilyDriver> makeFireTVDriver(std::shared_ptr<FireTVFinder> finder) {
  return std::make_shared<FireTVDriver>(std::move(finder));
}

}  // namespace kst
