/*
 * Keeps the registry of player devices and uses it to decide which devices can play an item, which
 * items of a list to show and which resource of an item to use. Registering, updating and
 * unregistering maintain maps from codec, container and protocol to devices, beside an ordered
 * device list and the stored list of known UUIDs. Queries look up the maps and then put the hits
 * into the registry's order. Lists are narrowed in two stages, first by what the devices can play
 * and then by a search text. One mutex guards the shared state, and since locked methods call
 * others that lock again, it has to be recursive.
 */
#include "KSTNModel/KSTNMediaFiltering.h"

#include <algorithm>

#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNStringUtils.h"
#include "KSTNCommon/KSTNUserDefaults.h"
#include "platform/Settings.h"
#include "platform/StringFormat.h"

namespace kst {
namespace {

const LogSender kLog = LogSender::forClass("KSTNMediaFiltering");

// Accepts a null device and missing fields, so that log lines can be built without checks at the
// call.
std::string deviceText(const KSTNMediaFiltering::DevicePtr& d) {
  if (!d) return "(null)";
  return d->name().value_or("(null)") + " (" + d->uuid().value_or("(null)") + ")";
}

std::string devicesText(const KSTNMediaFiltering::Devices& devices) {
  std::vector<std::string> names;
  for (const auto& d : devices) names.push_back(deviceText(d));
  return descriptionsOfItemsInOneLine(names);
}

std::string codecsText(const std::vector<const KSTNCodec*>& codecs) {
  std::vector<std::string> texts;
  for (const auto* c : codecs)
    if (c) texts.push_back(c->serverString());
  return descriptionsOfItemsInOneLine(texts);
}

bool contains(const std::vector<const KSTNCodec*>& codecs, const KSTNCodec* codec) {
  // Comparing pointers is enough because there is one codec object per text. A null codec never
  // matches, even if the list holds a null.
  return codec && std::find(codecs.begin(), codecs.end(), codec) != codecs.end();
}

// The last thing a programming error may do is change state: check first.
void requireResource(const KSTNMediaFiltering::Resources& resources, const char* name,
                     const char* reason) {
  // Only the first entry is tested, and an empty list passes. Nulls further back raise nothing;
  // the loops over resources step over them.
  if (!resources.empty() && !resources.front()) throw KSTNMediaFilteringException(name, reason);
}

// A resource without a codec counts as 0, so in the sort it ranks with those whose container is
// not 1.
int64_t containerOf(const KSTNMediaFiltering::ResourcePtr& r) {
  return r->codec() ? r->codec()->container() : 0;
}
int64_t videoCodecOf(const KSTNMediaFiltering::ResourcePtr& r) {
  return r->codec() ? r->codec()->videoCodec() : 0;
}

}  // namespace

KSTNMediaFiltering& KSTNMediaFiltering::sharedKSTNMediaFiltering() {
  static auto* instance = new KSTNMediaFiltering;  // never destroyed
  return *instance;
}

// The empty array is registered as the default before the read, so a first run starts with no
// known devices. Stored entries that are not strings are skipped.
KSTNMediaFiltering::KSTNMediaFiltering() {
  Settings::standard().registerDefaults({{kKnownPlayerDevicesKey, nlohmann::json::array()}});
  if (auto stored = Settings::standard().object(kKnownPlayerDevicesKey);
      stored && stored->is_array())
    for (const auto& uuid : *stored)
      if (uuid.is_string()) knownUUIDs_.push_back(uuid.get<std::string>());
}

// ---- registry ----

void KSTNMediaFiltering::addToSets(const DevicePtr& device) {
  // Null codecs are left out, so a null key never enters the map and looking one up finds nothing.
  for (const auto* codec : device->supportedCodecs())
    if (codec) playableCodecs_[codec].insert(device);
  for (const auto& c : device->supportedContainers()) playableContainers_[c].insert(device);
  for (const auto& p : device->supportedProtocols()) playableProtocols_[p].insert(device);
}

void KSTNMediaFiltering::removeFromSets(const DevicePtr& device) {
  // Walks every entry instead of asking the device for its capabilities, since these may have
  // changed since it was added and the old entries would stay behind.
  auto erase = [&](auto& map) {
    for (auto it = map.begin(); it != map.end();) {
      it->second.erase(device);
      // Emptied entries must go: other methods take the mere presence of a key as proof that some
      // device plays it, and an empty codec map as a sign that nothing is known.
      it = it->second.empty() ? map.erase(it) : std::next(it);
    }
  };
  erase(playableCodecs_);
  erase(playableContainers_);
  erase(playableProtocols_);
}

// Reads the registered list without locking, so the caller holds the mutex; called after the
// change, it shows the new state.
std::string KSTNMediaFiltering::registryLogLine(const char* what, const DevicePtr& device) const {
  return strprintf(
      "PlayOut device %s: %s\nsupported codecs:\n%s\nsupported containers:\n%s\nsupported "
      "protocols:\n%s\n"
      "currently registered devices:\n%s",
      what, deviceText(device).c_str(), codecsText(device->supportedCodecs()).c_str(),
      descriptionsOfItemsInOneLine(device->supportedContainers()).c_str(),
      descriptionsOfItemsInOneLine(device->supportedProtocols()).c_str(),
      devicesText(registeredPlayerDevices_).c_str());
}

// A device with an unknown UUID goes to the end of both lists and is stored. A known one regains
// its earlier place among the registered devices, so the order of preference survives a device
// leaving and coming back.
void KSTNMediaFiltering::registerPlayerDevice(const DevicePtr& device) {
  if (!device) return;
  std::lock_guard lock(mutex_);
  addToSets(device);
  const std::string uuid = device->uuid().value_or("");
  if (std::find(knownUUIDs_.begin(), knownUUIDs_.end(), uuid) == knownUUIDs_.end()) {
    knownUUIDs_.push_back(uuid);
    storeKnownUUIDs();
    registeredPlayerDevices_.push_back(device);
  } else if (registeredPlayerDevices_.empty()) {
    registeredPlayerDevices_.push_back(device);
  } else {
    // Keep the registered list in the order of knownUUIDs.
    size_t next = 0;
    // `next` counts the registered devices passed so far. With A, B, C known and A, C registered,
    // adding B passes A, reaches B with next at 1 and inserts there, giving A, B, C.
    for (const auto& known : knownUUIDs_) {
      if (known == uuid) {
        registeredPlayerDevices_.insert(
            registeredPlayerDevices_.begin() + static_cast<std::ptrdiff_t>(next), device);
        break;
      }
      // Known devices that are not registered now leave `next` alone. Once the last registered
      // device is passed, the new one belongs at the end, and stopping here keeps the index within
      // the list.
      if (known == registeredPlayerDevices_[next]->uuid().value_or("") &&
          ++next >= registeredPlayerDevices_.size()) {
        registeredPlayerDevices_.push_back(device);
        break;
      }
    }
  }
  KSTNLog(kLog, registryLogLine("registered", device));
}

// The UUID stays in knownUUIDs_, which is what lets the device return to its old place later.
void KSTNMediaFiltering::unregisterPlayerDevice(const DevicePtr& device) {
  if (!device) return;
  std::lock_guard lock(mutex_);
  removeFromSets(device);
  std::erase(registeredPlayerDevices_, device);
  KSTNLog(kLog, "PlayOut device unregistered: " + deviceText(device));
}

// Call this after a device's capabilities change. Only the three maps are rebuilt; its place in
// the registered list stays as it was.
void KSTNMediaFiltering::updatePlayerDevice(const DevicePtr& device) {
  if (!device) return;
  std::lock_guard lock(mutex_);
  removeFromSets(device);
  addToSets(device);
  KSTNLog(kLog, registryLogLine("updated", device));
}

// Moves the device to the front of both lists together, as registration relies on the two having
// the same relative order. With A, B, C registered, using C gives C, A, B, and the order is stored
// for the next run.
void KSTNMediaFiltering::setLastUsedPlayerDevice(const DevicePtr& device) {
  if (!device) return;
  std::lock_guard lock(mutex_);
  std::erase(registeredPlayerDevices_, device);
  registeredPlayerDevices_.insert(registeredPlayerDevices_.begin(), device);
  const std::string uuid = device->uuid().value_or("");
  std::erase(knownUUIDs_, uuid);
  knownUUIDs_.insert(knownUUIDs_.begin(), uuid);
  storeKnownUUIDs();
  KSTNLog(kLog, "currently registered devices:\n" + devicesText(registeredPlayerDevices_));
}

void KSTNMediaFiltering::storeKnownUUIDs() {
  // The callers in this class already hold the mutex, so this is a nested lock.
  std::lock_guard lock(mutex_);
  KSTNUserDefaultsSetValue(kKnownPlayerDevicesKey, knownUUIDs_);
}

// Returns a copy made under the lock, so the caller can walk it while devices come and go.
KSTNMediaFiltering::Devices KSTNMediaFiltering::playerDevices() const {
  std::lock_guard lock(mutex_);
  return registeredPlayerDevices_;
}

std::map<const KSTNCodec*, KSTNMediaFiltering::DeviceSet> KSTNMediaFiltering::playableCodecs()
    const {
  std::lock_guard lock(mutex_);
  return playableCodecs_;
}

std::vector<std::string> KSTNMediaFiltering::knownUUIDs() const {
  std::lock_guard lock(mutex_);
  return knownUUIDs_;
}

std::map<std::string, const KSTNCodec*> KSTNMediaFiltering::containersList() const {
  std::lock_guard lock(mutex_);
  return containersList_;
}

void KSTNMediaFiltering::setContainersList(std::map<std::string, const KSTNCodec*> list) {
  std::lock_guard lock(mutex_);
  containersList_ = std::move(list);
}

// ---- which devices ----

KSTNMediaFiltering::Devices KSTNMediaFiltering::orderedListOfPlayerDevicesInSet(
    const DeviceSet* set) const {
  // Gives the members of the set in registry order, so the last used device comes first. It takes
  // no lock itself: callers hold the mutex while both the set and the list are read.
  Devices out;
  if (!set) return out;
  for (const auto& d : registeredPlayerDevices_) {
    // Stops once as many devices are found as the set holds; an empty set ends the loop at once.
    if (out.size() >= set->size()) break;
    if (set->count(d)) out.push_back(d);
  }
  return out;
}

KSTNMediaFiltering::Devices KSTNMediaFiltering::playerDevicesCapableOfPlayingCodec(
    const KSTNCodec* codec) const {
  std::lock_guard lock(mutex_);
  auto it = playableCodecs_.find(codec);
  return orderedListOfPlayerDevicesInSet(it == playableCodecs_.end() ? nullptr : &it->second);
}

KSTNMediaFiltering::Devices KSTNMediaFiltering::playerDevicesCapableOfPlayingMediaItem(
    const KSTNMediaItem& item) const {
  // Builds the union over the item's resources, so a device qualifies if it plays just one of
  // them. Using a set keeps a device that plays several from being listed twice.
  std::lock_guard lock(mutex_);
  DeviceSet all;
  std::vector<const KSTNCodec*> required;
  for (const auto& r : item.resourceList()) {
    if (!r || !r->codec()) continue;
    required.push_back(r->codec());
    if (auto it = playableCodecs_.find(r->codec()); it != playableCodecs_.end())
      all.insert(it->second.begin(), it->second.end());
  }
  auto devices = orderedListOfPlayerDevicesInSet(&all);
  KSTNLogf(kLog, "Players capable of playing \"%s\" (required codecs: %s):\n%s",
           item.title().value_or("(null)").c_str(), codecsText(required).c_str(),
           devicesText(devices).c_str());
  return devices;
}

KSTNMediaFiltering::Devices KSTNMediaFiltering::playerDevicesCapableOfPlayingMediaItemByExt(
    const KSTNMediaItem& item) const {
  // Same union as for codecs, but by container. The lookup uses lower case while the map keeps the
  // devices' own spelling, so container names must be registered in lower case to be found.
  std::lock_guard lock(mutex_);
  DeviceSet all;
  for (const auto& r : item.resourceList()) {
    if (!r) continue;
    if (auto it = playableContainers_.find(toLowerASCII(item.containerForResource(*r)));
        it != playableContainers_.end())
      all.insert(it->second.begin(), it->second.end());
  }
  return orderedListOfPlayerDevicesInSet(&all);
}

KSTNMediaFiltering::Devices KSTNMediaFiltering::playerDevicesCapableOfPlayingMediaItem(
    const KSTNMediaItem& item, int32_t filterBy) const {
  // Only the extension filter has its own path; the other kinds, DLNA included, are answered by
  // codec.
  return filterBy == KSTNMediaItemList::kFilterByExtension
             ? playerDevicesCapableOfPlayingMediaItemByExt(item)
             : playerDevicesCapableOfPlayingMediaItem(item);
}

KSTNMediaFiltering::Devices KSTNMediaFiltering::playerDevicesOfType(int) const {
  std::lock_guard lock(mutex_);
  Devices out;
  for (const auto& d : registeredPlayerDevices_)
    if (d->deviceType() == KSTNPlayerDevice::kDeviceTypeRenderer) out.push_back(d);
  return out;
}

bool KSTNMediaFiltering::codecListContainsPlayableCodec(
    const std::vector<const KSTNCodec*>& codecs) const {
  std::lock_guard lock(mutex_);
  // One playable codec is enough, and an empty list gives false.
  return std::any_of(codecs.begin(), codecs.end(),
                     [&](const KSTNCodec* c) { return playableCodecs_.count(c) > 0; });
}

// ---- one device ----

std::string KSTNMediaFiltering::titleOfPlayerDevice(const KSTNPlayerDevice& device,
                                                    const KSTNMediaItem& item) {
  const std::string name = device.name().value_or("");
  // The suffix needs both conditions: the device is the host platform and the item's media type
  // shares at least one of these bits.
  constexpr int32_t kPlayableBits = KSTNMediaTypeVideo | KSTNMediaTypeAudio | 256;
  if (device.deviceType() == KSTNPlayerDevice::kDeviceTypeHostPlatform &&
      (item.mediaType() & kPlayableBits))
    return name + " or AirPlay";
  return name;
}

bool KSTNMediaFiltering::canPlayMediaItem(const KSTNMediaItem& item,
                                          const KSTNPlayerDevice& device) {
  // Asks the device directly and not the registry, so it also works for a device that was never
  // registered.
  const auto codecs = device.supportedCodecs();
  for (const auto& r : item.resourceList())
    if (r && contains(codecs, r->codec())) return true;
  return false;
}

std::vector<std::string> KSTNMediaFiltering::ContainersListForPlayerDevice(
    const KSTNPlayerDevice& device) {
  return device.supportedContainers();
}

// The resource is chosen by codec first, and only that one's container is then compared with the
// device's list. An item with no resource of a supported codec is refused before containers
// matter.
bool KSTNMediaFiltering::CanPlayMediaItemByExt(const KSTNMediaItem& item, const DevicePtr& device) {
  if (!device) return false;
  auto best = bestResource(item.resourceList(), device);
  if (!best) return false;
  return CanPlayContainer(item.containerForResource(*best), *device);
}

bool KSTNMediaFiltering::CanPlayContainer(const std::string& container,
                                          const KSTNPlayerDevice& device) {
  return containsNSString(device.supportedContainers(), container, false);
}

void KSTNMediaFiltering::filterMediaList(const KSTNMediaItemList& list,
                                         const KSTNPlayerDevice& device, bool withContainers,
                                         const ItemBlock& block) {
  const auto& items = list.mediaItemList();
  bool stop = false;
  // The block receives the position in the full list, not a running count: if items 0 and 2 pass,
  // it sees 0 and 2. Setting `stop` ends the walk after that call.
  for (size_t i = 0; i < items.size() && !stop; ++i) {
    const auto& item = items[i];
    // With `withContainers`, an item without resources passes whatever the device supports.
    if (!item) continue;
    if (canPlayMediaItem(*item, device) || (withContainers && item->itemResourcesCount() == 0))
      block(item, i, stop);
  }
}

// ---- lists ----

void KSTNMediaFiltering::filterForCurrentDevices(KSTNMediaItemList* list, bool withContainers) {
  static constexpr const char* kName = "KSTNMediaFiltering:filterForCurrentDevice";
  if (!list)
    throw KSTNMediaFilteringException(
        kName, "mediaItemList not conforms to protocol KSTNMediaItemListProto");
  std::lock_guard lock(mutex_);
  const auto& items = list->mediaItemList();
  // With no codec registered there is nothing to judge by, so the whole list is passed on,
  // whichever filter the list asks for.
  if (playableCodecs_.empty()) {
    list->setDeviceMediaItemList(items);
    return;
  }
  if (!items.empty() && !items.front())
    throw KSTNMediaFilteringException(
        kName, "mediaItemList objects not conforms to protocol KSTNMediaItemProto");
  const int32_t kind = list->filterBy();
  if (kind == KSTNMediaItemList::kFilterByCodecs)
    KSTNLog(kLog, "Filtering mediaItemList by CODECS");
  else if (kind == KSTNMediaItemList::kFilterByExtension)
    KSTNLog(kLog, "Filtering mediaItemList by EXTENSION");
  else if (kind == KSTNMediaItemList::kFilterByDLNA)
    KSTNLog(kLog, "Filtering mediaItemList by DLNA");

  KSTNMediaItemList::Items taken;
  for (const auto& item : items) {
    if (!item) continue;
    // Containers skip the playability test, so folders stay reachable even when the filter would
    // turn them away.
    if (withContainers && item->mediaType() == KSTNMediaTypeContainer) {
      taken.push_back(item);
      continue;
    }
    // Stays false for a filter kind not handled below, so such a list keeps only its containers.
    bool take = false;
    if (kind == KSTNMediaItemList::kFilterByCodecs) {
      for (const auto& r : item->resourceList())
        if (r && r->codec() && playableCodecs_.count(r->codec())) take = true;
    } else if (kind == KSTNMediaItemList::kFilterByExtension) {
      for (const auto& r : item->resourceList())
        if (r && playableContainers_.count(toLowerASCII(item->containerForResource(*r))))
          take = true;
      KSTNLog(kLog, take ? "we can play item by extension" : "we can NOT play item by extension");
    } else if (kind == KSTNMediaItemList::kFilterByDLNA) {
      // This kind relies on no device capability and keeps each item that is not null.
      take = true;
    }
    if (take) taken.push_back(item);
  }
  list->setDeviceMediaItemList(std::move(taken));
}

void KSTNMediaFiltering::filterMatchingQuery(KSTNMediaItemList* list,
                                             const std::optional<std::string>& query,
                                             const MatchMethod& matchMethod) {
  if (!list)
    throw KSTNMediaFilteringException(
        "KSTNMediaFiltering:filterMatchingQuery",
        "mediaItemList not conforms to protocol KSTNMediaItemListProto");
  // Searches the result of filterForCurrentDevices, so that must have run first; without a device
  // list the source is empty.
  const auto source = list->deviceMediaItemList().value_or(KSTNMediaItemList::Items{});
  // An empty query means no search and shows everything. A missing query, or a missing match
  // method, gives an empty result instead.
  if (query && query->empty()) {
    list->setSearchMediaItemList(source);
    return;
  }
  KSTNMediaItemList::Items taken;
  if (query && matchMethod) {
    const auto words = componentsSeparatedByString(*query, ' ');
    for (const auto& item : source) {
      if (!item) continue;
      // One matching word is enough: "red car" finds items matching either. The break keeps an
      // item that matches both from being added twice.
      for (const auto& w : words) {
        if (matchMethod(w, *item)) {
          taken.push_back(item);
          break;
        }
      }
    }
  }
  list->setSearchMediaItemList(std::move(taken));
}

// ---- resources ----

KSTNMediaFiltering::Resources KSTNMediaFiltering::sortedResources(const Resources& resources) {
  // Larger pictures come first, and at equal size the lower bitrate wins. For example, 1920x1080
  // at 8000, 1280x720 at 2000 and 1920x1080 at 5000 sort to 5000, 8000, 2000. Nulls are dropped
  // first because the comparison reads through the pointers.
  Resources sorted;
  for (const auto& r : resources)
    if (r) sorted.push_back(r);
  std::stable_sort(sorted.begin(), sorted.end(), [](const ResourcePtr& a, const ResourcePtr& b) {
    if (a->width() != b->width()) return a->width() > b->width();
    if (a->height() != b->height()) return a->height() > b->height();
    if (a->bitrate() != b->bitrate()) return a->bitrate() < b->bitrate();
    // Compares only whether the value is 1, so other containers count as equal and the next rule
    // decides between them.
    if ((containerOf(a) == 1) != (containerOf(b) == 1)) return containerOf(a) == 1;
    if ((videoCodecOf(a) == 1) != (videoCodecOf(b) == 1)) return videoCodecOf(a) == 1;
    // Equal elements must compare false for the sort to be valid; being stable, it then keeps
    // their original order.
    return false;
  });
  return sorted;
}

KSTNMediaFiltering::ResourcePtr KSTNMediaFiltering::bestResource(const Resources& resources) const {
  if (resources.empty()) return nullptr;
  requireResource(resources, "KSTNMediaFiltering:bestResource",
                  "mediaResourceList objects doesn't conform to protocol KSTNMediaResourceProto");
  std::lock_guard lock(mutex_);
  const auto sorted = sortedResources(resources);
  if (sorted.empty()) return nullptr;
  // With no codecs registered, the top of the sorted list is the answer; otherwise it is the first
  // one that some registered device plays, or null.
  if (playableCodecs_.empty()) return sorted.front();
  for (const auto& r : sorted)
    if (r->codec() && playableCodecs_.count(r->codec())) return r;
  return nullptr;
}

KSTNMediaFiltering::ResourcePtr KSTNMediaFiltering::bestResource(const Resources& resources,
                                                                 const DevicePtr& device) {
  requireResource(resources, "KSTNMediaFiltering:bestResource",
                  "mediaResourceList objects doesn't conform to protocol KSTNMediaResourceProto");
  // This overload judges by the given device alone, without looking at the registry.
  return _bestResource(sortedResources(resources), device);
}

KSTNMediaFiltering::ResourcePtr KSTNMediaFiltering::_bestResource(const Resources& sorted,
                                                                  const DevicePtr& device) {
  if (sorted.empty() || !device) return nullptr;
  const auto codecs = device->supportedCodecs();
  // A device that lists no codecs is not ruled out: it gets the top resource.
  if (codecs.empty()) return sorted.front();
  requireResource(sorted, "KSTNMediaFiltering:bestResource",
                  "mediaResourceList objects doesn't conform to protocol KSTNMediaResourceProto");
  for (const auto& r : sorted)
    if (r && contains(codecs, r->codec())) return r;
  return nullptr;
}

// Two types whose subtype is not the wanted name are mapped by hand; the rest use the subtype, so
// "video/mp4;x=1" gives "mp4".
std::string KSTNMediaFiltering::ContainerForMimeType(const std::string& mimeType) {
  if (equalsIgnoringCase(mimeType, "audio/mpeg")) return "mp3";
  if (equalsIgnoringCase(mimeType, "video/quicktime")) return "mov";
  const auto slash = mimeType.find('/');
  // A text without a slash has no subtype and gives an empty container.
  if (slash == std::string::npos) return "";
  std::string sub = mimeType.substr(slash + 1);
  // When the separator is absent, find returns npos and substr keeps the whole text, so neither
  // cut needs a test.
  sub = sub.substr(0, sub.find('/'));
  return sub.substr(0, sub.find(';'));
}

const KSTNCodec* KSTNMediaFiltering::CodecForExtension(const std::string& extension) {
  // Works on a copy, so the mutex is not held during the search.
  const auto list = sharedKSTNMediaFiltering().containersList();
  for (const auto& [ext, codec] : list)
    if (equalsIgnoringCase(ext, extension)) return codec;
  return KSTNCodec::defaultCodec();
}

// ---- photo resources by DLNA size ----

int64_t KSTNMediaFiltering::indexOfResource(const Resources& resources,
                                            const std::optional<std::string>& size) {
  static constexpr const char* kName = "KSTNMediaFiltering:indexOfBestIDevicePhotoResource";
  requireResource(resources, kName,
                  "mediaResourceList objects not conforms to protocol KSTNMediaResourceProto");
  if (!size) throw KSTNMediaFilteringException(kName, "size argument cannot be nil!");
  // An empty size means no preference, and a search that finds nothing falls back to index 0.
  if (size->empty()) return std::max<int64_t>(findResourceIndexWithDLNASize(resources, *size), 0);
  const auto* first = std::find_if(std::begin(kSizeTags), std::end(kSizeTags),
                                   [&](const char* t) { return *size == t; });
  // A size that is not among the known tags is not searched for; the first resource is used.
  if (first == std::end(kSizeTags)) return 0;
  // Starts at the requested tag and goes on through those after it in kSizeTags; tags before it
  // are not tried.
  for (const auto* tag = first; tag != std::end(kSizeTags); ++tag) {
    const auto index = findResourceIndexWithDLNASize(resources, std::string(*tag));
    if (index >= 0) return index;
  }
  // No tagged resource: the smallest untagged one that knows its size.
  int64_t best = -1;
  // Resources with a DLNA name or without a positive size are passed over. Untagged sizes 0, 900
  // and 400 give index 2, and on a tie the earlier one stays.
  for (size_t i = 0; i < resources.size(); ++i) {
    const auto& r = resources[i];
    if (!r || !r->DLNA_PN().value_or("").empty() || r->resourceSize() <= 0) continue;
    if (best < 0 || r->resourceSize() < resources[static_cast<size_t>(best)]->resourceSize())
      best = static_cast<int64_t>(i);
  }
  // The result is 0 even when nothing fits or the list is empty, so callers must check for an
  // empty list themselves.
  return std::max<int64_t>(best, 0);
}

KSTNMediaFiltering::ResourcePtr KSTNMediaFiltering::findResource(
    const Resources& resources, const std::optional<std::string>& size) {
  requireResource(resources, "KSTNMediaFiltering:bestIDevicePhotoResource",
                  "mediaResourceList objects not conforms to protocol KSTNMediaResourceProto");
  // Needed before the index is used, because indexOfResource answers 0 for an empty list as well.
  if (resources.empty()) return nullptr;
  const auto index = indexOfResource(resources, size);
  return index >= 0 && static_cast<size_t>(index) < resources.size()
             ? resources[static_cast<size_t>(index)]
             : nullptr;
}

int64_t KSTNMediaFiltering::findResourceIndexWithDLNASize(const Resources& resources,
                                                          const std::optional<std::string>& size) {
  if (!size)
    throw KSTNMediaFilteringException("KSTNMediaFiltering:findResourceIndexWithDLNASize",
                                      "size argument cannot be nil!");
  if (!size->empty()) {
    // A name matches only if it has exactly one underscore and the part after it equals the size,
    // case included: "X_LRG" matches "LRG", "X_LRG_Y" does not.
    for (size_t i = 0; i < resources.size(); ++i) {
      const std::string pn = resources[i] ? resources[i]->DLNA_PN().value_or("") : "";
      const auto underscore = pn.find('_');
      if (underscore != std::string::npos && pn.find('_', underscore + 1) == std::string::npos &&
          pn.substr(underscore + 1) == *size) {
        KSTNLogf(kLog, "Final index:%ld", static_cast<long>(i));
        return static_cast<int64_t>(i);
      }
    }
    KSTNLog(kLog, "Final index:-1");
    return -1;
  }
  KSTNLogf(kLog, "Finding resource for DLNA tag: %s", size->c_str());
  for (size_t i = 0; i < resources.size(); ++i) {
    if (!resources[i]) continue;
    KSTNLogf(kLog, "MediaResource:%ld, url:%s, DLNA tag:%s", static_cast<long>(i),
             resources[i]->uri().value_or("(null)").c_str(),
             resources[i]->DLNA_PN().value_or("(null)").c_str());
  }
  // The tag loop is the outer one, so an LRG anywhere beats an earlier MED: with MED at 0 and LRG
  // at 1 the result is 1. Here the tag may stand anywhere in the name.
  for (const char* tag : {"LRG", "MED"}) {
    for (size_t i = 0; i < resources.size(); ++i) {
      if (resources[i] && containsString(resources[i]->DLNA_PN().value_or(""), tag, false)) {
        KSTNLogf(kLog, "Final index:%ld", static_cast<long>(i));
        return static_cast<int64_t>(i);
      }
    }
  }
  KSTNLog(kLog, "Final index:-1");
  return -1;
}

KSTNMediaFiltering::ResourcePtr KSTNMediaFiltering::findResourceWithDLNASize(
    const Resources& resources, const std::optional<std::string>& size) {
  // Unlike findResource, this has no fallback: if no resource carries the size, the answer is
  // null.
  const auto index = findResourceIndexWithDLNASize(resources, size);
  return index < 0 ? nullptr : resources[static_cast<size_t>(index)];
}

}  // namespace kst
