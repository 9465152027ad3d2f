#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"

#include <algorithm>
#include <array>

#include "KSTNCommon/KSTNCommon.h"
#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNNetworking.h"
#include "KSTNCommon/KSTNNotifications.h"
#include "KSTNCommon/KSTNStringUtils.h"
#include "KSTNDLNA/Control/KSTNServiceManager.h"
#include "KSTNDLNA/Control/KSTNTVFinders.h"
#include "KSTNDLNA/Control/KestroviaPrivate.h"
#include "KSTNDLNA/Control/Kestrovia_DevicesAndMedia.h"
#include "KSTNDLNA/UPnP/KSTNMediaController.h"
#include "KSTNDLNA/UPnP/KSTNUPnPServiceWrapper.h"
#include "KSTNModel/KSTNMediaFiltering.h"
#include "KSTNModel/KSTNRendererCapabilitiesManager.h"
#include "KSTNModel/MediaItems/KSTNPlayerCapabilitiesCache.h"
#include "platform/MainQueue.h"
#include "platform/Settings.h"

namespace kst {

namespace {

std::string logText(const std::optional<std::string>& s) {
  return s ? escapeControlCharacters(*s) : std::string("(null)");
}

std::shared_ptr<FeatureProtocol> features() {
  return KestroviaPrivate::sharedInstance().features();
}

// Aliases of TVs whose Cast receiver (or other second face) shares the host
// and goes away with the renderer.
constexpr std::array<const char*, 8> kTwinAliases = {
    "SonyTV", "PhilipsTV", "PanasonicTV", "ARCELIK", "HisenseTV", "TCLTV", "SharpTV", "ToshibaTV"};

}  // namespace

KSTNMediaControllerWrapper& KSTNMediaControllerWrapper::defaultWrapper() {
  return KSTNServiceManager::defaultManager().mediaControllerWrapper();
}

KSTNMediaControllerWrapper::KSTNMediaControllerWrapper(
    std::shared_ptr<KSTNMediaController> mediaController)
    : mediaController_(std::move(mediaController)) {
  if (auto stored = Settings::standard().object(kLastSelectedDeviceUUIDKey);
      stored && stored->is_string())
    lastSelectedDeviceUUID_ = stored->get<std::string>();
  std::weak_ptr<bool> alive = alive_;
  auto handler = [this, alive](const Notification&) {
    // The monitor's first address comes before discovery starts, whose own
    // search covers it: only a move while running reloads.
    if (!KSTNServiceManager::defaultManager().started()) return;
    // The reload finishes controllers and runs the finders' resets: main queue only.
    MainQueue::post([this, alive] {
      if (alive.lock()) onAddressChanged();
    });
  };
  KSTNNotifications::RegisterObserver(this, KSTNNetworking::kAddressChangedNotification,
                                      std::move(handler));
}

KSTNMediaControllerWrapper::~KSTNMediaControllerWrapper() {
  KSTNNotifications::UnregisterObserver(this);
  alive_.reset();
}

Subscription KSTNMediaControllerWrapper::observeDevicesList(std::function<void(bool)> observer) {
  std::lock_guard lock(mutex_);
  const uint64_t id = nextObserverId_++;
  observers_.emplace(id, std::make_shared<std::function<void(bool)>>(std::move(observer)));
  std::weak_ptr<bool> alive = alive_;
  return Subscription([this, alive, id] {
    if (!alive.lock()) return;
    std::lock_guard lock(mutex_);
    observers_.erase(id);
  });
}

void KSTNMediaControllerWrapper::announceDevicesList(bool will) {
  std::vector<std::shared_ptr<std::function<void(bool)>>> observers;
  for (auto& [id, fn] : observers_) observers.push_back(fn);
  for (auto& fn : observers) (*fn)(will);
  if (!will)
    Kestrovia_DevicesAndMedia::sharedInstance().deviceCount.set(
        static_cast<int>(devicesList_.count()));
}

void KSTNMediaControllerWrapper::addMediaRenderer(const DevicePtr& added) {
  DevicePtr device = added;
  if (!device) {
    KSTNLog(this, "trying to add a 'nil' media renderer. I will ignore");
    return;
  }
  auto& capabilities = KSTNRendererCapabilitiesManager::defaultManager();
  if (!KSTNCommon::EnvironmentVariableEnabled(kShowAllDevicesSwitch)) {
    auto flags = features();
    auto finders = KSTNTVFinders::current();
    if (flags && flags->SAMSUNGNATIVE_SUPPORT())
      device = finders->samsungFindNativePlayerOnDevice(device);
    if (device && flags && flags->LGNATIVE_SUPPORT())
      device = finders->lgFindNativePlayerOnDevice(device);
    if (device && flags && flags->FIRETV_SUPPORT())
      device = finders->fireTVFindNativePlayerOnDevice(device);
    if (!device) return;
    if (flags && flags->OON_SUPPORT() && flags->ROKU_SUPPORT() &&
        toLowerASCII(device->manufacturer().value_or("")).find("roku") != std::string::npos)
      finders->addRokuDevice(device);
    KSTNLog(this, "Trying to add device " + escapeControlCharacters(device->description()) +
                      " with alias " + logText(device->alias()));
    if (!capabilities.isMediaRendererSupported(*device)) {
      KSTNLogRemote(this,
                    "Ignoring unsupported Media Renderer (friendly name = " +
                        logText(device->friendlyName()) +
                        ", model name = " + logText(device->modelName()) +
                        ", model number = " + logText(device->modelNumber()) +
                        ", manufacturer = " + logText(device->manufacturer()) +
                        ", model URL = " + logText(device->modelURL()) + ")",
                    false, "UNSUPPORTED_DEVICE");
      std::lock_guard lock(mutex_);
      if (!unsupportedDevices_) unsupportedDevices_.emplace();
      auto& parked = *unsupportedDevices_;
      if (std::find(parked.begin(), parked.end(), device) == parked.end()) {
        parked.push_back(device);
        if (parked.size() > kMaxUnsupportedDevices) parked.erase(parked.begin());
      }
      return;
    }
  }

  std::lock_guard lock(mutex_);
  announceDevicesList(true);
  const DevicePtr current = currentDevice();
  const std::string currentName = current ? current->friendlyName().value_or("") : "";
  const std::string currentHost = current ? current->host().value_or("") : "";
  const auto uuid = device->uuid();
  const bool currentReplaced = current && current->uuid() == uuid;

  if (uuid) devicesList_.removeDeviceWithUUID(*uuid);
  const int64_t newIndex = devicesList_.addDevice(device);
  // Re-selecting the replaced current device comes with renderer control; the index follows it.
  if (currentReplaced && newIndex != currentDeviceIndex_) currentDeviceIndex_ = newIndex;
  if (unsupportedDevices_) std::erase(*unsupportedDevices_, device);
  renderersByHosts_[device->host().value_or("")] = device;

  const int32_t type = device->mrType();
  if (type != 2 && type != 4 && type != 5 && type != 6 && device->location())
    KSTNServiceManager::defaultManager().upnpManagerWrapper().rememberUPnPDeviceWithUUID(
        uuid, device->location(), device->modelName(), device->friendlyName());

  KSTNLog(this, "Media Renderer added: " + logText(device->friendlyName()) + " (" +
                    logText(device->host()) + ")");
  rederiveCurrentIndex(currentName, currentHost);
  initialDeviceSearching_ = false;
  announceDevicesList(false);

  if (currentDeviceIndex_ == -1) {
    if ((lastSelectedDeviceUUID_ && uuid == lastSelectedDeviceUUID_) ||
        capabilities.isMediaRendererSupportLimited())
      currentDeviceIndex_ = newIndex;
  }

  auto& cache = KSTNPlayerCapabilitiesCache::sharedPlayerCapabilitiesCache();
  device->setSupportedCodecs(cache.codecsForPlayerDevice(*device));
  device->setSupportedContainers(
      cache.containersForPlayerDevice(*device).value_or(std::vector<std::string>{}));
  device->setSupportedProtocols(
      cache.protocolsForPlayerDevice(*device).value_or(std::vector<std::string>{}));
  if (type == 1) KSTNMediaFiltering::sharedKSTNMediaFiltering().registerPlayerDevice(device);
  KSTNNotifications::Post(kDevicesChangedNotification);
}

void KSTNMediaControllerWrapper::removeDeviceWithUUID(const std::optional<std::string>& uuid) {
  if (!uuid) return;
  auto flags = features();
  auto finders = KSTNTVFinders::current();
  if (flags && flags->SAMSUNGNATIVE_SUPPORT())
    if (auto samsung = finders->samsungDeviceWithDLNAUUID(*uuid))
      finders->samsungWSDeviceRemoved(samsung);

  std::lock_guard lock(mutex_);
  const int64_t index = devicesList_.indexOfDeviceWithUUID(*uuid);
  if (index < 0) return;
  const DevicePtr device = devicesList_.deviceAtIndex(index);
  // Live renderer controllers come with renderer control; none to finish yet.
  KSTNMediaFiltering::sharedKSTNMediaFiltering().unregisterPlayerDevice(device);
  const DevicePtr current = currentDevice();
  const std::string currentName = current ? current->friendlyName().value_or("") : "";
  const std::string currentHost = current ? current->host().value_or("") : "";

  announceDevicesList(true);
  devicesList_.removeDeviceAtIndex(index);
  announceDevicesList(false);
  const std::string host = device->host().value_or("");
  renderersByHosts_.erase(host);

  if (index == currentDeviceIndex_) {
    KSTNLog(this, "Media Renderer (current) device removed: " +
                      escapeControlCharacters(device->description()));
    unsetCurrentDevice();
  } else {
    KSTNLog(this,
            "Media Renderer device removed: " + escapeControlCharacters(device->description()));
    if (index < currentDeviceIndex_) {
      --currentDeviceIndex_;
      const DevicePtr now = devicesList_.deviceAtIndex(currentDeviceIndex_);
      if (!now || now->friendlyName().value_or("") != currentName)
        rederiveCurrentIndex(currentName, currentHost);
    }
  }
  KSTNNotifications::Post(kDevicesChangedNotification);

  DevicePtr twin;
  devicesList_.enumerateUsingBlock([&](const DevicePtr& d, uint64_t, bool& stop) {
    if (d->host().value_or("") == host) {
      twin = d;
      stop = true;
    }
  });
  const auto alias = device->alias();
  if (twin && alias &&
      std::find(kTwinAliases.begin(), kTwinAliases.end(), *alias) != kTwinAliases.end()) {
    removeDeviceWithUUID(twin->uuid());
    finders->reloadChromecastDevice();
  }
  if (flags && flags->FIRETV_SUPPORT()) finders->fireTVRemoveDeviceWithDLNAUUID(*uuid);
}

void KSTNMediaControllerWrapper::unsetCurrentDevice() {
  if (auto current = currentDevice()) current->setIsCurrentDevice(false);
  currentDeviceIndex_ = -1;
  KSTNNotifications::Post(kDeviceChangedNotification);
}

void KSTNMediaControllerWrapper::rederiveCurrentIndex(
    const std::optional<std::string>& friendlyName, const std::optional<std::string>& host) {
  currentDeviceIndex_ = getDeviceIndexWithFriendlyName(friendlyName, host);
}

void KSTNMediaControllerWrapper::recheckUnsupportedDevices() {
  std::vector<DevicePtr> snapshot;
  {
    std::lock_guard lock(mutex_);
    if (unsupportedDevices_) snapshot = *unsupportedDevices_;
  }
  for (const auto& device : snapshot) addMediaRenderer(device);
  std::lock_guard lock(mutex_);
  if (unsupportedDevices_ && unsupportedDevices_->empty()) unsupportedDevices_.reset();
}

void KSTNMediaControllerWrapper::removeDeviceFromPlt(const DevicePtr& device) {
  if (!device || !mediaController_) return;
  if (auto uuid = device->uuid()) mediaController_->RemoveDeviceWithUUID(*uuid);
}

void KSTNMediaControllerWrapper::removePlatinumRendererDevicesAndReload(bool reload) {
  auto flags = features();
  auto finders = KSTNTVFinders::current();
  if (flags && flags->SAMSUNGNATIVE_SUPPORT()) finders->samsungResetDeviceList();
  if (flags && flags->LGNATIVE_SUPPORT()) finders->lgResetDeviceList();
  if (flags && flags->CHROMECAST_SUPPORT()) finders->reloadChromecastDevice();
  if (flags && flags->OON_SUPPORT()) finders->oonReloadDevices();
  removePlatinumRendererDevicesAndReload(reload, false);
}

void KSTNMediaControllerWrapper::removePlatinumRendererDevicesAndReload(bool reload,
                                                                        bool synchronized) {
  {
    std::lock_guard lock(mutex_);
    initialDeviceSearching_ = true;
  }
  if (!mediaController_) return;
  // Forgotten devices come back here as removals posted to the main queue.
  auto controller = mediaController_;
  auto block = [controller, reload] {
    controller->RemoveRendererDevices();
    if (reload) KSTNServiceManager::defaultManager().upnpManagerWrapper().searchForRenderers();
  };
  if (synchronized)
    controller->queue().sync(block);
  else
    controller->queue().post(block);
}

void KSTNMediaControllerWrapper::onAddressChanged() {
  auto flags = features();
  if (flags && flags->ROKU_SUPPORT()) KSTNTVFinders::current()->rokuResetDeviceList();
  removePlatinumRendererDevicesAndReload(true);
}

KSTNMediaControllerWrapper::DevicePtr KSTNMediaControllerWrapper::deviceAtIndex(
    int64_t index) const {
  std::lock_guard lock(mutex_);
  return devicesList_.deviceAtIndex(index);
}

uint64_t KSTNMediaControllerWrapper::deviceCount() const {
  std::lock_guard lock(mutex_);
  return devicesList_.count();
}

std::vector<KSTNMediaControllerWrapper::DevicePtr> KSTNMediaControllerWrapper::rendererDevices()
    const {
  std::lock_guard lock(mutex_);
  std::vector<DevicePtr> out;
  devicesList_.enumerateUsingBlock([&](const DevicePtr& d, uint64_t, bool&) { out.push_back(d); });
  return out;
}

KSTNMediaControllerWrapper::DevicePtr KSTNMediaControllerWrapper::rendererDeviceWithHost(
    const std::string& host) const {
  std::lock_guard lock(mutex_);
  auto it = renderersByHosts_.find(host);
  return it == renderersByHosts_.end() ? nullptr : it->second;
}

int64_t KSTNMediaControllerWrapper::indexOfDeviceWithUUID(const std::string& uuid) const {
  std::lock_guard lock(mutex_);
  return devicesList_.indexOfDeviceWithUUID(uuid);
}

int64_t KSTNMediaControllerWrapper::getDeviceIndexWithFriendlyName(
    const std::optional<std::string>& friendlyName, const std::optional<std::string>& host) const {
  std::lock_guard lock(mutex_);
  int64_t found = -1;
  devicesList_.enumerateUsingBlock([&](const DevicePtr& d, uint64_t index, bool& stop) {
    if (d->friendlyName().value_or("") == friendlyName.value_or("") &&
        d->host().value_or("") == host.value_or("")) {
      found = static_cast<int64_t>(index);
      stop = true;
    }
  });
  return found;
}

std::optional<std::vector<KSTNMediaControllerWrapper::DevicePtr>>
KSTNMediaControllerWrapper::unsupportedDevices() const {
  std::lock_guard lock(mutex_);
  return unsupportedDevices_;
}

int64_t KSTNMediaControllerWrapper::currentDeviceIndex() const {
  std::lock_guard lock(mutex_);
  return currentDeviceIndex_;
}

KSTNMediaControllerWrapper::DevicePtr KSTNMediaControllerWrapper::currentDevice() const {
  std::lock_guard lock(mutex_);
  return devicesList_.deviceAtIndex(currentDeviceIndex_);
}

std::optional<std::string> KSTNMediaControllerWrapper::lastSelectedDeviceUUID() const {
  std::lock_guard lock(mutex_);
  return lastSelectedDeviceUUID_;
}

}  // namespace kst
