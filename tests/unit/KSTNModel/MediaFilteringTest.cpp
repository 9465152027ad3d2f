/*
 * Checks which devices can play which media items, how the best of several resources is chosen,
 * and how item lists are narrowed by device and by search text. The filtering object is shared by
 * the whole process: registering a device enters it under its codecs and records its uuid in the
 * order of last use, and lookups and list filters then work from that registry. Fixture tests
 * register through reg so that TearDown can undo it. The rule tests have no fixture, so whatever
 * they change in the shared object they must put back themselves.
 */
#include <gtest/gtest.h>

#include "KSTNModel/KSTNCodec.h"
#include "KSTNModel/KSTNMediaFiltering.h"
#include "KSTNModel/KSTNRendererDevice.h"
#include "LogCapture.h"
#include "platform/Paths.h"
#include "platform/Settings.h"

namespace kst {
namespace {

using DevicePtr = std::shared_ptr<KSTNRendererDevice>;

// A phone or tablet of the host platform.
class HostDevice : public KSTNRendererDevice {
 public:
  // This override is what makes the record a host device; the title test depends on it.
  int deviceType() const override { return kDeviceTypeHostPlatform; }
};

DevicePtr device(const std::string& uuid, std::vector<std::string> codecs,
                 std::vector<std::string> containers = {}) {
  auto d = std::make_shared<KSTNRendererDevice>();
  d->setUuid(uuid);
  // The title test relies on this form: uuid T1 gives the name TV T1.
  d->setFriendlyName("TV " + uuid);
  d->setSupportedCodecs(KSTNCodec::codecsArrayWithArray(codecs));
  // Containers are stored with the letter case given, which matters to the filter test with its
  // upper-case MKV.
  d->setSupportedContainers(std::move(containers));
  d->setSupportedProtocols({"http-get"});
  return d;
}

// The codec is a server string of three numbers. By the cases of the ordering test the first is
// the video codec and the last the container.
std::shared_ptr<KSTNMediaItemResource> resource(int64_t w, int64_t h, int64_t bitrate,
                                                const std::string& codec,
                                                const std::string& uri = "") {
  auto r = std::make_shared<KSTNMediaItemResource>();
  r->setWidth(w);
  r->setHeight(h);
  r->setBitrate(bitrate);
  r->setCodec(codec);
  r->setUri(uri);
  return r;
}

// With an empty rs the item has no resource at all, as the folder and the items of the search test
// do.
std::shared_ptr<KSTNMediaItem> item(const std::string& title,
                                    std::vector<std::shared_ptr<KSTNMediaItemResource>> rs,
                                    KSTNMediaType type = KSTNMediaTypeVideo) {
  auto i = std::make_shared<KSTNMediaItem>();
  i->setTitle(title);
  i->setMediaType(type);
  for (auto& r : rs) i->addResource(r);
  return i;
}

// Every test leaves the process-wide registry as it found it.
class MediaFilteringTest : public ::testing::Test {
 protected:
  KSTNMediaFiltering& filtering = KSTNMediaFiltering::sharedKSTNMediaFiltering();
  // Holds the devices until TearDown, even if the test body has dropped its own pointers.
  std::vector<DevicePtr> registered;
  void reg(const DevicePtr& d) {
    filtering.registerPlayerDevice(d);
    registered.push_back(d);
  }
  // Some tests unregister devices themselves, so this may name a device that is already gone, and
  // unregisterPlayerDevice has to accept that. The final check finds a device registered without
  // reg and left behind, which would break the test that needs an empty registry.
  void TearDown() override {
    for (const auto& d : registered) filtering.unregisterPlayerDevice(d);
    EXPECT_TRUE(filtering.playableCodecs().empty());
  }
};

TEST_F(MediaFilteringTest, RegistrationFollowsTheOrderOfLastUse) {
  auto a = device("A", {"1/1/1"}), b = device("B", {"1/1/1"}), c = device("C", {"2/2/2"});
  for (const auto& d : {a, b, c}) reg(d);  // new: appended to the list and to KnownPlayerDevices
  const auto stored = Settings::standard().object("KnownPlayerDevices");
  ASSERT_TRUE(stored);
  // An exact comparison, so it holds only if no uuid was known before these three registrations.
  EXPECT_EQ(*stored, nlohmann::json({"A", "B", "C"}));
  // Written at once, not only at the next coalesced write.
  EXPECT_NE(paths::readFile(Settings::standard().file()).value_or("").find("\"C\""),
            std::string::npos);
  for (const auto& d : {a, b, c}) filtering.unregisterPlayerDevice(d);

  // These calls can bypass reg because all three devices are already noted for TearDown.
  filtering.registerPlayerDevice(a);
  filtering.registerPlayerDevice(b);
  filtering.registerPlayerDevice(c);
  EXPECT_EQ(filtering.playerDevices(), (KSTNMediaFiltering::Devices{a, b, c}));
  filtering.unregisterPlayerDevice(a);
  filtering.unregisterPlayerDevice(c);
  // The known order is still A, B, C, so c returns to its place behind b.
  filtering.registerPlayerDevice(c);
  EXPECT_EQ(filtering.playerDevices(), (KSTNMediaFiltering::Devices{b, c}));
  filtering.registerPlayerDevice(a);  // first in KnownPlayerDevices: goes first
  EXPECT_EQ(filtering.playerDevices(), (KSTNMediaFiltering::Devices{a, b, c}));

  // Moves C to the front of both the live list and the known uuids, and the others keep their
  // order: A, B, C becomes C, A, B.
  filtering.setLastUsedPlayerDevice(c);
  EXPECT_EQ(filtering.playerDevices(), (KSTNMediaFiltering::Devices{c, a, b}));
  EXPECT_EQ(filtering.knownUUIDs(), (std::vector<std::string>{"C", "A", "B"}));
  EXPECT_EQ(filtering.playerDevicesCapableOfPlayingCodec(KSTNCodec::codecWithServerString("1/1/1")),
            (KSTNMediaFiltering::Devices{a, b}));
  EXPECT_EQ(filtering.playerDevicesOfType(1).size(), 3u);  // the renderers, whatever is asked

  // Unregistering keeps the uuid; a device's last codec takes its key with it.
  filtering.unregisterPlayerDevice(c);
  EXPECT_EQ(filtering.knownUUIDs().front(), "C");
  EXPECT_FALSE(filtering.playableCodecs().count(KSTNCodec::codecWithServerString("2/2/2")));
  // A codec without a key yields an empty list, not an error.
  EXPECT_TRUE(
      filtering.playerDevicesCapableOfPlayingCodec(KSTNCodec::codecWithServerString("2/2/2"))
          .empty());
}

TEST_F(MediaFilteringTest, UpdateMovesADeviceToItsNewCodecs) {
  auto a = device("U1", {"1/1/1"});
  reg(a);
  a->setSupportedCodecs(KSTNCodec::codecsArrayWithArray({"3/3/3"}));
  // The registry is told of the new codecs here. It has to drop the device from 1/1/1 as well as
  // enter it under 3/3/3, or the old codec would still count as playable.
  filtering.updatePlayerDevice(a);
  EXPECT_FALSE(
      filtering.codecListContainsPlayableCodec({KSTNCodec::codecWithServerString("1/1/1")}));
  // One playable codec is enough: 9/9/9 has no device, but 3/3/3 does.
  EXPECT_TRUE(filtering.codecListContainsPlayableCodec(
      {KSTNCodec::codecWithServerString("9/9/9"), KSTNCodec::codecWithServerString("3/3/3")}));
}

TEST_F(MediaFilteringTest, WithoutDevicesEverythingPasses) {
  // ASSERT ends the test at once, since the checks below mean nothing while a device is
  // registered.
  ASSERT_TRUE(filtering.playableCodecs().empty());
  KSTNMediaItemList list;
  list.addItem(item("a", {resource(1, 1, 1, "5/5/5")}));
  list.addItem(item("b", {}));
  filtering.filterForCurrentDevices(&list);
  // With nothing to filter for, even item b, which has no resource, stays in the list.
  EXPECT_EQ(*list.deviceMediaItemList(), list.mediaItemList());
  auto first = resource(640, 480, 1, "5/5/5");
  // No codec is ruled out without devices, so size alone decides: 640 is wider than 320.
  EXPECT_EQ(filtering.bestResource({resource(320, 240, 1, "5/5/5"), first}), first);
  EXPECT_FALSE(filtering.bestResource({}));
}

TEST_F(MediaFilteringTest, ResourceOrder) {
  // The criteria apply in the order of the rows: width, height, lower bit rate, container 1, video
  // codec 1. Each row but the last lets a later criterion favour the worse resource, so a swapped
  // order fails. For example, 1920 by 1 beats 1280 by 1000 despite its higher bit rate.
  struct Case {
    const char* name;
    std::shared_ptr<KSTNMediaItemResource> better, worse;
  } cases[] = {
      {"wider", resource(1920, 1, 9, "0/0/0"), resource(1280, 1000, 1, "1/1/1")},
      {"taller", resource(10, 720, 9, "0/0/0"), resource(10, 480, 1, "1/1/1")},
      {"smaller bit rate", resource(10, 10, 1000, "0/0/0"), resource(10, 10, 2000, "1/1/1")},
      {"container 1", resource(10, 10, 5, "0/0/1"), resource(10, 10, 5, "1/0/2")},
      {"video codec 1", resource(10, 10, 5, "1/0/2"), resource(10, 10, 5, "2/0/2")},
  };
  for (const auto& c : cases) {
    // Both input orders are tried, so the winner cannot simply be the one that came first.
    EXPECT_EQ(KSTNMediaFiltering::sortedResources({c.worse, c.better}).front(), c.better) << c.name;
    EXPECT_EQ(KSTNMediaFiltering::sortedResources({c.better, c.worse}).front(), c.better) << c.name;
  }
}

TEST_F(MediaFilteringTest, BestResourceForDevices) {
  auto tv = device("BR1", {"1/1/1", "2/2/2"});
  reg(tv);
  // Same size, so the lower bit rate puts cheap ahead of dear.
  auto cheap = resource(1280, 720, 1000, "1/1/1"), dear = resource(1280, 720, 2000, "2/2/2");
  auto big = resource(1920, 1080, 5000, "7/7/7");  // larger, but nobody plays it
  EXPECT_EQ(filtering.bestResource({dear, big, cheap}), cheap);
  EXPECT_EQ(KSTNMediaFiltering::bestResource({dear, big, cheap}, tv), cheap);
  // Without a playable resource, or without a device, the result is null and not the largest
  // resource.
  EXPECT_FALSE(KSTNMediaFiltering::bestResource({big}, tv));
  EXPECT_FALSE(KSTNMediaFiltering::bestResource({big}, nullptr));
  // An empty codec list sets no limit: the larger resource wins although its codec is not named by
  // any device.
  auto noCodecs = device("BR2", {});
  EXPECT_EQ(KSTNMediaFiltering::bestResource({cheap, big}, noCodecs),
            big);  // first of the sorted list

  auto movie = item("Movie", {big, dear});
  // The item's own lookup also heeds the registered devices: big is passed over and dear is the
  // one left that the TV plays.
  EXPECT_EQ(movie->bestResource(), dear);
  EXPECT_EQ(movie->bestResourceForPlayerDevice(tv), dear);
  EXPECT_TRUE(KSTNMediaFiltering::canPlayMediaItem(*movie, *tv));
  EXPECT_FALSE(KSTNMediaFiltering::canPlayMediaItem(*item("x", {big}), *tv));
  EXPECT_EQ(filtering.playerDevicesCapableOfPlayingMediaItem(*movie),
            (KSTNMediaFiltering::Devices{tv}));
}

TEST_F(MediaFilteringTest, FilterListsByCodecExtensionAndDLNA) {
  auto tv = device("F1", {"1/1/1"}, {"mp4", "MKV"});
  reg(tv);
  auto playable = item("playable", {resource(1, 1, 1, "1/1/1", "http://h/a.avi")});
  // The codec is not one the TV plays, so only the mp4 extension can let this item in.
  auto byExtension = item("by extension", {resource(1, 1, 1, "9/9/9", "http://h/b.mp4")});
  auto byType = item("by type", {resource(1, 1, 1, "9/9/9", "http://h/c")});
  // The address of this item has no extension, so its container has to come from the content type,
  // with the parameters after the semicolon ignored.
  byType->mainResource()->setContentType("video/mp4; codecs=avc1");
  auto folder = item("folder", {}, KSTNMediaTypeContainer);
  KSTNMediaItemList list;
  for (const auto& i : {playable, byExtension, byType, folder}) list.addItem(i);

  struct Case {
    // 0 selects by codec, 1 by container, and 2 lets every item through, even the folder without
    // withContainers. An unknown value such as 7 leaves nothing.
    int32_t filterBy;
    bool withContainers;
    KSTNMediaItemList::Items expected;
  } cases[] = {
      {0, false, {playable}},
      {0, true, {playable, folder}},
      {1, false, {byExtension, byType}},  // keys are matched lower-cased: "MKV" matches nothing
      {2, false, {playable, byExtension, byType, folder}},
      {7, false, {}},
  };
  for (const auto& c : cases) {
    list.setFilterBy(c.filterBy);
    // Replaces the device list on each pass; the full list stays intact, so the cases do not build
    // on one another.
    filtering.filterForCurrentDevices(&list, c.withContainers);
    EXPECT_EQ(*list.deviceMediaItemList(), c.expected) << c.filterBy << c.withContainers;
  }
  // The last argument takes the same values as filterBy: the item passes by container (1) but not
  // by codec (0).
  EXPECT_EQ(filtering.playerDevicesCapableOfPlayingMediaItem(*byExtension, 1),
            (KSTNMediaFiltering::Devices{tv}));
  EXPECT_TRUE(filtering.playerDevicesCapableOfPlayingMediaItem(*byExtension, 0).empty());
  // Checked against a single device, .mkv does match the container MKV, unlike in the list filter
  // above.
  EXPECT_TRUE(KSTNMediaFiltering::CanPlayMediaItemByExt(
      *item("m", {resource(1, 1, 1, "1/1/1", "http://h/m.mkv")}), tv));
  EXPECT_FALSE(KSTNMediaFiltering::CanPlayMediaItemByExt(*playable, tv));

  KSTNMediaItemList::Items visited;
  // The list still carries filterBy 7 from the last case, yet playable is visited: this walk goes
  // by the device's codecs and does not heed that setting. The folder is passed on as well.
  KSTNMediaFiltering::filterMediaList(list, *tv, true,
                                      [&](const auto& i, size_t, bool&) { visited.push_back(i); });
  EXPECT_EQ(visited, (KSTNMediaItemList::Items{playable, folder}));
  visited.clear();
  KSTNMediaFiltering::filterMediaList(list, *tv, true, [&](const auto& i, size_t, bool& stop) {
    visited.push_back(i);
    stop = true;
  });
  EXPECT_EQ(visited.size(), 1u);
}

TEST(MediaFilteringRulesTest, ContainerForMimeType) {
  // Letter case is ignored, and the named types give mp3 and mov. Otherwise the result is the part
  // after the first slash, up to the next slash or semicolon: application/a/b gives a. Without a
  // slash it is empty.
  struct Case {
    const char* type;
    const char* container;
  } cases[] = {{"AUDIO/MPEG", "mp3"},
               {"video/QuickTime", "mov"},
               {"video/mp4;codecs=avc1", "mp4"},
               {"video/mp4", "mp4"},
               {"video/x-matroska", "x-matroska"},
               {"application/a/b", "a"},
               {"text", ""},
               {"", ""}};
  for (const auto& c : cases)
    EXPECT_EQ(KSTNMediaFiltering::ContainerForMimeType(c.type), c.container) << c.type;

  // The key is in upper case and the lookup in lower case, so the two must match regardless of
  // case. An extension not in the list gives 0/0/0.
  KSTNMediaFiltering::sharedKSTNMediaFiltering().setContainersList(
      {{"MKV", KSTNCodec::codecWithServerString("4/4/4")}});
  EXPECT_EQ(KSTNMediaFiltering::CodecForExtension("mkv")->serverString(), "4/4/4");
  EXPECT_EQ(KSTNMediaFiltering::CodecForExtension("mp4")->serverString(), "0/0/0");
  // The containers belong to the shared object, so they are emptied again for later tests.
  KSTNMediaFiltering::sharedKSTNMediaFiltering().setContainersList({});
  EXPECT_EQ(KSTNMediaFiltering::CodecForExtension("mkv")->serverString(), "0/0/0");
}

TEST(MediaFilteringRulesTest, ContainerOfAResource) {
  // The extension in the address goes before the content type: video/mp4 with a.mkv gives mkv. The
  // extension is lower-cased and the query is cut off, and the content type decides only where
  // there is no extension.
  struct Case {
    const char* contentType;
    const char* uri;
    const char* container;
  } cases[] = {{"video/mp4", "http://h/a.MP4", "mp4"},
               {"video/mp4", "http://h/a", "mp4"},
               {"video/mp4", "http://h/a.mkv", "mkv"},
               {"", "http://h/a.avi?x=1", "avi"},
               {"", "not a url", ""},
               {"audio/mpeg", "http://h/s.mp3", "mp3"}};
  // The item itself stays empty, as the answer depends on the resource passed in.
  KSTNMediaItem i;
  for (const auto& c : cases) {
    KSTNMediaItemResource r;
    r.setContentType(c.contentType);
    r.setUri(c.uri);
    EXPECT_EQ(i.containerForResource(r), c.container) << c.contentType << " " << c.uri;
  }
}

TEST(MediaFilteringRulesTest, PhotoResourceBySize) {
  auto photo = [](const std::string& pn, int64_t size) {
    auto r = std::make_shared<KSTNMediaItemResource>();
    r->setDLNA_PN(pn);
    r->setSize(size);
    return r;
  };
  // The size tag is the part after the underscore. No photo here is tagged MED, and a request for
  // it ends at JPEG_SM, while an unknown tag such as HUGE falls back to index 0.
  const KSTNMediaFiltering::Resources tagged = {photo("JPEG_LRG", 9), photo("JPEG_SM", 3),
                                                photo("JPEG_TN", 1)};
  // Without tags the file size decides. A size of 0 counts as unknown and is skipped, so LRG picks
  // the first 200, at index 2.
  const KSTNMediaFiltering::Resources untagged = {photo("", 0), photo("", 500), photo("", 200),
                                                  photo("", 200)};
  struct Case {
    const KSTNMediaFiltering::Resources* resources;
    std::string tag;
    int64_t index;
  } cases[] = {
      {&tagged, "MED", 1},
      {&tagged, "LRG", 0},
      {&tagged, "SM", 1},
      {&tagged, "TN", 2},
      {&tagged, "HUGE", 0},
      {&tagged, "", 0},
      {&untagged, "LRG", 2},  // smallest known size,
                              // first of equals
      {&untagged, "", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(KSTNMediaFiltering::indexOfResource(*c.resources, c.tag), c.index) << c.tag;
  const KSTNMediaFiltering::Resources med = {photo("JPEG_SM", 1), photo("PNG_MED", 1)};
  EXPECT_EQ(KSTNMediaFiltering::indexOfResource(med, std::string()), 1);
  EXPECT_EQ(KSTNMediaFiltering::findResource(tagged), tagged[0]);
  // This lookup has no fallback: where indexOfResource settles for index 1, it reports -1, and its
  // companion returns null.
  EXPECT_EQ(KSTNMediaFiltering::findResourceIndexWithDLNASize(tagged, std::string("MED")), -1);
  EXPECT_FALSE(KSTNMediaFiltering::findResourceWithDLNASize(tagged, std::string("MED")));
  // A name with a second underscore does not match, although it ends in _TN.
  EXPECT_EQ(
      KSTNMediaFiltering::findResourceIndexWithDLNASize({photo("A_B_TN", 1)}, std::string("TN")),
      -1);
  // An empty list also gives 0, which is no valid index there, so callers must check for an empty
  // list first. findResource returns null instead.
  EXPECT_EQ(KSTNMediaFiltering::indexOfResource({}, std::string("LRG")), 0);
  EXPECT_FALSE(KSTNMediaFiltering::findResource({}, std::string("LRG")));
}

TEST(MediaFilteringRulesTest, Titles) {
  auto phone = std::make_shared<HostDevice>();
  phone->setFriendlyName("Phone");
  auto tv = device("T1", {});
  struct Case {
    // Plain pointers into phone and tv, which stay alive until the loop is done.
    KSTNPlayerDevice* device;
    // Types 1 and 2 add AirPlay to the name of a host device. 257, which is 256 plus 1, is treated
    // like 1. The renderer keeps its plain name even for type 1.
    int32_t type;
    const char* title;
  } cases[] = {{phone.get(), 4, "Phone"},
               {phone.get(), 1, "Phone or AirPlay"},
               {phone.get(), 2, "Phone or AirPlay"},
               {phone.get(), 257, "Phone or AirPlay"},
               {phone.get(), 8, "Phone"},
               {tv.get(), 1, "TV T1"}};
  for (const auto& c : cases)
    EXPECT_EQ(KSTNMediaFiltering::titleOfPlayerDevice(
                  *c.device, *item("i", {}, static_cast<KSTNMediaType>(c.type))),
              c.title);
}

TEST(MediaFilteringRulesTest, Search) {
  KSTNMediaItemList list;
  auto rock = item("Rock song", {}), jazz = item("Jazz tune", {}), pop = item("Pop", {});
  for (const auto& i : {rock, jazz, pop}) list.addItem(i);
  // The search runs over this device list and not the full one, so Pop is not found although the
  // full list has it.
  list.setDeviceMediaItemList(KSTNMediaItemList::Items{rock, jazz});
  auto inTitle = [](const std::string& word, const KSTNMediaItem& i) {
    // find succeeds for an empty word in any title, so the empty check keeps a gap in the query
    // from matching everything.
    return !word.empty() && i.title()->find(word) != std::string::npos;
  };
  // An empty query returns the whole device list, a missing one returns nothing. One matching word
  // is enough, and results keep the list's order: tune song gives rock before jazz.
  struct Case {
    std::optional<std::string> query;
    KSTNMediaItemList::Items expected;
  } cases[] = {{"", {rock, jazz}}, {std::nullopt, {}},          {"Jazz", {jazz}},
               {"Pop", {}},        {"tune song", {rock, jazz}}, {"x  song", {rock}}};
  for (const auto& c : cases) {
    list.filterMatchingQuery(c.query, inTitle);
    EXPECT_EQ(*list.searchMediaItemList(), c.expected) << c.query.value_or("(none)");
  }
}

TEST(MediaFilteringRulesTest, ProgrammingErrorsRaise) {
  auto& f = KSTNMediaFiltering::sharedKSTNMediaFiltering();
  KSTNMediaItemList withNull;
  // Puts the null straight into the underlying vector, without going through addItem.
  withNull.mediaItemList().push_back(nullptr);
  const KSTNMediaFiltering::Resources nullFirst = {nullptr};
  auto tv = device("E1", {"1/1/1"});
  f.registerPlayerDevice(tv);  // the list check comes after "nothing registered"
  // Name and reason are compared letter by letter, and the name can differ from the method called:
  // indexOfResource reports indexOfBestIDevicePhotoResource. A missing size raises even for an
  // empty list, where a given size would return 0.
  struct Case {
    std::function<void()> call;
    const char* name;
    const char* reason;
  } cases[] = {
      {[&] { f.filterForCurrentDevices(nullptr); }, "KSTNMediaFiltering:filterForCurrentDevice",
       "mediaItemList not conforms to protocol KSTNMediaItemListProto"},
      {[&] { f.filterForCurrentDevices(&withNull); }, "KSTNMediaFiltering:filterForCurrentDevice",
       "mediaItemList objects not conforms to protocol KSTNMediaItemProto"},
      {[&] { f.bestResource(nullFirst); }, "KSTNMediaFiltering:bestResource",
       "mediaResourceList objects doesn't conform to protocol KSTNMediaResourceProto"},
      {[&] { KSTNMediaFiltering::bestResource(nullFirst, tv); }, "KSTNMediaFiltering:bestResource",
       "mediaResourceList objects doesn't conform to protocol KSTNMediaResourceProto"},
      {[&] { KSTNMediaFiltering::indexOfResource(nullFirst, std::string("TN")); },
       "KSTNMediaFiltering:indexOfBestIDevicePhotoResource",
       "mediaResourceList objects not conforms to protocol KSTNMediaResourceProto"},
      {[&] { KSTNMediaFiltering::indexOfResource({}, std::nullopt); },
       "KSTNMediaFiltering:indexOfBestIDevicePhotoResource", "size argument cannot be nil!"},
      {[&] { KSTNMediaFiltering::findResourceIndexWithDLNASize({}, std::nullopt); },
       "KSTNMediaFiltering:findResourceIndexWithDLNASize", "size argument cannot be nil!"},
      {[&] { KSTNMediaFiltering::findResource(nullFirst, std::string("TN")); },
       "KSTNMediaFiltering:bestIDevicePhotoResource",
       "mediaResourceList objects not conforms to protocol KSTNMediaResourceProto"},
      {[&] { KSTNMediaFiltering::filterMatchingQuery(nullptr, "q", nullptr); },
       "KSTNMediaFiltering:filterMatchingQuery",
       "mediaItemList not conforms to protocol KSTNMediaItemListProto"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      // Records the failure and carries on, so the remaining cases and the unregistering at the
      // end still run.
      ADD_FAILURE() << "no exception: " << c.name;
    } catch (const KSTNMediaFilteringException& e) {
      EXPECT_EQ(e.name(), c.name);
      EXPECT_EQ(e.reason(), c.reason);
    }
  }
  EXPECT_FALSE(withNull.deviceMediaItemList());  // nothing changed before the exception
  // There is no TearDown here, and a device left behind would fail the empty-registry check of the
  // fixture tests.
  f.unregisterPlayerDevice(tv);
}

}  // namespace
}  // namespace kst
