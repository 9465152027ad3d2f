/*
 * Builds and copies media items, chooses among their resources and derives their kind and file
 * name. The address lives in a resource, not in the item: setters go through ensureMainResource,
 * and uri() reads back through mainResource. KSTNMediaFiltering makes the choice between several
 * resources. Metadata sits in f_, where the media type, the app type and the stream flag steer
 * later results, so they should be set before the calls that read them. The DIDL text is kept
 * apart and is read and set through accessors that take didlMutex_.
 */
#include "KSTNModel/MediaItems/KSTNMediaItem.h"

#include <boost/url/parse.hpp>

#include <cstdio>

#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNStringUtils.h"
#include "KSTNModel/KSTNMediaFiltering.h"
#include "platform/StringFormat.h"

namespace kst {
namespace {

struct MediaTypeName {
  KSTNMediaType type;
  const char* identifier;
  const char* display;
};

// Person shares the identifier of Unknown, so turning that type into an identifier and back loses
// it.
constexpr MediaTypeName kMediaTypeNames[] = {
    {KSTNMediaTypeUnknown, "kestrovia.mediatype.unknown", "Unknown"},
    {KSTNMediaTypeVideo, "kestrovia.mediatype.video", "Video"},
    {KSTNMediaTypeAudio, "kestrovia.mediatype.audio", "Audio"},
    {KSTNMediaTypePhoto, "kestrovia.mediatype.photo", "Photo"},
    {KSTNMediaTypeContainer, "kestrovia.mediatype.container", "Container"},
    {KSTNMediaTypeChannel, "kestrovia.mediatype.channel", "Channel"},
    {KSTNMediaTypePerson, "kestrovia.mediatype.unknown", "Person"},
    {KSTNMediaTypeVideoStream, "kestrovia.mediatype.videostream", "VideoStream"},
    {KSTNMediaTypeAudioStream, "kestrovia.mediatype.audiostream", "AudioStream"},
};

// Indexed by the KSTNAppType value, so the order must follow that enumeration.
constexpr const char* kAppTypeNames[] = {"Generic",   "VideoPodcasts", "Facebook",
                                         "Shoutcast", "Flickr",        "YouTube",
                                         "Picasa",    "iDevice",       "LocalMediaServer"};

// The extension lists hold lower-case entries without the dot; the lookups ignore case.
const std::vector<std::string_view> kVideoExtensions = {"mp4", "avi", "wmv", "mov",  "flv",
                                                        "mkv", "mpg", "swf", "mpeg", "f4v",
                                                        "m4v", "ogv", "asf", "3gp",  "3g2"};
const std::vector<std::string_view> kAudioExtensions = {"mp3", "wav", "m4a", "flac", "ogg",
                                                        "oga", "wma", "aac", "aiff"};
const std::vector<std::string_view> kPhotoExtensions = {
    "jpg", "jpeg", "png", "raw", "tiff", "gif", "bmp", "tif", "bmpf", "ico", "cur", "xbm"};

// The text after the last dot: "a.tar.gz" gives "gz". A name whose only dot comes first, such as
// ".mp4", has no extension.
std::string_view pathExtension(std::string_view component) {
  const auto dot = component.find_last_of('.');
  return dot == std::string_view::npos || dot == 0 ? std::string_view{} : component.substr(dot + 1);
}

// Trailing slashes are dropped first, so "/a/b.mp4/" gives "b.mp4"; a lone "/" stays as it is.
std::string lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos || path.size() == 1 ? path
                                                                         : path.substr(slash + 1));
}

// The decoded path of a URI reference; none when the text is no URI reference.
std::optional<std::string> urlPath(std::string_view uri) {
  // The parser is strict: an unescaped space, for example, makes the whole text unreadable and
  // gives none.
  auto parsed = boost::urls::parse_uri_reference(uri);
  if (!parsed) return std::nullopt;
  return std::string(parsed->path());
}

}  // namespace

// ---- construction ----

std::shared_ptr<KSTNMediaItem> KSTNMediaItem::initWithUri(const std::string& uri,
                                                          const std::string& title) {
  auto item = std::make_shared<KSTNMediaItem>();
  item->f_.title = title;
  // A new item has no resources, so this creates the first one to hold the address.
  item->ensureMainResource()->setUri(uri);
  item->f_.shareable = true;
  return item;
}

std::shared_ptr<KSTNMediaItem> KSTNMediaItem::initWithUri(const std::string& uri,
                                                          const std::string& title,
                                                          int64_t duration) {
  auto item = initWithUri(uri, title);
  item->ensureMainResource()->setDuration(duration);
  return item;
}

std::shared_ptr<KSTNMediaItem> KSTNMediaItem::initWithID(const std::string& objectID,
                                                         KSTNAppType appType,
                                                         KSTNMediaType mediaType) {
  auto item = initWithUri("", "");
  item->f_.objectID = objectID;
  item->f_.appType = appType;
  // Goes through the setter rather than the field so that the stream and container flags follow
  // the type.
  item->setMediaType(mediaType);
  return item;
}

// Resources are cloned, so editing those of the copy leaves the source alone. `s` must be a
// different item, because this one's list is emptied before the source is read.
void KSTNMediaItem::copyFrom(const KSTNMediaItem& s) {
  resources_.clear();
  for (const auto& r : s.resources_)
    if (r) resources_.push_back(KSTNMediaItemResource::initWithMediaItemResource(*r));
  // Everything but the topic, the share kind and the options, which a copy starts without.
  const Fields fresh;
  f_ = s.f_;
  f_.topic = fresh.topic;
  f_.sambaType = fresh.sambaType;
  f_.playbackOptions = fresh.playbackOptions;
  // Stores the name the source answers, even if it was derived from its address. The copy
  // therefore keeps that name when its own address changes later.
  f_.filename = s.filename();
  didl_ = s.didl();
}

std::shared_ptr<KSTNMediaItem> KSTNMediaItem::initWithMediaItem(const KSTNMediaItem& source) {
  auto item = std::make_shared<KSTNMediaItem>();
  item->copyFrom(source);
  return item;
}

// ---- resources ----

void KSTNMediaItem::addResource(ResourcePtr resource) {
  // Null is dropped here because print() and the copy's users dereference entries of the list.
  if (resource) resources_.push_back(std::move(resource));
}

int64_t KSTNMediaItem::bestPhotoIndex() const {
  return KSTNMediaFiltering::sharedKSTNMediaFiltering().indexOfResource(resources_, std::string());
}

// Without resources this returns a temporary empty one, so callers can dereference the result at
// once, but anything written to it is lost. Writers use ensureMainResource instead. Photos of a
// local media server use the filter's choice; the first resource serves all other items.
KSTNMediaItem::ResourcePtr KSTNMediaItem::mainResource() const {
  if (resources_.empty()) return std::make_shared<KSTNMediaItemResource>();
  if (f_.appType == KSTNAppTypeLocalMediaServer && isPhoto()) {
    const auto index = bestPhotoIndex();
    // An index outside the list, including a negative one for no match, falls through to the first
    // resource.
    if (index >= 0 && static_cast<size_t>(index) < resources_.size()) return resources_[index];
  }
  return resources_.front();
}

// Adds a resource only to an empty list, then applies the same choice as mainResource, so a setter
// writes to the resource that a getter reads.
KSTNMediaItem::ResourcePtr KSTNMediaItem::ensureMainResource() {
  if (resources_.empty()) resources_.push_back(std::make_shared<KSTNMediaItemResource>());
  return mainResource();
}

KSTNMediaItem::Text KSTNMediaItem::uri() const { return mainResource()->uri(); }

void KSTNMediaItem::setUri(Text uri) { ensureMainResource()->setUri(std::move(uri)); }

KSTNMediaItem::ResourcePtr KSTNMediaItem::findResourceWithDLNASize(const std::string& size) {
  const auto index =
      KSTNMediaFiltering::sharedKSTNMediaFiltering().indexOfResource(resources_, size);
  // The index is remembered even when it is out of range and the result is null.
  f_.iDeviceBestResource = index;
  if (index < 0 || static_cast<size_t>(index) >= resources_.size()) return nullptr;
  return resources_[index];
}

KSTNMediaItem::ResourcePtr KSTNMediaItem::bestResource() const {
  return KSTNMediaFiltering::sharedKSTNMediaFiltering().bestResource(resources_);
}

KSTNMediaItem::ResourcePtr KSTNMediaItem::bestResourceForPlayerDevice(
    const std::shared_ptr<KSTNPlayerDevice>& device) const {
  return KSTNMediaFiltering::sharedKSTNMediaFiltering().bestResource(resources_, device);
}

// Derives the container from the MIME type and from the address's extension. If both exist and
// differ, the extension wins: a MIME container "mp4" with "x.mkv" gives "mkv", while "x.MP4" gives
// "mp4". With neither, the result is empty.
std::string KSTNMediaItem::containerForResource(const KSTNMediaItemResource& resource) const {
  std::string container;
  if (resource.contentType() && !resource.contentType()->empty())
    container = KSTNMediaFiltering::ContainerForMimeType(*resource.contentType());
  std::string extension;
  if (auto path = urlPath(resource.uri().value_or("")))
    extension = std::string(pathExtension(lastPathComponent(*path)));
  if (!container.empty() && (extension.empty() || equalsIgnoringCase(container, extension)))
    return container;
  return extension;
}

// ---- kind and identity ----

void KSTNMediaItem::setMediaType(KSTNMediaType type) {
  f_.mediaType = type;
  if (type == KSTNMediaTypeVideoStream || type == KSTNMediaTypeAudioStream) f_.isStreamFlag = true;
  if (type == KSTNMediaTypeContainer) f_.isContainer = true;
}

// Changes the type alone; unlike setMediaType it leaves the stream and container flags as they
// were.
void KSTNMediaItem::setMediaTypeFromString(std::string_view identifier) {
  f_.mediaType = mediaTypeFromString(identifier);
}

// Expects a bare file name: "clip.MP4" becomes video, and a missing or unlisted extension gives
// Unknown.
void KSTNMediaItem::setMediaTypeFromFilename(std::string_view filename) {
  const auto ext = pathExtension(filename);
  if (ext.empty())
    f_.mediaType = KSTNMediaTypeUnknown;
  else if (isVideoExtension(ext))
    f_.mediaType = KSTNMediaTypeVideo;
  else if (isAudioExtension(ext))
    f_.mediaType = KSTNMediaTypeAudio;
  else if (isPhotoExtension(ext))
    f_.mediaType = KSTNMediaTypePhoto;
  else
    f_.mediaType = KSTNMediaTypeUnknown;
}

// Matches by prefix, so a subclass such as "object.item.videoItem.movie" counts as video. The
// result depends on isStreamFlag, which must be set before this call to get a stream type.
void KSTNMediaItem::setMediaTypeFromUPnPClass(std::string_view c) {
  if (hasPrefix(c, "object.item.videoItem"))
    f_.mediaType = f_.isStreamFlag ? KSTNMediaTypeVideoStream : KSTNMediaTypeVideo;
  else if (hasPrefix(c, "object.item.imageItem"))
    f_.mediaType = KSTNMediaTypePhoto;
  else if (hasPrefix(c, "object.item.audioItem"))
    f_.mediaType = f_.isStreamFlag ? KSTNMediaTypeAudioStream : KSTNMediaTypeAudio;
  else if (hasPrefix(c, "object.container"))
    f_.mediaType = KSTNMediaTypeContainer;
  else
    f_.mediaType = KSTNMediaTypeUnknown;
}

std::string KSTNMediaItem::mediaTypeString() const {
  for (const auto& n : kMediaTypeNames)
    if (n.type == f_.mediaType) return n.display;
  // Reached only for a value without a table row; Unknown itself has one and answers "Unknown".
  return "None";
}

bool KSTNMediaItem::arrayContainsString(const std::vector<std::string_view>& list,
                                        std::string_view s, bool caseInsensitive) {
  for (auto e : list)
    if (caseInsensitive ? equalsIgnoringCase(e, s) : e == s) return true;
  return false;
}

bool KSTNMediaItem::isVideoExtension(std::string_view ext) {
  return arrayContainsString(kVideoExtensions, ext, true);
}
bool KSTNMediaItem::isAudioExtension(std::string_view ext) {
  return arrayContainsString(kAudioExtensions, ext, true);
}
bool KSTNMediaItem::isPhotoExtension(std::string_view ext) {
  return arrayContainsString(kPhotoExtensions, ext, true);
}

// Covers the playable kinds only: the container and channel identifiers that stringFromMediaType
// produces come back as Unknown.
KSTNMediaType KSTNMediaItem::mediaTypeFromString(std::string_view s) {
  if (s == "kestrovia.mediatype.videostream") return KSTNMediaTypeVideoStream;
  if (s == "kestrovia.mediatype.video") return KSTNMediaTypeVideo;
  if (s == "kestrovia.mediatype.audiostream") return KSTNMediaTypeAudioStream;
  if (s == "kestrovia.mediatype.audio") return KSTNMediaTypeAudio;
  if (s == "kestrovia.mediatype.photo") return KSTNMediaTypePhoto;
  return KSTNMediaTypeUnknown;
}

// The first row with the type wins; a type without a row gets the unknown identifier.
std::string KSTNMediaItem::stringFromMediaType(KSTNMediaType type) {
  for (const auto& n : kMediaTypeNames)
    if (n.type == type) return n.identifier;
  return "kestrovia.mediatype.unknown";
}

// Exact, case-sensitive match against the table; text that is not listed becomes Generic.
KSTNAppType KSTNMediaItem::appTypeFromString(std::string_view text) {
  for (int32_t i = 0; i < static_cast<int32_t>(std::size(kAppTypeNames)); ++i)
    if (text == kAppTypeNames[i]) return static_cast<KSTNAppType>(i);
  return KSTNAppTypeGeneric;
}

std::string KSTNMediaItem::stringFromAppType(KSTNAppType type) {
  // The range check keeps the index inside the nine names; any other value answers "Generic".
  return type >= 1 && type <= 8 ? kAppTypeNames[type] : kAppTypeNames[0];
}

KSTNMediaItem::Text KSTNMediaItem::defaultFilenameForAppType(KSTNAppType type) {
  if (type == KSTNAppTypeShoutcast) return "shoutcast.mp3";
  if (type == KSTNAppTypeYouTube) return "youtube.mp4";
  return std::nullopt;
}

KSTNMediaItem::Text KSTNMediaItem::filename() const {
  if (f_.filename) return f_.filename;
  const auto u = uri();
  if (!u) return std::nullopt;
  auto path = urlPath(*u);
  if (!path) return std::nullopt;
  const std::string last = lastPathComponent(*path);
  if (!pathExtension(last).empty()) return last;
  if (auto fallback = defaultFilenameForAppType(f_.appType)) return fallback;
  return *u;
}

void KSTNMediaItem::setParentID(Text v) {
  f_.parentID = std::move(v);
  if (f_.parentID == kSplashParentID) f_.isSplash = true;
}

void KSTNMediaItem::setIsSplash(bool v) { setParentID(v ? kSplashParentID : "0"); }

// Compares identity, not content: two items without an object ID match when app type and media
// type agree, whatever their titles or addresses.
bool KSTNMediaItem::isLikeMediaItem(const KSTNMediaItem& other) const {
  if (f_.objectID.has_value() != other.f_.objectID.has_value()) return false;
  if (f_.objectID && *f_.objectID != *other.f_.objectID) return false;
  return f_.appType == other.f_.appType && f_.mediaType == other.f_.mediaType;
}

// Month/day/two-digit year, with only the year padded: 5 March 2009 gives "3/5/09". An item
// without a date gives an empty text.
std::string KSTNMediaItem::shortDateString() const {
  if (!f_.date) return "";
  const std::chrono::year_month_day ymd(*f_.date);
  return strprintf("%u/%u/%02d", static_cast<unsigned>(ymd.month()),
                   static_cast<unsigned>(ymd.day()), static_cast<int>(ymd.year()) % 100);
}

std::string KSTNMediaItem::textForm() const {
  return "'" + f_.objectID.value_or("(null)") + "' '" + f_.title.value_or("(null)") + "' '" +
         uri().value_or("(null)") + "'";
}

void KSTNMediaItem::print() const {
  const LogSender self(this);
  auto t = [](const Text& v) { return v.value_or("(null)"); };
  KSTNLog(self, strprintf("isContainer: %d, restricted: %d, class: %s (%s)", f_.isContainer,
                          f_.restricted, t(f_.classType).c_str(), t(f_.classFriendlyName).c_str()));
  KSTNLog(self, "objectID: " + t(f_.objectID) + ", parentID: " + t(f_.parentID) +
                    ", otherID: " + t(f_.otherID));
  KSTNLog(self,
          "title: " + t(f_.title) + ", creator: " + t(f_.creator) + ", date: " + shortDateString());
  KSTNLog(self, "description: " + t(f_.description) +
                    ", longDescription: " + t(f_.longDescription) + ", region: " + t(f_.region) +
                    ", rating: " + t(f_.rating) + ", rights: " + t(f_.rights) +
                    ", descriptionDate: " + t(f_.descriptionDate) +
                    ", language: " + t(f_.language));
  for (const auto& r : resources_) {
    // The casts make the arguments match %lld on platforms where int64_t is not long long.
    KSTNLog(self,
            strprintf(
                "resource: %s duration %lld size %lld bitrate %lld protocol %s:%s:%s:%s DLNA_PN %s",
                t(r->uri()).c_str(), static_cast<long long>(r->duration()),
                static_cast<long long>(r->size()), static_cast<long long>(r->bitrate()),
                t(r->protocol()).c_str(), t(r->mask()).c_str(), t(r->contentType()).c_str(),
                t(r->extra()).c_str(), t(r->DLNA_PN()).c_str()));
  }
  KSTNLog(self, "didl: " + t(didl()));
}

// Returns a copy made under the lock, so the caller's text stays intact when another thread calls
// setDidl.
KSTNMediaItem::Text KSTNMediaItem::didl() const {
  std::lock_guard lock(didlMutex_);
  return didl_;
}

void KSTNMediaItem::setDidl(Text v) {
  std::lock_guard lock(didlMutex_);
  didl_ = std::move(v);
}

}  // namespace kst
