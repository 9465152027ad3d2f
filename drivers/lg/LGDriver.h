// The LG family's driver: webOS TVs with our app, through LGTVWSFinder.
#pragma once

#include "drivers/FinderDriver.h"
#include "drivers/lg/LGTVWSFinder.h"

namespace kst {

class LGDriver final : public PausingFinderDriver<LGTVWSFinder, &LGTVWSFinder::onlyInstancePtr> {
 public:
  using PausingFinderDriver::PausingFinderDriver;

  std::optional<std::string> play(const KSTNFamilyPlay& play) override;
  Stop stop(const DevicePtr& device) override;
  void playStopped(const DevicePtr& device) override;
};

}  // namespace kst
