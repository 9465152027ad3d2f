#include "drivers/firetv/FireTVDriver.h"

namespace kst {

std::optional<std::string> FireTVDriver::play(const KSTNFamilyPlay& play) {
  finder()->playMedia(play.url, play.contentType, play.device);
  return std::nullopt;
}

// The app's face ends its playback itself: nothing is sent. A TV with its
// DLNA face takes the UPnP stop.
KSTNFamilyDriver::Stop FireTVDriver::stop(const DevicePtr& device) {
  return device->mrType() == KSTNMediaRendererTypeReceiverApp ? Stop::kStopped : Stop::kNotOwn;
}

}  // namespace kst
