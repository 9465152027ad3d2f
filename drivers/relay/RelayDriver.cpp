#include "drivers/FinderDriver.h"
#include "drivers/relay/OONFinder.h"

namespace kst {

// The relay's driver: players reached through the relay, through OONFinder.
std::shared_ptr<KSTNFamilyDriver> makeRelayDriver(std::shared_ptr<OONFinder> finder) {
  class RelayDriver final : public FinderDriver<OONFinder, &OONFinder::onlyInstance> {
   public:
    using FinderDriver::FinderDriver;
    Stop stop(const DevicePtr& device) override {
      finder()->stopMediaOnDevice(device);
      return Stop::kStopped;
    }
  };
  return std::make_shared<RelayDriver>(std::move(finder));
}

}  // namespace kst
