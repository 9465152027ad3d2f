/*
 * Implements the Roku calls of KSTNTVFinders by passing them to the one RokuFinder taken at
 * construction. There is no fallback to the process's finder as in DriverFinders: roku_ is used
 * without a test, so the constructor needs a non-null one, which install() takes from
 * RokuFinder::onlyInstance().
 */
#include "drivers/TVFinders.h"

#include "drivers/roku/RokuFinder.h"

namespace kst {

TVFinders::TVFinders(std::shared_ptr<RokuFinder> roku) : roku_(std::move(roku)) {}

void TVFinders::install() {
  KSTNTVFinders::install(std::make_shared<TVFinders>(RokuFinder::onlyInstance()));
}

void TVFinders::rokuSetChannelID(const std::string& id) { roku_->setRokuChannelID(id); }
void TVFinders::addRokuDevice(const DevicePtr& device) { roku_->addRokuDevice(device); }
void TVFinders::rokuStopMediaOnDevice(const DevicePtr& device) { roku_->stopMediaOnDevice(device); }
void TVFinders::rokuPlayMedia(const std::string& url, const std::string& contentType,
                              const DevicePtr& device) {
  roku_->playMedia(url, contentType, device);
}
void TVFinders::rokuResetDeviceList() { roku_->resetDeviceList(); }
void TVFinders::rokuPauseMediaOnDevice(const DevicePtr& device) {
  roku_->pauseMediaOnDevice(device);
}
void TVFinders::rokuSeekMedia(uint64_t seconds, const DevicePtr& device) {
  roku_->seekMedia(seconds, device);
}
bool TVFinders::rokuIsLimitedAccess(const DevicePtr& device) {
  // The answer comes from the finder's own record under the same uuid, not from the device passed
  // in. A null device or an unknown uuid counts as not limited.
  auto d = device ? roku_->deviceWithUUID(device->uuid().value_or("")) : nullptr;
  return d && d->isLimitedAccess();
}
void TVFinders::rokuInstallPlayerOnDevice(const DevicePtr& device) {
  roku_->installPlayerOnDevice(device);
}

}  // namespace kst
