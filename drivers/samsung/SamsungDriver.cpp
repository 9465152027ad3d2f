#include "drivers/samsung/SamsungDriver.h"

#include "KSTNDLNA/Control/KestroviaPrivate.h"
#include "KSTNDLNA/Server/LiveStream.h"

namespace kst {

namespace {
bool switchedOn() {
  auto flags = KestroviaPrivate::sharedInstance().features();
  return flags && flags->SAMSUNGNATIVE_SUPPORT();
}
}  // namespace

std::optional<std::string> SamsungDriver::play(const KSTNFamilyPlay& play) {
  if (!play.features || !play.features->SAMSUNGNATIVE_SUPPORT())
    return "Samsung playback is switched off.";
  auto deliver = [finder = finder(), device = play.device](const std::string& url,
                                                           const std::string& contentType) {
    finder->playMedia(url, contentType, device);
  };
  // The app reads a live stream over a WebSocket of its own.
  if (LiveStream::isLiveStream(play.url) && play.liveContext)
    play.liveContext(std::string(LiveStream::kWebSocketRoute), "WS hls uri : ", deliver);
  else
    deliver(play.url, play.contentType);
  return std::nullopt;
}

KSTNFamilyDriver::Stop SamsungDriver::stop(const DevicePtr& device) {
  // Only the app's face is stopped here; the TV's DLNA face takes the UPnP stop.
  if (device->mrType() != KSTNMediaRendererTypeReceiverApp || !switchedOn()) return Stop::kNotOwn;
  finder()->stopMediaOnDevice(device);
  return Stop::kStopped;
}

}  // namespace kst
