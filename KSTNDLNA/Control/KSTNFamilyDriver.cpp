/*
 * Keeps the process-wide registry of family drivers and holds the library's own Cast driver, which
 * forwards to the shared Cast controller. Drivers are found by key or by device, or visited in
 * turn. One mutex guards the list, and lookups hand out shared pointers, so a driver replaced
 * while in use lives on until its user lets go.
 */
#include "KSTNDLNA/Control/KSTNFamilyDriver.h"

#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "KSTNDLNA/Control/ChromecastController.h"
#include "KSTNDLNA/Control/KestroviaPrivate.h"
#include "KSTNDLNA/Server/LiveStream.h"
#include "KSTNModel/KSTNFamilyTraits.h"

namespace kst {

uint64_t KSTNFamilyDriver::wholeSeconds(double seconds) {
  // Written as a negation so that NaN, for which the comparison is false, gives 0 as well.
  if (!(seconds > 0)) return 0;
  // As a double this literal is 2^64, the first value uint64_t cannot hold; casting it or anything
  // larger would be undefined.
  if (seconds >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(seconds);
}

bool KSTNFamilyDriver::switchedOn(bool (FeatureProtocol::*family)() const) const {
  std::shared_ptr<const FeatureProtocol> flags = switches_;
  // Asked for at each call rather than stored, so a driver without switches of its own follows the
  // library's current ones. No flags at all counts as off.
  if (!flags) flags = KestroviaPrivate::sharedInstance().features();
  return flags && ((*flags).*family)();
}

namespace {

// The Cast receivers, through the library's Cast controller.
class CastDriver final : public KSTNFamilyDriver {
 public:
  std::optional<std::string> play(const KSTNFamilyPlay& play) override {
    if (!play.features || !play.features->CHROMECAST_SUPPORT())
      return "Cast playback is switched off.";
    std::string url = play.url;
    // A live stream is passed on as its base URL with the task's alias in the query; other URLs go
    // unchanged.
    if (const auto live = LiveStream::fromURL(url))
      url = live->base() + "?alias=" + play.rendererAlias;
    ChromecastController::sharedInstance()->playOnDevice(play.device, url, "Kestrovia",
                                                         play.options);
    return std::nullopt;
  }
  Stop stop(const DevicePtr& device) override {
    (void)device;
    if (!switchedOn(&FeatureProtocol::CHROMECAST_SUPPORT)) return Stop::kSwitchedOff;
    ChromecastController::sharedInstance()->stop();
    return Stop::kStopped;
  }
  void pause(const DevicePtr& device) override {
    (void)device;
    ChromecastController::sharedInstance()->pause();
  }
  void seek(const DevicePtr& device, double seconds) override {
    (void)device;
    ChromecastController::sharedInstance()->seekToPosition(seconds);
  }
  // Only a Cast device has the Cast controller's connection.
  void disconnect(const DevicePtr& device) override {
    if (std::dynamic_pointer_cast<ChromecastDevice>(device))
      ChromecastController::sharedInstance()->disconnect();
  }
  void reload() override {
    if (switchedOn(&FeatureProtocol::CHROMECAST_SUPPORT))
      ChromecastController::sharedInstance()->reloadChromecastDevice();
  }
};

struct Registry {
  std::mutex mutex;
  // In the order installed; a family installed again keeps its place.
  std::vector<std::pair<std::string, KSTNFamilyDrivers::DriverPtr>> drivers{
      {std::string(family::keys::kCast), std::make_shared<CastDriver>()}};
};

Registry& registry() {
  // Built on first use, which C++ makes thread-safe, so no order of static initialisation matters.
  static Registry r;
  return r;
}

}  // namespace

void KSTNFamilyDrivers::install(std::string_view key, DriverPtr driver) {
  // Taking out the Cast driver puts a fresh library one in its place, so the loop below replaces
  // the entry instead of erasing it.
  if (!driver && key == family::keys::kCast) driver = std::make_shared<CastDriver>();
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto it = r.drivers.begin(); it != r.drivers.end(); ++it) {
    if (it->first != key) continue;
    if (driver)
      it->second = std::move(driver);
    else
      r.drivers.erase(it);
    // Leaving at once is needed after the erase, which invalidates the iterator.
    return;
  }
  if (driver) r.drivers.emplace_back(std::string(key), std::move(driver));
}

KSTNFamilyDrivers::DriverPtr KSTNFamilyDrivers::get(std::string_view key) {
  if (key.empty()) return nullptr;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto& [k, driver] : r.drivers)
    if (k == key) return driver;
  return nullptr;
}

KSTNFamilyDrivers::DriverPtr KSTNFamilyDrivers::forDevice(const KSTNRendererDevice& device) {
  return get(family::driverKey(device.alias(), device.mrType()));
}

void KSTNFamilyDrivers::forEach(const std::function<void(KSTNFamilyDriver&)>& fn) {
  // Copied under the lock and called after it is released, so a driver may use the registry itself
  // without deadlock, and one removed meanwhile stays alive for its call.
  std::vector<DriverPtr> snapshot;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& entry : r.drivers) snapshot.push_back(entry.second);
  }
  for (const auto& driver : snapshot) fn(*driver);
}

}  // namespace kst
