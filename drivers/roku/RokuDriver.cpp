#include "drivers/FinderDriver.h"
#include "drivers/roku/RokuFinder.h"

#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNLogRedaction.h"
#include "KSTNCommon/KSTNStringUtils.h"
#include "KSTNDLNA/Server/LiveStream.h"

namespace kst {

namespace {

// The Roku family's driver: Roku players with our channel, through RokuFinder.
class RokuDriver final : public PausingFinderDriver<RokuFinder, &RokuFinder::onlyInstance> {
 public:
  using PausingFinderDriver::PausingFinderDriver;

  std::optional<std::string> play(const KSTNFamilyPlay& play) override;
  Stop stop(const DevicePtr& device) override;

  std::optional<Start> start(const FeatureProtocol& features) override {
    if (!features.ROKU_SUPPORT()) return std::nullopt;
    std::string id = features.rokuAppID();
    return Start{"RokuFinder", "RokuFinder setRokuChannelID: " + id,
                 [this, id] { finder()->setRokuChannelID(id); }};
  }

  // A Roku the relay brings along is a player of ours too; the renderer stays listed.
  DevicePtr claim(const DevicePtr& device) override {
    if (switchedOn(&FeatureProtocol::OON_SUPPORT) && switchedOn(&FeatureProtocol::ROKU_SUPPORT) &&
        toLowerASCII(device->manufacturer().value_or("")).find("roku") != std::string::npos)
      finder()->addRokuDevice(device);
    return device;
  }

  // The player's own device type is the Roku's: taken, even when the family is off.
  bool adopt(const DevicePtr& device, Found how) override {
    if (how != Found::kPlayer) return false;
    if (switchedOn(&FeatureProtocol::ROKU_SUPPORT)) finder()->addRokuDevice(device);
    return true;
  }

  void addressChanged() override {
    if (switchedOn(&FeatureProtocol::ROKU_SUPPORT)) finder()->resetDeviceList();
  }

  bool isLimitedAccess(const DevicePtr& device) override {
    auto player = finder()->deviceWithUUID(device->uuid().value_or(""));
    return player && player->isLimitedAccess();
  }

  // Opens the channel's store page on the player.
  void installReceiver(const std::string& host, const DevicePtr& device) override {
    (void)host;
    if (device) finder()->installPlayerOnDevice(device);
  }
};

}  // namespace

std::optional<std::string> RokuDriver::play(const KSTNFamilyPlay& play) {
  if (!play.features || !play.features->ROKU_SUPPORT()) return "Roku playback is switched off.";
  auto deliver = toFinder(play.device);
  // The channel reads a live stream as transport stream.
  if (LiveStream::isLiveStream(play.url) && play.liveContext) {
    play.liveContext(std::string(LiveStream::kTSRoute), "Roku hls context uri: ", deliver);
    return std::nullopt;
  }
  const std::string text = "Roku uri: " + redactedURL(play.url);
  if (play.log)
    play.log(text);
  else
    KSTNLog(this, text);
  // The channel's player follows no redirect: it gets where they lead.
  if ((play.options && play.options->disableRedirectFollower()) || !play.followRedirects)
    deliver(play.url, play.options ? play.options->forcedContentType().value_or("") : "");
  else
    play.followRedirects(deliver);
  return std::nullopt;
}

KSTNFamilyDriver::Stop RokuDriver::stop(const DevicePtr& device) {
  if (!switchedOn(&FeatureProtocol::ROKU_SUPPORT)) return Stop::kSwitchedOff;
  finder()->stopMediaOnDevice(device);
  return Stop::kStopped;
}

std::shared_ptr<KSTNFamilyDriver> makeRokuDriver(std::shared_ptr<RokuFinder> finder) {
  return std::make_shared<RokuDriver>(std::move(finder));
}

}  // namespace kst
