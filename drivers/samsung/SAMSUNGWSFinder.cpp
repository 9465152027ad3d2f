/*
 * Turns discovered TVs that can run the receiver app into SAMSUNGWSDevice objects, keeps the list
 * of them and passes playback and install requests on to them. A support list downloaded at
 * creation decides which Tizen models qualify; until it has arrived, they stay plain DLNA
 * renderers. A qualifying TV enters the list as inactive and reaches the renderer registry from
 * here when it reports itself active through the delegate calls. The device list and the support
 * list share one mutex, which is released before any call into the registry.
 */
#include "drivers/samsung/SAMSUNGWSFinder.h"

#include <algorithm>

#include "KSTNCommon/KSTNLog.h"
#include "KSTNDLNA/Control/KestroviaPrivate.h"
#include "drivers/receiverapp/ReceiverAppMessages.h"
#include "drivers/samsung/SamsungSupportList.h"
#include "platform/HttpClient.h"
#include "platform/MainQueue.h"
#include "platform/Settings.h"

namespace kst {

// Without a feature object, or with its flag unset, tovelin is false, which selects the ordinary
// endpoint key and support-list file.
SAMSUNGWSFinder::Config SAMSUNGWSFinder::libraryConfig() {
  Config config;
  config.device = SAMSUNGWSDevice::libraryConfig();
  auto& library = KestroviaPrivate::sharedInstance();
  if (auto features = library.features()) config.tovelin = features->isTOVELIN().value_or(false);
  config.extension = library.getExtension();
  return config;
}

// The lock makes concurrent first callers share one finder. The library's settings are read during
// that first call, so later changes to them do not reach this instance.
std::shared_ptr<SAMSUNGWSFinder> SAMSUNGWSFinder::onlyInstance() {
  static std::mutex creation;
  static std::shared_ptr<SAMSUNGWSFinder> instance;  // lives until the process ends
  std::lock_guard lock(creation);
  if (!instance) instance = create(libraryConfig());
  return instance;
}

// The download starts here and not in the constructor because its callback needs weak_from_this(),
// which is empty until a shared_ptr owns the object. A finder built directly with the constructor
// has no support list and matches no Tizen TV by it.
std::shared_ptr<SAMSUNGWSFinder> SAMSUNGWSFinder::create(Config config) {
  auto finder = std::make_shared<SAMSUNGWSFinder>(std::move(config));
  finder->downloadSamsungNativeAppSupportFile();
  return finder;
}

SAMSUNGWSFinder::SAMSUNGWSFinder(Config config) : config_(std::move(config)) {}

SamsungRegistry& SAMSUNGWSFinder::registry() const {
  return config_.device.registry ? *config_.device.registry : *SamsungRegistry::library();
}

// ---- the support list ----

void SAMSUNGWSFinder::downloadSamsungNativeAppSupportFile() {
  const char* key = config_.tovelin ? kTovelinSupportListEndpointKey : kSupportListEndpointKey;
  const std::string endpoint = Settings::standard().getString(key, "");
  if (endpoint.empty()) {
    KSTNLog(this, std::string("WSF : no support-list endpoint in \"") + key +
                      "\": Samsung TVs are served as DLNA renderers");
    return;
  }
  // The file name is appended directly, so the endpoint may be set with or without its final
  // slash: "base" and "base/" both give "base/" plus the file name. back() relies on the check for
  // an empty endpoint above.
  std::string url = endpoint;
  if (url.back() != '/') url += '/';
  url += config_.tovelin ? kTovelinSupportListFile : kSupportListFile;
  KSTNLog(this, "samsungSupportedYearListURL: " + url);
  HttpRequest request;
  request.url = url;
  request.timeoutMs = kSupportListTimeoutMs;
  request.maxResponseBytes = samsung::kMaxSupportListBytes;
  // The finder is held weakly, so a pending download does not keep it alive and a late answer is
  // dropped. Each failure path returns before the list is assigned, leaving the previous value in
  // place.
  HttpClient::performAsync(std::move(request), [weak =
                                                    weak_from_this()](Result<HttpResponse> result) {
    auto self = weak.lock();
    if (!self) return;
    if (!result) {
      KSTNLog(self.get(), "Failed to download Samsung Native app support list with error: " +
                              result.error().describe());
      return;
    }
    if (!result->isSuccess()) {
      KSTNLog(self.get(), "Failed to download Samsung Native app support list with error: HTTP " +
                              std::to_string(result->status));
      return;
    }
    if (result->body.empty()) {
      KSTNLog(self.get(), "downloadSamsungNativeAppSupportFile: downloaded data = nil");
      return;
    }
    KSTNLog(self.get(), "downloadSamsungNativeAppSupportFile : downloaded " +
                            std::to_string(result->body.size()) + " bytes");
    std::string error;
    auto list = samsung::parseSupportList(result->body, &error);
    if (!list) {
      KSTNLog(self.get(), "Error parsing JSON: " + error);
      return;
    }
    if (list->skipped)
      KSTNLog(self.get(), "downloadSamsungNativeAppSupportFile : " + std::to_string(list->skipped) +
                              " entries left out");
    // Logging comes before the assignment below, since that moves the entries out of the parsed
    // list.
    for (const auto& year : list->entries)
      KSTNLog(self.get(), "downloadSamsungNativeAppSupportFile : supportedYear [" +
                              receiverapp::forLog(year) + "]");
    // The lock is taken for the assignment alone; parsing and logging do not hold up threads that
    // are looking up devices.
    std::lock_guard lock(self->mutex_);
    self->samsungNativeAppSupportList_ = std::move(list->entries);
  });
}

std::optional<std::vector<std::string>> SAMSUNGWSFinder::samsungNativeAppSupportList() const {
  std::lock_guard lock(mutex_);
  return samsungNativeAppSupportList_;
}

// False as long as no list has been stored, so a TV examined before the download finishes is not
// converted by that call. It has to be passed in again later to get a native device.
bool SAMSUNGWSFinder::checkIfAppCanBeInstalledOnDevice(const KSTNRendererDevice& renderer) const {
  auto list = samsungNativeAppSupportList();
  if (!list) return false;
  return samsung::supportListMatches(*list, renderer.productCap().value_or(""));
}

// ---- matching ----

SAMSUNGWSFinder::DevicePtr SAMSUNGWSFinder::FindNativePlayerOnDevice(const DevicePtr& device) {
  return FindNativePlayerOnDevice_(device);
}

// Gives back the device the caller should go on using: a new native device on a match, otherwise
// the one passed in. Relay devices are handled first and skip both the Tizen test and the support
// list. A SAMSUNGWSDevice comes back unchanged, so passing a result in again does not wrap it
// twice.
SAMSUNGWSFinder::DevicePtr SAMSUNGWSFinder::FindNativePlayerOnDevice_(const DevicePtr& device) {
  if (!device) return device;
  if (device->mrType() == KSTNMediaRendererTypeRelay) return createWSDevicefromOON(device);
  if (dynamic_cast<SAMSUNGWSDevice*>(device.get())) return device;
  const auto cap = device->productCap();
  if (!cap) return device;
  if (!samsung::isTizen(*cap) || !checkIfAppCanBeInstalledOnDevice(*device)) return device;
  auto wsDevice = SAMSUNGWSDevice::initWithDevice(*device, weak_from_this(), config_.device);
  // Listed before the install check starts, so look-ups can already find the device when the check
  // reports back.
  WSDeviceDetected(wsDevice, false);
  if (config_.extension) wsDevice->checkReceiverAppInstalledOrNot();
  return wsDevice;
}

// The relay client brings the relay device type; until then this hook is
// reached by nothing but its tests.
SAMSUNGWSFinder::DevicePtr SAMSUNGWSFinder::createWSDevicefromOON(const DevicePtr& relayDevice) {
  // Unlike a direct match, this returns the relay device itself; the native device made from it is
  // reachable through the finder's list. The install check runs here whatever the extension
  // setting.
  if (!relayDevice) return relayDevice;
  auto wsDevice = SAMSUNGWSDevice::initWithDevice(*relayDevice, weak_from_this(), config_.device);
  // Must precede detection, which compares uuids: the suffix turns a stored "u1" into "u1_oon", so
  // the relay entry does not replace a directly found TV listed under "u1".
  wsDevice->markAsRelayDevice();
  WSDeviceDetected(wsDevice, false);
  wsDevice->checkReceiverAppInstalledOrNot();
  return relayDevice;
}

// ---- the list of devices ----

SAMSUNGWSFinder::WSDevicePtr SAMSUNGWSFinder::deviceWithUUID(const std::string& uuid) const {
  // Searches from the newest entry back. The uuid is computed on each call and changes with the
  // device's face, so the same device can be found under its address at one time and under its
  // DLNA uuid at another.
  std::lock_guard lock(mutex_);
  for (auto it = WSDevices_.rbegin(); it != WSDevices_.rend(); ++it)
    if ((*it)->uuid() == uuid) return *it;
  return nullptr;
}

SAMSUNGWSFinder::WSDevicePtr SAMSUNGWSFinder::deviceWithHost(const std::string& host) const {
  std::lock_guard lock(mutex_);
  for (auto it = WSDevices_.rbegin(); it != WSDevices_.rend(); ++it)
    if ((*it)->host() == host) return *it;
  return nullptr;
}

SAMSUNGWSFinder::WSDevicePtr SAMSUNGWSFinder::deviceWithDLNAUUID(const std::string& uuid) const {
  std::lock_guard lock(mutex_);
  // Compares the DLNA uuid whichever face the device shows at the moment, so it also finds a TV
  // whose uuid() currently gives its address.
  for (const auto& d : WSDevices_)
    if (d->getDLNAUUID() == uuid) return d;
  return nullptr;
}

std::vector<SAMSUNGWSFinder::WSDevicePtr> SAMSUNGWSFinder::activeDevices() const {
  std::lock_guard lock(mutex_);
  std::vector<WSDevicePtr> active;
  for (const auto& d : WSDevices_)
    if (d->isActive()) active.push_back(d);
  return active;
}

// Returns a copy, so callers can iterate without the lock while the list changes.
std::vector<SAMSUNGWSFinder::WSDevicePtr> SAMSUNGWSFinder::devices() const {
  std::lock_guard lock(mutex_);
  return WSDevices_;
}

void SAMSUNGWSFinder::WSDeviceDetected(const WSDevicePtr& device, bool isActive) {
  (void)isActive;
  if (!device) return;
  KSTNLog(this, "WSDeviceDetected wsDevice : " + device->friendlyName().value_or(""));
  std::lock_guard lock(mutex_);
  // Removing the device itself first matters: on a repeated detection it would otherwise be taken
  // for its own duplicate, and the erase at the end would drop both the old and the new entry.
  std::erase(WSDevices_, device);
  const auto uuid = device->uuid();
  auto known = std::find_if(WSDevices_.begin(), WSDevices_.end(),
                            [&](const WSDevicePtr& d) { return d->uuid() == uuid; });
  // Keeps the pointer and not the iterator, which push_back may invalidate. Example: with A under
  // "u1" and B under "u2", detecting C under "u1" gives A, B, C and then B, C.
  WSDevicePtr replaced = known == WSDevices_.end() ? nullptr : *known;
  WSDevices_.push_back(device);
  if (replaced) std::erase(WSDevices_, replaced);
}

void SAMSUNGWSFinder::WSDeviceRemoved(const WSDevicePtr& device) {
  if (!device) return;
  KSTNLog(this, "WSDeviceRemoved wsDevice : " + device->friendlyName().value_or(""));
  {
    std::lock_guard lock(mutex_);
    std::erase(WSDevices_, device);
  }
  // Runs after the lock is released, so main-queue work that calls back into the finder cannot
  // deadlock on the mutex. Capturing by reference relies on sync returning after the block has
  // run.
  if (auto uuid = device->uuid()) MainQueue::sync([&] { registry().removeDeviceWithUUID(*uuid); });
}

void SAMSUNGWSFinder::WSDeviceDidBecomeActive(const WSDevicePtr& device) {
  // An already active device is ignored, so repeated reports do not register it again.
  if (!device || device->isActive()) return;
  KSTNLog(this, "WSDeviceDidBecomeActive wsDevice : " + device->friendlyName().value_or(""));
  device->setIsActiveWSDevice(true);
  // The block owns the device, which therefore survives until it is registered, but holds the
  // finder weakly: if the finder is gone by then, nothing is registered.
  MainQueue::post([weak = weak_from_this(), device] {
    if (auto self = weak.lock()) self->registry().addMediaRenderer(device);
  });
}

// Takes every listed device with a non-empty uuid out of the registry, active or not. The uuids
// are collected first so that the registry calls can run without the mutex, by which time the list
// is already empty.
void SAMSUNGWSFinder::resetDeviceList() {
  std::vector<std::string> uuids;
  {
    std::lock_guard lock(mutex_);
    for (const auto& d : WSDevices_)
      if (auto uuid = d->uuid(); uuid && !uuid->empty()) uuids.push_back(*uuid);
    WSDevices_.clear();
  }
  for (const auto& uuid : uuids) MainQueue::sync([&] { registry().removeDeviceWithUUID(uuid); });
}

void SAMSUNGWSFinder::onStop() {
  // Iterates over a copy because WSDeviceRemoved locks the mutex and edits the list. Inactive
  // devices are dropped below without a registry call.
  for (const auto& d : activeDevices()) WSDeviceRemoved(d);
  std::lock_guard lock(mutex_);
  WSDevices_.clear();
}

// ---- forwarded requests ----

// The finder's own device with the given device's uuid gets the request;
// none found: the line is logged.
template <class F>
void SAMSUNGWSFinder::withDevice(const DevicePtr& device, const char* missing, F request) {
  // Matching by uuid lets the caller pass a different object that describes the same TV. A null
  // device or one without a uuid counts as not found.
  auto found = device && device->uuid() ? deviceWithUUID(*device->uuid()) : nullptr;
  if (found)
    request(*found);
  else
    KSTNLog(this, missing);
}

void SAMSUNGWSFinder::playMedia(const std::string& url, const std::string& contentType,
                                const DevicePtr& device) {
  withDevice(device, "WSF : Cannot find specified WS device",
             [&](SAMSUNGWSDevice& d) { d.playMedia(url, contentType); });
}

void SAMSUNGWSFinder::pauseMediaOnDevice(const DevicePtr& device) {
  withDevice(device, "WSF : Cannot find specified WS device to PAUSE",
             [](SAMSUNGWSDevice& d) { d.pauseMedia(); });
}

void SAMSUNGWSFinder::resumeMediaOnDevice(const DevicePtr& device) {
  withDevice(device, "WSF : Cannot find specified WS device to RESUME",
             [](SAMSUNGWSDevice& d) { d.resumeMedia(); });
}

void SAMSUNGWSFinder::seekMedia(uint64_t seconds, const DevicePtr& device) {
  withDevice(device, "WSF : Cannot find specified WS device to SEEK",
             [&](SAMSUNGWSDevice& d) { d.seekMedia(seconds); });
}

void SAMSUNGWSFinder::getPositionFromDevice(const DevicePtr& device) {
  withDevice(device, "WSF : Cannot find specified WS device to GET POSITION",
             [](SAMSUNGWSDevice& d) { d.getPosition(); });
}

// Works even for a device that has already left the list, for example after resetDeviceList.
void SAMSUNGWSFinder::stopMediaOnDevice(const DevicePtr& device) {
  // The device given, without a look-up.
  if (auto* d = dynamic_cast<SAMSUNGWSDevice*>(device.get()))
    d->stopMedia();
  else
    KSTNLog(this, "WSF : Cannot find specified WS device to STOP");
}

// Looks the TV up by host, so the result does not depend on which uuid the device answers with at
// the moment.
void SAMSUNGWSFinder::installSamsungAppOnDevice(const std::string& host) {
  KSTNLog(this, "installSamsungAppOnDevice : device host : " + host);
  if (auto d = deviceWithHost(host))
    d->checkDeviceStateAfterInstallCommand();
  else
    KSTNLog(this,
            "installSamsungAppOnDevice : Cannot find specified Samsung WS device to install "
            "player app");
}

// False also covers a host that is not in the list, so it does not prove that the app is absent
// from the TV.
bool SAMSUNGWSFinder::isSamsungNativeAppInstalledOnTV(const std::string& host) {
  KSTNLog(this, "isSamsungNativeAppInstalledOnTV : device host : " + host);
  if (auto d = deviceWithHost(host)) return d->isSamsungNativeAppInstalledOnTV();
  KSTNLog(this,
          "isSamsungNativeAppInstalledOnTV : Cannot find specified Samsung WS device to install "
          "player app");
  return false;
}

void SAMSUNGWSFinder::checkSamsungReceiverAppInstallStatus(const std::string& host,
                                                           SAMSUNGWSDevice::BoolBlock completion) {
  if (auto d = deviceWithHost(host)) {
    // The callback is stored before the check starts, so the result cannot arrive ahead of it.
    d->setReceiverAppInstallStatusCB(std::move(completion));
    d->checkReceiverAppInstalledOrNot();
  }
}

}  // namespace kst
