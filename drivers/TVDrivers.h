// Puts the TV families' drivers behind the finder interface the renderer
// registry, the playback task and the façade call (KSTNTVFinders). Programs
// that link the drivers call it once, before the library starts; the library
// itself knows only the interface.
#pragma once

#include <memory>

#include "KSTNDLNA/Control/KSTNTVFinders.h"

namespace kst {

class SAMSUNGWSFinder;

// The drivers' finders; each family reaches its own finder.
class DriverFinders : public KSTNTVFinders {
 public:
  // The Samsung finder to use (tests: one of their own); none: the process's.
  explicit DriverFinders(std::shared_ptr<SAMSUNGWSFinder> samsung = nullptr);

  void samsungStart() override;
  DevicePtr samsungFindNativePlayerOnDevice(const DevicePtr& device) override;
  DevicePtr samsungDeviceWithDLNAUUID(const std::string& uuid) override;
  void samsungWSDeviceRemoved(const DevicePtr& device) override;
  void samsungStopMediaOnDevice(const DevicePtr& device) override;
  void samsungPlayMedia(const std::string& url, const std::string& contentType,
                        const DevicePtr& device) override;
  void samsungResetDeviceList() override;
  void samsungPauseMediaOnDevice(const DevicePtr& device) override;
  void samsungSeekMedia(uint64_t seconds, const DevicePtr& device) override;
  std::optional<bool> samsungDeviceSupportsCMAF(const std::string& dlnaUUID) override;
  void samsungInstallAppOnDevice(const std::string& host) override;

 private:
  SAMSUNGWSFinder& samsung();
  std::shared_ptr<SAMSUNGWSFinder> samsung_;
};

void installTVDrivers();

}  // namespace kst
