// One request to play a URL on a TV: what the façade's play entry takes and
// hands, whole, to the movie-player observer.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace kst {

class KSTNMediaItemList;
class KSTNPlaybackOptions;
class KSTNRendererDevice;

struct KSTNPlayRequest {
  std::string url;
  // Selected before the hand-over; none: the current controller plays it.
  std::shared_ptr<KSTNRendererDevice> device;
  // Seconds; 0 when unknown.
  double duration = 0;
  // Where the playback starts, in seconds.
  double playbackTime = 0;
  // The folder of a local file. A play with a folder leaves the discovery and
  // the controller's retry flags alone; one without (a stream) resets the
  // flags, and stops the discovery when it comes from the extension.
  std::optional<std::string> folder;
  std::shared_ptr<const KSTNPlaybackOptions> options;
  bool fromExtension = false;

  // The folder as the renderer side names it: "/" for a stream.
  std::string location() const { return folder.value_or("/"); }
};

// What the movie-player observer hands the current renderer controller with
// "KSTN_SET_RENDERER_PLAYLIST": the request and the items made for it (a
// playlist; a plain list becomes one of its current item's kind).
struct KSTNPlaylistHandOver {
  KSTNPlayRequest request;
  std::shared_ptr<KSTNMediaItemList> items;
};

}  // namespace kst
