// An ordered list of media items with a current index, the sublist that the
// current player device can play and the sublist of search results. Items
// are shared: an item in several lists is the same object.
//
// Built and changed on the main queue; no lock of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "KSTNModel/MediaItems/KSTNMediaItem.h"

namespace kst {

class KSTNMediaItemList {
 public:
  using ItemPtr = std::shared_ptr<KSTNMediaItem>;
  using Items = std::vector<ItemPtr>;
  // How media filtering filters the list (`filterBy`).
  static constexpr int32_t kFilterByCodecs = 0;
  static constexpr int32_t kFilterByExtension = 1;
  static constexpr int32_t kFilterByDLNA = 2;

  KSTNMediaItemList() = default;
  virtual ~KSTNMediaItemList() = default;
  // The same items, in order.
  static std::shared_ptr<KSTNMediaItemList> initWithMediaItemList(const KSTNMediaItemList& list);

  // Nothing (logged) for an index outside the list.
  ItemPtr itemAtIndex(int64_t index) const;
  size_t count() const { return items_.size(); }
  ItemPtr lastItem() const { return items_.empty() ? nullptr : items_.back(); }
  Items& mediaItemList() { return items_; }
  const Items& mediaItemList() const { return items_; }

  // The item's index, or -1 (logged) for a missing item.
  int64_t addItem(ItemPtr item, bool andToDeviceList);
  int64_t addItem(ItemPtr item) { return addItem(std::move(item), false); }
  // Refused (logged) unless 0 <= index < count.
  void insertItem(ItemPtr item, int64_t index);
  void removeItemAtIndex(int64_t index);
  // Also bounds-checked (silently): an index outside the list changes nothing.
  void removeFromList(int64_t index);
  // Empties the list and both sublists.
  virtual void removeAllItems();
  // The first index whose item is like the given one; -1 when none.
  int64_t indexOfItem(const KSTNMediaItem& item) const;
  // The first item with that object id (the app type is only logged).
  ItemPtr itemWithObjectID(const std::string& objectID, KSTNAppType appType) const;
  int64_t removeItemWithObjectID(const std::string& objectID, KSTNAppType appType,
                                 bool removeFromSearch);
  void swapItemsFrom(int64_t from, int64_t to);
  // Sets the search sublist through media filtering.
  void filterMatchingQuery(
      const std::optional<std::string>& query,
      const std::function<bool(const std::string&, const KSTNMediaItem&)>& matchMethod);

  int64_t currentMediaIndex() const { return currentMediaIndex_; }
  void setCurrentMediaIndex(int64_t v) { currentMediaIndex_ = v; }
  int32_t filterBy() const { return filterBy_; }
  void setFilterBy(int32_t v) { filterBy_ = v; }
  int32_t filterFor() const { return filterFor_; }
  void setFilterFor(int32_t v) { filterFor_ = v; }
  const std::optional<Items>& deviceMediaItemList() const { return deviceItems_; }
  std::optional<Items>& deviceMediaItemList() { return deviceItems_; }
  void setDeviceMediaItemList(std::optional<Items> v) { deviceItems_ = std::move(v); }
  const std::optional<Items>& searchMediaItemList() const { return searchItems_; }
  void setSearchMediaItemList(std::optional<Items> v) { searchItems_ = std::move(v); }

  // "dev: (…)" with the device sublist when there is one, else "int: (…)".
  std::string textForm() const;

  nlohmann::json encode() const;
  // A list read back has no sublists.
  static std::shared_ptr<KSTNMediaItemList> decode(const nlohmann::json& archive);

 protected:
  Items items_;
  std::optional<Items> deviceItems_;
  std::optional<Items> searchItems_;
  int64_t currentMediaIndex_ = 0;
  int32_t filterBy_ = kFilterByCodecs;
  int32_t filterFor_ = 0;
};

}  // namespace kst
