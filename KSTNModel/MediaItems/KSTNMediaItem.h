// A media item: DIDL-like metadata, a media type and a source-application
// type, and its playable resources, main resource first. It builds the
// DIDL-Lite description sent with a URI and reads items back from DIDL-Lite.
//
// Items are shared (std::shared_ptr) between lists, built and changed on the
// main queue by renderer control; the streaming server and the proxy read an
// item on their own queues only after it has been handed to them. Only the
// DIDL-Lite builder takes the item's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "KSTNModel/MediaItems/KSTNMediaItemResource.h"
#include "KSTNModel/MediaItems/KSTNMediaTypes.h"
#include "KSTNModel/MediaItems/KSTNPlaybackOptions.h"

namespace kst {

class KSTNMediaRendererInfo;
class KSTNPlayerDevice;
struct KSTNDidlObject;

class KSTNMediaItem {
 public:
  using Text = std::optional<std::string>;
  using ResourcePtr = std::shared_ptr<KSTNMediaItemResource>;
  using Date = std::chrono::sys_days;
  using TimePoint = std::chrono::system_clock::time_point;

  // Parent id that marks the splash (logo) item.
  static constexpr const char* kSplashParentID = "kestrovia.splash";

  // An empty item: no resources, no best resource, logged in, every flag off.
  KSTNMediaItem() = default;
  virtual ~KSTNMediaItem() = default;
  KSTNMediaItem(const KSTNMediaItem&) = delete;
  KSTNMediaItem& operator=(const KSTNMediaItem&) = delete;

  // Shareable, with a main resource holding the URI; no playback options.
  static std::shared_ptr<KSTNMediaItem> initWithUri(const std::string& uri, const std::string& title);
  static std::shared_ptr<KSTNMediaItem> initWithUri(const std::string& uri, const std::string& title, int64_t duration);
  static std::shared_ptr<KSTNMediaItem> initWithID(const std::string& objectID, KSTNAppType appType,
                                                   KSTNMediaType mediaType);
  // A deep copy with its own resources; topic, sambaType and playbackOptions stay
  // initial, and a computed file name becomes a stored one.
  static std::shared_ptr<KSTNMediaItem> initWithMediaItem(const KSTNMediaItem& source);
  // From a parsed DIDL-Lite object; keepDidl stores the metadata text in `didl`.
  static std::shared_ptr<KSTNMediaItem> initWithDidlObject(const KSTNDidlObject& object, bool keepDidl = true);
  // From DIDL-Lite text; never fails: unreadable text gives an empty item.
  static std::shared_ptr<KSTNMediaItem> initWithMetadata(std::string_view metadata);

  // ---- resources ----
  std::vector<ResourcePtr>& mediaItemResourceList() { return resources_; }
  const std::vector<ResourcePtr>& mediaItemResourceList() const { return resources_; }
  const std::vector<ResourcePtr>& resourceList() const { return resources_; }
  size_t itemResourcesCount() const { return resources_.size(); }
  void addResource(ResourcePtr resource);
  // Reading has no side effect: an item without resources answers a detached
  // empty resource, and nothing is recorded. Writers use ensureMainResource().
  ResourcePtr mainResource() const;
  // The main resource, appending an empty one to an item without resources.
  ResourcePtr ensureMainResource();
  Text uri() const;
  void setUri(Text uri);
  // Media filtering's pick for a DLNA size tag ("TN", "SM", "MED", "LRG", ""),
  // recorded in iDeviceBestResource; none for an item without resources.
  ResourcePtr findResourceWithDLNASize(const std::string& size);
  ResourcePtr bestResource() const;
  ResourcePtr bestResourceForPlayerDevice(const std::shared_ptr<KSTNPlayerDevice>& device) const;
  std::string containerForResource(const KSTNMediaItemResource& resource) const;

  // ---- kind and identity ----
  KSTNMediaType mediaType() const { return mediaType_; }
  // 257 and 258 also raise isStream, 8 raises isContainer; nothing lowers them.
  void setMediaType(KSTNMediaType type);
  void setMediaTypeFromString(std::string_view identifier);
  void setMediaTypeFromFilename(std::string_view filename);
  void setMediaTypeFromUPnPClass(std::string_view upnpClass);
  bool isStream() const { return mediaType_ == KSTNMediaTypeVideoStream || mediaType_ == KSTNMediaTypeAudioStream; }
  bool isVideo() const { return mediaType_ == KSTNMediaTypeVideo || mediaType_ == KSTNMediaTypeVideoStream; }
  bool isAudio() const { return mediaType_ == KSTNMediaTypeAudio || mediaType_ == KSTNMediaTypeAudioStream; }
  bool isPhoto() const { return mediaType_ == KSTNMediaTypePhoto; }
  // The stored stream flag (raised by setMediaType, read by the UPnP-class mapping).
  bool storedIsStream() const { return isStreamFlag_; }
  void setIsStream(bool v) { isStreamFlag_ = v; }
  std::string mediaTypeString() const;

  static bool isVideoExtension(std::string_view ext);
  static bool isAudioExtension(std::string_view ext);
  static bool isPhotoExtension(std::string_view ext);
  static bool arrayContainsString(const std::vector<std::string_view>& list, std::string_view s, bool caseInsensitive);

  static KSTNMediaType mediaTypeFromString(std::string_view identifier);
  static std::string stringFromMediaType(KSTNMediaType type);
  static KSTNAppType appTypeFromString(std::string_view text);
  static std::string stringFromAppType(KSTNAppType type);
  static Text defaultFilenameForAppType(KSTNAppType type);

  // The stored name, else the URI's last path component when it has an
  // extension, else the app type's default name, else the whole URI.
  Text filename() const;
  void setFilename(Text v) { filename_ = std::move(v); }

  const Text& parentID() const { return parentID_; }
  // The splash parent id raises isSplash; nothing here lowers it.
  void setParentID(Text v);
  bool isSplash() const { return isSplash_; }
  // YES sets the splash parent id, NO the parent id "0".
  void setIsSplash(bool v);

  // Same object id (or both without one), same app and media type.
  bool isLikeMediaItem(const KSTNMediaItem& other) const;
  // "M/d/yy"; "" without a date.
  std::string shortDateString() const;
  void print() const;
  // "'objectID' 'title' 'uri'", as log lines print an item.
  std::string textForm() const;

  // ---- DIDL-Lite ----
  static constexpr const char* kCommonDLNAExtensions =
      "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000";
  static std::string commonDLNAExtensions() { return kCommonDLNAExtensions; }
  // The DLNA fourth field for a file, by the renderer's alias; none when the
  // protocol info does not have four fields.
  static Text dlnaExtensionsForFileAtPath(std::string_view path, const Text& alias = std::nullopt);
  static Text dlnaExtensionsForContentType(std::string_view contentType);
  // Never "absent": "application/octet-stream" when nothing is known.
  static std::string contentTypeForFilename(const Text& name);
  std::string guessedContentType() const;
  // The DIDL-Lite text for a URI as the renderer wants it; also stored in `didl`.
  // A null renderer counts as no workarounds and no alias.
  std::string getDidlForURI(const std::string& uri, const KSTNMediaRendererInfo* renderer);
  // `didl`, built with the item's URI and the current renderer when absent.
  std::string getDidl();
  void updateDidl();
  // Where getDidl() finds the current renderer controller (set by renderer control).
  using CurrentRendererProvider = std::shared_ptr<KSTNMediaRendererInfo> (*)();
  static void setCurrentRendererProvider(CurrentRendererProvider provider);

  // ---- archive ----
  nlohmann::json encode() const;
  // Fields are set through the setters in archive order, so their side effects apply.
  static std::shared_ptr<KSTNMediaItem> decode(const nlohmann::json& archive);

  // ---- plain fields ----
  int64_t indexOfBestResource() const { return indexOfBestResource_; }
  void setIndexOfBestResource(int64_t v) { indexOfBestResource_ = v; }
  int64_t iDeviceBestResource() const { return iDeviceBestResource_; }
  void setIDeviceBestResource(int64_t v) { iDeviceBestResource_ = v; }
  const Text& classType() const { return classType_; }
  void setClassType(Text v) { classType_ = std::move(v); }
  const Text& classFriendlyName() const { return classFriendlyName_; }
  void setClassFriendlyName(Text v) { classFriendlyName_ = std::move(v); }
  const Text& objectID() const { return objectID_; }
  void setObjectID(Text v) { objectID_ = std::move(v); }
  const Text& otherID() const { return otherID_; }
  void setOtherID(Text v) { otherID_ = std::move(v); }
  const Text& title() const { return title_; }
  void setTitle(Text v) { title_ = std::move(v); }
  const Text& creator() const { return creator_; }
  void setCreator(Text v) { creator_ = std::move(v); }
  const Text& artist() const { return artist_; }
  void setArtist(Text v) { artist_ = std::move(v); }
  const Text& album() const { return album_; }
  void setAlbum(Text v) { album_ = std::move(v); }
  const Text& genre() const { return genre_; }
  void setGenre(Text v) { genre_ = std::move(v); }
  const std::optional<Date>& date() const { return date_; }
  void setDate(std::optional<Date> v) { date_ = v; }
  const Text& exportedURL() const { return exportedURL_; }
  void setExportedURL(Text v) { exportedURL_ = std::move(v); }
  const Text& description() const { return description_; }
  void setDescription(Text v) { description_ = std::move(v); }
  const Text& longDescription() const { return longDescription_; }
  void setLongDescription(Text v) { longDescription_ = std::move(v); }
  const Text& iconUri() const { return iconUri_; }
  void setIconUri(Text v) { iconUri_ = std::move(v); }
  const Text& parentIconUri() const { return parentIconUri_; }
  void setParentIconUri(Text v) { parentIconUri_ = std::move(v); }
  const Text& region() const { return region_; }
  void setRegion(Text v) { region_ = std::move(v); }
  const Text& rating() const { return rating_; }
  void setRating(Text v) { rating_ = std::move(v); }
  const Text& rights() const { return rights_; }
  void setRights(Text v) { rights_ = std::move(v); }
  const Text& descriptionDate() const { return descriptionDate_; }
  void setDescriptionDate(Text v) { descriptionDate_ = std::move(v); }
  const Text& language() const { return language_; }
  void setLanguage(Text v) { language_ = std::move(v); }
  const Text& topic() const { return topic_; }
  void setTopic(Text v) { topic_ = std::move(v); }
  Text didl() const;
  void setDidl(Text v);
  int32_t uriOrigin() const { return uriOrigin_; }
  void setUriOrigin(int32_t v) { uriOrigin_ = v; }
  bool isContainer() const { return isContainer_; }
  void setIsContainer(bool v) { isContainer_ = v; }
  bool isHistoryItem() const { return isHistoryItem_; }
  void setIsHistoryItem(bool v) { isHistoryItem_ = v; }
  bool isIrregularItem() const { return isIrregularItem_; }
  void setIsIrregularItem(bool v) { isIrregularItem_ = v; }
  bool isLocalNetworkFile() const { return isLocalNetworkFile_; }
  void setIsLocalNetworkFile(bool v) { isLocalNetworkFile_ = v; }
  bool restricted() const { return restricted_; }
  void setRestricted(bool v) { restricted_ = v; }
  bool loggedIn() const { return loggedIn_; }
  void setLoggedIn(bool v) { loggedIn_ = v; }
  bool shareable() const { return shareable_; }
  void setShareable(bool v) { shareable_ = v; }
  KSTNAppType appType() const { return appType_; }
  void setAppType(KSTNAppType v) { appType_ = v; }
  const std::optional<TimePoint>& dbDate() const { return dbDate_; }
  void setDbDate(std::optional<TimePoint> v) { dbDate_ = v; }
  int64_t dbID() const { return dbID_; }
  void setDbID(int64_t v) { dbID_ = v; }
  const Text& errorInfo() const { return errorInfo_; }
  void setErrorInfo(Text v) { errorInfo_ = std::move(v); }
  nlohmann::json& extras() { return extras_; }
  const nlohmann::json& extras() const { return extras_; }
  void setExtras(nlohmann::json v) { extras_ = v.is_object() ? std::move(v) : nlohmann::json::object(); }
  uint64_t sambaType() const { return sambaType_; }
  void setSambaType(uint64_t v) { sambaType_ = v; }
  const std::shared_ptr<const KSTNPlaybackOptions>& playbackOptions() const { return playbackOptions_; }
  void setPlaybackOptions(std::shared_ptr<const KSTNPlaybackOptions> v) { playbackOptions_ = std::move(v); }

 protected:
  // The deep copy of initWithMediaItem into a new item.
  void copyFrom(const KSTNMediaItem& source);

 private:
  std::string buildDidl(const std::string& uri, const KSTNMediaRendererInfo* renderer);
  int64_t bestPhotoIndex() const;

  std::vector<ResourcePtr> resources_;
  int64_t indexOfBestResource_ = -1;
  int64_t iDeviceBestResource_ = -1;
  Text classType_;
  Text classFriendlyName_;
  Text objectID_;
  Text parentID_;
  Text otherID_;
  Text title_;
  Text creator_;
  Text artist_;
  Text album_;
  Text genre_;
  std::optional<Date> date_;
  Text exportedURL_;
  Text description_;
  Text longDescription_;
  Text iconUri_;
  Text parentIconUri_;
  Text region_;
  Text rating_;
  Text rights_;
  Text descriptionDate_;
  Text language_;
  Text topic_;
  Text didl_;
  int32_t uriOrigin_ = 0;
  bool isContainer_ = false;
  bool isStreamFlag_ = false;
  bool isSplash_ = false;
  bool isHistoryItem_ = false;
  bool isIrregularItem_ = false;
  bool isLocalNetworkFile_ = false;
  bool restricted_ = false;
  bool loggedIn_ = true;
  bool shareable_ = false;
  KSTNMediaType mediaType_ = KSTNMediaTypeUnknown;
  KSTNAppType appType_ = KSTNAppTypeGeneric;
  Text filename_;
  std::optional<TimePoint> dbDate_;
  int64_t dbID_ = 0;
  Text errorInfo_;
  nlohmann::json extras_ = nlohmann::json::object();
  uint64_t sambaType_ = 0;
  std::shared_ptr<const KSTNPlaybackOptions> playbackOptions_;
  // Held while the DIDL-Lite text is built and stored, so the last builder's text stays.
  mutable std::mutex didlMutex_;
};

}  // namespace kst
