// The process's list of Roku players: wraps every Roku record discovery or the
// registry hands over in a RokuDevice, registers the reachable ones with the
// renderer registry, drops lost ones and forwards transport commands by UUID.
//
// Threads: records arrive on the MainQueue (the registry) or a discovery
// thread; the first channel check runs on the WorkerPool; the devices report
// on the MainQueue, where the registry is changed. The list has its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/roku/RokuDevice.h"

namespace kst {

class KSTNFamilyDriver;

class KSTNMediaControllerWrapper;

class RokuFinder final : public RokuDeviceDelegate,
                         public std::enable_shared_from_this<RokuFinder> {
 public:
  using DevicePtr = std::shared_ptr<KSTNRendererDevice>;

  static std::shared_ptr<RokuFinder> onlyInstance();
  // A finder of its own over `registry` (tests); onlyInstance uses the service manager's.
  static std::shared_ptr<RokuFinder> makeForRegistry(KSTNMediaControllerWrapper& registry);

  std::string rokuChannelID() const;
  void setRokuChannelID(std::string id);

  void addRokuDevice(const DevicePtr& record);
  void addDevice(const std::shared_ptr<RokuDevice>& device);
  void removeDevice(const std::shared_ptr<RokuDevice>& device);
  std::shared_ptr<RokuDevice> deviceWithUUID(const std::string& uuid) const;
  // MainQueue: unregisters the active devices, then empties the list.
  void resetDeviceList();
  std::vector<std::shared_ptr<RokuDevice>> activeDevices() const;
  std::vector<std::shared_ptr<RokuDevice>> rokuDevices() const;

  // ---- RokuDeviceDelegate (MainQueue) ----
  void rokuDeviceDetected(const std::shared_ptr<RokuDevice>& device, bool isActive) override;
  void rokuDeviceDidBecomeActive(const std::shared_ptr<RokuDevice>& device) override;
  void rokuDeviceDidBecomeLost(const std::shared_ptr<RokuDevice>& device) override;

  // ---- forwarding by the device's UUID ----
  void playMedia(const std::string& url, const std::string& contentType, const DevicePtr& device);
  void pauseMediaOnDevice(const DevicePtr& device);
  void resumeMediaOnDevice(const DevicePtr& device);
  void seekMedia(uint64_t seconds, const DevicePtr& device);
  void stopMediaOnDevice(const DevicePtr& device);
  void getPositionFromDevice(const DevicePtr& device);
  void installPlayerOnDevice(const DevicePtr& device);

 private:
  explicit RokuFinder(KSTNMediaControllerWrapper* registry) : registry_(registry) {}
  KSTNMediaControllerWrapper& registry() const;
  std::shared_ptr<RokuDevice> listed(const DevicePtr& device, const char* missingLine) const;

  KSTNMediaControllerWrapper* registry_;  // none: the service manager's
  mutable std::recursive_mutex mutex_;
  std::string rokuChannelID_;
  std::vector<std::shared_ptr<RokuDevice>> rokuDevices_;
};

// The family's driver over `finder` (null: the process's).
std::shared_ptr<KSTNFamilyDriver> makeRokuDriver(std::shared_ptr<RokuFinder> finder = nullptr);

}  // namespace kst
