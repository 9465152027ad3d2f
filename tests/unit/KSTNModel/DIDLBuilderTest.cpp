/*
 * Tests how a KSTNMediaItem is written as DIDL-Lite text and read back from it. Building goes
 * through getDidlForURI, whose optional renderer can change durations, URL escaping and
 * protocolInfo by its alias and workarounds; reading goes through initWithMetadata, or didl::parse
 * where the parse result itself matters. Expected texts are spelled out as literals, so a change
 * in element order, spacing or escaping fails here. The current renderer provider is static state
 * shared by the items, and the test that sets it clears it again before it ends.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "KSTNModel/KSTNCodec.h"
#include "KSTNModel/MediaItems/KSTNDidlObject.h"
#include "KSTNModel/MediaItems/KSTNMediaItem.h"
#include "KSTNModel/MediaItems/KSTNMediaRendererInfo.h"
#include "support/Commands.h"
#include "support/TestEnvironment.h"

namespace kst {
namespace {

// What the renderer controller answers: the capability database's workarounds
// and the device's alias.
struct Renderer : KSTNMediaRendererInfo {
  // Without an alias and with an empty workaround list a Renderer changes nothing, so a test fills
  // in just the field it is about. Workaround names are compared exactly, so they must be spelled
  // as the builder asks for them.
  std::optional<std::string> alias;
  std::vector<std::string> workarounds;
  bool isWorkaroundEnabled(const std::string& w) const override {
    return std::find(workarounds.begin(), workarounds.end(), w) != workarounds.end();
  }
  std::optional<std::string> rendererAlias() const override { return alias; }
};

// The values are picked for their edge cases: the title needs XML escaping, the object ID contains
// the "_" that also separates the type identifier from the ID, and 75 s runs past one minute. No
// artist is set, which makes the builder fall back on the creator. Several tests share this item,
// so a changed value also changes the golden text.
std::shared_ptr<KSTNMediaItem> videoItem() {
  auto item = KSTNMediaItem::initWithUri("http://192.168.1.5:8080/movie.mp4", "Night & <Day>", 75);
  item->setObjectID("a_b");
  item->setMediaType(KSTNMediaTypeVideo);
  item->setCreator("Creator");
  item->setAlbum("Album");
  item->setGenre("Drama");
  item->mainResource()->setContentType("video/mp4");
  // The setter is given a whole fourth protocolInfo field here, not just a profile name, and the
  // builder writes it out unchanged after the content type.
  item->mainResource()->setDLNA_PN("DLNA.ORG_OP=01;DLNA.ORG_CI=0");
  return item;
}

// Returns the text between the first `from` and the next `to`. A missing `from` gives a marker
// that shows up in the failure message. A missing `to` makes the length wrap to a huge count,
// which substr cuts down to the rest of the string. With `duration="` (10 characters) at 100 and
// the closing quote at 121, the length is 121 - 100 - 10 = 11, as in 0:01:15.000.
std::string between(const std::string& s, const std::string& from, const std::string& to) {
  const auto a = s.find(from);
  if (a == std::string::npos) return "<missing " + from + ">";
  const auto b = s.find(to, a + from.size());
  return s.substr(a + from.size(), b - a - from.size());
}

// The text of the first res element.
std::string resText(const std::string& s) {
  // The inner find reaches the start tag and the outer one its closing ">", so the attributes are
  // skipped. This relies on no attribute value holding a literal ">".
  const auto open = s.find('>', s.find("<res"));
  return s.substr(open + 1, s.find("</res>") - open - 1);
}

int run(const std::string& cmd) { return test::runShell(cmd).status; }

TEST(DIDLBuilderTest, GoldenVideoItem) {
  auto item = videoItem();
  const std::string expected =
      // the DIDL-Lite element with its four namespaces, in this order
      "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
      "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
      "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\">"
      // id: media type identifier, "_", object id with "_" escaped; no parent: "0"
      "<item id=\"kestrovia.mediatype.video_a\\_b\" parentID=\"0\" restricted=\"0\">"
      "<dc:title>Night &amp; &lt;Day&gt;</dc:title>"  // escaped once
      "<dc:creator>Creator</dc:creator>"
      "<upnp:artist>Creator</upnp:artist>"  // no artist: the creator, without role
      "<upnp:author role=\"ServiceType\">Generic</upnp:author>"  // the app type
      "<upnp:album>Album</upnp:album>"
      "<upnp:genre>Drama</upnp:genre>"
      // 75 s as H:MM:SS.000, then content type and the stored fourth field
      "<res duration=\"0:01:15.000\" "
      "protocolInfo=\"http-get:*:video/mp4:DLNA.ORG_OP=01;DLNA.ORG_CI=0\">"
      "http://192.168.1.5:8080/movie.mp4</res>"
      "<upnp:class>object.item.videoItem</upnp:class>"  // from the file name
      "</item></DIDL-Lite>";
  EXPECT_EQ(item->getDidlForURI(*item->uri(), nullptr), expected);
  // After the build, didl() gives the same text without being passed the URI or a renderer again.
  EXPECT_EQ(item->didl(), expected);
}

TEST(DIDLBuilderTest, ItemIdentifierReadsBack) {
  auto item = videoItem();
  // The first "_" of the written id ends the type identifier and the escaped one belongs to the
  // object ID, so video_a\_b has to come back as type video and ID a_b.
  auto back = KSTNMediaItem::initWithMetadata(item->getDidlForURI(*item->uri(), nullptr));
  EXPECT_EQ(back->objectID(), "a_b");
  EXPECT_EQ(back->mediaType(), KSTNMediaTypeVideo);

  // Without the prefix the id stays whole and the type comes from the class.
  auto plain = KSTNMediaItem::initWithMetadata(
      std::string(didl::kHeader) +
      "<item id=\"64$1_2\" parentID=\"64\" restricted=\"1\"><dc:title>x</dc:title>"
      "<upnp:class>object.item.audioItem.musicTrack</upnp:class></item>" +
      std::string(didl::kFooter));
  EXPECT_EQ(plain->objectID(), "64$1_2");
  EXPECT_EQ(plain->mediaType(), KSTNMediaTypeAudio);
  EXPECT_TRUE(plain->restricted());
  EXPECT_EQ(plain->parentID(), "64");
}

TEST(DIDLBuilderTest, UnknownItemTakesItsClassFromTheFileName) {
  auto item = KSTNMediaItem::initWithUri("http://h/x", "Song");
  item->setFilename("track.mp3");
  // The first build has a side effect: it writes the id while the type is still unknown, then
  // takes the type from track.mp3 and leaves it on the item. That is why the second build below
  // writes an audio id for the same item. "(null)" stands in the id where no object ID was set.
  const auto first = item->getDidlForURI("http://h/x", nullptr);
  EXPECT_NE(first.find("id=\"kestrovia.mediatype.unknown_(null)\""), std::string::npos);
  EXPECT_NE(first.find("<upnp:class>object.item.audioItem.musicTrack</upnp:class>"),
            std::string::npos);
  EXPECT_NE(first.find("protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01\""),
            std::string::npos);
  EXPECT_EQ(item->mediaType(), KSTNMediaTypeAudio);
  EXPECT_NE(
      item->getDidlForURI("http://h/x", nullptr).find("id=\"kestrovia.mediatype.audio_(null)\""),
      std::string::npos);
}

// A media item with a duration of its own keeps it whatever the alias, so 75 gives 0:01:15.000 for
// TCLTV too. When there is none, some aliases get a made-up one of 23 or 3 hours, and the others
// get no attribute. A photo's own duration is dropped, as the row with 30 shows.
TEST(DIDLBuilderTest, DurationByMediaAndRenderer) {
  struct Case {
    int32_t mediaType;
    int64_t duration;
    std::optional<std::string> alias;
    std::string expected;  // the duration attribute, "" for none
  } cases[] = {
      {4, 0, "PanasonicTV", "23:00:00.000"},
      {4, 0, "LGDLNATV", "23:00:00.000"},
      {4, 0, "TCLTV", "3:00:00.000"},
      {4, 0, "SamsungTV", ""},
      {4, 0, std::nullopt, ""},
      {4, 30, "SamsungTV", ""},  // photos never carry their own duration
      {1, 75, "PanasonicTV", "0:01:15.000"},
      {1, 75, "TCLTV", "0:01:15.000"},
      {1, 75, std::nullopt, "0:01:15.000"},
      {1, 0, "TCLTV", "3:00:00.000"},
      {1, 36000, std::nullopt, "10:00:00.000"},
  };
  for (const auto& c : cases) {
    // The rows share the same assertions, so the two traces are what tells which row failed.
    SCOPED_TRACE(c.mediaType);
    SCOPED_TRACE(c.alias.value_or("(none)"));
    // The URI ends in .jpg for the rows of type 1 as well. They still get their 75 s, so the type
    // set explicitly decides and not the file name.
    auto item = KSTNMediaItem::initWithUri("http://h/p.jpg", "P", c.duration);
    item->setMediaType(static_cast<KSTNMediaType>(c.mediaType));
    Renderer r;
    r.alias = c.alias;
    // A row without an alias passes no renderer at all, which is a different case from a renderer
    // that has no alias.
    const auto text = item->getDidlForURI("http://h/p.jpg", c.alias ? &r : nullptr);
    // No duration means that the attribute is left out altogether; an empty duration="" would fail
    // here.
    if (c.expected.empty()) {
      EXPECT_EQ(text.find("duration="), std::string::npos);
    } else {
      EXPECT_EQ(between(text, "duration=\"", "\""), c.expected);
    }
  }
}

// The closing note records what a real renderer makes of these forms.
TEST(DIDLBuilderTest, AmpersandInTheURI) {
  auto item = KSTNMediaItem::initWithUri("http://h/v.ts?a=1&b=2", "V", 10);
  // Without a renderer the "&" of the URL is escaped three times: &amp; then &amp;amp; then
  // &amp;amp;amp;. Parsing the XML takes off one layer, which leaves the two checked below.
  const auto escaped = item->getDidlForURI("http://h/v.ts?a=1&b=2", nullptr);
  EXPECT_EQ(resText(escaped), "http://h/v.ts?a=1&amp;amp;amp;b=2");
  // Read once as XML, the resource URL is still escaped twice.
  EXPECT_EQ(KSTNMediaItem::initWithMetadata(escaped)->uri(), "http://h/v.ts?a=1&amp;amp;b=2");

  Renderer literal;
  // This workaround leaves the single escape that XML itself needs, so a reader gets back exactly
  // the URL that went in.
  literal.workarounds = {"UnescapeURLInDidl"};
  const auto once = item->getDidlForURI("http://h/v.ts?a=1&b=2", &literal);
  EXPECT_EQ(resText(once), "http://h/v.ts?a=1&amp;b=2");
  EXPECT_EQ(KSTNMediaItem::initWithMetadata(once)->uri(), "http://h/v.ts?a=1&b=2");
}

TEST(DIDLBuilderTest, NoSemicolonInProtocolInfo) {
  auto item = KSTNMediaItem::initWithUri("http://h/v.ts", "V", 10);
  item->mainResource()->setContentType("video/mp2t");
  item->mainResource()->setDLNA_PN("DLNA.ORG_OP=01;");
  // The searched text runs on to the closing quote and the ">", so it matches only if the
  // semicolon is the last character of the field. The second search, without it, would likewise
  // miss a semicolon left at the end.
  EXPECT_NE(item->getDidlForURI("http://h/v.ts", nullptr).find(":DLNA.ORG_OP=01;\">"),
            std::string::npos);
  Renderer r;
  r.workarounds = {"NoSemicolonInProtocolInfo"};
  EXPECT_NE(item->getDidlForURI("http://h/v.ts", &r).find(":DLNA.ORG_OP=01\">"), std::string::npos);
}

TEST(DIDLBuilderTest, MissingTextsNeverFail) {
  auto item = std::make_shared<KSTNMediaItem>();
  // An empty creator is not the same as an unset one. dc:creator turns it into "Unknown", while
  // upnp:artist, which falls back on the creator, takes the stored empty string and stays empty.
  // The title is not set at all and still gets its element.
  item->setCreator("");
  const auto text = item->getDidlForURI("http://h/x", nullptr);
  EXPECT_NE(
      text.find("<dc:title></dc:title><dc:creator>Unknown</dc:creator><upnp:artist></upnp:artist>"),
      std::string::npos);
  EXPECT_NE(text.find("<upnp:genre>Unknown</upnp:genre>"), std::string::npos);
  EXPECT_NE(text.find("protocolInfo=\"http-get:*:application/octet-stream:*\""), std::string::npos);
  EXPECT_NE(text.find("<upnp:class>object.item</upnp:class>"), std::string::npos);
  EXPECT_EQ(item->itemResourcesCount(), 0u);  // building reads the main resource only
}

TEST(DIDLBuilderTest, AudioIconBecomesAlbumArt) {
  auto item = KSTNMediaItem::initWithUri("http://h/s.mp3", "S", 200);
  item->setMediaType(KSTNMediaTypeAudio);
  item->setIconUri("http://h/cover.jpg?x=1&y=2");
  item->setArtist("Artist");
  const auto text = item->getDidlForURI("http://h/s.mp3", nullptr);
  // The icon URL is escaped once, unlike the URL of the res element, which is escaped three times
  // when no workaround applies.
  EXPECT_NE(text.find("<upnp:albumArtURI>http://h/cover.jpg?x=1&amp;y=2</upnp:albumArtURI>"),
            std::string::npos);
  EXPECT_NE(text.find("<upnp:artist>Artist</upnp:artist>"), std::string::npos);
  // With an artist and no creator the creator element is left out, not filled with "Unknown" as it
  // is for an empty creator.
  EXPECT_EQ(text.find("dc:creator"), std::string::npos);
}

TEST(DIDLBuilderTest, LocalMediaServerItemKeepsItsDIDL) {
  const std::string metadata =
      std::string(didl::kHeader) +
      "<item id=\"7\" parentID=\"3\" restricted=\"1\"><dc:title>From the server</dc:title>"
      "<upnp:author role=\"ServiceType\">LocalMediaServer</upnp:author>"
      "<res protocolInfo=\"http-get:*:video/mp4:*\">http://server/7.mp4</res>"
      "<upnp:class>object.item.videoItem</upnp:class></item>" +
      std::string(didl::kFooter);
  auto item = KSTNMediaItem::initWithMetadata(metadata);
  EXPECT_EQ(item->appType(), KSTNAppTypeLocalMediaServer);
  EXPECT_TRUE(item->shareable());
  Renderer r;
  // For a built video without a duration this alias would add 3:00:00.000. The server's item must
  // ignore both the alias and the other URI and hand back its metadata byte for byte, so the
  // server's own res URL stays in place.
  r.alias = "TCLTV";
  EXPECT_EQ(item->getDidlForURI("http://elsewhere/x", &r), metadata);
  EXPECT_EQ(item->getDidl(), metadata);
}

// The PanasonicTV alias gives a photo the duration 23:00:00.000, so finding that value in the text
// proves that the provider was asked.
std::shared_ptr<KSTNMediaRendererInfo> currentRenderer() {
  auto r = std::make_shared<Renderer>();
  r->alias = "PanasonicTV";
  return r;
}

TEST(DIDLBuilderTest, GetDidlUsesTheCurrentRendererAndCaches) {
  KSTNMediaItem::setCurrentRendererProvider(&currentRenderer);
  auto item = KSTNMediaItem::initWithUri("http://h/p.jpg", "P");
  item->setMediaType(KSTNMediaTypePhoto);
  const auto text = item->getDidl();
  EXPECT_NE(text.find("duration=\"23:00:00.000\""), std::string::npos);
  // Changing a property does not drop the cached text, so getDidl() goes on returning the old
  // title until updateDidl() rebuilds it. Code that edits an item after its first getDidl() has to
  // make that call.
  item->setTitle("Changed");
  EXPECT_EQ(item->getDidl(), text);  // cached
  item->updateDidl();
  EXPECT_NE(item->didl()->find("<dc:title>Changed</dc:title>"), std::string::npos);
  // The provider is static and outlives this test; left in place, it would lend its alias to later
  // getDidl() calls in the same process. The checks above are EXPECTs, which do not end the test,
  // so this line is reached even when one fails.
  KSTNMediaItem::setCurrentRendererProvider(nullptr);
}

// The alias matters for .mp4 alone among these rows, where SamsungTV gets another profile and
// other flags. The extension is matched without regard to case, and an unknown or missing one
// leaves just the common part.
TEST(DIDLExtensionsTest, FourthFieldForFiles) {
  const std::string common = KSTNMediaItem::kCommonDLNAExtensions;
  struct Case {
    const char* path;
    std::optional<std::string> alias;
    std::string expected;
  } cases[] = {
      {"/media/photo.jpg", std::nullopt, "DLNA.ORG_PN=JPEG_LRG;" + common},
      {"/media/photo.jpg", "SamsungTV", "DLNA.ORG_PN=JPEG_LRG;" + common},
      {"/media/film.mkv", std::nullopt,
       "DLNA.ORG_OP=01;DLNA.ORG_CI=0;" + common},  // OP and CI twice
      {"/media/film.mkv", "SamsungTV", "DLNA.ORG_OP=01;DLNA.ORG_CI=0;" + common},
      {"/media/film.mp4", std::nullopt,
       "DLNA.ORG_PN=MPEG4_P2_SP_AAC;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS="
       "01500000000000000000000000000000"},
      {"/media/film.mp4", "SamsungTV",
       "DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC;DLNA.ORG_OP=01;DLNA.ORG_FLAGS="
       "01700000000000000000000000000000"},
      {"/media/film.mp4", "LGDLNATV",
       "DLNA.ORG_PN=MPEG4_P2_SP_AAC;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS="
       "01500000000000000000000000000000"},
      {"/media/FILM.MP4", "SamsungTV",
       "DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC;DLNA.ORG_OP=01;DLNA.ORG_FLAGS="
       "01700000000000000000000000000000"},
      {"/media/notes.xyz", std::nullopt, common},
      {"noextension", std::nullopt, common},
  };
  for (const auto& c : cases)
    EXPECT_EQ(KSTNMediaItem::dlnaExtensionsForFileAtPath(c.path, c.alias), c.expected)
        << c.path << " " << c.alias.value_or("(none)");
  EXPECT_EQ(KSTNMediaItem::dlnaExtensionsForContentType("video/mp4"),
            "DLNA.ORG_PN=MPEG4_P2_SP_AAC;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS="
            "01500000000000000000000000000000");
  EXPECT_EQ(KSTNMediaItem::dlnaExtensionsForContentType("audio/mpeg"),
            "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;" + common);
  EXPECT_EQ(KSTNMediaItem::dlnaExtensionsForContentType("application/x-unknown"), common);
  // A protocolInfo has four fields separated by colons. A colon inside the content type would make
  // http-get:*:video:mp4:... with five, so no value is returned.
  EXPECT_FALSE(KSTNMediaItem::dlnaExtensionsForContentType("video:mp4"));  // five fields
}

TEST(DIDLExtensionsTest, ContentTypeForFilename) {
  struct Case {
    std::optional<std::string> name;
    const char* type;
  } cases[] = {
      {"clip.mp4", "video/mp4"},
      {"CLIP.MP4", "video/mp4"},
      {"Clip.Mp4", "video/mp4"},
      {"dummy.ts", "video/mp2t"},
      {"plaatje.jpg", "image/jpeg"},
      {"song.flac", "audio/flac"},
      {"live.m3u8", "application/x-mpegURL"},
      {"noextension", "application/octet-stream"},
      {"", "application/octet-stream"},
      {std::nullopt, "application/octet-stream"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(KSTNMediaItem::contentTypeForFilename(c.name), c.type) << c.name.value_or("nil");

  // The file name is tried first and the URI second. With movie.mkv set, the name wins over the
  // .ts of the URI; with unknown.zzz, whose extension says nothing, the guess returns to the URI.
  // The query after stream.ts is not taken as part of the extension.
  auto item = KSTNMediaItem::initWithUri("http://h/live/stream.ts?token=1", "L");
  EXPECT_EQ(item->guessedContentType(), "video/mp2t");
  item->setFilename("movie.mkv");
  EXPECT_EQ(item->guessedContentType(), "video/x-matroska");
  item->setFilename("unknown.zzz");
  EXPECT_EQ(item->guessedContentType(), "video/mp2t");
}

// DIDL-Lite for a photo, an audio and a video item is well-formed XML to
// xmllint and reads back to the same item.
TEST(DIDLRoundTripTest, XmllintAcceptsAndItemsReadBack) {
  auto photo =
      KSTNMediaItem::initWithUri("http://10.1.2.3:8080/pics/plaatje.jpg", "Beach \"2024\"");
  photo->setObjectID("photo_1");
  photo->setMediaType(KSTNMediaTypePhoto);
  photo->setGenre("Holiday");
  photo->setCreator("Ann");
  auto audio = KSTNMediaItem::initWithUri("http://10.1.2.3:8080/music/song.mp3", "Song 'one'", 215);
  audio->setObjectID("s1");
  audio->setMediaType(KSTNMediaTypeAudio);
  audio->setArtist("Band");
  audio->setCreator("Band");
  audio->setAlbum("Album <live>");
  audio->setGenre("Rock");
  audio->setIconUri("http://10.1.2.3:8080/cover.jpg");
  audio->setAppType(KSTNAppTypeShoutcast);
  auto video = videoItem();
  video->setParentID("folder");
  video->setRestricted(true);

  const auto dir = test::freshDirectory("didl");
  int n = 0;
  for (const auto& item : {photo, audio, video}) {
    SCOPED_TRACE(*item->title());
    const auto text = item->getDidlForURI(*item->uri(), nullptr);
    const auto file = dir / ("item" + std::to_string(n++) + ".xml");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before xmllint opens it.
    std::ofstream(file) << text;
    EXPECT_EQ(run("xmllint --noout '" + file.string() + "' 2>/dev/null"), 0) << text;

    auto back = KSTNMediaItem::initWithMetadata(text);
    EXPECT_EQ(back->objectID(), item->objectID());
    EXPECT_EQ(back->mediaType(), item->mediaType());
    EXPECT_EQ(back->appType(), item->appType());
    EXPECT_EQ(back->title(), item->title());
    EXPECT_EQ(back->creator(), item->creator());
    // The builder writes the creator as artist when there is no artist, so an item without one
    // does not read back with the field empty. The parent behaves alike: a missing one is written
    // as "0" and stays "0".
    EXPECT_EQ(back->artist(), item->artist() ? item->artist() : item->creator());
    EXPECT_EQ(back->album(), item->album());
    EXPECT_EQ(back->genre(), item->genre());
    EXPECT_EQ(back->parentID(), item->parentID().value_or("0"));
    EXPECT_EQ(back->restricted(), item->restricted());
    EXPECT_EQ(back->uri(), item->uri());
    EXPECT_EQ(back->mainResource()->duration(),
              item->isPhoto() ? 0 : item->mainResource()->duration());
    EXPECT_EQ(back->mainResource()->contentType(),
              KSTNMediaItem::contentTypeForFilename(item->filename()));
    // An imported item keeps the text it was read from, so this compares with the source and not
    // with a rebuilt document.
    EXPECT_EQ(back->didl(), text);
    // Only audio can be compared here: an imported photo takes its resource URL as icon when it
    // has no album art, so it gains an icon that the original never set.
    if (item->isAudio()) {
      EXPECT_EQ(back->iconUri(), item->iconUri());
    }
  }
}

TEST(DIDLImportTest, ResourcesAndDescription) {
  // The prefixes d and u stand in for the usual dc and upnp but are bound to the same namespace
  // URIs, so elements have to be matched by namespace and not by prefix.
  const std::string metadata =
      "<?xml version=\"1.0\"?>"
      "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
      "xmlns:d=\"http://purl.org/dc/elements/1.1/\" "
      "xmlns:u=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
      "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\">"
      "<item id=\"p9\" parentID=\"kestrovia.splash\" restricted=\"true\">"
      "<d:title>Photo</d:title><u:album>Trip</u:album><d:date>2024-03-09</d:date>"
      "<d:description>d</d:description><u:longDescription>ld</u:longDescription><u:region>EU</"
      "u:region>"
      "<u:rating>5</u:rating><d:rights>cc</d:rights><d:language>nl</d:language>"
      "<u:genre>First</u:genre><u:genre>Second</u:genre>"
      "<res size=\"5000\" resolution=\"4000x3000\" "
      "protocolInfo=\"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG;DLNA.ORG_OP=01\">http://s/l.jpg</"
      "res>"
      "<res protocolInfo=\"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN\" duration=\"1:02:03.5\" "
      "bitrate=\"9\" "
      "nrAudioChannels=\"2\" sampleFrequency=\"48000\" bitsPerSample=\"16\" colorDepth=\"24\" "
      "protection=\"none\">http://s/t.jpg</res>"
      "<u:class name=\"Photo\">object.item.imageItem.photo</u:class></item></DIDL-Lite>";
  auto item = KSTNMediaItem::initWithMetadata(metadata);
  EXPECT_EQ(item->mediaType(), KSTNMediaTypePhoto);
  EXPECT_EQ(item->classType(), "object.item.imageItem.photo");
  EXPECT_EQ(item->classFriendlyName(), "Photo");
  EXPECT_TRUE(item->isSplash());
  EXPECT_TRUE(item->restricted());
  EXPECT_EQ(item->creator(), "Trip");  // no creator: the album
  EXPECT_EQ(item->genre(), "First");
  EXPECT_EQ(item->shortDateString(), "3/9/24");
  EXPECT_EQ(item->descriptionDate(), "2024-03-09");
  EXPECT_EQ(item->description(), "d");
  EXPECT_EQ(item->longDescription(), "ld");
  EXPECT_EQ(item->region(), "EU");
  EXPECT_EQ(item->rating(), "5");
  EXPECT_EQ(item->rights(), "cc");
  EXPECT_EQ(item->language(), "nl");
  EXPECT_EQ(item->iconUri(), "http://s/t.jpg");  // the thumbnail of several resources
  EXPECT_EQ(item->appType(), KSTNAppTypeGeneric);
  EXPECT_FALSE(item->shareable());
  // The list is indexed below, so a wrong count has to end the test here.
  ASSERT_EQ(item->itemResourcesCount(), 2u);
  const auto& l = item->resourceList()[0];
  EXPECT_EQ(l->size(), 5000);
  EXPECT_EQ(l->resolution(), "4000x3000");
  EXPECT_EQ(l->duration(), 0);  // missing numbers read as unknown
  EXPECT_EQ(l->protocol(), "http-get");
  EXPECT_EQ(l->mask(), "*");
  EXPECT_EQ(l->contentType(), "image/jpeg");
  // extra() is the whole fourth field, while DLNA_PN() is only the value behind DLNA.ORG_PN=, up
  // to the semicolon.
  EXPECT_EQ(l->extra(), "DLNA.ORG_PN=JPEG_LRG;DLNA.ORG_OP=01");
  EXPECT_EQ(l->DLNA_PN(), "JPEG_LRG");
  ASSERT_TRUE(l->codec());
  EXPECT_EQ(l->codec()->serverString(), "0/0/0");
  const auto& t = item->resourceList()[1];
  // An absent size reads as -1, but an absent duration reads as 0.
  EXPECT_EQ(t->size(), -1);
  // 1:02:03.5 is 3600 + 120 + 3 seconds; the fraction is dropped.
  EXPECT_EQ(t->duration(), 3723);
  EXPECT_EQ(t->bitrate(), 9);
  EXPECT_EQ(t->nbAudioChannels(), 2);
  EXPECT_EQ(t->sampleFrequency(), 48000);
  EXPECT_EQ(t->bitsPerSample(), 16);
  EXPECT_EQ(t->colorDepth(), 24);
  EXPECT_EQ(t->protection(), "none");

  // The short form is month/day/two-digit year without leading zeros, and it needs exactly three
  // parts. Two or four parts, or an empty date, give an empty string and not a partial date.
  struct DateCase {
    const char* text;
    const char* shortDate;
  } dates[] = {{"2024-3-9", "3/9/24"},
               {"2024-03", ""},
               {"2024-03-09-1", ""},
               {"", ""},
               {"1999-12-31", "12/31/99"}};
  for (const auto& d : dates) {
    auto i = KSTNMediaItem::initWithMetadata(std::string(didl::kHeader) +
                                             "<item id=\"1\" parentID=\"0\"><dc:date>" + d.text +
                                             "</dc:date></item>" + std::string(didl::kFooter));
    EXPECT_EQ(i->shortDateString(), d.shortDate) << d.text;
  }
}

TEST(DIDLImportTest, PhotoAndAudioIcons) {
  // The class is put after the body, so the icon has to come out right even though the elements it
  // is taken from stand before the one that tells the media type.
  auto make = [](const std::string& cls, const std::string& body) {
    return KSTNMediaItem::initWithMetadata(
        std::string(didl::kHeader) + "<item id=\"1\" parentID=\"0\">" + body + "<upnp:class>" +
        cls + "</upnp:class></item>" + std::string(didl::kFooter));
  };
  const std::string art = "<upnp:albumArtURI>http://s/art.jpg</upnp:albumArtURI>";
  const std::string res = "<res protocolInfo=\"http-get:*:image/jpeg:*\">http://s/only.jpg</res>";
  // For a photo, album art wins over the resource URL, which serves as icon only when there is no
  // art. A video ignores album art and takes its icon from upnp:icon.
  EXPECT_EQ(make("object.item.imageItem.photo", art + res)->iconUri(), "http://s/art.jpg");
  EXPECT_EQ(make("object.item.imageItem.photo", res)->iconUri(), "http://s/only.jpg");
  EXPECT_EQ(make("object.item.imageItem.photo", art)->iconUri(), "http://s/art.jpg");
  EXPECT_FALSE(make("object.item.imageItem.photo", "")->iconUri());
  EXPECT_EQ(make("object.item.audioItem", art)->iconUri(), "http://s/art.jpg");
  EXPECT_FALSE(make("object.item.videoItem", art)->iconUri());
  EXPECT_EQ(make("object.item.videoItem", "<upnp:icon>http://s/i.png</upnp:icon>" + art)->iconUri(),
            "http://s/i.png");
  EXPECT_TRUE(make("object.container.storageFolder", "")->isContainer());
}

TEST(DIDLImportTest, YouTubeMetadataGetsItsResourceURLEscaped) {
  // The URL mixes an escaped and a bare "&" on purpose. For YouTube, &amp;itag becomes
  // &amp;amp;itag and reads back as &amp;itag, while &x becomes &amp;x and reads back as &x.
  const std::string body =
      "<item id=\"y\" parentID=\"0\"><dc:title>Clip</dc:title>"
      "<upnp:author role=\"ServiceType\">YouTube</upnp:author>"
      "<res protocolInfo=\"http-get:*:video/mp4:*\">http://yt/v?id=1&amp;itag=22&x=3</res>"
      "<upnp:class>object.item.videoItem</upnp:class></item>";
  auto item = KSTNMediaItem::initWithMetadata(std::string(didl::kHeader) + body +
                                              std::string(didl::kFooter));
  // Every "&" of the URL was escaped before parsing, so an escaped one stays escaped.
  EXPECT_EQ(item->uri(), "http://yt/v?id=1&amp;itag=22&x=3");
  EXPECT_EQ(item->appType(), KSTNAppTypeYouTube);

  // The same metadata from anyone else is parsed as it stands.
  std::string other = body;
  // The 7 is the length of "YouTube", whose first occurrence is the author's service type, so the
  // two documents differ in that name alone. The bare "&x" then reaches the parser as it is and is
  // kept as literal text.
  other.replace(other.find("YouTube"), 7, "Generic");
  auto plain = KSTNMediaItem::initWithMetadata(std::string(didl::kHeader) + other +
                                               std::string(didl::kFooter));
  EXPECT_EQ(plain->uri(), "http://yt/v?id=1&itag=22&x=3");
  EXPECT_EQ(plain->didl(), std::string(didl::kHeader) + other + std::string(didl::kFooter));
}

TEST(DIDLParserTest, OutsideInputIsBounded) {
  struct Case {
    std::string name;
    std::string text;
    bool parses;
  } cases[] = {
      {"not xml", "garbage<", false},
      {"other root", "<root><item id=\"1\"/></root>", false},
      {"empty", "", false},
      {"too large",
       std::string(didl::kHeader) + std::string(didl::kMaxDidlBytes, ' ') +
           std::string(didl::kFooter),
       false},
      {"too deep",
       std::string(didl::kHeader) + "<item id=\"1\">" +
           [] {
             // The 40 elements are closed properly, so nesting is the only reason left for the
             // parser to refuse this text.
             std::string s;
             for (int i = 0; i < 40; ++i) s += "<x>";
             for (int i = 0; i < 40; ++i) s += "</x>";
             return s;
           }() +
           "</item>" + std::string(didl::kFooter),
       false},
      {"no objects", std::string(didl::kHeader) + std::string(didl::kFooter), true},
  };
  for (const auto& c : cases) {
    auto parsed = didl::parse(c.text);
    EXPECT_EQ(parsed.ok(), c.parses) << c.name;
    // Metadata that fails to parse still gives an item that can be used, without resources or
    // object ID. A document with no objects parses and ends up with the same empty item, so
    // callers can tell the two apart only through didl::parse.
    auto item = KSTNMediaItem::initWithMetadata(c.text);
    EXPECT_EQ(item->itemResourcesCount(), 0u) << c.name;
    EXPECT_FALSE(item->objectID()) << c.name;
  }
}

TEST(DIDLParserTest, EntitiesAreNeverExpanded) {
  const std::string text =
      "<!DOCTYPE DIDL-Lite [<!ENTITY secret SYSTEM \"file:///etc/passwd\"><!ENTITY big "
      "\"AAAAAAAAAA\">]>" +
      std::string(didl::kHeader) +
      "<item id=\"1\" parentID=\"0\"><dc:title>&secret;&big;&amp;</dc:title></item>" +
      std::string(didl::kFooter);
  auto parsed = didl::parse(text);
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed->size(), 1u);
  // References to entities declared in the DOCTYPE stay in the title as literal text, neither
  // replaced nor fetched, while the predefined &amp; is still decoded. The DOCTYPE itself does not
  // make the parse fail.
  EXPECT_EQ(parsed->front().title, "&secret;&big;&");
}

// Every prefix of a real document, and seeded byte damage, reads without harm.
TEST(DIDLParserTest, TruncatedAndDamagedMetadata) {
  KSTNMediaItem::test();
  auto source = videoItem();
  source->setMediaType(KSTNMediaTypePhoto);
  const std::string text = source->getDidlForURI("http://h/a.jpg?x=1&y=2", nullptr);
  // The source has a single res element, so no prefix may yield more than one resource. The loop
  // stops one short of the full text, which the last line of the test checks.
  for (size_t n = 0; n < text.size(); ++n) {
    auto item = KSTNMediaItem::initWithMetadata(text.substr(0, n));
    EXPECT_LE(item->itemResourcesCount(), 1u);
  }
  // The fixed seed makes the damage the same on each run, so a failing round can be repeated. The
  // unsigned arithmetic wraps around by definition.
  uint32_t seed = 20261213;
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  for (int round = 0; round < 2000; ++round) {
    std::string damaged = text;
    // The new byte is the top one of the generator's state, since the low bits of such a generator
    // repeat after short periods. The modulo keeps the index inside the text, which must not be
    // empty.
    for (int k = 0; k < 4; ++k) damaged[next() % damaged.size()] = static_cast<char>(next() >> 24);
    auto item = KSTNMediaItem::initWithMetadata(damaged);
    // The result is not looked at; the point is that an item read from damaged text can be built
    // again. The damage may have cost it its URI, hence the empty fallback.
    item->getDidlForURI(item->uri().value_or(""), nullptr);
  }
  EXPECT_EQ(KSTNMediaItem::initWithMetadata(text)->objectID(), "a_b");
}

TEST(DIDLParserTest, Durations) {
  struct Case {
    const char* text;
    std::optional<uint32_t> seconds;
  } cases[] = {{"0:01:15.000", 75},
               {"23:00:00.000", 82800},
               {"100:00:00", 360000},
               {"01:15", 75},
               {"42", 42},
               {"1:2:3.4.5", 3723},
               {"", std::nullopt},
               {"a:00:00", std::nullopt},
               {"1:2:3:4", std::nullopt},
               {"-1:00:00", std::nullopt},
               {"99999999:00:00", std::nullopt}};
  // Fields count from the right, so 01:15 is 75 s and 42 is plain seconds, and what follows the
  // first dot is ignored. More than three fields, a letter, a minus sign or an empty text give no
  // value. So do 99999999 hours, because times 3600 that is about 360 billion seconds, far beyond
  // what a uint32_t holds.
  for (const auto& c : cases) EXPECT_EQ(didl::parseDuration(c.text), c.seconds) << c.text;
  EXPECT_EQ(didl::formatDuration(0), "0:00:00.000");
  EXPECT_EQ(didl::formatDuration(10800), "3:00:00.000");
}

}  // namespace
}  // namespace kst
