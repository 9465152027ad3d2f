// KSTNMediaItem and KSTNMediaItemResource: DIDL-Lite in and out, the DLNA
// fourth field and the content type of a file.
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <atomic>

#include "KSTNCommon/KSTNCommon.h"
#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNStringUtils.h"
#include "KSTNModel/KSTNRendererAliases.h"
#include "KSTNModel/MediaItems/KSTNDidlObject.h"
#include "KSTNModel/MediaItems/KSTNMediaItem.h"
#include "KSTNModel/MediaItems/KSTNMediaRendererInfo.h"
#include "KSTNModel/MediaItems/KSTNProtocolInfo.h"

namespace kst {
namespace {

// Doubles as the "type not known" answer: contentTypeForFilename and guessedContentType go on to
// their next source when they get it.
constexpr const char* kOctetStream = "application/octet-stream";
// Serialiser mask of every item: res | author | genre.
constexpr uint32_t kBaseDidlMask = KSTNDidlFilterRes | KSTNDidlFilterAuthor | KSTNDidlFilterGenre;

// Shared by all items and null until setCurrentRendererProvider is called. getDidl loads it once
// into a local, so the pointer it tests is the pointer it calls, even if another thread stores a
// new one in between.
std::atomic<KSTNMediaItem::CurrentRendererProvider> gCurrentRendererProvider{nullptr};

// Turns empty DIDL text into an unset field, so buildDidl can test for presence instead of length.
KSTNMediaItem::Text nonEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  return stringByReplacingOccurrencesOfStrings(std::move(s), {from}, {to});
}

// Metadata that names YouTube as its author carries raw "&" inside the
// resource URL; escape them so the XML parses.
std::string escapeYouTubeResourceURL(std::string metadata) {
  if (metadata.find("YouTube</upnp:author>") == std::string::npos) return metadata;
  UErrorCode status = U_ZERO_ERROR;
  // The first, greedy wildcard runs to the last closing bracket that still leaves text before the
  // end tag, so group 1 holds the element's text without its attributes. The dot does not cross
  // line breaks, so start tag and end tag must be on one line.
  icu::RegexMatcher matcher(icu::UnicodeString::fromUTF8("<res.+>(.+)</res>"), 0, status);
  if (U_FAILURE(status)) return metadata;
  // A search that runs out of time sets a failing status, and the metadata is then returned
  // unchanged.
  matcher.setTimeLimit(kRegexTimeLimitMs, status);
  const auto text = icu::UnicodeString::fromUTF8(metadata);
  matcher.reset(text);
  if (!matcher.find(status) || U_FAILURE(status) || matcher.groupCount() != 1) return metadata;
  std::string url;
  matcher.group(1, status).toUTF8String(url);
  if (U_FAILURE(status) || url.empty()) return metadata;
  // Replaces every occurrence of the URL text in the metadata, not just the one that matched.
  return replaceAll(std::move(metadata), url, stringByXMLBracketsEncoding(url));
}

// Needs exactly three parts between dashes. strtol stops at the first character that is no digit,
// so "2024-05-06T10:00" gives 6 May 2024. Months are added to January and days to the first of the
// month, which is what makes the rollover work: 2023-14-01 becomes 1 February 2024, and 2024-02-30
// becomes 1 March 2024.
std::optional<std::chrono::sys_days> parseDate(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const auto parts = componentsSeparatedByString(text, '-');
  if (parts.size() != 3) return std::nullopt;
  auto integer = [](const std::string& s) {
    return static_cast<int>(std::strtol(s.c_str(), nullptr, 10));
  };
  // Out-of-range months and days roll over as a calendar would.
  const auto ym = std::chrono::year(integer(parts[0])) / std::chrono::month(1) +
                  std::chrono::months(integer(parts[1]) - 1);
  return std::chrono::sys_days(ym / std::chrono::day(1)) + std::chrono::days(integer(parts[2]) - 1);
}

}  // namespace

// ---- from DIDL-Lite ----

std::shared_ptr<KSTNMediaItemResource> KSTNMediaItemResource::initWithDidlResource(
    const KSTNDidlResource& r) {
  auto res = std::make_shared<KSTNMediaItemResource>();
  res->uri_ = r.uri;
  // A missing number reads as 0 (unknown), a missing size as -1.
  res->duration_ = r.duration.value_or(0);
  res->bitrate_ = r.bitrate.value_or(0);
  res->bitsPerSample_ = r.bitsPerSample.value_or(0);
  res->sampleFrequency_ = r.sampleFrequency.value_or(0);
  res->nbAudioChannels_ = r.nbAudioChannels.value_or(0);
  res->colorDepth_ = r.colorDepth.value_or(0);
  res->size_ = r.size.value_or(-1);
  res->protection_ = r.protection;
  res->resolution_ = r.resolution;
  // Protocol info that does not parse leaves these fields unset instead of rejecting the resource;
  // buildDidl then derives its protocol info from the file name.
  if (auto info = KSTNProtocolInfo::fromString(r.protocolInfo)) {
    res->protocol_ = info->protocol();
    res->mask_ = info->mask();
    res->contentType_ = info->contentType();
    res->extra_ = info->extra();
    res->DLNA_PN_ = info->dlnaPN();
  }
  res->setCodec(std::string("0/0/0"));
  return res;
}

std::shared_ptr<KSTNMediaItem> KSTNMediaItem::initWithDidlObject(const KSTNDidlObject& o,
                                                                 bool keepDidl) {
  auto item = std::make_shared<KSTNMediaItem>();
  // Only the first artist and the first genre are kept, because the item has one field for each.
  if (!o.artists.empty()) item->f_.artist = o.artists.front().name;
  if (!o.genres.empty()) item->f_.genre = o.genres.front();
  item->f_.album = nonEmpty(o.album);
  for (const auto& r : o.resources)
    item->resources_.push_back(KSTNMediaItemResource::initWithDidlResource(r));
  item->f_.isContainer = hasPrefix(o.objectClass, "object.container");
  item->f_.restricted = o.restricted;
  item->f_.classType = o.objectClass;
  item->f_.classFriendlyName = o.className;

  // Undo the identifier the builder writes: "<media type>_<id with _ escaped>".
  const auto underscore = o.id.find('_');
  // The first underscore ends the media type, so the type text must not contain one.
  // "kestrovia.mediatype.photo_a\_b" splits at index 25 into the type "kestrovia.mediatype.photo"
  // and the id "a_b". An id without the prefix is kept whole, and the media type then comes from
  // the UPnP class.
  if (underscore != std::string::npos && hasPrefix(o.id, "kestrovia.mediatype")) {
    item->f_.objectID = replaceAll(o.id.substr(underscore + 1), "\\_", "_");
    item->setMediaTypeFromString(std::string_view(o.id).substr(0, underscore));
  } else {
    item->f_.objectID = o.id;
    item->setMediaTypeFromUPnPClass(o.objectClass);
  }
  item->setParentID(o.parentID);
  item->f_.title = o.title;
  item->f_.date = parseDate(o.date);
  item->f_.description = nonEmpty(o.description);
  item->f_.longDescription = nonEmpty(o.longDescription);
  item->f_.region = nonEmpty(o.region);
  item->f_.rating = nonEmpty(o.rating);
  item->f_.rights = nonEmpty(o.rights);
  item->f_.descriptionDate = nonEmpty(o.date);
  item->f_.language = nonEmpty(o.language);
  // The source text becomes the cached DIDL, so getDidl returns it instead of building a new one.
  if (keepDidl) item->didl_ = o.didl;

  item->f_.iconUri = nonEmpty(o.iconUri);
  if (!item->f_.iconUri) {
    Text albumArt;
    if (!o.albumArts.empty() && !o.albumArts.front().uri.empty())
      albumArt = o.albumArts.front().uri;
    // Without an icon in the DIDL, a photo with several resources takes its "TN" resource or stays
    // without an icon. A photo with one resource prefers the album art and falls back to the
    // picture itself. Audio has only the album art to use, and other types get no icon here.
    if (item->isPhoto()) {
      if (item->resources_.size() > 1) {
        if (auto tn = item->findResourceWithDLNASize("TN")) item->f_.iconUri = tn->uri();
      } else if (item->resources_.size() == 1) {
        item->f_.iconUri = albumArt ? albumArt : item->resources_.front()->uri();
      } else {
        item->f_.iconUri = albumArt;
      }
    } else if (item->isAudio()) {
      item->f_.iconUri = albumArt;
    }
  }

  item->f_.creator = o.creator.empty() ? nonEmpty(o.album) : Text(o.creator);
  // buildDidl stores the app type as an author with the role "ServiceType"; this reads it back.
  // The loop does not stop at a match, so with several such authors the last one decides both
  // fields.
  for (const auto& author : o.authors) {
    if (author.role != "ServiceType") continue;
    item->f_.appType = appTypeFromString(author.name);
    item->f_.shareable = item->f_.appType == KSTNAppTypeLocalMediaServer;
  }
  return item;
}

// The result is never null: text that does not parse or holds no object gives an empty item. Of
// several objects only the first is used.
std::shared_ptr<KSTNMediaItem> KSTNMediaItem::initWithMetadata(std::string_view metadata) {
  auto objects = didl::parse(escapeYouTubeResourceURL(std::string(metadata)));
  if (!objects || objects->empty()) return std::make_shared<KSTNMediaItem>();
  return initWithDidlObject(objects->front(), true);
}

// ---- to DIDL-Lite ----

void KSTNMediaItem::setCurrentRendererProvider(CurrentRendererProvider provider) {
  gCurrentRendererProvider = provider;
}

std::string KSTNMediaItem::getDidlForURI(const std::string& uri,
                                         const KSTNMediaRendererInfo* renderer) {
  {
    std::lock_guard lock(didlMutex_);
    // A local media server item keeps its cached text, whatever URI or renderer is passed in.
    if (f_.appType == KSTNAppTypeLocalMediaServer && didl_) return *didl_;
  }
  std::lock_guard lock(didlMutex_);
  // For other items the text is rebuilt on each call, because it depends on the URI and the
  // renderer. It also replaces the cached text that getDidl hands out.
  didl_ = buildDidl(uri, renderer);
  return *didl_;
}

std::string KSTNMediaItem::buildDidl(const std::string& uri,
                                     const KSTNMediaRendererInfo* renderer) {
  KSTNDidlObject o;
  KSTNDidlResource res;
  uint32_t mask = kBaseDidlMask;

  o.restricted = f_.restricted;
  o.title = f_.title.value_or("");
  if (f_.creator) {
    o.creator = *f_.creator;
    mask |= KSTNDidlFilterCreator;
  }
  if (f_.album) {
    o.album = *f_.album;
    mask |= KSTNDidlFilterAlbum;
  }
  if (f_.genre) o.genres.push_back(*f_.genre);
  if (f_.artist)
    o.artists.push_back({*f_.artist, ""});
  else if (f_.creator)
    o.artists.push_back({*f_.creator, ""});
  if (!o.artists.empty()) mask |= KSTNDidlFilterArtist;

  // The underscore after the media type is the one initWithDidlObject splits at. A missing id is
  // written as the text "(null)" and reads back as that text, not as unset.
  o.id = stringFromMediaType(f_.mediaType) + "_" +
         (f_.objectID ? replaceAll(*f_.objectID, "_", "\\_") : "(null)");
  o.parentID = f_.parentID.value_or("0");
  o.authors.push_back({stringFromAppType(f_.appType), "ServiceType"});
  if (isAudio() && f_.iconUri) {
    o.albumArts.push_back({*f_.iconUri, ""});
    mask |= KSTNDidlFilterAlbumArt;
  }

  const Text name = filename();
  if (f_.classType) {
    o.objectClass = *f_.classType;
  } else {
    o.objectClass = KSTNProtocolInfo::upnpClassForFile(name.value_or(""));
    // This changes the item itself, not just the text being built, and the photo test for the
    // duration below comes after it.
    if (f_.mediaType == KSTNMediaTypeUnknown) setMediaTypeFromUPnPClass(o.objectClass);
  }

  // Most renderers are served the URL escaped twice over (the serialiser adds a
  // third level); those that read it literally get it escaped once.
  const bool unescape = renderer && renderer->isWorkaroundEnabled("UnescapeURLInDidl");
  // Without a renderer the workaround counts as off, so the URL is escaped twice.
  res.uri = unescape ? uri : stringByXMLBracketsEncoding(stringByXMLBracketsEncoding(uri));

  // The protocol info has three sources, in this order. A content type with a DLNA_PN() gives, for
  // example, "http-get:*:image/jpeg:" followed by that text as the fourth field. A content type
  // alone goes through forMimeType, and with neither the file name decides.
  const auto main = mainResource();
  const std::string contentType = main->contentType().value_or("");
  const std::string dlnaPN = main->DLNA_PN().value_or("");
  if (!contentType.empty() && !dlnaPN.empty())
    res.protocolInfo = "http-get:*:" + contentType + ":" + dlnaPN;
  else if (!contentType.empty())
    res.protocolInfo = KSTNProtocolInfo::forMimeType(contentType).toString();
  else
    res.protocolInfo = KSTNProtocolInfo::forFile(name.value_or("")).toString();

  const std::optional<std::string> alias = renderer ? renderer->rendererAlias() : std::nullopt;
  // The duration is capped at UINT32_MAX before it is narrowed, since a plain cast would wrap
  // around. A photo skips this branch even if it has a duration, but it can still get one of the
  // fixed values below.
  if (f_.mediaType != KSTNMediaTypePhoto && main->duration() > 0) {
    res.duration = static_cast<uint32_t>(std::min<int64_t>(main->duration(), UINT32_MAX));
    mask |= KSTNDidlFilterResDuration;
  } else if (alias == aliases::kPanasonicTV || alias == aliases::kLGDLNATV) {
    res.duration = 82800;  // these renderers refuse media without a duration
    mask |= KSTNDidlFilterResDuration;
  } else if (alias == aliases::kTCLTV) {
    // In seconds, so 3 hours here and 23 hours in the branch above.
    res.duration = 10800;
    mask |= KSTNDidlFilterResDuration;
  }
  o.resources.push_back(std::move(res));

  std::string text =
      std::string(didl::kHeader) + didl::serializeItem(o, mask) + std::string(didl::kFooter);
  // Works on the finished text and drops a semicolon that stands directly before the closing quote
  // of a tag's last attribute. Semicolons inside the value stay.
  if (renderer && renderer->isWorkaroundEnabled("NoSemicolonInProtocolInfo"))
    text = replaceAll(text, ";\">", "\">");
  return text;
}

std::string KSTNMediaItem::getDidl() {
  // A cached text is returned without asking for the current renderer, so it may have been built
  // for an earlier one; updateDidl forces a new build. The shared pointer below keeps the renderer
  // alive while getDidlForURI uses the raw pointer.
  if (auto cached = didl()) return *cached;
  std::shared_ptr<KSTNMediaRendererInfo> renderer;
  if (auto provider = gCurrentRendererProvider.load()) renderer = provider();
  return getDidlForURI(uri().value_or(""), renderer.get());
}

void KSTNMediaItem::updateDidl() {
  // The cache has to be emptied first, or getDidl would return the old text. This also drops a
  // text kept from initWithMetadata.
  setDidl(std::nullopt);
  getDidl();
}

void KSTNMediaItem::test() {
  const std::string sample =
      std::string(didl::kHeader) +
      "<item id=\"kestrovia.mediatype.photo_1\" parentID=\"0\" restricted=\"1\">"
      "<dc:title>Sample</dc:title><upnp:class>object.item.imageItem.photo</upnp:class>"
      "<res protocolInfo=\"http-get:*:image/jpeg:" +
      std::string(kCommonDLNAExtensions) + "\">http://127.0.0.1/sample.jpg</res></item>" +
      std::string(didl::kFooter);
  initWithMetadata(sample);
}

// ---- DLNA fourth field and content type ----

namespace {

// Completes the fourth field: "*" is replaced by the common extensions, a field without flags gets
// them appended, and one that already has flags keeps its own. Protocol info that does not parse
// gives no value.
std::optional<std::string> completeDlnaExtensions(const std::string& protocolInfo) {
  auto info = KSTNProtocolInfo::fromString(protocolInfo);
  if (!info) return std::nullopt;
  std::string f = info->extra();
  if (f == "*") {
    f = KSTNMediaItem::kCommonDLNAExtensions;
  } else if (f.find("DLNA.ORG_FLAGS") == std::string::npos) {
    if (!f.empty()) f += ';';
    f += KSTNMediaItem::kCommonDLNAExtensions;
  }
  // Trims semicolons at both ends but not between entries: ";a;b;" becomes "a;b". A field of
  // nothing but semicolons becomes an empty string, which differs from the unset result above.
  const auto first = f.find_first_not_of(';');
  if (first == std::string::npos) return std::string();
  return f.substr(first, f.find_last_not_of(';') - first + 1);
}

}  // namespace

KSTNMediaItem::Text KSTNMediaItem::dlnaExtensionsForFileAtPath(std::string_view path,
                                                               const Text& alias) {
  const auto signature = alias == aliases::kSamsungTV ? KSTNProtocolInfo::DeviceSignature::SamsungTV
                                                      : KSTNProtocolInfo::DeviceSignature::None;
  return completeDlnaExtensions(KSTNProtocolInfo::forFile(path, signature).toString());
}

KSTNMediaItem::Text KSTNMediaItem::dlnaExtensionsForContentType(std::string_view contentType) {
  return completeDlnaExtensions(KSTNProtocolInfo::forMimeType(contentType).toString());
}

std::string KSTNMediaItem::contentTypeForFilename(const Text& name) {
  if (!name) return kOctetStream;
  std::string m = KSTNCommon::GetMIMETypeForFileAtPath(*name);
  // The generic type from the platform lookup means it found nothing better, so the protocol
  // info's own mapping gets a try.
  if (m == kOctetStream) m = KSTNProtocolInfo::mimeTypeForFile(*name);
  return m;
}

// Tries the stored file name first and the last path segment of the URI second. The generic type
// is no success for the first source, but it may be the final result of the second.
std::string KSTNMediaItem::guessedContentType() const {
  if (f_.filename && !f_.filename->empty()) {
    auto type = contentTypeForFilename(f_.filename);
    if (type != kOctetStream) return type;
  }
  std::string last;
  if (auto u = uri()) {
    // This is a view into u, which lives only as long as this if statement; last therefore takes a
    // copy.
    std::string_view path = *u;
    // The query goes before the slash search, so a slash inside it does not count:
    // "a/clip.mp4?t=1/2" gives "clip.mp4".
    if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
    const auto slash = path.find_last_of('/');
    last = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
  }
  return contentTypeForFilename(last);
}

}  // namespace kst
