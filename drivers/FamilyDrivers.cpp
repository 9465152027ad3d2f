/*
 * Builds one table of family keys and fresh drivers and registers its rows with KSTNFamilyDrivers.
 * Installing and removing walk the same table, so a row added there is covered by both; removing
 * registers null under each key. installDrivers() goes further for the real process: after the
 * drivers it ties the relay finder to the LG and Fire TV finders and gives the receiver-app server
 * an object to look devices up with.
 */
#include "drivers/FamilyDrivers.h"

#include <string_view>
#include <utility>
#include <vector>

#include "KSTNDLNA/Control/KSTNFamilyDriver.h"
#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "KSTNModel/KSTNFamilyTraits.h"
#include "drivers/firetv/FireTVFinder.h"
#include "drivers/lg/LGTVWSFinder.h"
#include "drivers/receiverapp/WSServer.h"
#include "drivers/relay/OONFinder.h"
#include "drivers/roku/RokuFinder.h"
#include "drivers/samsung/SAMSUNGWSFinder.h"

namespace kst {

namespace {

// One row per family folder. The order is the start's (the relay client
// first) and the claims' on a renderer being added.
std::vector<std::pair<std::string_view, KSTNFamilyDrivers::DriverPtr>> familyDrivers(
    const FamilyFinders& finders) {
  // The relay and LG drivers take no finder, so a test can't bring its own for them here. The
  // pairs are copied out of an initializer list, which needs DriverPtr to be copyable.
  return {
      {family::keys::kRelay, makeRelayDriver()},
      {family::keys::kRoku, makeRokuDriver(finders.roku)},
      {family::keys::kSamsung, makeSamsungDriver(finders.samsung)},
      {family::keys::kLG, makeLGDriver()},
      {family::keys::kFireTV, makeFireTVDriver(finders.fireTV)},
  };
}

// Holds no state: each call fetches the process's single instance anew, so finders given to
// installFamilyDrivers() have no effect on these look-ups.
class DriverAppFinders final : public ReceiverAppFinders {
 public:
  std::shared_ptr<KSTNRendererDevice> lgDeviceWithHost(const std::string& host) override {
    return LGTVWSFinder::onlyInstance().deviceWithHost(host);
  }
  void lgDeviceDidBecomeActive(const std::shared_ptr<KSTNRendererDevice>& device) override {
    LGTVWSFinder::onlyInstance().LGTVWSDeviceDidBecomeActive(
        std::dynamic_pointer_cast<LGTVWSDevice>(device));
  }
  void setCurrentDeviceWithUUID(const std::string& uuid) override {
    KSTNMediaControllerWrapper::defaultWrapper().setCurrentDeviceWithUUID(uuid, true);
  }
  std::shared_ptr<KSTNRendererDevice> fireTVDeviceWithUUID(const std::string& uuid) override {
    return FireTVFinder::onlyInstance()->deviceWithUUID(uuid);
  }
  std::shared_ptr<KSTNRendererDevice> fireTVDeviceWithHost(const std::string& host) override {
    return FireTVFinder::onlyInstance()->deviceWithHost(host);
  }
};

}  // namespace

void installFamilyDrivers(const FamilyFinders& finders) {
  // The table is a temporary that the loop keeps alive to its end, so its drivers can be moved out
  // row by row.
  for (auto& [key, driver] : familyDrivers(finders))
    KSTNFamilyDrivers::install(key, std::move(driver));
}

void removeFamilyDrivers() {
  // The drivers built here are thrown away; only their keys are used, which keeps this in step
  // with the table.
  for (const auto& entry : familyDrivers({})) KSTNFamilyDrivers::install(entry.first, nullptr);
}

void installDrivers() {
  // Called without finders, so the Samsung, Roku and Fire TV drivers get null ones, which stand
  // for the process's.
  installFamilyDrivers();
  // The relay client hands LG and Fire TV players to their families' finders.
  OONFinder::setProcessHandOffs(
      [](const OONFinder::DevicePtr& d) { LGTVWSFinder::onlyInstance().addDeviceFromOON(d); },
      [](const OONFinder::DevicePtr& d) { FireTVFinder::onlyInstance()->addDeviceFromOON(d); });
  WSServer::setFinders(std::make_shared<DriverAppFinders>());
}

}  // namespace kst
