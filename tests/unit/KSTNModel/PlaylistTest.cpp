/*
 * Checks playlists and the cache of player capabilities. Loading a playlist filters a source list
 * by kind, copies the items it takes and sets up a play order, and a current index into that order
 * then decides what next, previous and current mean. Preparing an item ends in a report to a
 * delegate, which the tests record and inspect. The cache tests work on shared objects: stored
 * data goes into the resource manager first, the cache reads it, and updates reach the disk when
 * the cache is written. They therefore depend on what has already been stored in the same process.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "KSTNCommon/KSTNResourceManager.h"
#include "KSTNModel/KSTNRendererDevice.h"
#include "KSTNModel/MediaItems/KSTNAlbum.h"
#include "KSTNModel/MediaItems/KSTNMediaPlayList.h"
#include "KSTNModel/MediaItems/KSTNPlayerCapabilitiesCache.h"
#include "LogCapture.h"
#include "platform/Paths.h"
#include "platform/PropertyList.h"
#include "support/Commands.h"

namespace kst {
namespace {

using ItemPtr = std::shared_ptr<KSTNMediaItem>;

// Records what the playlist reports, as the renderer controller would receive it.
struct Delegate : KSTNMediaPlaylistDelegate {
  // Kept in the order of the calls, so a test can tell the current item, the next and the previous
  // apart by position. The flag is the ok value of the report.
  std::vector<std::pair<ItemPtr, bool>> reports;
  void playlistItemReady(const ItemPtr& item, bool ok) override { reports.emplace_back(item, ok); }
};

ItemPtr media(std::optional<std::string> id, KSTNMediaType type, bool withResource = true) {
  auto i = withResource
               ? KSTNMediaItem::initWithUri("http://h/" + id.value_or("x"), id.value_or("untitled"))
               : std::make_shared<KSTNMediaItem>();
  // The id is moved from here, so this has to stay below the two reads that build the URI and the
  // title.
  i->setObjectID(std::move(id));
  i->setMediaType(type);
  return i;
}

std::shared_ptr<KSTNMediaItemList> listOf(std::vector<ItemPtr> items, int64_t current) {
  auto list = std::make_shared<KSTNMediaItemList>();
  for (auto& i : items) list->addItem(i);
  // Set after the items are in. A value of -1 stands for a list with no current item, which
  // several tests use.
  list->setCurrentMediaIndex(current);
  // The two filters get different values, so that a load which swapped them or kept the defaults
  // would be noticed.
  list->setFilterBy(1);
  list->setFilterFor(2);
  return list;
}

std::shared_ptr<KSTNMediaPlayList> playlist(KSTNPlaylistType type,
                                            const std::shared_ptr<Delegate>& d = nullptr) {
  return KSTNMediaPlayList::initWithPlayListType(type, std::make_shared<KSTNRendererDevice>(), d);
}

TEST(PlaylistTest, Defaults) {
  auto p = playlist(KSTNPlaylistTypeVideo);
  EXPECT_EQ(p->playOnDevice(), 1);
  // The device type follows from playOnDevice: 1 gives 2 here, 0 gives 1 for the host playlist
  // below, and 5 gives 3 after the setter.
  EXPECT_EQ(p->playerDeviceType(), 2);
  EXPECT_EQ(p->autoplay(), 2);
  EXPECT_TRUE(p->showLoadingViews());
  EXPECT_EQ(p->youTubeQuality(), 1);
  EXPECT_FALSE(p->seekAtStart());
  EXPECT_FALSE(p->playbackOptions());
  auto forHost = KSTNMediaPlayList::initWithPlayListType(KSTNPlaylistTypeAll, 0, {});
  EXPECT_EQ(forHost->playerDeviceType(), 1);
  EXPECT_EQ(forHost->filterFor(), 1);
  EXPECT_FALSE(forHost->playerDevice());
  EXPECT_EQ(p->filterFor(), 0);
  forHost->setPlayOnDevice(5);
  EXPECT_EQ(forHost->playerDeviceType(), 3);
  // A playlist made without the factory skips its settings: autoplay is 0 here and 2 above.
  KSTNMediaPlayList empty;
  EXPECT_EQ(empty.autoplay(), 0);
  EXPECT_TRUE(empty.playOrder().empty());
}

// An item is taken if it is of the right kind and has a resource, and the current position is
// adjusted to what remains. With video, photo, video and current 2, the photo drops out and the
// position becomes 1. If the current item itself is dropped, 1 becomes 0, but 0 becomes -1 and
// there is no current item although one item was taken. With two alike items and current 0, the
// position ends on the later one, 1.
TEST(PlaylistTest, LoadingTakesCopiesOfOneKind) {
  struct Case {
    const char* name;
    KSTNPlaylistType type;
    std::vector<ItemPtr> items;
    int64_t current;
    size_t count;      // items taken
    int64_t position;  // current position afterwards
    bool hasCurrentItem;
  } cases[] = {
      {"video, photo, video at 2",
       KSTNPlaylistTypeVideo,
       {media("v1", KSTNMediaTypeVideo), media("p", KSTNMediaTypePhoto),
        media("v2", KSTNMediaTypeVideo)},
       2,
       2,
       1,
       true},
      {"two alike at 0",
       KSTNPlaylistTypeAll,
       {media(std::nullopt, KSTNMediaTypeVideo), media(std::nullopt, KSTNMediaTypeVideo)},
       0,
       2,
       1,
       true},
      {"current without resources",
       KSTNPlaylistTypeAudio,
       {media("a1", KSTNMediaTypeAudio), media("a2", KSTNMediaTypeAudio, false)},
       1,
       1,
       0,
       true},
      {"first without resources",
       KSTNPlaylistTypeAudio,
       {media("a1", KSTNMediaTypeAudio, false), media("a2", KSTNMediaTypeAudio)},
       0,
       1,
       -1,
       false},
      {"no current index",
       KSTNPlaylistTypeAll,
       {media("a", KSTNMediaTypeAudio), media("b", KSTNMediaTypePhoto)},
       -1,
       2,
       -1,
       false},
      {"nothing of the kind",
       KSTNPlaylistTypePhoto,
       {media("v", KSTNMediaTypeVideo)},
       0,
       0,
       -1,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = playlist(c.type);
    auto list = listOf(c.items, c.current);
    p->setMediaPlaylist(list);
    EXPECT_EQ(p->count(), c.count);
    EXPECT_EQ(p->currentMediaIndex(), c.position);
    EXPECT_EQ(static_cast<bool>(p->currentMediaItem()), c.hasCurrentItem);
    EXPECT_EQ(p->filterBy(), 1);
    EXPECT_EQ(p->filterFor(), 2);
    // The playlist also keeps the source items as they were given, including those that the filter
    // left out.
    EXPECT_EQ(p->originalList(), list->mediaItemList());
    for (const auto& taken : p->mediaItemList()) {
      EXPECT_TRUE(std::dynamic_pointer_cast<KSTNPlaylistMediaItem>(taken));
      // Shared pointers compare by address, so a count of 0 means that none of the source objects
      // was reused, however equal the contents are.
      EXPECT_EQ(std::count(c.items.begin(), c.items.end(), taken),
                0);  // copies, never the originals
    }
    // A play order is built only when there is a current position. Otherwise it stays empty even
    // if items were taken, as in the case without a current index.
    if (c.position >= 0) {
      std::vector<int64_t> straight(c.count);
      for (size_t i = 0; i < c.count; ++i) straight[i] = static_cast<int64_t>(i);
      EXPECT_EQ(p->playOrder(), straight);
      // Two numbers are in play: the index is a place in the play order, and the position is the
      // place in the item list that the order gives for it. itemAtIndex needs the position.
      EXPECT_EQ(p->currentMediaItem(), p->itemAtIndex(p->currentMediaPosition()));
    } else {
      EXPECT_TRUE(p->playOrder().empty());
    }
  }
}

TEST(PlaylistTest, MissingOrEmptyListsChangeNothing) {
  test::LogCapture log;
  auto p = playlist(KSTNPlaylistTypeAll);
  // Gives the playlist some content first, so that the two refused loads have something they could
  // wrongly clear.
  p->setMediaPlaylist(listOf({media("a", KSTNMediaTypeVideo)}, 0));
  p->setMediaPlaylist(nullptr);
  p->setMediaPlaylist(listOf({}, 0));
  EXPECT_EQ(p->count(), 1u);
  EXPECT_TRUE(log.contains("MediaPlaylist:setMediaPlaylist: mediaItemList NIL!"));
  EXPECT_TRUE(log.contains("MediaPlaylist:setMediaPlaylist: mediaItemList EMPTY!"));
  EXPECT_TRUE(log.contains("new playlist contains 1 objects"));
}

TEST(PlaylistTest, NextAndPreviousWrapAround) {
  auto p = playlist(KSTNPlaylistTypeAll);
  p->setMediaPlaylist(listOf({media("a", KSTNMediaTypeVideo), media("b", KSTNMediaTypeVideo),
                              media("c", KSTNMediaTypeVideo)},
                             2));
  ASSERT_EQ(p->currentMediaIndex(), 2);
  // With three items and the last one current, the step after 2 is 0. Asking for the next index or
  // item does not move the playlist; setNext does.
  EXPECT_EQ(p->nextMediaIndex(), 0);
  EXPECT_EQ(*p->nextMediaItem()->objectID(), "a");
  // A position other than zero makes it visible that setNext starts the new item from 0.
  p->setCurrentTrackPosition(12.5);
  p->setNext();
  EXPECT_EQ(p->currentMediaIndex(), 0);
  EXPECT_EQ(p->currentTrackPosition(), 0);
  EXPECT_EQ(*p->currentMediaItem()->objectID(), "a");
  EXPECT_EQ(p->previousMediaIndex(), 2);
  p->setPrevious();
  EXPECT_EQ(p->currentMediaIndex(), 2);
  p->setPrevious();
  EXPECT_EQ(*p->currentMediaItem()->objectID(), "b");
  p->setAtIndex(0);
  EXPECT_EQ(*p->currentMediaItem()->objectID(), "a");
  p->setAtIndex(3);  // outside the play order: refused
  p->setAtIndex(-1);
  EXPECT_EQ(p->currentMediaIndex(), 0);

  // Without a current position nothing moves.
  auto unset = playlist(KSTNPlaylistTypeAll);
  unset->setMediaPlaylist(listOf({media("a", KSTNMediaTypeVideo)}, -1));
  EXPECT_EQ(unset->nextMediaIndex(), -1);
  EXPECT_EQ(unset->previousMediaIndex(), -1);
  // The position reads 0 even though nothing is current, so it cannot be used to find out whether
  // there is a current item. The index, -1, can.
  EXPECT_EQ(unset->currentMediaPosition(), 0);
  EXPECT_FALSE(unset->nextMediaItem());
  unset->setNext();
  unset->setPrevious();
  // The play order is empty without a current position, so even 0 lies outside it and is refused.
  unset->setAtIndex(0);
  unset->setLastOk();
  EXPECT_EQ(unset->currentMediaIndex(), -1);
  EXPECT_FALSE(unset->currentMediaItem());
}

TEST(PlaylistTest, PreparationReportsThroughTheDelegate) {
  auto d = std::make_shared<Delegate>();
  auto p = playlist(KSTNPlaylistTypeAll, d);
  auto options =
      std::make_shared<const KSTNPlaybackOptions>(true, false, false, std::nullopt, std::nullopt);
  // Preparing hands the options of the playlist to the item, which is why the item holds this same
  // object afterwards.
  p->setPlaybackOptions(options);
  p->setMediaPlaylist(listOf({media("only", KSTNMediaTypeVideo)}, 0));

  p->prepareNext();
  p->preparePrevious();
  EXPECT_TRUE(d->reports.empty());  // one item: its neighbours are itself
  p->prepareCurrentItem();
  ASSERT_EQ(d->reports.size(), 1u);
  EXPECT_EQ(d->reports[0].first, p->currentMediaItem());
  EXPECT_TRUE(d->reports[0].second);
  EXPECT_EQ(p->currentMediaItem()->playbackOptions(), options);

  // Three items: next and previous are prepared; setLastOk returns to the last ready position.
  auto d3 = std::make_shared<Delegate>();
  auto p3 = playlist(KSTNPlaylistTypeAll, d3);
  p3->setMediaPlaylist(listOf({media("a", KSTNMediaTypeAudio), media("b", KSTNMediaTypeAudio),
                               media("c", KSTNMediaTypeAudio)},
                              1));
  // The current item is "b", so the reports arrive as b, c, a, matching the three calls in order.
  p3->prepareCurrentItem();
  p3->prepareNext();
  p3->preparePrevious();
  ASSERT_EQ(d3->reports.size(), 3u);
  EXPECT_EQ(*d3->reports[1].first->objectID(), "c");
  EXPECT_EQ(*d3->reports[2].first->objectID(), "a");
  EXPECT_FALSE(d3->reports[2].first->playbackOptions());  // the playlist's (absent) options
  // Moves on to "c" at 2. Although "c" and "a" were prepared after "b", setLastOk goes back to 1,
  // so preparing a neighbour does not change the last ready position.
  p3->setNext();
  p3->setLastOk();
  EXPECT_EQ(p3->currentMediaIndex(), 1);

  // No current item: reported not ok; after finish the delegate hears nothing.
  auto dn = std::make_shared<Delegate>();
  auto none = playlist(KSTNPlaylistTypeAll, dn);
  // Nothing was loaded. Both calls still report, with a null item and false, so a delegate has to
  // accept a missing item. This differs from the playlist of one item, where preparing a neighbour
  // reports nothing.
  none->prepareCurrentItem();
  none->prepareNext();
  ASSERT_EQ(dn->reports.size(), 2u);
  EXPECT_FALSE(dn->reports[0].first);
  EXPECT_FALSE(dn->reports[0].second || dn->reports[1].second);
  // Everything prepared later stays unreported, and the count remains at the three reports from
  // before.
  p3->finish();
  p3->prepareCurrentItem();
  EXPECT_EQ(d3->reports.size(), 3u);
}

TEST(PlaylistTest, ShuffleIsAPermutationAroundTheCurrentItem) {
  std::vector<ItemPtr> items;
  for (int i = 0; i < 12; ++i) items.push_back(media("m" + std::to_string(i), KSTNMediaTypeVideo));
  auto p = playlist(KSTNPlaylistTypeAll);
  p->setMediaPlaylist(listOf(items, 5));
  const auto current = p->currentMediaItem();
  bool moved = false;
  for (int round = 0; round < 5; ++round) {
    p->setPlayListShuffle(true);
    EXPECT_TRUE(p->shuffle());
    // A copy is sorted, so the order inside the playlist is untouched. If the sorted values are 0
    // to 11, no item was lost or repeated by the shuffle.
    auto order = p->playOrder();
    std::sort(order.begin(), order.end());
    for (int64_t i = 0; i < 12; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
    EXPECT_EQ(p->currentMediaItem(), current);
    // The current item sits at 5 in the list, and its place in the order may change. Should 5 land
    // at place 8, the current index has to become 8, so that the order still yields 5.
    EXPECT_EQ(p->playOrder()[static_cast<size_t>(p->currentMediaIndex())], 5);
    moved = moved || p->currentMediaIndex() != 5;
  }
  EXPECT_TRUE(moved);  // five shuffles of twelve that all keep it in place: 1 in 12^5
  // Without shuffle the order is straight again, so the index and the position in the list are the
  // same number.
  p->setPlayListShuffle(false);
  EXPECT_EQ(p->currentMediaIndex(), 5);
}

// Here the playlist is filled through the methods of the list and not through setMediaPlaylist, so
// no play order exists until setAllItems builds it.
TEST(PlaylistTest, SetAllItemsForAOneItemPlaylist) {
  KSTNMediaPlayList p;
  auto item = media("one", KSTNMediaTypeVideo);
  p.setDeviceMediaItemList(KSTNMediaItemList::Items{});
  p.addItem(item, true);
  p.setSeekAtStart(true);
  p.setCurrentMediaIndex(0);
  p.setAllItems();
  EXPECT_EQ(p.playOrder(), std::vector<int64_t>{0});
  // The item in the playlist itself is the original object. Only the entry in the device list is
  // replaced by a copy.
  EXPECT_EQ(p.currentMediaItem(), item);
  ASSERT_EQ(p.deviceMediaItemList()->size(), 1u);
  EXPECT_NE(p.deviceMediaItemList()->front(), item);  // a playlist copy
  p.removeAllItems();
  EXPECT_FALSE(p.currentMediaItem());
  EXPECT_EQ(p.playOrder(), std::vector<int64_t>{0});  // kept
  // The play order outlives the items, so a position can still be computed. Looking it up in the
  // empty list gives null, and callers have to expect that.
  EXPECT_FALSE(p.itemAtIndex(p.currentMediaPosition()));
}

TEST(PlaylistTest, PlaylistItemCopiesCarryTheirFlags) {
  auto source = KSTNPlaylistMediaItem::initWithMediaItem(*media("x", KSTNMediaTypeVideo));
  source->setPrefetched(true);
  source->setExported(true);
  auto copy = KSTNPlaylistMediaItem::initWithMediaItem(*source);
  EXPECT_TRUE(copy->prefetched() && copy->exported());
  // This flag was not set on the source and must stay down, which shows that the copy takes over
  // flags one by one and does not raise them all.
  EXPECT_FALSE(copy->updated());
  EXPECT_EQ(copy->objectID(), "x");
}

// The enumeration is generic over the album type, and a count and an access by index are enough
// for it.
struct Album {
  std::vector<int> photos;
  uint32_t getPhotosCount() const { return static_cast<uint32_t>(photos.size()); }
  int getPhotoAtIndex(uint32_t i) const { return photos[i]; }
};

TEST(PlaylistTest, AlbumEnumeration) {
  Album album{{10, 20, 30}};
  std::vector<int> seen;
  KSTNAlbum::enumerateAllPhotosInAlbum(album, [&](int photo, uint32_t) {
    seen.push_back(photo);
    // Shrinks the album during the first call. After 10 and 20 the count is 2 and the loop ends,
    // whereas a count of 3 remembered from the start would read past the end of the vector.
    album.photos.resize(2);  // the count is asked before every step
  });
  EXPECT_EQ(seen, (std::vector<int>{10, 20}));
}

// ---- player-capability cache ----

TEST(PlayerCapabilitiesCacheTest, NamesOfDevices) {
  // The device type is looked at before any model data: the host platform gives "iDevice" and type
  // 3 gives "Unknown". The plain devices below are named by their model or manufacturer instead.
  class Phone : public KSTNRendererDevice {
    int deviceType() const override { return kDeviceTypeHostPlatform; }
  };
  class Other : public KSTNRendererDevice {
    int deviceType() const override { return 3; }
  };
  auto unknownModel = std::make_shared<KSTNRendererDevice>();
  unknownModel->setModelName("No Such Model 9000");
  auto tcl = std::make_shared<KSTNRendererDevice>();
  tcl->setManufacturer("TCL");
  EXPECT_EQ(KSTNPlayerCapabilitiesCache::playerDeviceName(Phone()), "iDevice");
  EXPECT_EQ(KSTNPlayerCapabilitiesCache::playerDeviceName(Other()), "Unknown");
  EXPECT_EQ(KSTNPlayerCapabilitiesCache::playerDeviceName(*unknownModel), "Unsupported");
  EXPECT_EQ(KSTNPlayerCapabilitiesCache::playerDeviceName(*tcl), "TCLTV");
  EXPECT_EQ(KSTNPlayerCapabilitiesCache::keyPathForPlayerDeviceWithName("TCLTV", "codecs"),
            "TCLTV.codecs");
}

TEST(PlayerCapabilitiesCacheTest, StartsFromTheStoredListAndWritesABinaryPropertyList) {
  // A stored cache from an earlier run.
  const nlohmann::json stored = {
      {"TCLTV", {{"codecs", {"1/1/1", "bad", "2/13/1"}}, {"containers", {"mp4"}}}}};
  auto& resources = KSTNResourceManager::sharedResourceManager();
  // Has to happen before the cache is asked for anything, because the cache takes its starting
  // content from this resource.
  resources.updateResource("CodecCache", stored);

  auto& cache = KSTNPlayerCapabilitiesCache::sharedPlayerCapabilitiesCache();
  auto tcl = std::make_shared<KSTNRendererDevice>();
  tcl->setManufacturer("TCL");
  tcl->setFriendlyName("Bedroom");
  auto codecs = cache.codecsForPlayerDevice(*tcl);
  ASSERT_EQ(codecs.size(), 2u);  // the invalid text is left out
  EXPECT_EQ(codecs[1], KSTNCodec::codecWithServerString("2/13/1"));
  EXPECT_EQ(cache.containersForPlayerDevice(*tcl), std::vector<std::string>{"mp4"});
  // Containers and protocols are optional, so a missing entry is absent. Codecs come back as a
  // plain list, which is simply empty for a device without an entry.
  EXPECT_FALSE(cache.protocolsForPlayerDevice(*tcl));

  auto unsupported = std::make_shared<KSTNRendererDevice>();
  unsupported->setModelName("No Such Model 9000");
  EXPECT_TRUE(cache.codecsForPlayerDevice(*unsupported).empty());
  cache.updateCodecs({"3/3/3"}, *unsupported);
  // Adds a second kind of value to a device that is already cached. The codecs and containers
  // stored for it have to survive, as the file is checked to show.
  cache.updateProtocols({"http-get"}, *tcl);
  cache.updateContainers({"mkv", "ts"}, *unsupported);
  // This access returns the raw texts as JSON, whereas codecsForPlayerDevice turns them into codec
  // objects.
  EXPECT_EQ(cache.cachedValueForPlayerDeviceWithName("Unsupported", "codecs"),
            nlohmann::json({"3/3/3"}));
  EXPECT_EQ(cache.protocolsForPlayerDevice(*tcl), std::vector<std::string>{"http-get"});

  cache.writeCache();
  const auto file = resources.pathForResourceInLibrary("CodecCache", "plist");
  // A missing file becomes an empty text, so the header check fails with a clear message.
  const auto bytes = paths::readFile(file).value_or("");
  // A binary property list begins with these eight bytes; an XML one would not.
  EXPECT_EQ(bytes.substr(0, 8), "bplist00");
  // libplist's own tool reads it back.
  const auto xml = file.string() + ".xml";
  // Needs plistutil on the machine that runs the tests. A failure ends the test here, as there
  // would be no XML to search.
  ASSERT_EQ(test::runShell("plistutil -i '" + file.string() + "' -o '" + xml + "'").status, 0);
  const auto text = paths::readFile(xml).value_or("");
  EXPECT_NE(text.find("<key>Unsupported</key>"), std::string::npos);
  EXPECT_NE(text.find("<string>3/3/3</string>"), std::string::npos);
  auto back = plist::readFile(file);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["TCLTV"]["protocols"], nlohmann::json({"http-get"}));
  // The invalid text "bad" is still in the file. It is skipped when codecs are read but not
  // removed from the cached data.
  EXPECT_EQ((*back)["TCLTV"]["codecs"], stored["TCLTV"]["codecs"]);
  EXPECT_EQ((*back)["Unsupported"]["containers"], nlohmann::json({"mkv", "ts"}));
}

// Holds only while nothing has filled the shared cache or stored a list for it, so it cannot
// follow the test above in the same process.
TEST(PlayerCapabilitiesCacheTest, NoStoredListGivesAnEmptyCache) {
  auto& cache = KSTNPlayerCapabilitiesCache::sharedPlayerCapabilitiesCache();
  auto tcl = std::make_shared<KSTNRendererDevice>();
  tcl->setManufacturer("TCL");
  EXPECT_TRUE(cache.codecsForPlayerDevice(*tcl).empty());
  EXPECT_FALSE(cache.containersForPlayerDevice(*tcl));
  EXPECT_FALSE(cache.cachedValueForPlayerDeviceWithName("TCLTV", "codecs"));
}

}  // namespace
}  // namespace kst
