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

constexpr const char* kAppTypeNames[] = {"Generic", "VideoPodcasts", "Facebook", "Shoutcast", "Flickr",
                                         "YouTube", "Picasa",        "iDevice",  "LocalMediaServer"};

const std::vector<std::string_view> kVideoExtensions = {"mp4", "avi", "wmv", "mov", "flv", "mkv", "mpg", "swf",
                                                        "mpeg", "f4v", "m4v", "ogv", "asf", "3gp", "3g2"};
const std::vector<std::string_view> kAudioExtensions = {"mp3", "wav", "m4a", "flac", "ogg",
                                                        "oga", "wma", "aac", "aiff"};
const std::vector<std::string_view> kPhotoExtensions = {"jpg", "jpeg", "png", "raw", "tiff", "gif",
                                                        "bmp", "tif", "bmpf", "ico", "cur", "xbm"};

std::string_view pathExtension(std::string_view component) {
  const auto dot = component.find_last_of('.');
  return dot == std::string_view::npos || dot == 0 ? std::string_view{} : component.substr(dot + 1);
}

std::string lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1));
}

// The decoded path of a URI reference; none when the text is no URI reference.
std::optional<std::string> urlPath(std::string_view uri) {
  auto parsed = boost::urls::parse_uri_reference(uri);
  if (!parsed) return std::nullopt;
  return std::string(parsed->path());
}

}  // namespace

// ---- construction ----

std::shared_ptr<KSTNMediaItem> KSTNMediaItem::initWithUri(const std::string& uri, const std::string& title) {
  auto item = std::make_shared<KSTNMediaItem>();
  item->title_ = title;
  item->ensureMainResource()->setUri(uri);
  item->shareable_ = true;
  return item;
}

std::shared_ptr<KSTNMediaItem> KSTNMediaItem::initWithUri(const std::string& uri, const std::string& title,
                                                          int64_t duration) {
  auto item = initWithUri(uri, title);
  item->ensureMainResource()->setDuration(duration);
  return item;
}

std::shared_ptr<KSTNMediaItem> KSTNMediaItem::initWithID(const std::string& objectID, KSTNAppType appType,
                                                         KSTNMediaType mediaType) {
  auto item = initWithUri("", "");
  item->objectID_ = objectID;
  item->appType_ = appType;
  item->setMediaType(mediaType);
  return item;
}

void KSTNMediaItem::copyFrom(const KSTNMediaItem& s) {
  resources_.clear();
  for (const auto& r : s.resources_)
    if (r) resources_.push_back(KSTNMediaItemResource::initWithMediaItemResource(*r));
  indexOfBestResource_ = s.indexOfBestResource_;
  iDeviceBestResource_ = s.iDeviceBestResource_;
  classType_ = s.classType_;
  classFriendlyName_ = s.classFriendlyName_;
  objectID_ = s.objectID_;
  parentID_ = s.parentID_;
  otherID_ = s.otherID_;
  title_ = s.title_;
  creator_ = s.creator_;
  artist_ = s.artist_;
  album_ = s.album_;
  genre_ = s.genre_;
  date_ = s.date_;
  exportedURL_ = s.exportedURL_;
  description_ = s.description_;
  longDescription_ = s.longDescription_;
  iconUri_ = s.iconUri_;
  parentIconUri_ = s.parentIconUri_;
  region_ = s.region_;
  rating_ = s.rating_;
  rights_ = s.rights_;
  descriptionDate_ = s.descriptionDate_;
  language_ = s.language_;
  didl_ = s.didl();
  uriOrigin_ = s.uriOrigin_;
  isContainer_ = s.isContainer_;
  isStreamFlag_ = s.isStreamFlag_;
  isSplash_ = s.isSplash_;
  isHistoryItem_ = s.isHistoryItem_;
  isIrregularItem_ = s.isIrregularItem_;
  isLocalNetworkFile_ = s.isLocalNetworkFile_;
  restricted_ = s.restricted_;
  loggedIn_ = s.loggedIn_;
  shareable_ = s.shareable_;
  mediaType_ = s.mediaType_;
  appType_ = s.appType_;
  filename_ = s.filename();
  dbDate_ = s.dbDate_;
  dbID_ = s.dbID_;
  errorInfo_ = s.errorInfo_;
  extras_ = s.extras_;
}

std::shared_ptr<KSTNMediaItem> KSTNMediaItem::initWithMediaItem(const KSTNMediaItem& source) {
  auto item = std::make_shared<KSTNMediaItem>();
  item->copyFrom(source);
  return item;
}

// ---- resources ----

void KSTNMediaItem::addResource(ResourcePtr resource) {
  if (resource) resources_.push_back(std::move(resource));
}

int64_t KSTNMediaItem::bestPhotoIndex() const {
  return KSTNMediaFiltering::sharedKSTNMediaFiltering().indexOfResource(resources_, std::string());
}

KSTNMediaItem::ResourcePtr KSTNMediaItem::mainResource() const {
  if (resources_.empty()) return std::make_shared<KSTNMediaItemResource>();
  if (appType_ == KSTNAppTypeLocalMediaServer && isPhoto()) {
    const auto index = bestPhotoIndex();
    if (index >= 0 && static_cast<size_t>(index) < resources_.size()) return resources_[index];
  }
  return resources_.front();
}

KSTNMediaItem::ResourcePtr KSTNMediaItem::ensureMainResource() {
  if (resources_.empty()) resources_.push_back(std::make_shared<KSTNMediaItemResource>());
  return mainResource();
}

KSTNMediaItem::Text KSTNMediaItem::uri() const { return mainResource()->uri(); }

void KSTNMediaItem::setUri(Text uri) { ensureMainResource()->setUri(std::move(uri)); }

KSTNMediaItem::ResourcePtr KSTNMediaItem::findResourceWithDLNASize(const std::string& size) {
  const auto index = KSTNMediaFiltering::sharedKSTNMediaFiltering().indexOfResource(resources_, size);
  iDeviceBestResource_ = index;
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

std::string KSTNMediaItem::containerForResource(const KSTNMediaItemResource& resource) const {
  std::string container;
  if (resource.contentType() && !resource.contentType()->empty())
    container = KSTNMediaFiltering::ContainerForMimeType(*resource.contentType());
  std::string extension;
  if (auto path = urlPath(resource.uri().value_or("")))
    extension = std::string(pathExtension(lastPathComponent(*path)));
  if (!container.empty() && (extension.empty() || equalsIgnoringCase(container, extension))) return container;
  return extension;
}

// ---- kind and identity ----

void KSTNMediaItem::setMediaType(KSTNMediaType type) {
  mediaType_ = type;
  if (type == KSTNMediaTypeVideoStream || type == KSTNMediaTypeAudioStream) isStreamFlag_ = true;
  if (type == KSTNMediaTypeContainer) isContainer_ = true;
}

void KSTNMediaItem::setMediaTypeFromString(std::string_view identifier) { mediaType_ = mediaTypeFromString(identifier); }

void KSTNMediaItem::setMediaTypeFromFilename(std::string_view filename) {
  const auto ext = pathExtension(filename);
  if (ext.empty()) mediaType_ = KSTNMediaTypeUnknown;
  else if (isVideoExtension(ext)) mediaType_ = KSTNMediaTypeVideo;
  else if (isAudioExtension(ext)) mediaType_ = KSTNMediaTypeAudio;
  else if (isPhotoExtension(ext)) mediaType_ = KSTNMediaTypePhoto;
  else mediaType_ = KSTNMediaTypeUnknown;
}

void KSTNMediaItem::setMediaTypeFromUPnPClass(std::string_view c) {
  if (hasPrefix(c, "object.item.videoItem")) mediaType_ = isStreamFlag_ ? KSTNMediaTypeVideoStream : KSTNMediaTypeVideo;
  else if (hasPrefix(c, "object.item.imageItem")) mediaType_ = KSTNMediaTypePhoto;
  else if (hasPrefix(c, "object.item.audioItem")) mediaType_ = isStreamFlag_ ? KSTNMediaTypeAudioStream : KSTNMediaTypeAudio;
  else if (hasPrefix(c, "object.container")) mediaType_ = KSTNMediaTypeContainer;
  else mediaType_ = KSTNMediaTypeUnknown;
}

std::string KSTNMediaItem::mediaTypeString() const {
  for (const auto& n : kMediaTypeNames)
    if (n.type == mediaType_) return n.display;
  return "None";
}

bool KSTNMediaItem::arrayContainsString(const std::vector<std::string_view>& list, std::string_view s,
                                        bool caseInsensitive) {
  for (auto e : list)
    if (caseInsensitive ? equalsIgnoringCase(e, s) : e == s) return true;
  return false;
}

bool KSTNMediaItem::isVideoExtension(std::string_view ext) { return arrayContainsString(kVideoExtensions, ext, true); }
bool KSTNMediaItem::isAudioExtension(std::string_view ext) { return arrayContainsString(kAudioExtensions, ext, true); }
bool KSTNMediaItem::isPhotoExtension(std::string_view ext) { return arrayContainsString(kPhotoExtensions, ext, true); }

KSTNMediaType KSTNMediaItem::mediaTypeFromString(std::string_view s) {
  if (s == "kestrovia.mediatype.videostream") return KSTNMediaTypeVideoStream;
  if (s == "kestrovia.mediatype.video") return KSTNMediaTypeVideo;
  if (s == "kestrovia.mediatype.audiostream") return KSTNMediaTypeAudioStream;
  if (s == "kestrovia.mediatype.audio") return KSTNMediaTypeAudio;
  if (s == "kestrovia.mediatype.photo") return KSTNMediaTypePhoto;
  return KSTNMediaTypeUnknown;
}

std::string KSTNMediaItem::stringFromMediaType(KSTNMediaType type) {
  for (const auto& n : kMediaTypeNames)
    if (n.type == type) return n.identifier;
  return "kestrovia.mediatype.unknown";
}

KSTNAppType KSTNMediaItem::appTypeFromString(std::string_view text) {
  for (int32_t i = 0; i < static_cast<int32_t>(std::size(kAppTypeNames)); ++i)
    if (text == kAppTypeNames[i]) return static_cast<KSTNAppType>(i);
  return KSTNAppTypeGeneric;
}

std::string KSTNMediaItem::stringFromAppType(KSTNAppType type) {
  return type >= 1 && type <= 8 ? kAppTypeNames[type] : kAppTypeNames[0];
}

KSTNMediaItem::Text KSTNMediaItem::defaultFilenameForAppType(KSTNAppType type) {
  if (type == KSTNAppTypeShoutcast) return "shoutcast.mp3";
  if (type == KSTNAppTypeYouTube) return "youtube.mp4";
  return std::nullopt;
}

KSTNMediaItem::Text KSTNMediaItem::filename() const {
  if (filename_) return filename_;
  const auto u = uri();
  if (!u) return std::nullopt;
  auto path = urlPath(*u);
  if (!path) return std::nullopt;
  const std::string last = lastPathComponent(*path);
  if (!pathExtension(last).empty()) return last;
  if (auto fallback = defaultFilenameForAppType(appType_)) return fallback;
  return *u;
}

void KSTNMediaItem::setParentID(Text v) {
  parentID_ = std::move(v);
  if (parentID_ == kSplashParentID) isSplash_ = true;
}

void KSTNMediaItem::setIsSplash(bool v) { setParentID(v ? kSplashParentID : "0"); }

bool KSTNMediaItem::isLikeMediaItem(const KSTNMediaItem& other) const {
  if (objectID_.has_value() != other.objectID_.has_value()) return false;
  if (objectID_ && *objectID_ != *other.objectID_) return false;
  return appType_ == other.appType_ && mediaType_ == other.mediaType_;
}

std::string KSTNMediaItem::shortDateString() const {
  if (!date_) return "";
  const std::chrono::year_month_day ymd(*date_);
  return strprintf("%u/%u/%02d", static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                   static_cast<int>(ymd.year()) % 100);
}

std::string KSTNMediaItem::textForm() const {
  return "'" + objectID_.value_or("(null)") + "' '" + title_.value_or("(null)") + "' '" + uri().value_or("(null)") + "'";
}

void KSTNMediaItem::print() const {
  const LogSender self(this);
  auto t = [](const Text& v) { return v.value_or("(null)"); };
  KSTNLog(self, strprintf("isContainer: %d, restricted: %d, class: %s (%s)", isContainer_, restricted_,
                          t(classType_).c_str(), t(classFriendlyName_).c_str()));
  KSTNLog(self, "objectID: " + t(objectID_) + ", parentID: " + t(parentID_) + ", otherID: " + t(otherID_));
  KSTNLog(self, "title: " + t(title_) + ", creator: " + t(creator_) + ", date: " + shortDateString());
  KSTNLog(self, "description: " + t(description_) + ", longDescription: " + t(longDescription_) +
                    ", region: " + t(region_) + ", rating: " + t(rating_) + ", rights: " + t(rights_) +
                    ", descriptionDate: " + t(descriptionDate_) + ", language: " + t(language_));
  for (const auto& r : resources_) {
    KSTNLog(self, strprintf("resource: %s duration %lld size %lld bitrate %lld protocol %s:%s:%s:%s DLNA_PN %s",
                            t(r->uri()).c_str(), static_cast<long long>(r->duration()),
                            static_cast<long long>(r->size()), static_cast<long long>(r->bitrate()),
                            t(r->protocol()).c_str(), t(r->mask()).c_str(), t(r->contentType()).c_str(),
                            t(r->extra()).c_str(), t(r->DLNA_PN()).c_str()));
  }
  KSTNLog(self, "didl: " + t(didl()));
}

KSTNMediaItem::Text KSTNMediaItem::didl() const {
  std::lock_guard lock(didlMutex_);
  return didl_;
}

void KSTNMediaItem::setDidl(Text v) {
  std::lock_guard lock(didlMutex_);
  didl_ = std::move(v);
}

}  // namespace kst
