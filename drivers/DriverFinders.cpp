/*
 * Forwards the calls made for each TV family to that family's finder, and connects the families to
 * the rest of the library. Samsung, Roku and Fire TV calls use the finder given at construction
 * or, if that is null, the process-wide one, chosen anew at each call. LG and relay calls go
 * straight to the process-wide finders. installDriverFinders() ties it together: it registers a
 * forwarder, installs the family drivers, then sets the relay client's hand-offs and the
 * receiver-app server's look-ups, which use the process-wide finders too.
 */
#include "drivers/DriverFinders.h"

#include "KSTNDLNA/Control/KSTNFamilyDriver.h"
#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "KSTNModel/KSTNFamilyTraits.h"
#include "drivers/firetv/FireTVFinder.h"
#include "drivers/lg/LGTVWSFinder.h"
#include "drivers/receiverapp/WSServer.h"
#include "drivers/relay/OONFinder.h"
#include "drivers/roku/RokuFinder.h"
#include "drivers/samsung/SAMSUNGWSFinder.h"
#include "platform/MainQueue.h"

namespace kst {

DriverFinders::DriverFinders() = default;

// Shares ownership of the given finders, so they live at least as long as this object.
DriverFinders::DriverFinders(Families families) : families_(std::move(families)) {}

// ---- Samsung ----

SAMSUNGWSFinder& DriverFinders::samsung() {
  return families_.samsung ? *families_.samsung : *SAMSUNGWSFinder::onlyInstance();
}

// Only fetches the finder, which for the process-wide one means calling onlyInstance(). With a
// finder given at construction nothing further happens.
void DriverFinders::samsungStart() { samsung(); }

KSTNTVFinders::DevicePtr DriverFinders::samsungFindNativePlayerOnDevice(const DevicePtr& device) {
  return samsung().FindNativePlayerOnDevice(device);
}

KSTNTVFinders::DevicePtr DriverFinders::samsungDeviceWithDLNAUUID(const std::string& uuid) {
  return samsung().deviceWithDLNAUUID(uuid);
}

void DriverFinders::samsungWSDeviceRemoved(const DevicePtr& device) {
  // A null device, or one that is not a SAMSUNGWSDevice, fails the cast and is ignored.
  if (auto ws = std::dynamic_pointer_cast<SAMSUNGWSDevice>(device)) samsung().WSDeviceRemoved(ws);
}

void DriverFinders::samsungResetDeviceList() { samsung().resetDeviceList(); }

std::optional<bool> DriverFinders::samsungDeviceSupportsCMAF(const std::string& dlnaUUID) {
  // Three answers: true or false from a device the finder knows, and nullopt when it knows none
  // with this UUID, so callers can tell "no" from "unknown".
  if (auto d = samsung().deviceWithDLNAUUID(dlnaUUID)) return d->doesSupportCMAF();
  return std::nullopt;
}

void DriverFinders::samsungInstallAppOnDevice(const std::string& host) {
  samsung().installSamsungAppOnDevice(host);
}

// ---- LG ----

void DriverFinders::lgStartSearch() { LGTVWSFinder::onlyInstance().startVandrelSearch(); }

void DriverFinders::lgInitStarted(const DevicePtr& device) {
  LGTVWSFinder::onlyInstance().initStarted(device);
}

KSTNTVFinders::DevicePtr DriverFinders::lgFindNativePlayerOnDevice(const DevicePtr& device) {
  return LGTVWSFinder::onlyInstance().FindNativePlayerOnDevice(device);
}

void DriverFinders::lgResetDeviceList() { LGTVWSFinder::onlyInstance().resetDeviceList(); }

std::optional<bool> DriverFinders::lgDeviceSupportsCMAF(const std::string& host) {
  auto device = LGTVWSFinder::onlyInstance().deviceWithHost(host);
  // As with Samsung, an unknown device gives nullopt rather than false, but here the look-up is by
  // host.
  if (!device) return std::nullopt;
  return device->doesSupportCMAF();
}

void DriverFinders::lgLaunchAppStoreIfNotInstalled(const std::string& host) {
  // The posted task holds its own shared pointer, so the device stays alive until the main queue
  // runs it, even if the finder drops it meanwhile. An unknown host posts nothing.
  if (auto device = LGTVWSFinder::onlyInstance().deviceWithHost(host))
    MainQueue::post([device] { device->launchAppStoreIfNotInstalled(); });
}

// ---- Roku ----

RokuFinder& DriverFinders::roku() {
  return families_.roku ? *families_.roku : *RokuFinder::onlyInstance();
}

void DriverFinders::rokuSetChannelID(const std::string& id) { roku().setRokuChannelID(id); }

void DriverFinders::addRokuDevice(const DevicePtr& device) { roku().addRokuDevice(device); }

void DriverFinders::rokuResetDeviceList() { roku().resetDeviceList(); }

bool DriverFinders::rokuIsLimitedAccess(const DevicePtr& device) {
  // Asks the finder's own record for this UUID, not the device passed in. A null device, or one
  // the finder doesn't know, counts as not limited.
  auto d = device ? roku().deviceWithUUID(device->uuid().value_or("")) : nullptr;
  return d && d->isLimitedAccess();
}

void DriverFinders::rokuInstallPlayerOnDevice(const DevicePtr& device) {
  roku().installPlayerOnDevice(device);
}

// ---- Fire TV ----

FireTVFinder& DriverFinders::fireTV() {
  return families_.fireTV ? *families_.fireTV : *FireTVFinder::onlyInstance();
}

KSTNTVFinders::DevicePtr DriverFinders::fireTVFindNativePlayerOnDevice(const DevicePtr& device) {
  return fireTV().FindNativePlayerOnDevice(device);
}

void DriverFinders::addFireTVDialDevice(const DevicePtr& device) {
  fireTV().addFireTVDialDevice(device);
}

bool DriverFinders::isFireTVDialDeviceUUID(const std::string& uuid) {
  return fireTV().isFireTVDialDeviceUUID(uuid);
}

void DriverFinders::fireTVRemoveDeviceWithDLNAUUID(const std::string& uuid) {
  fireTV().removeDeviceWithDLNAUUID(uuid);
}

namespace {

// Answers the receiver-app server's look-ups from the process-wide finders. Finders given through
// DriverFinders::Families are not consulted here.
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

// ---- relay ----

void DriverFinders::oonStart() { OONFinder::onlyInstance(); }
void DriverFinders::oonConnectToSession(const std::string& sessionID) {
  OONFinder::onlyInstance()->connectToDeviceWithSessionID(sessionID);
}
void DriverFinders::oonReloadDevices() { OONFinder::onlyInstance()->reloadDevices(); }
// Installs one driver per family key. Samsung, Roku and Fire TV drivers receive the given finders;
// the LG and relay drivers take none. A DriverFinders built separately shares these finders only
// if it is given the same Families.
void installFamilyDrivers(const DriverFinders::Families& families) {
  KSTNFamilyDrivers::install(family::keys::kSamsung, makeSamsungDriver(families.samsung));
  KSTNFamilyDrivers::install(family::keys::kLG, makeLGDriver());
  KSTNFamilyDrivers::install(family::keys::kRoku, makeRokuDriver(families.roku));
  KSTNFamilyDrivers::install(family::keys::kFireTV, makeFireTVDriver(families.fireTV));
  KSTNFamilyDrivers::install(family::keys::kRelay, makeRelayDriver());
}

// Installing null under a key clears it. The list has to match the keys in installFamilyDrivers(),
// or a driver would stay behind. The KSTNTVFinders object, the relay hand-offs and the server's
// look-ups are left as they are.
void removeFamilyDrivers() {
  for (const auto key : {family::keys::kSamsung, family::keys::kLG, family::keys::kRoku,
                         family::keys::kFireTV, family::keys::kRelay})
    KSTNFamilyDrivers::install(key, nullptr);
}

// Both the forwarder and the drivers are set up without finders of their own, so they agree on the
// process-wide ones.
void installDriverFinders() {
  KSTNTVFinders::install(std::make_shared<DriverFinders>());
  installFamilyDrivers();
  // The relay client hands LG and Fire TV players to their families' finders.
  OONFinder::setProcessHandOffs(
      [](const OONFinder::DevicePtr& d) { LGTVWSFinder::onlyInstance().addDeviceFromOON(d); },
      [](const OONFinder::DevicePtr& d) { FireTVFinder::onlyInstance()->addDeviceFromOON(d); });
  WSServer::setFinders(std::make_shared<DriverAppFinders>());
}

}  // namespace kst
