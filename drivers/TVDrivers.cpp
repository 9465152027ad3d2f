/*
 * Implements the Samsung calls of KSTNTVFinders by passing them to one SAMSUNGWSFinder. Each call
 * goes through samsung(), which picks the finder given to the constructor or else the process's.
 * Two calls do more than forward: a removal is filtered by device type, and the CMAF question
 * first looks the device up.
 */
#include "drivers/TVDrivers.h"

#include "drivers/samsung/SAMSUNGWSFinder.h"

namespace kst {

DriverFinders::DriverFinders(std::shared_ptr<SAMSUNGWSFinder> samsung)
    : samsung_(std::move(samsung)) {}

SAMSUNGWSFinder& DriverFinders::samsung() {
  return samsung_ ? *samsung_ : *SAMSUNGWSFinder::onlyInstance();
}

// Calls nothing on the finder: it just resolves it, so with a finder given to the constructor this
// has no effect.
void DriverFinders::samsungStart() { samsung(); }

KSTNTVFinders::DevicePtr DriverFinders::samsungFindNativePlayerOnDevice(const DevicePtr& device) {
  return samsung().FindNativePlayerOnDevice(device);
}

KSTNTVFinders::DevicePtr DriverFinders::samsungDeviceWithDLNAUUID(const std::string& uuid) {
  return samsung().deviceWithDLNAUUID(uuid);
}

void DriverFinders::samsungWSDeviceRemoved(const DevicePtr& device) {
  // The cast yields null for a null device or one of another family, and such a removal is
  // dropped.
  if (auto ws = std::dynamic_pointer_cast<SAMSUNGWSDevice>(device)) samsung().WSDeviceRemoved(ws);
}

void DriverFinders::samsungStopMediaOnDevice(const DevicePtr& device) {
  samsung().stopMediaOnDevice(device);
}

void DriverFinders::samsungPlayMedia(const std::string& url, const std::string& contentType,
                                     const DevicePtr& device) {
  samsung().playMedia(url, contentType, device);
}

void DriverFinders::samsungResetDeviceList() { samsung().resetDeviceList(); }

void DriverFinders::samsungPauseMediaOnDevice(const DevicePtr& device) {
  samsung().pauseMediaOnDevice(device);
}

void DriverFinders::samsungSeekMedia(uint64_t seconds, const DevicePtr& device) {
  samsung().seekMedia(seconds, device);
}

std::optional<bool> DriverFinders::samsungDeviceSupportsCMAF(const std::string& dlnaUUID) {
  // An unknown uuid gives none rather than false, so the caller can tell "no such device" from "no
  // CMAF".
  if (auto d = samsung().deviceWithDLNAUUID(dlnaUUID)) return d->doesSupportCMAF();
  return std::nullopt;
}

void DriverFinders::samsungInstallAppOnDevice(const std::string& host) {
  samsung().installSamsungAppOnDevice(host);
}

// With no finder given, samsung() falls back to the process's at each call.
void installTVDrivers() { KSTNTVFinders::install(std::make_shared<DriverFinders>()); }

}  // namespace kst
