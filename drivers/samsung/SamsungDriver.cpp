#include "KSTNDLNA/Server/LiveStream.h"
#include "drivers/FinderDriver.h"
#include "drivers/samsung/SAMSUNGWSFinder.h"

namespace kst {

namespace {

// The Samsung family's driver: its TVs' own app, through SAMSUNGWSFinder.
class SamsungDriver final
    : public PausingFinderDriver<SAMSUNGWSFinder, &SAMSUNGWSFinder::onlyInstance> {
 public:
  using PausingFinderDriver::PausingFinderDriver;

  std::optional<std::string> play(const KSTNFamilyPlay& play) override {
    if (!play.features || !play.features->SAMSUNGNATIVE_SUPPORT())
      return "Samsung playback is switched off.";
    // The app reads a live stream over a WebSocket of its own.
    if (LiveStream::isLiveStream(play.url) && play.liveContext)
      play.liveContext(std::string(LiveStream::kWebSocketRoute),
                       "WS hls uri : ", toFinder(play.device));
    else
      finder()->playMedia(play.url, play.contentType, play.device);
    return std::nullopt;
  }

  // Only the app's face is stopped here; the TV's DLNA face takes the UPnP stop.
  Stop stop(const DevicePtr& device) override {
    if (device->mrType() != KSTNMediaRendererTypeReceiverApp ||
        !switchedOn(&FeatureProtocol::SAMSUNGNATIVE_SUPPORT))
      return Stop::kNotOwn;
    finder()->stopMediaOnDevice(device);
    return Stop::kStopped;
  }
};

}  // namespace

std::shared_ptr<KSTNFamilyDriver> makeSamsungDriver(std::shared_ptr<SAMSUNGWSFinder> finder) {
  return std::make_shared<SamsungDriver>(std::move(finder));
}

}  // namespace kst
