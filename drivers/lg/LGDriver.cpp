#include "drivers/lg/LGDriver.h"

namespace kst {

std::optional<std::string> LGDriver::play(const KSTNFamilyPlay& play) {
  finder()->playMedia(play.url, play.contentType, play.device);
  return std::nullopt;
}

// The TV reports the end of its playback itself.
KSTNFamilyDriver::Stop LGDriver::stop(const DevicePtr& device) {
  finder()->stopMediaOnDevice(device);
  return Stop::kStoppedByTV;
}

// The finder forgets it as the rendering device and registers a TV that was waiting.
void LGDriver::playStopped(const DevicePtr& device) {
  if (std::dynamic_pointer_cast<LGTVWSDevice>(device)) finder()->playStopped(device);
}

}  // namespace kst
