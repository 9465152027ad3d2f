// The Samsung family's driver: its TVs' own app, through SAMSUNGWSFinder.
#pragma once

#include "drivers/FinderDriver.h"
#include "drivers/samsung/SAMSUNGWSFinder.h"

namespace kst {

class SamsungDriver final
    : public PausingFinderDriver<SAMSUNGWSFinder, &SAMSUNGWSFinder::onlyInstance> {
 public:
  using PausingFinderDriver::PausingFinderDriver;

  std::optional<std::string> play(const KSTNFamilyPlay& play) override;
  Stop stop(const DevicePtr& device) override;
};

}  // namespace kst
