/*
 * Keeps a two-level JSON map, from device name to kind to a list of strings, loaded once at
 * construction and stored again when writeCache is called. Updates and device lookups both derive
 * the outer key through playerDeviceName, so devices that yield the same name share one entry.
 * Device lookups pass through stringsFor, which turns the stored JSON into strings.
 */
#include "KSTNModel/MediaItems/KSTNPlayerCapabilitiesCache.h"

#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNResourceManager.h"
#include "KSTNModel/KSTNRendererCapabilitiesManager.h"
#include "KSTNModel/KSTNRendererDevice.h"

namespace kst {

KSTNPlayerCapabilitiesCache& KSTNPlayerCapabilitiesCache::sharedPlayerCapabilitiesCache() {
  // Initialisation of a local static is thread-safe, so concurrent first callers get the same
  // instance.
  static auto* instance = new KSTNPlayerCapabilitiesCache;  // never destroyed
  return *instance;
}

KSTNPlayerCapabilitiesCache::KSTNPlayerCapabilitiesCache() {
  auto stored = KSTNResourceManager::sharedResourceManager().propertyListWithContentsOfResource(
      kResourceName);
  // Any other kind of JSON is dropped and the map stays an empty object, because indexing an array
  // by name would throw.
  if (stored && stored->is_object()) cache_ = std::move(*stored);
}

std::string KSTNPlayerCapabilitiesCache::playerDeviceName(const KSTNPlayerDevice& device) {
  if (device.deviceType() == KSTNPlayerDevice::kDeviceTypeHostPlatform) return "iDevice";
  auto* renderer =
      const_cast<KSTNRendererDevice*>(dynamic_cast<const KSTNRendererDevice*>(&device));
  // The declared type and the actual class must both say renderer; the null test also protects the
  // dereference below.
  if (device.deviceType() != KSTNPlayerDevice::kDeviceTypeRenderer || !renderer) return "Unknown";
  return KSTNRendererCapabilitiesManager::defaultManager()
      .aliasForRendererDevice(*renderer)
      .value_or("Unsupported");
}

// The name is one key and the kind another: a key path would split names holding a ".".
void KSTNPlayerCapabilitiesCache::setCacheValue(const nlohmann::json& value,
                                                const std::string& name,
                                                const std::string& capsType) {
  std::lock_guard lock(mutex_);
  auto entry = cache_.find(name);
  // An existing entry keeps its other kinds: adding "containers" to {"codecs": [...]} leaves the
  // codecs in place. An entry that is not an object is replaced whole.
  if (entry != cache_.end() && entry->is_object())
    (*entry)[capsType] = value;
  else
    cache_[name] = nlohmann::json{{capsType, value}};
}

std::optional<nlohmann::json> KSTNPlayerCapabilitiesCache::cachedValueForPlayerDeviceWithName(
    const std::string& name, const std::string& capsType) const {
  std::lock_guard lock(mutex_);
  auto entry = cache_.find(name);
  if (entry == cache_.end() || !entry->is_object()) return std::nullopt;
  auto value = entry->find(capsType);
  if (value == entry->end()) return std::nullopt;
  // Returns a copy, made while the lock is still held, so the caller never refers into the guarded
  // map.
  return *value;
}

std::optional<std::vector<std::string>> KSTNPlayerCapabilitiesCache::stringsFor(
    const KSTNPlayerDevice& device, const char* capsType) const {
  auto value = cachedValueForPlayerDeviceWithName(playerDeviceName(device), capsType);
  // A stored empty array passes this test and gives an empty list, which callers can tell from
  // none.
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  // Elements that are not strings are skipped, since get<std::string>() would throw on them.
  for (const auto& v : *value)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::vector<const KSTNCodec*> KSTNPlayerCapabilitiesCache::codecsForPlayerDevice(
    const KSTNPlayerDevice& device) const {
  // Unlike the two getters below, this one merges "nothing cached" and "cached but empty" into the
  // same empty input.
  return KSTNCodec::codecsArrayWithArray(
      stringsFor(device, kCodecs).value_or(std::vector<std::string>{}));
}

std::optional<std::vector<std::string>> KSTNPlayerCapabilitiesCache::containersForPlayerDevice(
    const KSTNPlayerDevice& device) const {
  return stringsFor(device, kContainers);
}

std::optional<std::vector<std::string>> KSTNPlayerCapabilitiesCache::protocolsForPlayerDevice(
    const KSTNPlayerDevice& device) const {
  return stringsFor(device, kProtocols);
}

void KSTNPlayerCapabilitiesCache::updateCodecs(const std::vector<std::string>& codecs,
                                               const KSTNPlayerDevice& device) {
  KSTNLog(this, "PLAYER DEVICE NAME: " + device.name().value_or("(null)"));
  setCacheValue(codecs, playerDeviceName(device), kCodecs);
}

void KSTNPlayerCapabilitiesCache::updateContainers(const std::vector<std::string>& containers,
                                                   const KSTNPlayerDevice& device) {
  setCacheValue(containers, playerDeviceName(device), kContainers);
}

void KSTNPlayerCapabilitiesCache::updateProtocols(const std::vector<std::string>& protocols,
                                                  const KSTNPlayerDevice& device) {
  setCacheValue(protocols, playerDeviceName(device), kProtocols);
}

void KSTNPlayerCapabilitiesCache::writeCache() const {
  nlohmann::json snapshot;
  {
    // The copy keeps the lock short: the resource is written from the snapshot, without holding up
    // other threads.
    std::lock_guard lock(mutex_);
    snapshot = cache_;
  }
  KSTNResourceManager::sharedResourceManager().updateResource(kResourceName, snapshot);
}

}  // namespace kst
