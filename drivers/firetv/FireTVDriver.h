// The Fire TV family's driver: Fire TVs with our app, through FireTVFinder.
#pragma once

#include "drivers/FinderDriver.h"
#include "drivers/firetv/FireTVFinder.h"

namespace kst {

class FireTVDriver final : public FinderDriver<FireTVFinder, &FireTVFinder::onlyInstance> {
 public:
  using FinderDriver::FinderDriver;

  std::optional<std::string> play(const KSTNFamilyPlay& play) override;
  Stop stop(const DevicePtr& device) override;
};

}  // namespace kst
