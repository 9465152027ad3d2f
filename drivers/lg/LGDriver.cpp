#include "drivers/FinderDriver.h"
#include "drivers/lg/LGTVWSFinder.h"

namespace kst {

namespace {

// The LG family's driver: webOS TVs with our app, through LGTVWSFinder.
class LGDriver final : public PausingFinderDriver<LGTVWSFinder, &LGTVWSFinder::onlyInstancePtr> {
 public:
  using PausingFinderDriver::PausingFinderDriver;

  Stop stop(const DevicePtr& device) override;
  void playStopped(const DevicePtr& device) override;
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
