// The Roku family's driver: Roku players with our channel, through RokuFinder.
#pragma once

#include "drivers/FinderDriver.h"
#include "drivers/roku/RokuFinder.h"

namespace kst {

class RokuDriver final : public PausingFinderDriver<RokuFinder, &RokuFinder::onlyInstance> {
 public:
  using PausingFinderDriver::PausingFinderDriver;

  std::optional<std::string> play(const KSTNFamilyPlay& play) override;
  Stop stop(const DevicePtr& device) override;
};

}  // namespace kst
