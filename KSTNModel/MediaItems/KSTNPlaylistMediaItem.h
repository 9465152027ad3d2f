// The item class of playlists: a media item with three flags of its own.
#pragma once

#include <memory>

#include "KSTNModel/MediaItems/KSTNMediaItem.h"

namespace kst {

class KSTNPlaylistMediaItem : public KSTNMediaItem {
 public:
  // The deep copy of a media item; the flags come along from another playlist item.
  static std::shared_ptr<KSTNPlaylistMediaItem> initWithMediaItem(const KSTNMediaItem& source) {
    auto item = std::make_shared<KSTNPlaylistMediaItem>();
    item->copyFrom(source);
    if (auto* other = dynamic_cast<const KSTNPlaylistMediaItem*>(&source)) {
      item->prefetched_ = other->prefetched_;
      item->updated_ = other->updated_;
      item->exported_ = other->exported_;
    }
    return item;
  }

  bool prefetched() const { return prefetched_; }
  void setPrefetched(bool v) { prefetched_ = v; }
  bool updated() const { return updated_; }
  void setUpdated(bool v) { updated_ = v; }
  bool exported() const { return exported_; }
  void setExported(bool v) { exported_ = v; }

 private:
  bool prefetched_ = false;
  bool updated_ = false;
  bool exported_ = false;
};

}  // namespace kst
