// Turns a URL to play into a one-item playlist and posts it with the request
// for the current renderer controller ("KSTN_SET_RENDERER_PLAYLIST", a
// KSTNPlaylistHandOver), which takes it and plays its item. The façade selects the device first,
// then hands over here.
//
// Main queue only: the hand-over runs there, and the playlist notification is
// delivered there after the call has returned. One observer per process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "KSTNDLNA/Control/KSTNPlayRequest.h"

namespace kst {

class KSTNMediaPlayList;
class KSTNPlaybackOptions;

class KSTNMoviePlayerObserver {
 public:
  using OptionsPtr = std::shared_ptr<const KSTNPlaybackOptions>;
  static constexpr const char* kDefaultTitle = "Kestrovia";
  static constexpr const char* kPhotoFilename = "plaatje.jpg";
  static constexpr const char* kDefaultFilename = "dummy.ts";

  static KSTNMoviePlayerObserver& sharedInstance();
  KSTNMoviePlayerObserver(const KSTNMoviePlayerObserver&) = delete;
  KSTNMoviePlayerObserver& operator=(const KSTNMoviePlayerObserver&) = delete;

  // Keeps the request, builds the playlist (or takes the standalone one),
  // tells the host that a URL is about to play and posts the playlist. The
  // URL goes into the item as given: the playback task maps file URLs onto
  // the streaming server, and the server's root stays its own folder
  // whatever the request's folder says.
  void transferPlaybackToCurrentRenderer(const KSTNPlayRequest& request);
  // The request handed over last, its folder included; none before the first.
  const std::optional<KSTNPlayRequest>& lastRequest() const { return lastRequest_; }
  // A playlist of one video item (a photo for a ".jpg" URL), current, set to
  // start at the playback time.
  static std::shared_ptr<KSTNMediaPlayList> mediaPlayListWithURL(const std::string& url,
                                                                 double playbackTime,
                                                                 double duration,
                                                                 const std::string& title,
                                                                 OptionsPtr options);
  // The title of the items: a sibling application's name when the
  // application identifier contains its identifier, else "Kestrovia".
  static std::string titleForApplicationIdentifier(std::string_view identifier);

  bool standalone() const { return standalone_; }
  void setStandalone(bool v) { standalone_ = v; }
  const std::shared_ptr<KSTNMediaPlayList>& standalonePlaylist() const {
    return standalonePlaylist_;
  }
  void setStandalonePlaylist(std::shared_ptr<KSTNMediaPlayList> v) {
    standalonePlaylist_ = std::move(v);
  }
  // The host's answer at creation (NO when it gives none).
  bool automaticDevicePicker() const { return automaticDevicePicker_; }
  int32_t context() const { return context_; }
  int32_t oldContext() const { return oldContext_; }
  void setContext(int32_t v);
  int32_t playerState() const { return playerState_; }
  void setNewPlayerState(int32_t v) { playerState_ = v; }
  const std::optional<std::string>& testURL() const { return testURL_; }
  void setTestURL(std::optional<std::string> v) { testURL_ = std::move(v); }

 private:
  KSTNMoviePlayerObserver();

  bool standalone_ = false;
  std::shared_ptr<KSTNMediaPlayList> standalonePlaylist_;
  bool automaticDevicePicker_ = false;
  int32_t context_ = -1;
  int32_t oldContext_ = -1;
  int32_t playerState_ = 0;
  std::optional<std::string> testURL_;
  std::optional<KSTNPlayRequest> lastRequest_;
};

}  // namespace kst
