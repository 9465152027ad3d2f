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
  static std::shared_ptr<KSTNMediaItem> initWithUri(const std::string& uri,
                                                    const std::string& title);
  static std::shared_ptr<KSTNMediaItem> initWithUri(const std::string& uri,
                                                    const std::string& title, int64_t duration);
  static std::shared_ptr<KSTNMediaItem> initWithID(const std::string& objectID, KSTNAppType appType,
                                                   KSTNMediaType mediaType);
  // A deep copy with its own resources; topic, sambaType and playbackOptions stay
  // initial, and a computed file name becomes a stored one.
  static std::shared_ptr<KSTNMediaItem> initWithMediaItem(const KSTNMediaItem& source);
  // From a parsed DIDL-Lite object; keepDidl stores the metadata text in `didl`.
  static std::shared_ptr<KSTNMediaItem> initWithDidlObject(const KSTNDidlObject& object,
                                                           bool keepDidl = true);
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
  KSTNMediaType mediaType() const { return f_.mediaType; }
  // 257 and 258 also raise isStream, 8 raises isContainer; nothing lowers them.
  void setMediaType(KSTNMediaType type);
  void setMediaTypeFromString(std::string_view identifier);
  void setMediaTypeFromFilename(std::string_view filename);
  void setMediaTypeFromUPnPClass(std::string_view upnpClass);
  bool isStream() const {
    return f_.mediaType == KSTNMediaTypeVideoStream || f_.mediaType == KSTNMediaTypeAudioStream;
  }
  bool isVideo() const {
    return f_.mediaType == KSTNMediaTypeVideo || f_.mediaType == KSTNMediaTypeVideoStream;
  }
  bool isAudio() const {
    return f_.mediaType == KSTNMediaTypeAudio || f_.mediaType == KSTNMediaTypeAudioStream;
  }
  bool isPhoto() const { return f_.mediaType == KSTNMediaTypePhoto; }
  // The stored stream flag (raised by setMediaType, read by the UPnP-class mapping).
  bool storedIsStream() const { return f_.isStreamFlag; }
  void setIsStream(bool v) { f_.isStreamFlag = v; }
  std::string mediaTypeString() const;

  static bool isVideoExtension(std::string_view ext);
  static bool isAudioExtension(std::string_view ext);
  static bool isPhotoExtension(std::string_view ext);
  static bool arrayContainsString(const std::vector<std::string_view>& list, std::string_view s,
                                  bool caseInsensitive);

  static KSTNMediaType mediaTypeFromString(std::string_view identifier);
  static std::string stringFromMediaType(KSTNMediaType type);
  static KSTNAppType appTypeFromString(std::string_view text);
  static std::string stringFromAppType(KSTNAppType type);
  static Text defaultFilenameForAppType(KSTNAppType type);

  // The stored name, else the URI's last path component when it has an
  // extension, else the app type's default name, else the whole URI.
  Text filename() const;
  void setFilename(Text v) { f_.filename = std::move(v); }

  const Text& parentID() const { return f_.parentID; }
  // The splash parent id raises isSplash; nothing here lowers it.
  void setParentID(Text v);
  bool isSplash() const { return f_.isSplash; }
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
  // Self-test: reads a built-in DIDL-Lite sample (one JPEG image item) and discards the item.
  static void test();
  // Where getDidl() finds the current renderer controller (set by renderer control).
  using CurrentRendererProvider = std::shared_ptr<KSTNMediaRendererInfo> (*)();
  static void setCurrentRendererProvider(CurrentRendererProvider provider);

  // ---- archive ----
  nlohmann::json encode() const;
  // Fields are set through the setters in archive order, so their side effects apply.
  static std::shared_ptr<KSTNMediaItem> decode(const nlohmann::json& archive);

  // ---- plain fields ----
  int64_t indexOfBestResource() const { return f_.indexOfBestResource; }
  void setIndexOfBestResource(int64_t v) { f_.indexOfBestResource = v; }
  int64_t iDeviceBestResource() const { return f_.iDeviceBestResource; }
  void setIDeviceBestResource(int64_t v) { f_.iDeviceBestResource = v; }
  const Text& classType() const { return f_.classType; }
  void setClassType(Text v) { f_.classType = std::move(v); }
  const Text& classFriendlyName() const { return f_.classFriendlyName; }
  void setClassFriendlyName(Text v) { f_.classFriendlyName = std::move(v); }
  const Text& objectID() const { return f_.objectID; }
  void setObjectID(Text v) { f_.objectID = std::move(v); }
  const Text& otherID() const { return f_.otherID; }
  void setOtherID(Text v) { f_.otherID = std::move(v); }
  const Text& title() const { return f_.title; }
  void setTitle(Text v) { f_.title = std::move(v); }
  const Text& creator() const { return f_.creator; }
  void setCreator(Text v) { f_.creator = std::move(v); }
  const Text& artist() const { return f_.artist; }
  void setArtist(Text v) { f_.artist = std::move(v); }
  const Text& album() const { return f_.album; }
  void setAlbum(Text v) { f_.album = std::move(v); }
  const Text& genre() const { return f_.genre; }
  void setGenre(Text v) { f_.genre = std::move(v); }
  const std::optional<Date>& date() const { return f_.date; }
  void setDate(std::optional<Date> v) { f_.date = v; }
  const Text& exportedURL() const { return f_.exportedURL; }
  void setExportedURL(Text v) { f_.exportedURL = std::move(v); }
  const Text& description() const { return f_.description; }
  void setDescription(Text v) { f_.description = std::move(v); }
  const Text& longDescription() const { return f_.longDescription; }
  void setLongDescription(Text v) { f_.longDescription = std::move(v); }
  const Text& iconUri() const { return f_.iconUri; }
  void setIconUri(Text v) { f_.iconUri = std::move(v); }
  const Text& parentIconUri() const { return f_.parentIconUri; }
  void setParentIconUri(Text v) { f_.parentIconUri = std::move(v); }
  const Text& region() const { return f_.region; }
  void setRegion(Text v) { f_.region = std::move(v); }
  const Text& rating() const { return f_.rating; }
  void setRating(Text v) { f_.rating = std::move(v); }
  const Text& rights() const { return f_.rights; }
  void setRights(Text v) { f_.rights = std::move(v); }
  const Text& descriptionDate() const { return f_.descriptionDate; }
  void setDescriptionDate(Text v) { f_.descriptionDate = std::move(v); }
  const Text& language() const { return f_.language; }
  void setLanguage(Text v) { f_.language = std::move(v); }
  const Text& topic() const { return f_.topic; }
  void setTopic(Text v) { f_.topic = std::move(v); }
  Text didl() const;
  void setDidl(Text v);
  int32_t uriOrigin() const { return f_.uriOrigin; }
  void setUriOrigin(int32_t v) { f_.uriOrigin = v; }
  bool isContainer() const { return f_.isContainer; }
  void setIsContainer(bool v) { f_.isContainer = v; }
  bool isHistoryItem() const { return f_.isHistoryItem; }
  void setIsHistoryItem(bool v) { f_.isHistoryItem = v; }
  bool isIrregularItem() const { return f_.isIrregularItem; }
  void setIsIrregularItem(bool v) { f_.isIrregularItem = v; }
  bool isLocalNetworkFile() const { return f_.isLocalNetworkFile; }
  void setIsLocalNetworkFile(bool v) { f_.isLocalNetworkFile = v; }
  bool restricted() const { return f_.restricted; }
  void setRestricted(bool v) { f_.restricted = v; }
  bool loggedIn() const { return f_.loggedIn; }
  void setLoggedIn(bool v) { f_.loggedIn = v; }
  bool shareable() const { return f_.shareable; }
  void setShareable(bool v) { f_.shareable = v; }
  KSTNAppType appType() const { return f_.appType; }
  void setAppType(KSTNAppType v) { f_.appType = v; }
  const std::optional<TimePoint>& dbDate() const { return f_.dbDate; }
  void setDbDate(std::optional<TimePoint> v) { f_.dbDate = v; }
  int64_t dbID() const { return f_.dbID; }
  void setDbID(int64_t v) { f_.dbID = v; }
  const Text& errorInfo() const { return f_.errorInfo; }
  void setErrorInfo(Text v) { f_.errorInfo = std::move(v); }
  nlohmann::json& extras() { return f_.extras; }
  const nlohmann::json& extras() const { return f_.extras; }
  void setExtras(nlohmann::json v) {
    f_.extras = v.is_object() ? std::move(v) : nlohmann::json::object();
  }
  uint64_t sambaType() const { return f_.sambaType; }
  void setSambaType(uint64_t v) { f_.sambaType = v; }
  const std::shared_ptr<const KSTNPlaybackOptions>& playbackOptions() const {
    return f_.playbackOptions;
  }
  void setPlaybackOptions(std::shared_ptr<const KSTNPlaybackOptions> v) {
    f_.playbackOptions = std::move(v);
  }

 protected:
  // The deep copy of initWithMediaItem into a new item.
  void copyFrom(const KSTNMediaItem& source);

 private:
  std::string buildDidl(const std::string& uri, const KSTNMediaRendererInfo* renderer);
  int64_t bestPhotoIndex() const;

  std::vector<ResourcePtr> resources_;
  // The stored fields, copied whole by the deep copy.
  struct Fields {
    int64_t indexOfBestResource = -1;
    int64_t iDeviceBestResource = -1;
    Text classType;
    Text classFriendlyName;
    Text objectID;
    Text parentID;
    Text otherID;
    Text title;
    Text creator;
    Text artist;
    Text album;
    Text genre;
    std::optional<Date> date;
    Text exportedURL;
    Text description;
    Text longDescription;
    Text iconUri;
    Text parentIconUri;
    Text region;
    Text rating;
    Text rights;
    Text descriptionDate;
    Text language;
    Text topic;
    int32_t uriOrigin = 0;
    bool isContainer = false;
    bool isStreamFlag = false;
    bool isSplash = false;
    bool isHistoryItem = false;
    bool isIrregularItem = false;
    bool isLocalNetworkFile = false;
    bool restricted = false;
    bool loggedIn = true;
    bool shareable = false;
    KSTNMediaType mediaType = KSTNMediaTypeUnknown;
    KSTNAppType appType = KSTNAppTypeGeneric;
    Text filename;
    std::optional<TimePoint> dbDate;
    int64_t dbID = 0;
    Text errorInfo;
    nlohmann::json extras = nlohmann::json::object();
    uint64_t sambaType = 0;
    std::shared_ptr<const KSTNPlaybackOptions> playbackOptions;
  };
  Fields f_;
  Text didl_;  // guarded by didlMutex_
  // Held while the DIDL-Lite text is built and stored, so the last builder's text stays.
  mutable std::mutex didlMutex_;
};

}  // namespace kst
