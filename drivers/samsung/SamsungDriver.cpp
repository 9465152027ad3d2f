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
    if (device->mrType() != KSTNMediaRendererTypeReceiverApp || !switchedOn()) return Stop::kNotOwn;
    finder()->stopMediaOnDevice(device);
    return Stop::kStopped;
  }

  // The finder is made at the start; it finds its TVs among the renderers.
  std::optional<Start> start(const FeatureProtocol& features) override {
    if (!features.SAMSUNGNATIVE_SUPPORT()) return std::nullopt;
    return Start{"SAMSUNGWSFinder", "SAMSUNGWSFinder onlyInstance", [this] { (void)finder(); }};
  }

  DevicePtr claim(const DevicePtr& device) override {
    return switchedOn() ? finder()->FindNativePlayerOnDevice(device) : device;
  }

  // The app's device made from the lost renderer goes with it.
  void rendererLost(const std::string& uuid) override {
    if (!switchedOn()) return;
    if (auto app = finder()->deviceWithDLNAUUID(uuid)) finder()->WSDeviceRemoved(app);
  }

  void reload() override {
    if (switchedOn()) finder()->resetDeviceList();
  }

  // Only a TV found with the app knows its answer; one entered by hand takes the default.
  std::optional<bool> takesCMAF(const DevicePtr& device) override {
    if (device->alias() != aliases::kSamsungTVNative) return std::nullopt;
    if (auto app = finder()->deviceWithDLNAUUID(device->getDLNAUUID().value_or("")))
      return app->doesSupportCMAF();
    return std::nullopt;
  }

  void installReceiver(const std::string& host, const DevicePtr& device) override {
    (void)device;
    finder()->installSamsungAppOnDevice(host);
  }

 private:
  bool switchedOn() const {
    return KSTNFamilyDriver::switchedOn(&FeatureProtocol::SAMSUNGNATIVE_SUPPORT);
  }
};

}  // namespace

std::shared_ptr<KSTNFamilyDriver> makeSamsungDriver(std::shared_ptr<SAMSUNGWSFinder> finder) {
  return std::make_shared<SamsungDriver>(std::move(finder));
}

}  // namespace kst
