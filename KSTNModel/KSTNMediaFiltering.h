// Which registered player device plays which codec, container and protocol;
// the best resource of a media item for a device; media lists filtered down to
// what the registered devices play; photo resources by DLNA size; search.
//
// Process-wide. Registration, ordering and the questions over all registered
// devices run under one recursive lock; the per-device questions read only
// their arguments. The order in which devices were last used is kept across
// runs under the user default "KnownPlayerDevices".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "KSTNModel/KSTNCodec.h"
#include "KSTNModel/KSTNPlayerDevice.h"
#include "KSTNModel/MediaItems/KSTNMediaItem.h"
#include "KSTNModel/MediaItems/KSTNMediaItemList.h"
#include "KSTNModel/MediaItems/KSTNMediaItemResource.h"

namespace kst {

// Raised only for programming errors: a list, item or resource that is
// missing where media filtering needs one, or a missing size tag.
class KSTNMediaFilteringException : public std::logic_error {
 public:
  KSTNMediaFilteringException(std::string name, const std::string& reason)
      : std::logic_error(reason), name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  std::string reason() const { return what(); }

 private:
  std::string name_;
};

class KSTNMediaFiltering {
 public:
  using DevicePtr = std::shared_ptr<KSTNPlayerDevice>;
  using Devices = std::vector<DevicePtr>;
  using DeviceSet = std::set<DevicePtr>;
  using ResourcePtr = std::shared_ptr<KSTNMediaItemResource>;
  using Resources = std::vector<ResourcePtr>;
  using ItemBlock =
      std::function<void(const KSTNMediaItemList::ItemPtr&, size_t index, bool& stop)>;
  using MatchMethod = std::function<bool(const std::string& word, const KSTNMediaItem& item)>;

  static constexpr const char* kKnownPlayerDevicesKey = "KnownPlayerDevices";
  // DLNA size tags of photo resources, largest first.
  static constexpr const char* kSizeTags[] = {"LRG", "MED", "SM", "TN"};

  static KSTNMediaFiltering& sharedKSTNMediaFiltering();
  KSTNMediaFiltering(const KSTNMediaFiltering&) = delete;
  KSTNMediaFiltering& operator=(const KSTNMediaFiltering&) = delete;

  // ---- registry ----
  void registerPlayerDevice(const DevicePtr& device);
  void unregisterPlayerDevice(const DevicePtr& device);
  void updatePlayerDevice(const DevicePtr& device);
  void setLastUsedPlayerDevice(const DevicePtr& device);
  void storeKnownUUIDs();
  Devices playerDevices() const;
  std::map<const KSTNCodec*, DeviceSet> playableCodecs() const;
  std::vector<std::string> knownUUIDs() const;
  std::map<std::string, const KSTNCodec*> containersList() const;
  void setContainersList(std::map<std::string, const KSTNCodec*> list);

  // ---- which devices ----
  Devices playerDevicesCapableOfPlayingCodec(const KSTNCodec* codec) const;
  Devices playerDevicesCapableOfPlayingMediaItem(const KSTNMediaItem& item) const;
  Devices playerDevicesCapableOfPlayingMediaItemByExt(const KSTNMediaItem& item) const;
  Devices playerDevicesCapableOfPlayingMediaItem(const KSTNMediaItem& item, int32_t filterBy) const;
  // The renderers (type 2), whatever type is asked for.
  Devices playerDevicesOfType(int deviceType) const;
  bool codecListContainsPlayableCodec(const std::vector<const KSTNCodec*>& codecs) const;

  // ---- one device ----
  static std::string titleOfPlayerDevice(const KSTNPlayerDevice& device, const KSTNMediaItem& item);
  static bool canPlayMediaItem(const KSTNMediaItem& item, const KSTNPlayerDevice& device);
  static std::vector<std::string> ContainersListForPlayerDevice(const KSTNPlayerDevice& device);
  static bool CanPlayMediaItemByExt(const KSTNMediaItem& item, const DevicePtr& device);
  static bool CanPlayContainer(const std::string& container, const KSTNPlayerDevice& device);
  static void filterMediaList(const KSTNMediaItemList& list, const KSTNPlayerDevice& device,
                              bool withContainers, const ItemBlock& block);

  // ---- lists ----
  // Sets the list's device sublist to what the registered devices play.
  void filterForCurrentDevices(KSTNMediaItemList* list, bool withContainers);
  void filterForCurrentDevices(KSTNMediaItemList* list) { filterForCurrentDevices(list, false); }
  // Sets the list's search sublist from its device sublist.
  static void filterMatchingQuery(KSTNMediaItemList* list, const std::optional<std::string>& query,
                                  const MatchMethod& matchMethod);

  // ---- resources ----
  // Larger width, then larger height, then smaller bit rate, then container 1,
  // then video codec 1 first.
  static Resources sortedResources(const Resources& resources);
  ResourcePtr bestResource(const Resources& resources) const;
  static ResourcePtr bestResource(const Resources& resources, const DevicePtr& device);
  static ResourcePtr _bestResource(const Resources& sorted, const DevicePtr& device);
  static std::string ContainerForMimeType(const std::string& mimeType);
  static const KSTNCodec* CodecForExtension(const std::string& extension);

  // ---- photo resources by DLNA size ----
  static int64_t indexOfResource(const Resources& resources,
                                 const std::optional<std::string>& size);
  static ResourcePtr findResource(const Resources& resources,
                                  const std::optional<std::string>& size);
  static ResourcePtr findResource(const Resources& resources) {
    return findResource(resources, "LRG");
  }
  static int64_t findResourceIndexWithDLNASize(const Resources& resources,
                                               const std::optional<std::string>& size);
  static ResourcePtr findResourceWithDLNASize(const Resources& resources,
                                              const std::optional<std::string>& size);

 private:
  KSTNMediaFiltering();
  Devices orderedListOfPlayerDevicesInSet(const DeviceSet* set) const;
  void addToSets(const DevicePtr& device);
  void removeFromSets(const DevicePtr& device);
  std::string registryLogLine(const char* what, const DevicePtr& device) const;

  mutable std::recursive_mutex mutex_;
  std::map<const KSTNCodec*, DeviceSet> playableCodecs_;
  std::map<std::string, DeviceSet> playableContainers_;
  std::map<std::string, DeviceSet> playableProtocols_;
  Devices registeredPlayerDevices_;
  std::vector<std::string> knownUUIDs_;
  std::map<std::string, const KSTNCodec*> containersList_;
};

}  // namespace kst
