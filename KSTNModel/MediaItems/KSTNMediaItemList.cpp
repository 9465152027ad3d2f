/*
 * Keeps the main list in items_ next to two optional sublists, one for the player device and one
 * for search results, which hold pointers to items. Edits by index touch the main list only, while
 * clearing the list and removing by object id also reach the sublists. Apart from swapItemsFrom,
 * the editing methods here leave currentMediaIndex_ as it is, so a caller that inserts or removes
 * before the current item has to adjust it. Archiving covers the main list, the index and the
 * filter settings.
 */
#include "KSTNModel/MediaItems/KSTNMediaItemList.h"

#include <nlohmann/json.hpp>

#include "KSTNCommon/KSTNLog.h"
#include "KSTNModel/KSTNMediaFiltering.h"
#include "platform/StringFormat.h"

namespace kst {
namespace {

// Both the object id and the app type must agree, as the same id may occur under different app
// types. An empty slot does not match.
bool matches(const KSTNMediaItemList::ItemPtr& item, const std::string& objectID,
             KSTNAppType appType) {
  return item && item->objectID() == objectID && item->appType() == appType;
}

// Removes every match at or after `from`; the position of the last removal, or -1.
int64_t removeMatches(KSTNMediaItemList::Items& items, const std::string& objectID,
                      KSTNAppType appType, size_t from = 0) {
  // After an erase the next item slides into position i, so i advances only when nothing was
  // removed. The result counts in the list as already shortened: removing A from A, B, A erases at
  // 0 and then at 1, and returns 1.
  int64_t last = -1;
  for (size_t i = from; i < items.size();) {
    if (matches(items[i], objectID, appType)) {
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
      last = static_cast<int64_t>(i);
    } else {
      ++i;
    }
  }
  return last;
}

std::string describe(const KSTNMediaItemList::Items& items) {
  std::string out = "(";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i] ? items[i]->textForm() : "(null)";
  }
  return out + ")";
}

}  // namespace

std::shared_ptr<KSTNMediaItemList> KSTNMediaItemList::initWithMediaItemList(
    const KSTNMediaItemList& list) {
  auto copy = std::make_shared<KSTNMediaItemList>();
  // Copies the pointers only. The current index, the filter settings and the sublists of the new
  // list keep their defaults.
  copy->items_ = list.items_;
  return copy;
}

KSTNMediaItemList::ItemPtr KSTNMediaItemList::itemAtIndex(int64_t index) const {
  if (index < 0 || index >= static_cast<int64_t>(items_.size())) {
    KSTNLogf(this, "MediaItemList:itemAtIndex: index %ld beyond bounds of array _internalList",
             static_cast<long>(index));
    return nullptr;
  }
  return items_[static_cast<size_t>(index)];
}

int64_t KSTNMediaItemList::addItem(ItemPtr item, bool andToDeviceList) {
  if (!item) {
    KSTNLogf(this, "[%s %s (%s:%d)] attempt to add nil object!", "KSTNMediaItemList",
             "addItem:andToDeviceList:", "KSTNMediaItemList.cpp", __LINE__);
    return -1;
  }
  items_.push_back(item);
  // The device sublist is extended only if it already exists; it is not created here. The search
  // sublist is left alone.
  if (andToDeviceList && deviceItems_) deviceItems_->push_back(item);
  return static_cast<int64_t>(items_.size()) - 1;
}

void KSTNMediaItemList::insertItem(ItemPtr item, int64_t index) {
  // An index equal to the count is refused, so this cannot append, and an empty list accepts no
  // index at all; addItem covers both cases.
  if (!item || index < 0 || index >= static_cast<int64_t>(items_.size())) {
    KSTNLogf(this,
             "KSTNMediaItemList:insertItemAtIndex: index %ld beyond bounds of array _internalList",
             static_cast<long>(index));
    return;
  }
  items_.insert(items_.begin() + index, std::move(item));
}

void KSTNMediaItemList::removeItemAtIndex(int64_t index) {
  if (index < 0 || index >= static_cast<int64_t>(items_.size())) {
    KSTNLogf(this,
             "KSTNMediaItemList:removeItemAtIndex: index %ld beyond bounds of array _internalList",
             static_cast<long>(index));
    return;
  }
  items_.erase(items_.begin() + index);
}

void KSTNMediaItemList::removeFromList(int64_t index) {
  if (index >= 0 && index < static_cast<int64_t>(items_.size()))
    items_.erase(items_.begin() + index);
}

void KSTNMediaItemList::removeAllItems() {
  items_.clear();
  // The sublists become empty but stay present, so textForm still prints the "dev:" form
  // afterwards.
  if (deviceItems_) deviceItems_->clear();
  if (searchItems_) searchItems_->clear();
}

int64_t KSTNMediaItemList::indexOfItem(const KSTNMediaItem& item) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i] && items_[i]->isLikeMediaItem(item)) return static_cast<int64_t>(i);
  return -1;
}

KSTNMediaItemList::ItemPtr KSTNMediaItemList::itemWithObjectID(const std::string& objectID,
                                                               KSTNAppType appType) const {
  for (const auto& item : items_)
    if (item && item->objectID() == objectID) return item;
  KSTNLogf(this, "KSTNMediaItemList:itemWithObjectID: objectID %s not found (appType: %d)",
           objectID.c_str(), static_cast<int>(appType));
  return nullptr;
}

int64_t KSTNMediaItemList::removeItemWithObjectID(const std::string& objectID, KSTNAppType appType,
                                                  bool removeFromSearch) {
  int64_t last = -1;
  if (deviceItems_) {
    last = removeMatches(*deviceItems_, objectID, appType);
    // An item's position in the device sublist never exceeds its position in the list.
    if (last >= 0) removeMatches(items_, objectID, appType, static_cast<size_t>(last));
  }
  if (removeFromSearch && searchItems_) {
    const auto inSearch = removeMatches(*searchItems_, objectID, appType);
    // A hit in the search sublist replaces the device position, so the result refers to the search
    // sublist whenever something was removed there. It is -1 when neither sublist had a match.
    if (inSearch >= 0) last = inSearch;
  }
  return last;
}

// Moves one item instead of exchanging two: in A, B, C, D, moving 0 to 2 gives B, C, A, D. The
// items in between shift by one place.
void KSTNMediaItemList::swapItemsFrom(int64_t from, int64_t to) {
  const int64_t n = static_cast<int64_t>(items_.size());
  if (from < 0 || from >= n || to < 0 || to >= n) return;
  // The current item is remembered by pointer before the move, so the index can follow it
  // afterwards. With B current in the example above, the index goes from 1 to 0. An index outside
  // the list is left unchanged.
  const auto current =
      currentMediaIndex_ >= 0 && currentMediaIndex_ < n ? items_[currentMediaIndex_] : nullptr;
  auto moved = items_[from];
  items_.erase(items_.begin() + from);
  items_.insert(items_.begin() + to, std::move(moved));
  if (!current) return;
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i] == current) currentMediaIndex_ = static_cast<int64_t>(i);
}

void KSTNMediaItemList::filterMatchingQuery(
    const std::optional<std::string>& query,
    const std::function<bool(const std::string&, const KSTNMediaItem&)>& matchMethod) {
  KSTNMediaFiltering::sharedKSTNMediaFiltering().filterMatchingQuery(this, query, matchMethod);
}

std::string KSTNMediaItemList::textForm() const {
  return deviceItems_ ? "dev: " + describe(*deviceItems_) : "int: " + describe(items_);
}

nlohmann::json KSTNMediaItemList::encode() const {
  nlohmann::json a = nlohmann::json::object();
  nlohmann::json items = nlohmann::json::array();
  // Empty slots are left out of the archive.
  for (const auto& item : items_)
    if (item) items.push_back(item->encode());
  a["internalListKey"] = std::move(items);
  a["currentMediaIndexKey"] = currentMediaIndex_;
  a["filterByKey"] = filterBy_;
  a["filterForKey"] = filterFor_;
  return a;
}

std::shared_ptr<KSTNMediaItemList> KSTNMediaItemList::decode(const nlohmann::json& a) {
  // Only an archive that is no JSON object fails as a whole. Entries that do not decode are
  // skipped.
  if (!a.is_object()) return nullptr;
  auto list = std::make_shared<KSTNMediaItemList>();
  if (auto it = a.find("internalListKey"); it != a.end() && it->is_array())
    for (const auto& i : *it)
      if (auto item = KSTNMediaItem::decode(i)) list->items_.push_back(std::move(item));
  auto integer = [&](const char* key) -> int64_t {
    auto it = a.find(key);
    // A missing key or a value that is not an integer, such as 2.5, reads as 0.
    return it != a.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
  };
  list->currentMediaIndex_ = integer("currentMediaIndexKey");
  list->filterBy_ = static_cast<int32_t>(integer("filterByKey"));
  list->filterFor_ = static_cast<int32_t>(integer("filterForKey"));
  return list;
}

}  // namespace kst
