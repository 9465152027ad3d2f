// Walking a photo album: any object answering getPhotosCount() and
// getPhotoAtIndex(index).
#pragma once

#include <cstdint>

namespace kst {

class KSTNAlbum {
 public:
  // The count is asked again before every step, so an album that shrinks is
  // never read past its end.
  template <class Album, class Block>
  static void enumerateAllPhotosInAlbum(Album& album, Block&& block) {
    for (uint32_t i = 0; i < album.getPhotosCount(); ++i) block(album.getPhotoAtIndex(i), i);
  }

  template <class Album, class Photo, class Block>
  static void releaseAllFullImagesInAlbum(Album& album, const Photo&, Block&&) {
    enumerateAllPhotosInAlbum(album, [](const auto&, uint32_t) {});
  }
};

}  // namespace kst
