/*
 * Checks the media item model by building items and lists, changing them through setters and
 * reading back what is stored, computed or archived. The values of an item come from its media
 * type, its app type and its resources, so many tests set one of these and look at another. URI,
 * duration, content type and codec sit on a resource, and the item reaches them through its main
 * resource. The list tests combine return values with captured log text, because a refused index
 * is reported by a message and a neutral result. The archive test closes the circle by encoding,
 * decoding and encoding again.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "KSTNModel/KSTNCodec.h"
#include "KSTNModel/MediaItems/KSTNMediaItem.h"
#include "KSTNModel/MediaItems/KSTNMediaItemList.h"
#include "KSTNModel/MediaItems/KSTNPlaybackOptions.h"
#include "LogCapture.h"

namespace kst {
namespace {

using Item = std::shared_ptr<KSTNMediaItem>;

// The two directions are not mirror images. Type 8 gives the container identifier, but reading
// that identifier back gives 0. Type 32 has a display text of its own yet shares the unknown
// identifier, and the unlisted value 3 displays "None" where 0 displays "Unknown".
TEST(MediaItemTypesTest, MediaTypeTexts) {
  struct Case {
    int32_t type;
    const char* identifier;
    const char* display;
    int32_t readBack;  // mediaTypeFromString of the identifier
  } cases[] = {
      {0, "kestrovia.mediatype.unknown", "Unknown", 0},
      {1, "kestrovia.mediatype.video", "Video", 1},
      {2, "kestrovia.mediatype.audio", "Audio", 2},
      {4, "kestrovia.mediatype.photo", "Photo", 4},
      {8, "kestrovia.mediatype.container", "Container", 0},  // not read back
      {16, "kestrovia.mediatype.channel", "Channel", 0},
      {32, "kestrovia.mediatype.unknown", "Person", 0},
      {257, "kestrovia.mediatype.videostream", "VideoStream", 257},
      {258, "kestrovia.mediatype.audiostream", "AudioStream", 258},
      {3, "kestrovia.mediatype.unknown", "None", 0},
  };
  for (const auto& c : cases) {
    // Puts the numeric type into the failure message of the checks below, which would otherwise
    // not tell which row failed.
    SCOPED_TRACE(c.type);
    const auto type = static_cast<KSTNMediaType>(c.type);
    EXPECT_EQ(KSTNMediaItem::stringFromMediaType(type), c.identifier);
    // A fresh item per row, since setMediaType leaves flags raised that a later type would not
    // clear.
    KSTNMediaItem item;
    item.setMediaType(type);
    EXPECT_EQ(item.mediaTypeString(), c.display);
    EXPECT_EQ(KSTNMediaItem::mediaTypeFromString(c.identifier), c.readBack);
  }
  EXPECT_EQ(KSTNMediaItem::mediaTypeFromString("Kestrovia.mediatype.video"), 0);  // case-sensitive
}

// Values outside 0 to 8, here 9 and -1, fall back to "Generic" and have no default filename.
// Within the range just 3 and 5 supply one, which the Filename test relies on.
TEST(MediaItemTypesTest, AppTypeTexts) {
  struct Case {
    int32_t type;
    const char* text;
    std::optional<std::string> filename;
  } cases[] = {
      {0, "Generic", std::nullopt},          {1, "VideoPodcasts", std::nullopt},
      {2, "Facebook", std::nullopt},         {3, "Shoutcast", "shoutcast.mp3"},
      {4, "Flickr", std::nullopt},           {5, "YouTube", "youtube.mp4"},
      {6, "Picasa", std::nullopt},           {7, "iDevice", std::nullopt},
      {8, "LocalMediaServer", std::nullopt}, {9, "Generic", std::nullopt},
      {-1, "Generic", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto type = static_cast<KSTNAppType>(c.type);
    EXPECT_EQ(KSTNMediaItem::stringFromAppType(type), c.text) << c.type;
    EXPECT_EQ(KSTNMediaItem::defaultFilenameForAppType(type), c.filename) << c.type;
    // The round trip holds only inside the range: 9 and -1 also print "Generic", and that text
    // reads back as 0.
    if (c.type >= 0 && c.type <= 8) {
      EXPECT_EQ(KSTNMediaItem::appTypeFromString(c.text), c.type);
    }
  }
  // The stored text is "YouTube". The lower-case form does not match, and the result is 0, the
  // same value as Generic, so a failed lookup cannot be told from a real Generic.
  EXPECT_EQ(KSTNMediaItem::appTypeFromString("youtube"), 0);
}

// Upper and lower case in the extension make no difference: "clip.MOV" gives 1 and "song.Flac"
// gives 2. A name with no extension or an unlisted one gives 0.
TEST(MediaItemTypesTest, MediaTypeFromFilename) {
  struct Case {
    const char* name;
    int32_t type;
  } cases[] = {{"clip.MOV", 1}, {"a.mkv", 1},       {"song.Flac", 2},
               {"x.aiff", 2},   {"p.JPEG", 4},      {"p.xbm", 4},
               {"doc.pdf", 0},  {"noextension", 0}, {"archive.tar.gz", 0}};
  for (const auto& c : cases) {
    KSTNMediaItem item;
    // Starting from an audio stream shows two things at once: "doc.pdf" replaces the old type with
    // 0 instead of leaving it, while the stream flag raised here survives the change.
    item.setMediaType(KSTNMediaTypeAudioStream);
    item.setMediaTypeFromFilename(c.name);
    EXPECT_EQ(item.mediaType(), c.type) << c.name;
    EXPECT_TRUE(item.storedIsStream());  // never lowered
  }
}

// An item answers the stream question in two ways. storedIsStream is a flag that setMediaType
// raises, while isStream also looks at the current type. Code that changes how a type is set has
// to keep both apart.
TEST(MediaItemTypesTest, SetMediaTypeRaisesFlagsAndNeverLowersThem) {
  KSTNMediaItem item;
  item.setMediaType(KSTNMediaTypeContainer);
  item.setMediaType(KSTNMediaTypeVideo);
  // The container flag comes from the first call and outlives the change to video, so isContainer
  // can be true for an item whose type is no longer container.
  EXPECT_TRUE(item.isContainer());
  EXPECT_FALSE(item.storedIsStream());
  item.setMediaType(KSTNMediaTypeVideoStream);
  EXPECT_TRUE(item.storedIsStream());
  EXPECT_TRUE(item.isStream() && item.isVideo());

  KSTNMediaItem fromText;
  // The text route stores the type, 257, without raising the stored flag, unlike setMediaType with
  // the same type.
  fromText.setMediaTypeFromString("kestrovia.mediatype.videostream");
  EXPECT_EQ(fromText.mediaType(), 257);
  EXPECT_FALSE(fromText.storedIsStream());
  EXPECT_TRUE(fromText.isStream());  // computed from the type

  // A stream type keeps its base kind in the low bits: 257 is 256 + 1 and counts as stream and
  // video, 258 is 256 + 2 and counts as stream and audio. A container, 8, is none of the four.
  struct Kind {
    int32_t type;
    bool stream, video, audio, photo;
  } kinds[] = {{1, false, true, false, false}, {257, true, true, false, false},
               {2, false, false, true, false}, {258, true, false, true, false},
               {4, false, false, false, true}, {8, false, false, false, false}};
  for (const auto& k : kinds) {
    KSTNMediaItem i;
    i.setMediaType(static_cast<KSTNMediaType>(k.type));
    EXPECT_EQ(i.isStream(), k.stream) << k.type;
    EXPECT_EQ(i.isVideo(), k.video) << k.type;
    EXPECT_EQ(i.isAudio(), k.audio) << k.type;
    EXPECT_EQ(i.isPhoto(), k.photo) << k.type;
  }
}

TEST(MediaItemTest, NewItemDefaults) {
  KSTNMediaItem item;
  // -1 means that no resource index has been recorded. 0 could not serve for this, as it is the
  // index of the first resource.
  EXPECT_EQ(item.indexOfBestResource(), -1);
  EXPECT_EQ(item.iDeviceBestResource(), -1);
  EXPECT_TRUE(item.loggedIn());
  EXPECT_FALSE(item.restricted() || item.shareable() || item.isContainer() ||
               item.storedIsStream() || item.isSplash());
  EXPECT_EQ(item.itemResourcesCount(), 0u);
  EXPECT_FALSE(item.playbackOptions());

  // Unlike a bare item, one made from a URI is shareable and already owns a resource. The third
  // argument, 75, ends up as the duration on that resource and not on the item.
  auto u = KSTNMediaItem::initWithUri("http://h/a.mp4", "A", 75);
  EXPECT_TRUE(u->shareable());
  EXPECT_EQ(u->itemResourcesCount(), 1u);
  EXPECT_EQ(u->uri(), "http://h/a.mp4");
  EXPECT_EQ(u->mainResource()->duration(), 75);
  EXPECT_EQ(u->title(), "A");

  auto byID = KSTNMediaItem::initWithID("42", KSTNAppTypeYouTube, KSTNMediaTypeAudioStream);
  EXPECT_EQ(byID->objectID(), "42");
  EXPECT_EQ(byID->appType(), KSTNAppTypeYouTube);
  // The media type given to initWithID raises the stored stream flag, just as setMediaType does.
  EXPECT_TRUE(byID->storedIsStream());
}

// Reading the URI of an empty item must not change it (the main resource is
// only created for writers).
TEST(MediaItemTest, ReadingTheMainResourceHasNoSideEffect) {
  KSTNMediaItem item;
  EXPECT_FALSE(item.uri());
  EXPECT_TRUE(item.mainResource());  // never absent
  EXPECT_EQ(item.itemResourcesCount(), 0u);
  item.mainResource()->setUri("lost");  // a detached resource: nothing is kept
  EXPECT_FALSE(item.uri());

  // Writers go through ensureMainResource, which adds a resource when the item has none. The later
  // setUri finds that resource and fills it, so the count stays at 1 and the content type set here
  // is kept.
  item.ensureMainResource()->setContentType("video/mp4");
  EXPECT_EQ(item.itemResourcesCount(), 1u);
  item.setUri("http://h/x");
  EXPECT_EQ(item.itemResourcesCount(), 1u);
  EXPECT_EQ(item.mainResource()->contentType(), "video/mp4");
  EXPECT_EQ(item.uri(), "http://h/x");
}

// For a photo of this app type the main resource is picked by its DLNA profile and not by
// position: the large picture is added last and is still the one whose URI the item reports.
TEST(MediaItemTest, LocalMediaServerPhotoMainResourceIsTheLargeOne) {
  KSTNMediaItem item;
  item.setAppType(KSTNAppTypeLocalMediaServer);
  item.setMediaType(KSTNMediaTypePhoto);
  for (const char* pn : {"JPEG_TN", "JPEG_SM", "JPEG_LRG"}) {
    auto r = std::make_shared<KSTNMediaItemResource>();
    r->setUri(std::string("http://h/") + pn);
    r->setDLNA_PN(pn);
    item.addResource(r);
  }
  EXPECT_EQ(item.uri(), "http://h/JPEG_LRG");
  EXPECT_EQ(item.iDeviceBestResource(), -1);  // reading records nothing
  // A lookup by size does record its result: "TN" matches JPEG_TN at index 0, and
  // iDeviceBestResource moves from -1 to 0. The -1 check above therefore has to come before this
  // call.
  EXPECT_EQ(item.findResourceWithDLNASize("TN")->uri(), "http://h/JPEG_TN");
  EXPECT_EQ(item.iDeviceBestResource(), 0);
}

// A stored name wins over what the URI offers. Without one, the last path part serves if it has an
// extension, with the query dropped and %20 decoded. A part such as "abc" gives way to the default
// of the app type, or to the whole URI when the app type has none.
TEST(MediaItemTest, Filename) {
  struct Case {
    const char* uri;
    int32_t appType;
    std::optional<std::string> stored;
    std::optional<std::string> expected;
  } cases[] = {
      {"http://h/watch/abc", 5, std::nullopt, "youtube.mp4"},
      {"http://h/stream;", 3, std::nullopt, "shoutcast.mp3"},
      {"http://h/watch/abc", 0, std::nullopt, "http://h/watch/abc"},
      {"http://h/movies/film.mkv?token=1", 0, std::nullopt, "film.mkv"},
      {"http://h/my%20film.mp4", 0, std::nullopt, "my film.mp4"},
      {"http://h/film.mkv", 5, "stored.ts", "stored.ts"},
      {"http://h/a b", 0, std::nullopt, std::nullopt},  // not a URL
  };
  for (const auto& c : cases) {
    auto item = KSTNMediaItem::initWithUri(c.uri, "t");
    item->setAppType(static_cast<KSTNAppType>(c.appType));
    // Passing nullopt leaves the item without a stored name, so the computed one is what filename
    // returns.
    item->setFilename(c.stored);
    EXPECT_EQ(item->filename(), c.expected) << c.uri;
  }
}

// Likeness rests on object id, app type and media type. Two missing ids count as equal, but a
// missing id never equals a present one, whichever side it is on. Loading a playlist depends on
// this when several items have no id.
TEST(MediaItemTest, Likeness) {
  auto make = [](std::optional<std::string> id, int32_t app, int32_t media) {
    auto i = std::make_shared<KSTNMediaItem>();
    i->setObjectID(std::move(id));
    i->setAppType(static_cast<KSTNAppType>(app));
    i->setMediaType(static_cast<KSTNMediaType>(media));
    return i;
  };
  struct Case {
    Item a, b;
    bool alike;
  } cases[] = {
      {make(std::nullopt, 0, 1), make(std::nullopt, 0, 1), true},
      {make("x", 0, 1), make(std::nullopt, 0, 1), false},
      {make(std::nullopt, 0, 1), make("x", 0, 1), false},
      {make("x", 0, 1), make("x", 0, 1), true},
      {make("x", 0, 1), make("y", 0, 1), false},
      {make("x", 0, 1), make("x", 5, 1), false},
      {make("x", 0, 1), make("x", 0, 2), false},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(cases[i].a->isLikeMediaItem(*cases[i].b), cases[i].alike) << i;
}

// The mark and the parent id are linked both ways. The splash parent id raises the mark, and
// setting the mark writes that parent id. Lowering it through setIsSplash overwrites the parent id
// with "0", so an earlier parent is not brought back.
TEST(MediaItemTest, SplashMark) {
  KSTNMediaItem item;
  item.setParentID("kestrovia.splash");
  EXPECT_TRUE(item.isSplash());
  item.setParentID("7");  // no other parent id lowers it
  EXPECT_TRUE(item.isSplash());
  KSTNMediaItem other;
  other.setIsSplash(true);
  EXPECT_EQ(other.parentID(), "kestrovia.splash");
  other.setIsSplash(false);
  EXPECT_EQ(other.parentID(), "0");
}

TEST(MediaItemTest, DeepCopyHasItsOwnResources) {
  auto source = KSTNMediaItem::initWithUri("http://h/watch", "T", 10);
  source->setAppType(KSTNAppTypeYouTube);
  source->setDescription("stored description");
  source->setTopic("topic");
  source->setSambaType(3);
  source->setPlaybackOptions(KSTNPlaybackOptions::defaultOptions());
  source->extras()["k"] = "v";
  // This is a shared pointer to the resource of the source, so the setters below change the source
  // itself before it is copied.
  auto r = source->mainResource();
  r->setProtection("drm");
  r->setResolution("1920x1080");
  r->setMimeType("video/mp4");
  r->setCodec("2/13/1");

  auto copy = KSTNMediaItem::initWithMediaItem(*source);
  // Writing to the copy and then reading the source shows that they do not share a resource. A
  // shallow copy would change both URIs.
  copy->setUri("http://h/other");
  EXPECT_EQ(source->uri(), "http://h/watch");
  EXPECT_EQ(copy->description(), "stored description");
  EXPECT_EQ(copy->filename(), "youtube.mp4");  // computed becomes stored
  source->setAppType(KSTNAppTypeGeneric);
  EXPECT_EQ(copy->filename(), "youtube.mp4");
  // Topic, samba type and playback options are not carried over. The copy reports absent, 0 and
  // absent although the source had all three set, whereas description and extras do travel.
  EXPECT_FALSE(copy->topic());
  EXPECT_EQ(copy->sambaType(), 0u);
  EXPECT_FALSE(copy->playbackOptions());
  EXPECT_EQ(copy->extras()["k"], "v");
  const auto& cr = copy->mainResource();
  EXPECT_NE(cr.get(), r.get());
  EXPECT_EQ(cr->protection(), "drm");
  EXPECT_EQ(cr->resolution(), "1920x1080");
  EXPECT_EQ(cr->mimeType(), "video/mp4");
  EXPECT_EQ(cr->codec(), r->codec());  // shared codec object
}

// A codec text that cannot be read is ignored and does not clear the field, so the earlier "1/1/1"
// is still there after the second call.
TEST(MediaItemTest, InvalidCodecTextStoresNothing) {
  KSTNMediaItemResource r;
  r.setCodec("1/1/1");
  r.setCodec("h264/aac/mp4");
  ASSERT_TRUE(r.codec());
  EXPECT_EQ(r.codec()->serverString(), "1/1/1");
}

TEST(PlaybackOptionsTest, DefaultAndGiven) {
  auto d = KSTNPlaybackOptions::defaultOptions();
  EXPECT_FALSE(d->disableProxy() || d->disableRedirectFollower() || d->forceNativeHLS());
  EXPECT_FALSE(d->forcedContentType() || d->forcedDLNAFlags());
  // The arguments are, in order, proxy off, redirect follower off, native HLS forced, content type
  // and DLNA flags. The middle switch differs from its neighbours so that a shifted argument shows
  // up.
  KSTNPlaybackOptions o(true, false, true, "video/mp2t", "DLNA.ORG_OP=00");
  EXPECT_TRUE(o.disableProxy());
  EXPECT_FALSE(o.disableRedirectFollower());
  EXPECT_TRUE(o.forceNativeHLS());
  EXPECT_EQ(o.forcedContentType(), "video/mp2t");
  EXPECT_EQ(o.forcedDLNAFlags(), "DLNA.ORG_OP=00");
}

TEST(MediaItemListTest, BoundsAreCheckedAndLogged) {
  // The capture has to exist before the list is used, because the messages checked at the end are
  // produced by the calls in between.
  test::LogCapture log;
  KSTNMediaItemList list;
  EXPECT_EQ(list.currentMediaIndex(), 0);
  auto a = KSTNMediaItem::initWithUri("a", "a");
  EXPECT_EQ(list.addItem(a), 0);
  // A null item is refused with -1 and a log message, so the list still has one item and index 1
  // is out of bounds below.
  EXPECT_EQ(list.addItem(nullptr, true), -1);
  EXPECT_FALSE(list.itemAtIndex(-1));
  EXPECT_FALSE(list.itemAtIndex(1));
  EXPECT_EQ(list.itemAtIndex(0), a);
  list.insertItem(KSTNMediaItem::initWithUri("b", "b"), 1);  // at the end: refused
  EXPECT_EQ(list.count(), 1u);
  // Insertion needs an index that already exists, so appending is left to addItem. Index 0 exists,
  // and the new item pushes the old one from 0 to 1.
  list.insertItem(KSTNMediaItem::initWithUri("b", "b"), 0);
  EXPECT_EQ(list.count(), 2u);
  EXPECT_EQ(list.itemAtIndex(1), a);
  list.removeItemAtIndex(2);
  list.removeFromList(-3);
  EXPECT_EQ(list.count(), 2u);
  list.removeItemAtIndex(0);
  EXPECT_EQ(list.lastItem(), a);
  EXPECT_TRUE(
      log.contains("MediaItemList:itemAtIndex: index -1 beyond bounds of array _internalList"));
  EXPECT_TRUE(
      log.contains("MediaItemList:itemAtIndex: index 1 beyond bounds of array _internalList"));
  EXPECT_TRUE(log.contains("attempt to add nil object!"));
  EXPECT_TRUE(log.contains(
      "KSTNMediaItemList:insertItemAtIndex: index 1 beyond bounds of array _internalList"));
  EXPECT_TRUE(log.contains(
      "KSTNMediaItemList:removeItemAtIndex: index 2 beyond bounds of array _internalList"));
}

TEST(MediaItemListTest, RemoveItemWithObjectIDRemovesAdjacentMatches) {
  KSTNMediaItemList list;
  list.setDeviceMediaItemList(KSTNMediaItemList::Items{});
  list.setSearchMediaItemList(KSTNMediaItemList::Items{});
  std::vector<Item> items;
  for (const char* id : {"k", "x", "x", "y"}) {
    auto i = KSTNMediaItem::initWithUri(id, id);
    i->setObjectID(id);
    // With true as second argument the item is also entered in the device list, which is why that
    // list shrinks from four to two further down.
    list.addItem(i, true);
    items.push_back(i);
  }
  list.setSearchMediaItemList(KSTNMediaItemList::Items{items[2]});
  EXPECT_EQ(list.removeItemWithObjectID("x", KSTNAppTypeYouTube, true), -1);  // app type differs
  // The matches at 1 and 2 are both removed and the position of the first is returned. Called with
  // false, the search list keeps its "x", while the device list loses both.
  EXPECT_EQ(list.removeItemWithObjectID("x", KSTNAppTypeGeneric, false), 1);
  EXPECT_EQ(list.count(), 2u);
  EXPECT_EQ(list.deviceMediaItemList()->size(), 2u);
  EXPECT_EQ(list.searchMediaItemList()->size(), 1u);
  EXPECT_EQ(list.itemWithObjectID("y", KSTNAppTypeGeneric), items[3]);
  EXPECT_FALSE(list.itemWithObjectID("x", KSTNAppTypeGeneric));
  EXPECT_EQ(list.indexOfItem(*items[3]), 1);
}

TEST(MediaItemListTest, SwapKeepsTheCurrentItem) {
  KSTNMediaItemList list;
  std::vector<Item> items;
  for (const char* id : {"a", "b", "c", "d"})
    items.push_back(KSTNMediaItem::initWithUri(id, id)), list.addItem(items.back());
  list.setCurrentMediaIndex(1);  // "b"
  // Despite its name this moves one item and shifts the rest: "a" leaves 0 and lands at 3. The
  // current index follows "b" from 1 to 0, so the same item stays current.
  list.swapItemsFrom(0, 3);      // b c d a
  EXPECT_EQ(list.currentMediaIndex(), 0);
  EXPECT_EQ(list.itemAtIndex(3), items[0]);
  list.swapItemsFrom(0, 9);  // out of range: nothing
  EXPECT_EQ(list.itemAtIndex(0), items[1]);
}

TEST(MediaItemArchiveTest, KeysAndRoundTrip) {
  auto item = KSTNMediaItem::initWithUri("http://h/a.mp4", "Title", 75);
  item->setObjectID("id_1");
  item->setParentID("parent");
  item->setCreator("C");
  item->setDate(std::chrono::sys_days(std::chrono::year(2024) / 3 / 9));
  item->setMediaType(KSTNMediaTypeVideoStream);
  item->setAppType(KSTNAppTypeShoutcast);
  item->setIsLocalNetworkFile(true);
  item->extras()["n"] = 3;
  auto r = item->mainResource();
  r->setContentType("video/mp4");
  r->setDLNA_PN("DLNA.ORG_OP=01");
  r->setBitsPerSample(16);
  r->setCodec("2/13/1");
  r->setIsHLSProxy(true);

  // The keys below are compared as literal text, because renaming one in the model would make
  // archives written earlier unreadable for that field.
  const auto a = item->encode();
  // The stored key names, misspellings included.
  const auto& ra = a["mediaItemResourceListKey"][0];
  EXPECT_EQ(ra["contentTypehKey"], "video/mp4");
  EXPECT_EQ(ra["_bitsPerSampleKey"], 16);
  EXPECT_EQ(ra["codecKey"], "2/13/1");
  EXPECT_EQ(ra["isHLSProxyKey"], true);
  EXPECT_EQ(a["localKey"], true);
  EXPECT_EQ(a["mediaTypeKey"], 257);
  EXPECT_EQ(a["isStreamKey"], true);
  // A field that was never set is left out of the archive and not written as null.
  EXPECT_FALSE(a.contains("topicKey"));

  auto back = KSTNMediaItem::decode(a);
  ASSERT_TRUE(back);
  // Comparing whole archives catches a field that encode writes but decode forgets, without naming
  // each one.
  EXPECT_EQ(back->encode(), a);
  EXPECT_EQ(back->parentID(), "parent");  // a lowered splash mark keeps the archived parent id
  // Codec objects are shared, so decoding the text "2/13/1" has to lead to the very object the
  // original resource holds.
  EXPECT_EQ(back->mainResource()->codec(), r->codec());
  EXPECT_EQ(back->date(), item->date());
  EXPECT_TRUE(back->loggedIn());
  EXPECT_EQ(back->iDeviceBestResource(), -1);

  // A date stored as text is read in the short style.
  auto withText = a;
  // The short style is month, day, two-digit year, so this text is the same 9 March 2024 that was
  // set on the item above.
  withText["dateKey"] = "3/9/24";
  EXPECT_EQ(KSTNMediaItem::decode(withText)->shortDateString(), "3/9/24");

  KSTNMediaItemList list;
  list.addItem(item);
  list.setFilterBy(1);
  list.setCurrentMediaIndex(0);
  // Set only to show that the device list is not archived: after decoding it is absent, while the
  // items and filterBy return.
  list.setDeviceMediaItemList(KSTNMediaItemList::Items{item});
  const auto la = list.encode();
  EXPECT_TRUE(la.contains("internalListKey") && la.contains("currentMediaIndexKey") &&
              la.contains("filterByKey") && la.contains("filterForKey"));
  auto lb = KSTNMediaItemList::decode(la);
  EXPECT_EQ(lb->count(), 1u);
  EXPECT_EQ(lb->filterBy(), 1);
  EXPECT_FALSE(lb->deviceMediaItemList());
  EXPECT_EQ(lb->textForm(), "int: ('id_1' 'Title' 'http://h/a.mp4')");
}

}  // namespace
}  // namespace kst
