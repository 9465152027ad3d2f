// The kinds of a media item: what it is and which application it comes from.
// Both are plain 32-bit integers because they cross archives and DIDL-Lite ids.
#pragma once

#include <cstdint>

namespace kst {

enum KSTNMediaType : int32_t {
  KSTNMediaTypeUnknown = 0,
  KSTNMediaTypeVideo = 1,
  KSTNMediaTypeAudio = 2,
  KSTNMediaTypePhoto = 4,
  KSTNMediaTypeContainer = 8,
  KSTNMediaTypeChannel = 16,
  KSTNMediaTypePerson = 32,
  KSTNMediaTypeVideoStream = 257,
  KSTNMediaTypeAudioStream = 258,
};

enum KSTNAppType : int32_t {
  KSTNAppTypeGeneric = 0,
  KSTNAppTypeVideoPodcasts = 1,
  KSTNAppTypeFacebook = 2,
  KSTNAppTypeShoutcast = 3,
  KSTNAppTypeFlickr = 4,
  KSTNAppTypeYouTube = 5,
  KSTNAppTypePicasa = 6,
  KSTNAppTypeIDevice = 7,
  KSTNAppTypeLocalMediaServer = 8,
};

}  // namespace kst
