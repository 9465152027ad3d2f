// The drivers' finders as the registry, the tasks, the façade and the
// receiver-app server see them: one object per process, each family's section
// forwarding to that family's finder. Installed by whoever starts the library
// for real (the tools and the app), before the service manager's start; the
// library itself knows only KSTNTVFinders.
#pragma once

#include <memory>

#include "KSTNDLNA/Control/KSTNTVFinders.h"

namespace kst {

class RokuFinder;
class FireTVFinder;
class SAMSUNGWSFinder;

class DriverFinders : public KSTNTVFinders {
 public:
  // The finders to use (tests bring their own); a null one: the process's.
  struct Families {
    std::shared_ptr<SAMSUNGWSFinder> samsung = nullptr;
    std::shared_ptr<RokuFinder> roku = nullptr;
    std::shared_ptr<FireTVFinder> fireTV = nullptr;
  };
  DriverFinders();
  explicit DriverFinders(Families families);

  // ---- Samsung ----
  void samsungStart() override;
  DevicePtr samsungFindNativePlayerOnDevice(const DevicePtr& device) override;
  DevicePtr samsungDeviceWithDLNAUUID(const std::string& uuid) override;
  void samsungWSDeviceRemoved(const DevicePtr& device) override;
  void samsungResetDeviceList() override;
  std::optional<bool> samsungDeviceSupportsCMAF(const std::string& dlnaUUID) override;
  void samsungInstallAppOnDevice(const std::string& host) override;

  // ---- LG ----
  void lgStartSearch() override;
  void lgInitStarted(const DevicePtr& device) override;
  DevicePtr lgFindNativePlayerOnDevice(const DevicePtr& device) override;
  void lgResetDeviceList() override;
  std::optional<bool> lgDeviceSupportsCMAF(const std::string& host) override;
  void lgLaunchAppStoreIfNotInstalled(const std::string& host) override;

  // ---- Roku ----
  void rokuSetChannelID(const std::string& id) override;
  void addRokuDevice(const DevicePtr& device) override;
  void rokuResetDeviceList() override;
  bool rokuIsLimitedAccess(const DevicePtr& device) override;
  void rokuInstallPlayerOnDevice(const DevicePtr& device) override;

  // ---- relay ----
  void oonStart() override;
  void oonConnectToSession(const std::string& sessionID) override;
  void oonReloadDevices() override;

  // ---- Fire TV ----
  DevicePtr fireTVFindNativePlayerOnDevice(const DevicePtr& device) override;
  void addFireTVDialDevice(const DevicePtr& device) override;
  bool isFireTVDialDeviceUUID(const std::string& uuid) override;
  void fireTVRemoveDeviceWithDLNAUUID(const std::string& uuid) override;

 private:
  SAMSUNGWSFinder& samsung();
  RokuFinder& roku();
  FireTVFinder& fireTV();

  Families families_;
};

// Installs the finders behind KSTNTVFinders, the families' drivers and
// WSServer's look-ups.
void installDriverFinders();
// Installs one driver per family folder (null finders: the process's).
void installFamilyDrivers(const DriverFinders::Families& families = {});
// Takes the drivers installFamilyDrivers installed out again.
void removeFamilyDrivers();

}  // namespace kst
