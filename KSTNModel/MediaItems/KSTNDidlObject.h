// DIDL-Lite media objects: the record that the parser reads from a renderer's
// or a media server's metadata, and that the item serialiser writes.
//
// The parser takes outside input: it is bounded in size and depth and never
// expands entities beyond the five predefined ones (pugixml has no DTD support).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Result.h"

namespace kst {

struct KSTNDidlPerson {
  std::string name;
  std::string role;  // empty: no role attribute
};

struct KSTNDidlAlbumArt {
  std::string uri;
  std::string dlnaProfile;  // empty: no dlna:profileID attribute
};

struct KSTNDidlResource {
  std::string uri;
  std::optional<uint32_t> duration;  // seconds
  std::optional<int64_t> size;
  std::optional<uint32_t> bitrate;
  std::optional<uint32_t> bitsPerSample;
  std::optional<uint32_t> sampleFrequency;
  std::optional<uint32_t> nbAudioChannels;
  std::optional<uint32_t> colorDepth;
  std::string protection;
  std::string resolution;
  std::string protocolInfo;  // the whole four-field text
};

struct KSTNDidlObject {
  bool isContainer = false;  // a <container> element rather than an <item>
  std::string id;
  std::string parentID;
  bool restricted = false;
  std::string objectClass;  // upnp:class
  std::string className;    // its name attribute
  std::string title;
  std::string creator;
  std::vector<KSTNDidlPerson> artists;
  std::vector<KSTNDidlPerson> authors;
  std::vector<std::string> genres;
  std::string album;
  std::string date;  // dc:date as written
  std::string description;
  std::string longDescription;
  std::string region;
  std::string rating;
  std::string rights;
  std::string language;
  std::string iconUri;  // upnp:icon
  std::vector<KSTNDidlAlbumArt> albumArts;
  std::vector<KSTNDidlResource> resources;
  std::string didl;  // the metadata text the object was read from
};

// What the serialiser writes besides id, parentID, restricted, title and class.
enum KSTNDidlFilter : uint32_t {
  KSTNDidlFilterCreator = 0x1,
  KSTNDidlFilterArtist = 0x2,
  KSTNDidlFilterAlbum = 0x4,
  KSTNDidlFilterGenre = 0x8,
  KSTNDidlFilterAlbumArt = 0x10,
  KSTNDidlFilterAuthor = 0x400,
  KSTNDidlFilterRes = 0x10000,
  KSTNDidlFilterResDuration = 0x20000,
};

namespace didl {

// Metadata larger than this, or nested deeper, is refused before or while parsing.
constexpr size_t kMaxDidlBytes = 1u << 20;
constexpr int kMaxDidlDepth = 16;

// The opening DIDL-Lite element with its four namespaces, and its end.
extern const std::string_view kHeader;
extern const std::string_view kFooter;

// The items and containers of a DIDL-Lite document, in document order.
Result<std::vector<KSTNDidlObject>> parse(std::string_view metadata);

// One <item> element, every text and attribute value escaped.
std::string serializeItem(const KSTNDidlObject& object, uint32_t filterMask);

// "H:MM:SS.000" (hours unpadded).
std::string formatDuration(uint32_t seconds);
// "H+:MM:SS[.fff]" (also "MM:SS" and plain seconds); none when unreadable.
std::optional<uint32_t> parseDuration(std::string_view text);

}  // namespace didl
}  // namespace kst
