// Keyed archives of resources and items: JSON objects under the stored key
// names, read back through the setters in the order the keys are listed.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "KSTNModel/KSTNCodec.h"
#include "KSTNModel/MediaItems/KSTNMediaItem.h"
#include "KSTNModel/MediaItems/KSTNMediaItemResource.h"

namespace kst {
namespace {

using json = nlohmann::json;
using Text = std::optional<std::string>;

// An absent text leaves its key out instead of storing null, so getText gives back an absent text.
// An empty string is still written, which keeps "" and absent apart across a round trip.
void putText(json& a, const char* key, const Text& v) {
  if (v) a[key] = *v;
}

// Looks the key up with find because operator[] on a const json object requires the key to exist.
// A value of another type counts as absent, so get<std::string> cannot throw a type error here.
Text getText(const json& a, const char* key) {
  auto it = a.find(key);
  if (it == a.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A missing or non-numeric value reads as 0, so a caller that must tell "no key" from 0 has to
// test for the key itself, as KSTNMediaItem::decode does for the best resource index. A fractional
// number loses its fraction: 2.9 gives 2.
int64_t getInt(const json& a, const char* key) {
  auto it = a.find(key);
  if (it == a.end() || !it->is_number()) return 0;
  // Unsigned values above the int64_t range wrap to negative ones with the same bits. The
  // sambaType field relies on this: 18446744073709551615 becomes -1 here, and the cast back to
  // uint64_t in decode restores it.
  return it->is_number_unsigned() ? static_cast<int64_t>(it->get<uint64_t>()) : it->get<int64_t>();
}

// Only a JSON true gives true; a missing key, a number such as 1 or a text reads as false.
bool getBool(const json& a, const char* key) {
  auto it = a.find(key);
  return it != a.end() && it->is_boolean() && it->get<bool>();
}

// Dates are seconds since 1970; a date stored as text is read in the short
// date style ("M/d/yy").
std::optional<KSTNMediaItem::Date> getDate(const json& a, const char* key) {
  auto it = a.find(key);
  if (it == a.end()) return std::nullopt;
  // floor rounds towards the earlier day, also before 1970: 86399 gives 1970-01-01 and -1 gives
  // 1969-12-31, where truncation would move -1 to 1970-01-01.
  if (it->is_number())
    return std::chrono::floor<std::chrono::days>(
        std::chrono::sys_seconds(std::chrono::seconds(it->get<int64_t>())));
  if (it->is_string()) {
    unsigned m = 0, d = 0;
    int y = 0;
    // All three numbers must be read, month first; a text with fewer gives no date.
    if (std::sscanf(it->get<std::string>().c_str(), "%u/%u/%d", &m, &d, &y) != 3)
      return std::nullopt;
    // Two-digit years pivot at 70: "3/4/69" becomes 4 March 2069 and "3/4/70" becomes 4 March
    // 1970. Years from 100 up are taken as written.
    if (y < 100) y += y < 70 ? 2000 : 1900;
    const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m),
                                          std::chrono::day(d)};
    // Rejects days the calendar lacks, such as 2/30/21, before the conversion to sys_days, which
    // would otherwise turn them into some other day.
    if (!ymd.ok()) return std::nullopt;
    return std::chrono::sys_days(ymd);
  }
  return std::nullopt;
}

}  // namespace

// Numbers and the proxy flag are written every time, texts and the codec only when present. The
// key strings are the storage format: decode must use the same spelling, and a renamed key makes
// values in existing archives read as missing.
json KSTNMediaItemResource::encode() const {
  json a = json::object();
  putText(a, "uriKey", uri_);
  a["durationKey"] = duration_;
  a["sizeKey"] = size_;
  putText(a, "protectionKey", protection_);
  a["bitrateKey"] = bitrate_;
  a["_bitsPerSampleKey"] = bitsPerSample_;
  a["sampleFrequencyKey"] = sampleFrequency_;
  a["nbAudioChannelsKey"] = nbAudioChannels_;
  putText(a, "resolutionKey", resolution_);
  a["widthKey"] = width_;
  a["heightKey"] = height_;
  a["colorDepthKey"] = colorDepth_;
  a["isHLSProxyKey"] = isHLSProxy_;
  if (codec_) a["codecKey"] = codec_->archive();
  putText(a, "mimeTypeKey", mimeType_);
  putText(a, "protocolKey", protocol_);
  putText(a, "maskKey", mask_);
  putText(a, "contentTypehKey", contentType_);
  putText(a, "extraKey", extra_);
  putText(a, "DLNA_PNKey", DLNA_PN_);
  return a;
}

// Gives null for anything but a JSON object, which lets KSTNMediaItem::decode drop a bad list
// entry and keep the others. Numbers without a key are set to 0.
std::shared_ptr<KSTNMediaItemResource> KSTNMediaItemResource::decode(const json& a) {
  if (!a.is_object()) return nullptr;
  auto r = std::make_shared<KSTNMediaItemResource>();
  r->setUri(getText(a, "uriKey"));
  r->setDuration(getInt(a, "durationKey"));
  r->setSize(getInt(a, "sizeKey"));
  r->setProtection(getText(a, "protectionKey"));
  r->setBitrate(getInt(a, "bitrateKey"));
  r->setBitsPerSample(getInt(a, "_bitsPerSampleKey"));
  r->setSampleFrequency(getInt(a, "sampleFrequencyKey"));
  r->setNbAudioChannels(getInt(a, "nbAudioChannelsKey"));
  r->setResolution(getText(a, "resolutionKey"));
  r->setWidth(getInt(a, "widthKey"));
  r->setHeight(getInt(a, "heightKey"));
  r->setColorDepth(getInt(a, "colorDepthKey"));
  r->setIsHLSProxy(getBool(a, "isHLSProxyKey"));
  // Without an archived codec the setter is not called at all, so the new resource keeps its
  // initial codec.
  if (auto codec = getText(a, "codecKey")) r->setCodec(KSTNCodec::unarchive(*codec));
  r->setMimeType(getText(a, "mimeTypeKey"));
  r->setProtocol(getText(a, "protocolKey"));
  r->setMask(getText(a, "maskKey"));
  r->setContentType(getText(a, "contentTypehKey"));
  r->setExtra(getText(a, "extraKey"));
  r->setDLNA_PN(getText(a, "DLNA_PNKey"));
  return r;
}

// A server string that yields no codec leaves the current one in place instead of clearing it.
void KSTNMediaItemResource::setCodec(const std::string& serverString) {
  if (auto codec = KSTNCodec::codecWithServerString(serverString)) codec_ = codec;
}

// Not every field is archived: topic, exportedURL, uriOrigin, loggedIn, shareable, errorInfo,
// playbackOptions, iDeviceBestResource and the history and irregular marks have no key, so a
// decoded item has their initial values, for example loggedIn true. A new field that must persist
// needs a line both here and in decode.
json KSTNMediaItem::encode() const {
  json a = json::object();
  json resources = json::array();
  for (const auto& r : resources_)
    if (r) resources.push_back(r->encode());
  a["mediaItemResourceListKey"] = std::move(resources);
  a["indexOfBestResourceKey"] = f_.indexOfBestResource;
  putText(a, "classTypeKey", f_.classType);
  putText(a, "classFriendlyNameKey", f_.classFriendlyName);
  putText(a, "objectIDKey", f_.objectID);
  putText(a, "parentIDKey", f_.parentID);
  putText(a, "otherIDKey", f_.otherID);
  putText(a, "titleKey", f_.title);
  putText(a, "creatorKey", f_.creator);
  putText(a, "artistKey", f_.artist);
  putText(a, "albumKey", f_.album);
  putText(a, "genreKey", f_.genre);
  // Written as seconds at midnight UTC, so 1970-01-02 is stored as 86400 and getDate floors it
  // back to the same day.
  if (f_.date)
    a["dateKey"] =
        std::chrono::duration_cast<std::chrono::seconds>(f_.date->time_since_epoch()).count();
  putText(a, "descriptionKey", f_.description);
  putText(a, "longDescriptionKey", f_.longDescription);
  putText(a, "iconUriKey", f_.iconUri);
  putText(a, "parentIconUriKey", f_.parentIconUri);
  putText(a, "regionKey", f_.region);
  putText(a, "ratingKey", f_.rating);
  putText(a, "rightsKey", f_.rights);
  putText(a, "descriptionDateKey", f_.descriptionDate);
  putText(a, "languageKey", f_.language);
  // Taken through the accessor because this text lives outside f_ and is guarded by didlMutex_.
  putText(a, "didlKey", didl());
  a["isContainerKey"] = f_.isContainer;
  // Stores the raised flag itself, not isStream(), which is derived from the media type and can
  // differ from it.
  a["isStreamKey"] = f_.isStreamFlag;
  a["isSplashKey"] = f_.isSplash;
  a["restrictedKey"] = f_.restricted;
  a["localKey"] = f_.isLocalNetworkFile;
  a["mediaTypeKey"] = static_cast<int32_t>(f_.mediaType);
  a["appTypeKey"] = static_cast<int32_t>(f_.appType);
  putText(a, "filenameKey", f_.filename);
  // Whole seconds only: a fraction is cut off, so a time read back may differ from the original by
  // less than a second.
  if (f_.dbDate)
    a["dbDateKey"] =
        std::chrono::duration_cast<std::chrono::seconds>(f_.dbDate->time_since_epoch()).count();
  a["dbIDKey"] = f_.dbID;
  a["extrasKey"] = f_.extras;
  a["sambaTypeKey"] = f_.sambaType;
  return a;
}

// Gives null when the archive is not an object, so callers must check the result. Inside an
// object, a text of the wrong type reads as absent, a number as 0 and a flag as false.
std::shared_ptr<KSTNMediaItem> KSTNMediaItem::decode(const json& a) {
  if (!a.is_object()) return nullptr;
  // Fields without a key keep the values of a new item.
  auto item = std::make_shared<KSTNMediaItem>();
  if (auto it = a.find("mediaItemResourceListKey"); it != a.end() && it->is_array())
    for (const auto& r : *it)
      if (auto resource = KSTNMediaItemResource::decode(r)) item->addResource(std::move(resource));
  // The key is tested first because getInt would answer 0 for a missing one, which is a valid list
  // index, while -1 means no best resource.
  item->setIndexOfBestResource(
      a.contains("indexOfBestResourceKey") ? getInt(a, "indexOfBestResourceKey") : -1);
  item->setClassType(getText(a, "classTypeKey"));
  item->setClassFriendlyName(getText(a, "classFriendlyNameKey"));
  item->setObjectID(getText(a, "objectIDKey"));
  item->setParentID(getText(a, "parentIDKey"));
  item->setOtherID(getText(a, "otherIDKey"));
  item->setTitle(getText(a, "titleKey"));
  item->setCreator(getText(a, "creatorKey"));
  item->setArtist(getText(a, "artistKey"));
  item->setAlbum(getText(a, "albumKey"));
  item->setGenre(getText(a, "genreKey"));
  item->setDate(getDate(a, "dateKey"));
  item->setDescription(getText(a, "descriptionKey"));
  item->setLongDescription(getText(a, "longDescriptionKey"));
  item->setIconUri(getText(a, "iconUriKey"));
  item->setParentIconUri(getText(a, "parentIconUriKey"));
  item->setRegion(getText(a, "regionKey"));
  item->setRating(getText(a, "ratingKey"));
  item->setRights(getText(a, "rightsKey"));
  item->setDescriptionDate(getText(a, "descriptionDateKey"));
  item->setLanguage(getText(a, "languageKey"));
  item->setDidl(getText(a, "didlKey"));
  item->setIsContainer(getBool(a, "isContainerKey"));
  item->setIsStream(getBool(a, "isStreamKey"));
  // Only a raised mark is replayed: lowering it would overwrite the archived parent id with "0".
  if (getBool(a, "isSplashKey")) item->setIsSplash(true);
  item->setRestricted(getBool(a, "restrictedKey"));
  item->setIsLocalNetworkFile(getBool(a, "localKey"));
  // Comes after the container and stream flags because setMediaType can raise them. With media
  // type 8 and isContainerKey false the item ends up a container; in the reverse order the
  // archived false would lower the flag again.
  item->setMediaType(static_cast<KSTNMediaType>(getInt(a, "mediaTypeKey")));
  item->setAppType(static_cast<KSTNAppType>(getInt(a, "appTypeKey")));
  item->setFilename(getText(a, "filenameKey"));
  // Tested here instead of using getInt, whose 0 for a missing key would turn "no date" into 1
  // January 1970.
  if (auto it = a.find("dbDateKey"); it != a.end() && it->is_number())
    item->setDbDate(TimePoint(std::chrono::seconds(it->get<int64_t>())));
  item->setDbID(getInt(a, "dbIDKey"));
  // setExtras replaces anything but an object with an empty one, so extras stays usable as a
  // key-value object whatever the archive holds.
  if (auto it = a.find("extrasKey"); it != a.end()) item->setExtras(*it);
  item->setSambaType(static_cast<uint64_t>(getInt(a, "sambaTypeKey")));
  return item;
}

}  // namespace kst
