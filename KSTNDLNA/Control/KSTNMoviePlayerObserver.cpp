/*
 * Derives a playlist from a play request and announces it to the renderer side. Each hand-over
 * stores the request first, then either takes the kept playlist (standalone mode) or builds a new
 * one and keeps it, so a later standalone play repeats the last item built. Media type and file
 * name are worked out from the URL's extension alone, without touching the content. The host is
 * told before the notification is posted. The rest is small state with plain accessors, unlocked
 * because it belongs to the main queue.
 */
#include "KSTNDLNA/Control/KSTNMoviePlayerObserver.h"

#include <array>
#include <utility>

#include <boost/url/parse.hpp>

#include "KSTNCommon/BundleInfo.h"
#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNNotifications.h"
#include "KSTNDLNA/Control/KSTNMediaRenderer.h"
#include "KSTNDLNA/Control/KestroviaPrivate.h"
#include "KSTNModel/MediaItems/KSTNMediaItem.h"
#include "KSTNModel/MediaItems/KSTNMediaPlayList.h"

namespace kst {
namespace {

// The maker's sibling applications: an identifier fragment and the name shown
// as the items' title, tested in order.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kSiblingApplications = {{
    {"tv.kestrov.tovelin", "Tovelin"},
    {"tv.kestrov.lantorra", "Lantorra"},
    {"tv.kestrov.vellmira", "Vellmira"},
    {"tv.kestrov.orsanto", "Orsanto"},
    {"tv.kestrov.quillbay", "Quillbay"},
}};

// Trailing slashes go first, so "/a/b/" gives "b", while the root "/" is returned as it is. The
// result is a view into the argument, whose storage must outlive it.
std::string_view lastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.find_last_of('/');
  return slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

// A leading dot marks a hidden name, not an extension: ".jpg" gives an empty view, "a.tar.gz"
// gives "gz".
std::string_view extensionOf(std::string_view component) {
  const auto dot = component.find_last_of('.');
  return dot == std::string_view::npos || dot == 0 ? std::string_view{} : component.substr(dot + 1);
}

}  // namespace

KSTNMoviePlayerObserver& KSTNMoviePlayerObserver::sharedInstance() {
  static auto* observer = new KSTNMoviePlayerObserver;  // lives for the process
  return *observer;
}

KSTNMoviePlayerObserver::KSTNMoviePlayerObserver()
    : automaticDevicePicker_(KestroviaPrivate::sharedInstance().automaticDevicePicker()) {}

void KSTNMoviePlayerObserver::setContext(int32_t v) {
  // Setting the same value again must not overwrite the previous context: after -1, 2, 2 the old
  // context is still -1.
  if (v == context_) return;
  oldContext_ = context_;
  context_ = v;
}

std::string KSTNMoviePlayerObserver::titleForApplicationIdentifier(std::string_view identifier) {
  for (const auto& [fragment, name] : kSiblingApplications)
    if (identifier.find(fragment) != std::string_view::npos) return std::string(name);
  return kDefaultTitle;
}

void KSTNMoviePlayerObserver::transferPlaybackToCurrentRenderer(const KSTNPlayRequest& request) {
  lastRequest_ = request;
  std::shared_ptr<KSTNMediaPlayList> playlist;
  if (standalone_) {
    KSTNLog(this, "Playing standalone playlist");
    playlist = standalonePlaylist_;
  } else {
    playlist = mediaPlayListWithURL(request.url, request.playbackTime, request.duration,
                                    titleForApplicationIdentifier(BundleInfo::kIdentifier),
                                    request.options);
    standalonePlaylist_ = playlist;
  }
  KestroviaPrivate::sharedInstance().willStartPlayURL();
  KSTNNotifications::Post(KSTNMediaRenderer::kSetRendererPlaylistNotification,
                          KSTNPlaylistHandOver{.request = request, .items = playlist});
}

std::shared_ptr<KSTNMediaPlayList> KSTNMoviePlayerObserver::mediaPlayListWithURL(
    const std::string& url, double playbackTime, double duration, const std::string& title,
    OptionsPtr options) {
  auto item = KSTNMediaItem::initWithUri(url, title, static_cast<int64_t>(duration));
  item->setObjectID(url);
  item->setPlaybackOptions(options);
  if (extensionOf(lastComponent(url)) == "jpg") {
    item->setFilename(std::string(kPhotoFilename));
    item->setMediaType(KSTNMediaTypePhoto);
  } else {
    std::string filename = kDefaultFilename;
    // The parsed path leaves out query and fragment, so "/v/film.mkv?x=1" gives "film.mkv". A URL
    // that does not parse, or whose last component has no extension, keeps the default name.
    if (auto parsed = boost::urls::parse_uri_reference(url)) {
      const std::string path = parsed->path();
      if (const auto last = lastComponent(path); !extensionOf(last).empty())
        filename = std::string(last);
    }
    item->setFilename(filename);
    item->setMediaType(KSTNMediaTypeVideo);
  }
  auto playlist = std::make_shared<KSTNMediaPlayList>();
  playlist->addItem(item, true);
  playlist->setPlaylistType(KSTNPlaylistTypeAll);
  playlist->setSeekAtStart(true);
  playlist->setCurrentMediaIndex(0);
  playlist->setCurrentTrackPosition(playbackTime);
  // The item took its copy of the options above; this is their last use, so they can be moved.
  playlist->setPlaybackOptions(std::move(options));
  playlist->setAllItems();
  return playlist;
}

}  // namespace kst
