#include "drivers/relay/RelayDriver.h"

namespace kst {

std::optional<std::string> RelayDriver::play(const KSTNFamilyPlay& play) {
  finder()->playMedia(play.url, play.contentType, play.device);
  return std::nullopt;
}

KSTNFamilyDriver::Stop RelayDriver::stop(const DevicePtr& device) {
  finder()->stopMediaOnDevice(device);
  return Stop::kStopped;
}

}  // namespace kst
