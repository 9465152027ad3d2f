// A playlist: copies of the items of one kind (audio, photo, video or all) in
// a play order, straight or shuffled, with a current position, next and
// previous with wrap-around, and item preparation through a delegate.
//
// Lives on the main queue with the renderer controller that owns it; only
// loading (setMediaPlaylist) takes the playlist's own lock. The delegate is
// called synchronously on the caller's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KSTNModel/KSTNPlayerDevice.h"
#include "KSTNModel/MediaItems/KSTNMediaItemList.h"
#include "KSTNModel/MediaItems/KSTNPlaybackOptions.h"
#include "KSTNModel/MediaItems/KSTNPlaylistMediaItem.h"

namespace kst {

enum KSTNPlaylistType : int32_t {
  KSTNPlaylistTypeAll = 0,
  KSTNPlaylistTypeAudio = 1,
  KSTNPlaylistTypePhoto = 2,
  KSTNPlaylistTypeVideo = 3,
};

class KSTNMediaPlaylistDelegate {
 public:
  virtual ~KSTNMediaPlaylistDelegate() = default;
  // A prepared item (or none) and whether it is ready to play.
  virtual void playlistItemReady(const std::shared_ptr<KSTNMediaItem>& item, bool ok) = 0;
};

class KSTNMediaPlayList : public KSTNMediaItemList {
 public:
  using DelegatePtr = std::weak_ptr<KSTNMediaPlaylistDelegate>;

  // An empty playlist: empty play order, no options, every other field zero.
  KSTNMediaPlayList() = default;
  // For a device: plays on it unless it is a phone or tablet of the host platform.
  static std::shared_ptr<KSTNMediaPlayList> initWithPlayListType(
      KSTNPlaylistType type, std::shared_ptr<KSTNPlayerDevice> playerDevice, DelegatePtr delegate);
  static std::shared_ptr<KSTNMediaPlayList> initWithPlayListType(KSTNPlaylistType type,
                                                                 int32_t playOnDevice,
                                                                 DelegatePtr delegate);

  // 1 when playing on this device, 2 on the player device, else 3.
  int32_t playerDeviceType() const;
  // Loads copies of the list's items of this playlist's kind; ends with a straight order.
  void setMediaPlaylist(const std::shared_ptr<KSTNMediaItemList>& list);
  // Rebuilds the device sublist and a straight play order from the playlist's own items.
  void setAllItems();
  void setPlayListShuffle(bool shuffle);

  int64_t nextMediaIndex() const;
  int64_t previousMediaIndex() const;
  // The item index at the current position; 0 (logged) when no position is set.
  int64_t currentMediaPosition() const;
  ItemPtr nextMediaItem() const;
  ItemPtr previousMediaItem() const;
  void setNext();
  void setPrevious();
  // Refused (logged) for a position outside the play order.
  void setAtIndex(int64_t position);
  void setLastOk();

  void prepareCurrentItem();
  void prepareNext();
  void preparePrevious();
  void prepareMediaItem(const ItemPtr& item);
  void itemReadyAndOk(const ItemPtr& item, bool ok);

  bool mediaItemOfPlaylistType(const KSTNMediaItem& item) const;
  void addMedaItem(const ItemPtr& item, int64_t itemIndex);
  void removeAllItems() override;
  // Drops the delegate: no further playlistItemReady.
  void finish();
  void finishAndInvalidateTasks(bool) { finish(); }
  void invalidateTasks() {}

  const std::vector<int64_t>& playOrder() const { return playOrder_; }
  bool shuffle() const { return shuffle_; }
  const ItemPtr& currentMediaItem() const { return currentMediaItem_; }
  void setCurrentMediaItem(ItemPtr v) { currentMediaItem_ = std::move(v); }
  const Items& originalList() const { return originalList_; }
  const std::shared_ptr<KSTNPlayerDevice>& playerDevice() const { return playerDevice_; }
  void setPlayerDevice(std::shared_ptr<KSTNPlayerDevice> v) { playerDevice_ = std::move(v); }
  void setDelegate(DelegatePtr v) { delegate_ = std::move(v); }
  int64_t playlistID() const { return playlistID_; }
  void setPlaylistID(int64_t v) { playlistID_ = v; }
  const std::optional<std::string>& playlistName() const { return playlistName_; }
  void setPlaylistName(std::optional<std::string> v) { playlistName_ = std::move(v); }
  const std::optional<std::string>& playlistDescription() const { return playlistDescription_; }
  void setPlaylistDescription(std::optional<std::string> v) { playlistDescription_ = std::move(v); }
  const std::optional<std::string>& thumbURL() const { return thumbURL_; }
  void setThumbURL(std::optional<std::string> v) { thumbURL_ = std::move(v); }
  const std::optional<std::string>& created() const { return created_; }
  void setCreated(std::optional<std::string> v) { created_ = std::move(v); }
  int32_t playOnDevice() const { return playOnDevice_; }
  void setPlayOnDevice(int32_t v) { playOnDevice_ = v; }
  double currentTrackPosition() const { return currentTrackPosition_; }
  void setCurrentTrackPosition(double v) { currentTrackPosition_ = v; }
  int32_t autoplay() const { return autoplay_; }
  void setAutoplay(int32_t v) { autoplay_ = v; }
  int32_t mediaRepeat() const { return mediaRepeat_; }
  void setMediaRepeat(int32_t v) { mediaRepeat_ = v; }
  KSTNPlaylistType playlistType() const { return playlistType_; }
  void setPlaylistType(KSTNPlaylistType v) { playlistType_ = v; }
  int32_t youTubeQuality() const { return youTubeQuality_; }
  void setYouTubeQuality(int32_t v) { youTubeQuality_ = v; }
  bool showLoadingViews() const { return showLoadingViews_; }
  void setShowLoadingViews(bool v) { showLoadingViews_ = v; }
  double requestedTrackPosition() const { return requestedTrackPosition_; }
  void setRequestedTrackPosition(double v) { requestedTrackPosition_ = v; }
  bool seekAtStart() const { return seekAtStart_; }
  void setSeekAtStart(bool v) { seekAtStart_ = v; }
  const std::shared_ptr<const KSTNPlaybackOptions>& playbackOptions() const {
    return playbackOptions_;
  }
  void setPlaybackOptions(std::shared_ptr<const KSTNPlaybackOptions> v) {
    playbackOptions_ = std::move(v);
  }

 private:
  static std::shared_ptr<KSTNMediaPlayList> withDefaults(KSTNPlaylistType type,
                                                         int32_t playOnDevice,
                                                         DelegatePtr delegate);
  // The item whose index stands at a position of the play order; none outside it.
  ItemPtr itemAtPosition(int64_t position) const;
  bool positionIsSet(const char* operation) const;
  // The current item from a freshly built play order, or no current position without items.
  void adoptPlayOrder();
  void prepareNeighbour(bool next);

  int64_t playlistID_ = 0;
  std::optional<std::string> playlistName_;
  std::optional<std::string> playlistDescription_;
  std::optional<std::string> thumbURL_;
  std::optional<std::string> created_;
  Items originalList_;
  std::vector<int64_t> playOrder_;
  ItemPtr currentMediaItem_;
  std::shared_ptr<KSTNPlayerDevice> playerDevice_;
  int32_t playOnDevice_ = 0;
  DelegatePtr delegate_;
  int64_t lastReadyPosition_ = 0;
  double currentTrackPosition_ = 0;
  int32_t autoplay_ = 0;
  bool shuffle_ = false;
  int32_t mediaRepeat_ = 0;  // stored only: next and previous always wrap
  KSTNPlaylistType playlistType_ = KSTNPlaylistTypeAll;
  int32_t youTubeQuality_ = 0;
  bool showLoadingViews_ = false;
  double requestedTrackPosition_ = 0;
  bool seekAtStart_ = false;
  std::shared_ptr<const KSTNPlaybackOptions> playbackOptions_;
  std::recursive_mutex loadMutex_;
};

}  // namespace kst
