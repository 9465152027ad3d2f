/*
 * Turns DIDL-Lite text into KSTNDidlObject records and writes one record back as an <item>
 * element. parse checks the size before pugixml sees the text, then the syntax, the depth and the
 * root name, and only then has readObject fill a record from each item or container. Input is
 * matched by local name, while output uses the fixed dc:, upnp: and dlna: prefixes. serializeItem
 * does not declare those prefixes, so its result needs kHeader before it and kFooter after it to
 * stand as a document.
 */
#include "KSTNModel/MediaItems/KSTNDidlObject.h"

#include <pugixml.hpp>

#include <charconv>
#include <cstring>

#include "KSTNCommon/KSTNStringUtils.h"
#include "platform/StringFormat.h"

namespace kst::didl {

const std::string_view kHeader =
    "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
    "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\">";
const std::string_view kFooter = "</DIDL-Lite>";

namespace {

constexpr const char* kDomain = "KSTNDidl";

// Element and attribute names without their prefix: renderers bind the DIDL
// namespaces to prefixes of their own choosing.
std::string_view localName(const char* name) {
  std::string_view n(name);
  const auto colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// A missing attribute and an empty one both give "", so callers cannot tell them apart. The text
// belongs to the pugixml document and must be copied before that goes away.
const char* attribute(const pugi::xml_node& node, std::string_view name) {
  for (auto a : node.attributes())
    if (localName(a.name()) == name) return a.value();
  return "";
}

// Reads a leading number and ignores what follows: "44100Hz" gives 44100. Text without a leading
// number, a value too large for T and, for unsigned types, a minus sign give none.
template <class T>
std::optional<T> number(const char* text) {
  T value{};
  const char* end = text + std::strlen(text);
  auto [p, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || p == text) return std::nullopt;
  return value;
}

bool flag(const char* text) {
  return std::strcmp(text, "1") == 0 || equalsIgnoringCase(text, "true");
}

// Depth counts from 0 at the document element and includes text nodes: in DIDL-Lite, item, title
// and its text, the text is at 3. The walk stops at the first node beyond the limit, so the result
// is at most kMaxDidlDepth + 1.
int depthOf(const pugi::xml_node& root) {
  int deepest = 0;
  struct Walker : pugi::xml_tree_walker {
    int* deepest;
    bool for_each(pugi::xml_node&) override {
      if (depth() > *deepest) *deepest = depth();
      return *deepest <= kMaxDidlDepth;
    }
  } walker;
  walker.deepest = &deepest;
  // traverse is not a const member, though this walker changes nothing in the tree.
  const_cast<pugi::xml_node&>(root).traverse(walker);
  return deepest;
}

// A number that is missing or unreadable stays unset rather than becoming 0, so "not stated"
// remains distinct from a real zero.
KSTNDidlResource readResource(const pugi::xml_node& res) {
  KSTNDidlResource r;
  r.uri = res.child_value();
  if (auto d = parseDuration(attribute(res, "duration"))) r.duration = d;
  r.size = number<int64_t>(attribute(res, "size"));
  r.bitrate = number<uint32_t>(attribute(res, "bitrate"));
  r.bitsPerSample = number<uint32_t>(attribute(res, "bitsPerSample"));
  r.sampleFrequency = number<uint32_t>(attribute(res, "sampleFrequency"));
  r.nbAudioChannels = number<uint32_t>(attribute(res, "nrAudioChannels"));
  r.colorDepth = number<uint32_t>(attribute(res, "colorDepth"));
  r.protection = attribute(res, "protection");
  r.resolution = attribute(res, "resolution");
  r.protocolInfo = attribute(res, "protocolInfo");
  return r;
}

// Artists, authors, genres, album arts and resources accumulate in document order; for the other
// elements a repeated one overwrites the earlier value. Elements with an unlisted name are
// ignored.
KSTNDidlObject readObject(const pugi::xml_node& node) {
  KSTNDidlObject o;
  o.isContainer = localName(node.name()) == "container";
  o.id = attribute(node, "id");
  o.parentID = attribute(node, "parentID");
  o.restricted = flag(attribute(node, "restricted"));
  for (auto child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    const auto name = localName(child.name());
    const char* text = child.child_value();
    if (name == "title")
      o.title = text;
    else if (name == "creator")
      o.creator = text;
    else if (name == "artist")
      o.artists.push_back({text, attribute(child, "role")});
    else if (name == "author")
      o.authors.push_back({text, attribute(child, "role")});
    else if (name == "genre")
      o.genres.emplace_back(text);
    else if (name == "album")
      o.album = text;
    else if (name == "date")
      o.date = text;
    else if (name == "description")
      o.description = text;
    else if (name == "longDescription")
      o.longDescription = text;
    else if (name == "region")
      o.region = text;
    else if (name == "rating")
      o.rating = text;
    else if (name == "rights")
      o.rights = text;
    else if (name == "language")
      o.language = text;
    else if (name == "icon")
      o.iconUri = text;
    else if (name == "albumArtURI")
      o.albumArts.push_back({text, attribute(child, "profileID")});
    else if (name == "class") {
      o.objectClass = text;
      o.className = attribute(child, "name");
    } else if (name == "res")
      o.resources.push_back(readResource(child));
  }
  return o;
}

// Only the text is escaped; `name` goes out as it stands and must already be a valid element name.
void appendElement(std::string& out, std::string_view name, std::string_view text) {
  out += '<';
  out += name;
  out += '>';
  out += xmlEscape(text);
  out += "</";
  out += name;
  out += '>';
}

void appendAttribute(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  out += xmlEscape(value);
  out += '"';
}

}  // namespace

// 3725 seconds gives "1:02:05.000".
std::string formatDuration(uint32_t seconds) {
  return strprintf("%u:%02u:%02u.000", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

// Each field multiplies the total so far by 60: "1:02:05.500" runs through 1 and 62 to 3725. The
// fraction is cut off unread, and fields are not held below 60, so "0:75:00" gives 4500.
std::optional<uint32_t> parseDuration(std::string_view text) {
  text = std::string_view(text.data(),
                          text.find('.') == std::string_view::npos ? text.size() : text.find('.'));
  if (text.empty()) return std::nullopt;
  uint64_t total = 0;
  int fields = 0;
  size_t start = 0;
  for (;;) {
    const auto colon = text.find(':', start);
    const auto part = text.substr(
        start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // Refuses an empty field as in "1::5", a sign, stray characters and a fourth field.
    if (ec != std::errc() || p != part.data() + part.size() || part.empty() || ++fields > 3)
      return std::nullopt;
    total = total * 60 + v;
    // Checked after every field, so the total stays small enough for the next multiplication to
    // fit in 64 bits.
    if (total > UINT32_MAX) return std::nullopt;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return static_cast<uint32_t>(total);
}

// The error codes 1 to 4 follow the order of the checks: size, syntax, depth, root element. A
// valid document without items or containers is no error and gives an empty list.
Result<std::vector<KSTNDidlObject>> parse(std::string_view metadata) {
  if (metadata.size() > kMaxDidlBytes) return Error{kDomain, 1, "metadata too large"};
  pugi::xml_document doc;
  // Default parsing without the DOCTYPE: pugixml never reads external entities,
  // and only the five predefined entities and character references are expanded.
  const auto parsed =
      doc.load_buffer(metadata.data(), metadata.size(), pugi::parse_default & ~pugi::parse_doctype,
                      pugi::encoding_utf8);
  if (!parsed) return Error{kDomain, 2, parsed.description()};
  if (depthOf(doc) > kMaxDidlDepth) return Error{kDomain, 3, "metadata nested too deeply"};
  const auto root = doc.document_element();
  if (localName(root.name()) != "DIDL-Lite") return Error{kDomain, 4, "not a DIDL-Lite document"};
  std::vector<KSTNDidlObject> objects;
  for (auto node : root.children()) {
    const auto name = localName(node.name());
    // Only direct children of the root are considered; an item nested inside a container gets no
    // record of its own.
    if (node.type() != pugi::node_element || (name != "item" && name != "container")) continue;
    objects.push_back(readObject(node));
    // Each record carries the whole document rather than its own element, so the text is copied
    // once per object.
    objects.back().didl = std::string(metadata);
  }
  return objects;
}

// Always writes an <item>, whatever isContainer says. Title and class appear even when empty,
// because the mask does not govern them.
std::string serializeItem(const KSTNDidlObject& o, uint32_t mask) {
  std::string out = "<item";
  appendAttribute(out, "id", o.id);
  appendAttribute(out, "parentID", o.parentID);
  appendAttribute(out, "restricted", o.restricted ? "1" : "0");
  out += '>';
  appendElement(out, "dc:title", o.title);
  // Creator and genre fall back to "Unknown" when requested but empty, whereas an empty album is
  // left out.
  if (mask & KSTNDidlFilterCreator)
    appendElement(out, "dc:creator", o.creator.empty() ? "Unknown" : o.creator);
  if (mask & KSTNDidlFilterArtist) {
    for (const auto& a : o.artists) {
      out += "<upnp:artist";
      if (!a.role.empty()) appendAttribute(out, "role", a.role);
      out += '>';
      out += xmlEscape(a.name);
      out += "</upnp:artist>";
    }
  }
  if (mask & KSTNDidlFilterAuthor) {
    for (const auto& a : o.authors) {
      out += "<upnp:author";
      if (!a.role.empty()) appendAttribute(out, "role", a.role);
      out += '>';
      out += xmlEscape(a.name);
      out += "</upnp:author>";
    }
  }
  if ((mask & KSTNDidlFilterAlbum) && !o.album.empty()) appendElement(out, "upnp:album", o.album);
  if (mask & KSTNDidlFilterGenre) {
    if (o.genres.empty()) appendElement(out, "upnp:genre", "Unknown");
    for (const auto& g : o.genres) appendElement(out, "upnp:genre", g);
  }
  if (mask & KSTNDidlFilterAlbumArt) {
    for (const auto& art : o.albumArts) {
      out += "<upnp:albumArtURI";
      if (!art.dlnaProfile.empty()) appendAttribute(out, "dlna:profileID", art.dlnaProfile);
      out += '>';
      out += xmlEscape(art.uri);
      out += "</upnp:albumArtURI>";
    }
  }
  if (mask & KSTNDidlFilterRes) {
    for (const auto& r : o.resources) {
      out += "<res";
      // Needs both bits, 0x10000 for the resource and 0x20000 for its duration; the second alone
      // writes nothing.
      if ((mask & KSTNDidlFilterResDuration) && r.duration)
        appendAttribute(out, "duration", formatDuration(*r.duration));
      appendAttribute(out, "protocolInfo", r.protocolInfo);
      out += '>';
      out += xmlEscape(r.uri);
      out += "</res>";
    }
  }
  out += "<upnp:class";
  if (!o.className.empty()) appendAttribute(out, "name", o.className);
  out += '>';
  out += xmlEscape(o.objectClass);
  out += "</upnp:class></item>";
  return out;
}

}  // namespace kst::didl
