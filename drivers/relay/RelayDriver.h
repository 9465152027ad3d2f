// The relay's driver: players reached through the relay, through OONFinder.
#pragma once

#include "drivers/FinderDriver.h"
#include "drivers/relay/OONFinder.h"

namespace kst {

class RelayDriver final : public FinderDriver<OONFinder, &OONFinder::onlyInstance> {
 public:
  using FinderDriver::FinderDriver;

  std::optional<std::string> play(const KSTNFamilyPlay& play) override;
  Stop stop(const DevicePtr& device) override;
};

}  // namespace kst
