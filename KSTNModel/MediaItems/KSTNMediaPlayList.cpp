/*
 * Plays through a filtered list of media items in natural or shuffled order. setMediaPlaylist
 * loads the items that fit the playlist type, and setPlayListShuffle then builds playOrder_, whose
 * entries are indexes into items_. From then on currentMediaIndex_ is a position in playOrder_,
 * not in items_, and -1 means that no position is set. The set methods move the position, while
 * the prepare methods leave it alone and report an item to the delegate. A playlist therefore has
 * to be loaded before moving or preparing has any effect beyond a log entry or a failure report.
 */
#include "KSTNModel/MediaItems/KSTNMediaPlayList.h"

#include <random>

#include "KSTNCommon/KSTNLog.h"
#include "platform/StringFormat.h"

namespace kst {

std::shared_ptr<KSTNMediaPlayList> KSTNMediaPlayList::withDefaults(KSTNPlaylistType type,
                                                                   int32_t playOnDevice,
                                                                   DelegatePtr delegate) {
  auto p = std::make_shared<KSTNMediaPlayList>();
  p->playlistType_ = type;
  p->playOnDevice_ = playOnDevice;
  p->delegate_ = std::move(delegate);
  p->autoplay_ = 2;
  p->seekAtStart_ = false;
  p->showLoadingViews_ = true;
  p->youTubeQuality_ = 1;
  p->mediaRepeat_ = 0;
  return p;
}

std::shared_ptr<KSTNMediaPlayList> KSTNMediaPlayList::initWithPlayListType(
    KSTNPlaylistType type, std::shared_ptr<KSTNPlayerDevice> playerDevice, DelegatePtr delegate) {
  // Has to be worked out before playerDevice is moved into the playlist below. No player device at
  // all counts as not being the host platform.
  const bool hostDevice =
      playerDevice && playerDevice->deviceType() == KSTNPlayerDevice::kDeviceTypeHostPlatform;
  auto p = withDefaults(type, hostDevice ? 0 : 1, std::move(delegate));
  p->playerDevice_ = std::move(playerDevice);
  return p;
}

std::shared_ptr<KSTNMediaPlayList> KSTNMediaPlayList::initWithPlayListType(KSTNPlaylistType type,
                                                                           int32_t playOnDevice,
                                                                           DelegatePtr delegate) {
  auto p = withDefaults(type, playOnDevice, std::move(delegate));
  // Must follow withDefaults, because playerDeviceType reads playOnDevice_. A later
  // setMediaPlaylist replaces this value with that of the loaded list.
  p->filterFor_ = p->playerDeviceType();
  return p;
}

int32_t KSTNMediaPlayList::playerDeviceType() const {
  if (playOnDevice_ == 0) return 1;
  if (playOnDevice_ == 1) return 2;
  return 3;
}

bool KSTNMediaPlayList::mediaItemOfPlaylistType(const KSTNMediaItem& item) const {
  switch (playlistType_) {
    case KSTNPlaylistTypeAll:
      return true;
    case KSTNPlaylistTypeAudio:
      return item.isAudio();
    case KSTNPlaylistTypePhoto:
      return item.isPhoto();
    case KSTNPlaylistTypeVideo:
      return item.isVideo();
  }
  // Reached only for a value outside the four cases; such a playlist accepts no item.
  return false;
}

void KSTNMediaPlayList::setMediaPlaylist(const std::shared_ptr<KSTNMediaItemList>& list) {
  std::lock_guard lock(loadMutex_);
  // A missing or empty list is refused before anything is cleared, so the playlist loaded earlier
  // stays in place.
  if (!list) {
    KSTNLog(this, "MediaPlaylist:setMediaPlaylist: mediaItemList NIL!");
    return;
  }
  if (list->count() == 0) {
    KSTNLog(this, "MediaPlaylist:setMediaPlaylist: mediaItemList EMPTY!");
    return;
  }
  removeAllItems();
  filterFor_ = list->filterFor();
  filterBy_ = list->filterBy();
  // Keeps the source items before any filtering by playlist type.
  originalList_ = list->mediaItemList();
  currentMediaIndex_ = list->currentMediaIndex();
  const int64_t wanted = currentMediaIndex_;
  const auto& source = list->mediaItemList();
  for (size_t i = 0; i < source.size(); ++i) {
    if (!source[i] || !mediaItemOfPlaylistType(*source[i])) continue;
    // The playlist holds its own item objects, so the playback options set in itemReadyAndOk go to
    // these.
    auto copy = KSTNPlaylistMediaItem::initWithMediaItem(*source[i]);
    if (copy->itemResourcesCount() > 0) items_.push_back(copy);
    // Translates the current index from the source list to the filtered one. With photo, video,
    // photo, video in a video playlist and index 3 wanted, the two videos land at 0 and 1, and the
    // index becomes 1.
    if (static_cast<int64_t>(i) == wanted)
      currentMediaIndex_ = static_cast<int64_t>(items_.size()) - 1;
  }
  KSTNLogf(this, "[%s %s (%s:%d)] new playlist contains %lu objects", "KSTNMediaPlayList",
           "setMediaPlaylist:", "KSTNMediaPlayList.cpp", __LINE__,
           static_cast<unsigned long>(items_.size()));
  // Builds the first play order, so a newly loaded playlist starts unshuffled. This runs with
  // loadMutex_ held; setPlayListShuffle takes no lock itself.
  setPlayListShuffle(false);
}

void KSTNMediaPlayList::setPlayListShuffle(bool shuffle) {
  if (currentMediaIndex_ == -1) {
    KSTNLog(this, "MediaPlaylist:setPlayListShuffle: _currentMediaIndex NOT SET (-1)!");
    return;
  }
  shuffle_ = shuffle;
  // Has to be read before playOrder_ is cleared. Without a play order currentMediaIndex_ is still
  // an index into items_; with one it is a position in that order, and the current item is taken
  // directly.
  const ItemPtr reference =
      playOrder_.empty() ? itemAtIndex(currentMediaIndex_) : currentMediaItem_;
  std::vector<int64_t> remaining;
  for (int64_t i = 0; i < static_cast<int64_t>(items_.size()); ++i) remaining.push_back(i);
  playOrder_.clear();
  std::mt19937 random{std::random_device{}()};
  // Each round moves one index from remaining to the play order, so every item appears exactly
  // once. Without shuffle the pick is always 0, which keeps the natural order. With three items,
  // the picks 2, 0, 0 give the order 2, 0, 1, and a current item at index 0 ends up at position 1.
  while (!remaining.empty()) {
    size_t pick = 0;
    if (shuffle) pick = std::uniform_int_distribution<size_t>(0, remaining.size() - 1)(random);
    const int64_t index = remaining[pick];
    remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(pick));
    playOrder_.push_back(index);
    // Keeps playback on the same item by finding its new position. If several items are alike, the
    // last one in the order wins; if none is, the position stays as it was.
    if (reference && items_[static_cast<size_t>(index)] &&
        reference->isLikeMediaItem(*items_[static_cast<size_t>(index)]))
      currentMediaIndex_ = static_cast<int64_t>(playOrder_.size()) - 1;
  }
  adoptPlayOrder();
}

void KSTNMediaPlayList::setAllItems() {
  Items copies;
  for (const auto& item : items_)
    if (item && mediaItemOfPlaylistType(*item))
      copies.push_back(KSTNPlaylistMediaItem::initWithMediaItem(*item));
  // The device sublist gets copies of all items of the playlist type, with no check against the
  // player device. The play order built below still refers to items_, not to these copies.
  deviceItems_ = std::move(copies);
  playOrder_.clear();
  for (int64_t i = 0; i < static_cast<int64_t>(items_.size()); ++i) playOrder_.push_back(i);
  adoptPlayOrder();
}

void KSTNMediaPlayList::adoptPlayOrder() {
  // Refreshes the current item from the position, so callers must have settled currentMediaIndex_
  // before.
  if (!playOrder_.empty()) {
    currentMediaItem_ = itemAtPosition(currentMediaIndex_);
    return;
  }
  KSTNLog(this, "MediaPlaylist:setPlayListShuffle: playlist indexes EMPTY!");
  if (!items_.empty()) {
    KSTNLog(this, "MediaPlaylist:setPlayListShuffle: playlist items NOT EMPTY");
    return;
  }
  // An empty playlist goes back to the "not set" state, which makes the position methods return
  // early until a new list is loaded.
  currentMediaIndex_ = -1;
  currentMediaItem_ = nullptr;
}

// ---- positions ----

bool KSTNMediaPlayList::positionIsSet(const char* operation) const {
  if (currentMediaIndex_ != -1) return true;
  KSTNLogf(this, "MediaPlaylist:%s: _currentMediaIndex NOT SET (-1)!", operation);
  return false;
}

// Maps a play position to an item in two steps: with the order 2, 0, 1, position 1 gives the item
// at index 0. Both steps are checked because items_ can be emptied while the play order remains.
KSTNMediaPlayList::ItemPtr KSTNMediaPlayList::itemAtPosition(int64_t position) const {
  if (position < 0 || position >= static_cast<int64_t>(playOrder_.size())) return nullptr;
  const int64_t index = playOrder_[static_cast<size_t>(position)];
  if (index < 0 || index >= static_cast<int64_t>(items_.size())) return nullptr;
  return items_[static_cast<size_t>(index)];
}

// Returns the index into items_, while currentMediaIndex_ holds the position in the play order. An
// unset position gives 0, one outside the order gives -1.
int64_t KSTNMediaPlayList::currentMediaPosition() const {
  if (!positionIsSet("currentMediaPosition")) return 0;
  if (currentMediaIndex_ < 0 || currentMediaIndex_ >= static_cast<int64_t>(playOrder_.size()))
    return -1;
  return playOrder_[static_cast<size_t>(currentMediaIndex_)];
}

int64_t KSTNMediaPlayList::nextMediaIndex() const {
  if (!positionIsSet("nextMediaIndex")) return -1;
  // Wraps around at the end: with three entries, position 1 leads to 2 and position 2 to 0. The
  // size is cast before subtracting, as an unsigned 0 - 1 would become a huge number for an empty
  // order.
  if (currentMediaIndex_ >= static_cast<int64_t>(playOrder_.size()) - 1) return 0;
  return currentMediaIndex_ + 1;
}

int64_t KSTNMediaPlayList::previousMediaIndex() const {
  if (!positionIsSet("previousMediaIndex")) return -1;
  if (currentMediaIndex_ > 0) return currentMediaIndex_ - 1;
  // Wraps from the first position to the last; an empty play order gives -1.
  return static_cast<int64_t>(playOrder_.size()) - 1;
}

KSTNMediaPlayList::ItemPtr KSTNMediaPlayList::nextMediaItem() const {
  if (!positionIsSet("nextMediaItem")) return nullptr;
  return itemAtPosition(nextMediaIndex());
}

KSTNMediaPlayList::ItemPtr KSTNMediaPlayList::previousMediaItem() const {
  if (!positionIsSet("previousMediaItem")) return nullptr;
  return itemAtPosition(previousMediaIndex());
}

// Moves the position and the current item together and starts the new track from 0. Nothing is
// prepared here; prepareCurrentItem does that.
void KSTNMediaPlayList::setNext() {
  if (!positionIsSet("setNext")) return;
  currentTrackPosition_ = 0;
  currentMediaIndex_ = nextMediaIndex();
  currentMediaItem_ = itemAtPosition(currentMediaIndex_);
}

void KSTNMediaPlayList::setPrevious() {
  if (!positionIsSet("setPrevious")) return;
  currentTrackPosition_ = 0;
  currentMediaIndex_ = previousMediaIndex();
  currentMediaItem_ = itemAtPosition(currentMediaIndex_);
}

// Takes a position in the play order, not an index into items_. A refused position leaves the
// current item and the track position untouched.
void KSTNMediaPlayList::setAtIndex(int64_t position) {
  if (!positionIsSet("setAtIndex")) return;
  if (position < 0 || position >= static_cast<int64_t>(playOrder_.size())) {
    KSTNLogf(this, "MediaPlaylist:setAtIndex: position %ld beyond bounds of the play order",
             static_cast<long>(position));
    return;
  }
  currentTrackPosition_ = 0;
  currentMediaIndex_ = position;
  currentMediaItem_ = itemAtPosition(currentMediaIndex_);
}

void KSTNMediaPlayList::setLastOk() {
  if (!positionIsSet("setLastOk")) return;
  // Returns to the position noted by itemReadyAndOk at its last successful report.
  currentMediaIndex_ = lastReadyPosition_;
}

// ---- preparation ----

void KSTNMediaPlayList::prepareMediaItem(const ItemPtr& item) {
  // A missing item is still reported to the delegate, as a failure, so it is not left waiting. An
  // existing item is reported as ready within the same call.
  if (!item) {
    itemReadyAndOk(nullptr, false);
    return;
  }
  KSTNLogf(this, "PREPARING: %s %s, %s", KSTNMediaItem::stringFromAppType(item->appType()).c_str(),
           item->mediaTypeString().c_str(), item->title().value_or("(null)").c_str());
  itemReadyAndOk(item, true);
}

void KSTNMediaPlayList::itemReadyAndOk(const ItemPtr& item, bool ok) {
  // Notes the position that is current now, even when the prepared item is its neighbour.
  if (ok) lastReadyPosition_ = currentMediaIndex_;
  // The options are set before the delegate is told, so it receives an item that already carries
  // them.
  if (item) item->setPlaybackOptions(playbackOptions_);
  if (auto delegate = delegate_.lock()) delegate->playlistItemReady(item, ok);
}

void KSTNMediaPlayList::prepareCurrentItem() {
  if (!currentMediaItem_) {
    KSTNLog(this, "MediaPlaylist: _currentMediaItem NIL! NOT PREPARING!");
    itemReadyAndOk(nullptr, false);
    return;
  }
  prepareMediaItem(currentMediaItem_);
}

void KSTNMediaPlayList::prepareNeighbour(bool next) {
  const char* op = next ? "prepareNext" : "preparePrevious";
  if (!currentMediaItem_) {
    KSTNLogf(this, "MediaPlaylist:%s: _currentMediaItem NIL! NOT PREPARING!", op);
    itemReadyAndOk(currentMediaItem_, false);
    return;
  }
  if (currentMediaIndex_ == -1) {
    KSTNLogf(this, "MediaPlaylist:%s: _currentMediaIndex NOT SET (-1)!", op);
    itemReadyAndOk(currentMediaItem_, false);
    return;
  }
  // Looks up the neighbour without moving the position. If none is found, the delegate gets no
  // report.
  auto neighbour = next ? nextMediaItem() : previousMediaItem();
  // In a playlist of one item the neighbour is the current item itself: nothing to prepare.
  if (neighbour && neighbour != currentMediaItem_) prepareMediaItem(neighbour);
}

void KSTNMediaPlayList::prepareNext() { prepareNeighbour(true); }
void KSTNMediaPlayList::preparePrevious() { prepareNeighbour(false); }

// Ignores its second argument and appends at the end. Items of another type or without resources
// are dropped silently. The play order is not extended here, so the new item becomes reachable
// when setPlayListShuffle or setAllItems rebuilds it.
void KSTNMediaPlayList::addMedaItem(const ItemPtr& item, int64_t) {
  if (!item || !mediaItemOfPlaylistType(*item)) return;
  auto copy = KSTNPlaylistMediaItem::initWithMediaItem(*item);
  if (copy->itemResourcesCount() == 0) return;
  items_.push_back(copy);
  if (currentMediaItem_ && currentMediaItem_->isLikeMediaItem(*item))
    currentMediaIndex_ = static_cast<int64_t>(items_.size()) - 1;
}

void KSTNMediaPlayList::removeAllItems() {
  // The position and the play order stay as they are; until they are rebuilt, itemAtPosition finds
  // no items and returns null.
  currentMediaItem_ = nullptr;
  KSTNMediaItemList::removeAllItems();
}

// Later reports find no delegate and are dropped, while the items and positions remain usable.
void KSTNMediaPlayList::finish() { delegate_.reset(); }

}  // namespace kst
