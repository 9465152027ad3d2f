#include "drivers/FinderDriver.h"
#include "drivers/relay/OONFinder.h"

namespace kst {

// The relay's driver: players reached through the relay, through OONFinder.
std::shared_ptr<KSTNFamilyDriver> makeRelayDriver(std::shared_ptr<OONFinder> finder) {
  class RelayDriver final : public FinderDriver<OONFinder, &OONFinder::onlyInstance> {
   public:
    using FinderDriver::FinderDriver;
    Stop stop(const DevicePtr& device) override {
      finder()->stopMediaOnDevice(device);
      return Stop::kStopped;
    }
    // The client is made at the start; it connects once an endpoint is configured.
    std::optional<Start> start(const FeatureProtocol& features) override {
      if (!features.OON_SUPPORT()) return std::nullopt;
      return Start{"OONFinder", "OONFinder onlyInstance", [this] { (void)finder(); }};
    }
    void joinSession(const std::string& sessionID) override {
      finder()->connectToDeviceWithSessionID(sessionID);
    }
    void reload() override {
      if (switchedOn(&FeatureProtocol::OON_SUPPORT)) finder()->reloadDevices();
    }
  };
  return std::make_shared<RelayDriver>(std::move(finder));
}

}  // namespace kst
