/*
 * Derives protocol information and UPnP classes from file names by chained table lookups: the
 * extension gives a MIME type, and the MIME type gives the DLNA fourth field or the class. The
 * tables are constant and the functions keep no state between calls. Misses don't fail but fall
 * back to a generic value, while parsing an existing text with fromString can return none.
 */
#include "KSTNModel/MediaItems/KSTNProtocolInfo.h"

#include <array>
#include <utility>

#include "KSTNCommon/KSTNStringUtils.h"

namespace kst {
namespace {

// Stands in both for a name without an extension and for an extension the table lacks.
constexpr std::string_view kOctetStream = "application/octet-stream";

// File extension -> MIME type.
constexpr std::pair<std::string_view, std::string_view> kMimeTypes[] = {
    // audio
    {"mp3", "audio/mpeg"},
    {"m4a", "audio/mp4"},
    {"aac", "audio/aac"},
    {"wav", "audio/wav"},
    {"flac", "audio/flac"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"wma", "audio/x-ms-wma"},
    {"aif", "audio/aiff"},
    {"aiff", "audio/aiff"},
    {"pcm", "audio/L16"},
    // pictures
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpe", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    // video
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"mov", "video/quicktime"},
    {"avi", "video/x-msvideo"},
    {"divx", "video/x-msvideo"},
    {"wmv", "video/x-ms-wmv"},
    {"asf", "video/x-ms-asf"},
    {"mkv", "video/x-matroska"},
    {"webm", "video/webm"},
    {"mpg", "video/mpeg"},
    {"mpeg", "video/mpeg"},
    {"vob", "video/mpeg"},
    {"ts", "video/mp2t"},
    {"m2ts", "video/mp2t"},
    {"mts", "video/mp2t"},
    {"tts", "video/vnd.dlna.mpeg-tts"},
    {"flv", "video/x-flv"},
    {"3gp", "video/3gpp"},
    {"3g2", "video/3gpp2"},
    {"ogv", "video/ogg"},
    // playlists
    {"m3u8", "application/x-mpegURL"},
};

// Common DLNA.ORG_OP (byte seek) and DLNA.ORG_CI (not converted) for video
// types that have no DLNA profile of their own.
constexpr std::string_view kVideoNoProfile = "DLNA.ORG_OP=01;DLNA.ORG_CI=0";

// MIME type -> DLNA fourth field (default table).
constexpr std::pair<std::string_view, std::string_view> kDlnaParameters[] = {
    {"image/jpeg", "DLNA.ORG_PN=JPEG_LRG"},
    {"image/png", "DLNA.ORG_PN=PNG_LRG"},
    {"image/gif", "DLNA.ORG_PN=GIF_LRG"},
    {"audio/mpeg", "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01"},
    {"audio/mp4", "DLNA.ORG_PN=AAC_ISO_320;DLNA.ORG_OP=01"},
    {"audio/x-ms-wma", "DLNA.ORG_PN=WMABASE;DLNA.ORG_OP=01"},
    {"audio/L16", "DLNA.ORG_PN=LPCM"},
    {"video/mp4",
     "DLNA.ORG_PN=MPEG4_P2_SP_AAC;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS="
     "01500000000000000000000000000000"},
    {"video/mpeg", "DLNA.ORG_PN=MPEG_PS_PAL;DLNA.ORG_OP=01;DLNA.ORG_CI=0"},
    {"video/x-ms-wmv", "DLNA.ORG_PN=WMVHIGH_FULL;DLNA.ORG_OP=01;DLNA.ORG_CI=0"},
    {"video/x-matroska", kVideoNoProfile},
    {"video/x-msvideo", kVideoNoProfile},
    {"video/quicktime", kVideoNoProfile},
    {"video/mp2t", kVideoNoProfile},
    {"video/vnd.dlna.mpeg-tts", kVideoNoProfile},
    {"video/x-flv", kVideoNoProfile},
};

// Samsung TVs refuse the MPEG-4 part 2 profile for MP4 files but take the AVC one.
constexpr std::pair<std::string_view, std::string_view> kSamsungDlnaParameters[] = {
    {"video/mp4",
     "DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC;DLNA.ORG_OP=01;DLNA.ORG_FLAGS="
     "01700000000000000000000000000000"},
};

// The text after the last dot of the last path component, without the dot: "a/b.mp3" gives "mp3".
// The result is a view into the argument's characters, so it must not outlive them.
std::string_view extensionOf(std::string_view fileName) {
  const auto slash = fileName.find_last_of('/');
  // Directories are cut off before the dot is sought; otherwise "my.dir/clip" would give
  // "dir/clip" instead of no extension.
  if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
  const auto dot = fileName.find_last_of('.');
  return dot == std::string_view::npos ? std::string_view{} : fileName.substr(dot + 1);
}

// Scans the table in order and returns the first match. The returned view stays valid after the
// call because the table values are string literals.
template <size_t N>
std::optional<std::string_view> lookup(
    const std::pair<std::string_view, std::string_view> (&table)[N], std::string_view key) {
  const std::string lower = toLowerASCII(key);
  // The table's keys are lowered too, since some hold capitals: "audio/L16" would never equal a
  // lowered key otherwise.
  for (const auto& [k, v] : table)
    if (toLowerASCII(k) == lower) return v;
  return std::nullopt;
}

}  // namespace

std::optional<KSTNProtocolInfo> KSTNProtocolInfo::fromString(std::string_view text) {
  auto parts = componentsSeparatedByString(text, ':');
  // The count must be exact: "http-get:*:video/mp4:*" has four fields, while a further ":" inside
  // the last field makes five and gives none.
  if (parts.size() != 4) return std::nullopt;
  return KSTNProtocolInfo(std::move(parts[0]), std::move(parts[1]), std::move(parts[2]),
                          std::move(parts[3]));
}

std::string KSTNProtocolInfo::mimeTypeForFile(std::string_view fileName) {
  const auto ext = extensionOf(fileName);
  if (ext.empty()) return std::string(kOctetStream);
  return std::string(lookup(kMimeTypes, ext).value_or(kOctetStream));
}

std::string KSTNProtocolInfo::dlnaParametersForMimeType(std::string_view mimeType,
                                                        DeviceSignature signature) {
  // The device table holds only the exceptions and is asked first. A type it lacks falls through
  // to the default table, so for SamsungTV "video/mp4" gets the AVC profile but "audio/mpeg" gets
  // the same parameters as elsewhere.
  if (signature == DeviceSignature::SamsungTV)
    if (auto p = lookup(kSamsungDlnaParameters, mimeType)) return std::string(*p);
  return std::string(lookup(kDlnaParameters, mimeType).value_or("*"));
}

KSTNProtocolInfo KSTNProtocolInfo::forMimeType(std::string_view mimeType,
                                               DeviceSignature signature) {
  // The type is kept as the caller spelled it; only the lookup ignores case. "audio/mpeg" becomes
  // "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01".
  return KSTNProtocolInfo("http-get", "*", std::string(mimeType),
                          dlnaParametersForMimeType(mimeType, signature));
}

KSTNProtocolInfo KSTNProtocolInfo::forFile(std::string_view fileName, DeviceSignature signature) {
  // An unknown extension still gives a complete record, "http-get:*:application/octet-stream:*",
  // because both lookups have a fallback.
  return forMimeType(mimeTypeForFile(fileName), signature);
}

std::string KSTNProtocolInfo::upnpClassForFile(std::string_view fileName) {
  const std::string mime = mimeTypeForFile(fileName);
  // The part before the slash decides, so a new audio, video or image row in the MIME table needs
  // no change here.
  if (hasPrefix(mime, "audio")) return "object.item.audioItem.musicTrack";
  if (hasPrefix(mime, "video")) return "object.item.videoItem";
  if (hasPrefix(mime, "image")) return "object.item.imageItem.photo";
  // Needs its own test because the type of "m3u8" playlists starts with "application", which no
  // prefix above matches. The comparison is case-sensitive and must match the table's spelling.
  if (mime == "application/x-mpegURL") return "object.item.videoItem";
  return "object.item";
}

std::string KSTNProtocolInfo::dlnaPN() const {
  static constexpr std::string_view kKey = "DLNA.ORG_PN=";
  // Parameters may stand in any order and the first match wins: "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01"
  // gives "MP3". Fields without a profile, such as "*" or kVideoNoProfile, give an empty string.
  for (const auto& param : componentsSeparatedByString(extra_, ';'))
    if (hasPrefix(param, kKey)) return param.substr(kKey.size());
  return {};
}

}  // namespace kst
