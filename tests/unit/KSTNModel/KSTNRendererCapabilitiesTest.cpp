// The capability tables, per family, from the built-in list.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "KSTNModel/KSTNRendererCapabilitiesManager.h"
#include "KSTNModel/KSTNRendererUPnPActions.h"
#include "LogCapture.h"
#include "platform/PropertyList.h"
#include "support/TestEnvironment.h"

namespace kst {
namespace {

// A manager whose tables are those of the built-in list. Its constructor may already have applied
// a stored resource, so the list is applied explicitly to give known tables. The checks are
// EXPECTs because the function returns a value, which rules out ASSERT.
std::shared_ptr<KSTNRendererCapabilitiesManager> builtInManager() {
  auto manager = std::make_shared<KSTNRendererCapabilitiesManager>();
  const std::string text = KSTNRendererCapabilitiesManager::standardCapabilities();
  EXPECT_FALSE(text.empty()) << "the built-in list is a bundled resource";
  EXPECT_TRUE(manager->setDevicesListFromData(text));
  return manager;
}

// Sets only the alias and, if given, the model name, the two things the table lookups here are
// tested with.
std::shared_ptr<KSTNRendererDevice> deviceWithAlias(const std::string& alias,
                                                    std::optional<std::string> model = {}) {
  auto d = std::make_shared<KSTNRendererDevice>();
  d->setAlias(alias);
  d->setModelName(std::move(model));
  return d;
}

TEST(KSTNRendererCapabilitiesTest, BuiltInListHoldsEveryTable) {
  const auto list = plist::parse(KSTNRendererCapabilitiesManager::standardCapabilities());
  ASSERT_TRUE(list);
  EXPECT_FALSE(list->contains("version"));
  // The number of entries per table in the bundled list. Adding or removing a family there means
  // changing the number here.
  const std::pair<const char*, size_t> sizes[] = {
      {"Aliases", 67},
      {"AliasesByManufacturer", 4},
      {"SequenceDescriptions", 4},
      {"RendererSequences", 21},
      {"RendererCapabilities", 18},
      {"RendererWorkarounds", 16},
      {"ActionResponseTimeouts", 5},
      {"ExtensionMappings", 3},
      {"ContentTypeMappings", 3},
      {"KeyValueSettings", 2},
  };
  for (const auto& [key, size] : sizes) EXPECT_EQ((*list)[key].size(), size) << key;
  // Also catches a table that is added to the list but not to the sizes above.
  EXPECT_EQ(list->size(), std::size(sizes));

  auto manager = builtInManager();
  // As many as in the parsed list, so the loader skipped none of its patterns as malformed.
  EXPECT_EQ(manager->aliases().size(), 67u);
  EXPECT_EQ(manager->aliasesByManufacturer().size(), 4u);
}

TEST(KSTNRendererCapabilitiesTest, CapabilityStringsGiveTheirBits) {
  // The names combine as bits. VOLUME is 1 and MUTE 64. SEEK_TRANS and SEEK_PAUSED give 6
  // together, and SEEK stands for all three seek bits, 14, which leaves 8 for SEEK_PLAYING. In the
  // first row 1 + 64 + 8 is 73, and PAUSE and SHOW_POSITION add the remaining 48 to make 121.
  // Unknown names are passed over without spoiling the others.
  const std::pair<const char*, uint32_t> cases[] = {
      {"VOLUME,MUTE,PAUSE,SEEK_PLAYING,SHOW_POSITION", 121},
      {"SEEK", 14},
      {"", 0},
      {"SEEK_TRANS,SEEK_PAUSED", 6},
      {"VOLUME, MUTE", 1},  // no spaces in the list: " MUTE" names nothing
      {"FLY,VOLUME", 1},
  };
  for (const auto& [names, bits] : cases)
    EXPECT_EQ(KSTNRendererCapabilityList::bitsForCapabilityString(names), bits) << names;

  // The media types are numbers: 1 is video, 2 audio and 4 photo, and a stream adds 256, so
  // VideoStream is 257 and AudioStream 258.
  KSTNRendererCapabilityList entry({{"Video", "VOLUME,MUTE"},
                                    {"MaxVolume", "40"},
                                    {"AudioStream", "VOLUME"},
                                    {"VideoStream", 7}});
  // VOLUME and MUTE, 1 + 64.
  EXPECT_EQ(entry.getCapabilitiesForMediaType(1), 65u);
  EXPECT_EQ(entry.getCapabilitiesForMediaType(258), 1u);
  EXPECT_EQ(entry.getCapabilitiesForMediaType(257), 0u);  // not a text
  // The entry has no "Audio", and "AudioStream" does not stand in for it.
  EXPECT_EQ(entry.getCapabilitiesForMediaType(2), 0u);
  // "VideoStream" is counted although its value is unusable; it merely gives no bits.
  EXPECT_EQ(entry.actionsList().size(), 3u);  // MaxVolume names no media type
}

TEST(KSTNRendererCapabilitiesTest, CapabilitiesByModelNameBeforeAlias) {
  auto manager = builtInManager();
  // The two WDTV rows share an alias and differ only in the model: the Hub's own entry gives 65
  // (volume and mute) for audio streams, while the other model falls back to the alias entry with
  // 1 (volume). Likewise 127 is 121 plus the two seek bits worth 6, and LGDLNATV's 113 is 121
  // without the 8 for seeking while playing.
  struct {
    std::string alias;
    std::optional<std::string> model;
    uint32_t video, audio, photo, audioStream;
  } cases[] = {
      {"SamsungTV", "UE40ES6100", 121, 121, 0, 65},
      {"WDTV", "WD TV Live Hub", 127, 127, 0, 65},  // the single model's own entry
      {"WDTV", "WD TV Live", 127, 127, 0, 1},
      {"LGDLNATV", std::nullopt, 121, 113, 0, 65},
      {"Proximus", std::nullopt, 127, 127, 0, 65},
  };
  for (const auto& c : cases) {
    auto d = deviceWithAlias(c.alias, c.model);
    auto caps = manager->getCapabilitiesForDevice(*d);
    ASSERT_TRUE(caps) << c.alias;
    EXPECT_EQ(caps->getCapabilitiesForMediaType(1), c.video) << c.alias << c.model.value_or("");
    EXPECT_EQ(caps->getCapabilitiesForMediaType(2), c.audio) << c.alias;
    EXPECT_EQ(caps->getCapabilitiesForMediaType(4), c.photo) << c.alias;
    EXPECT_EQ(caps->getCapabilitiesForMediaType(258), c.audioStream)
        << c.alias << c.model.value_or("");
  }
  // A family missing from a table gives no value, not an empty object, so callers must check each
  // result before using it.
  auto unknown = deviceWithAlias("NoSuchFamily");
  EXPECT_FALSE(manager->getCapabilitiesForDevice(*unknown));
  EXPECT_FALSE(manager->getSequencesForDevice(*unknown));
  EXPECT_FALSE(manager->getWorkaroundsForDevice(*unknown));
  EXPECT_FALSE(manager->getResponseTimeoutsForDevice(*unknown));
  EXPECT_FALSE(manager->keyValueSettingsForDevice(*unknown));
}

TEST(KSTNRendererCapabilitiesTest, SequencesPerTransition) {
  auto manager = builtInManager();
  using Seq = std::vector<std::string>;
  // The step lists that the rows expect. The steps are names in playing order, and the tables
  // refer to a whole list by a name of its own.
  const Seq stop{"Stop", "SetURI"}, reset{"Stop", "Reset", "SetURI"}, standard{"SetURI"},
      plusPlay{"SetURI", "Play"};
  constexpr int32_t kVideo = 1, kAudio = 2, kPhoto = 4, kVideoStream = 257, kPlaying = 0,
                    kPaused = 1;
  // Each row asks which steps lead from the current item, in its playing or paused state, to the
  // requested media type. A combination without an entry of its own falls back to the family's
  // "Default".
  struct {
    const char* alias;
    int32_t current, state, requested;
    Seq expected;
  } cases[] = {
      {"XBMC", kPhoto, kPlaying, kPhoto, reset},
      {"XBMC", kPhoto, kPaused, kPhoto, reset},  // no table for a paused image: "Default"
      {"XBMC", kVideo, kPlaying, kAudio, stop},
      {"XBMC", kVideoStream, kPaused, kVideo, standard},
      {"Rygel", kVideo, kPlaying, kVideo, stop},
      {"Rygel", kAudio, kPaused, kPhoto, stop},
      {"PopcornHour", kPhoto, kPlaying, kPhoto, standard},
      {"PhilipsTV", kVideo, kPlaying, kVideo, stop},
      {"PhilipsTV", 0, kPlaying, kVideo, standard},  // no current item: "Default"
      {"Proximus", kAudio, kPaused, kAudio, plusPlay},
      {"WDTV", kVideo, kPaused, kPhoto, stop},
  };
  for (const auto& c : cases) {
    // The device made here is gone after this statement; the sequences object is used on its own
    // afterwards.
    auto sequences = manager->getSequencesForDevice(*deviceWithAlias(c.alias));
    ASSERT_TRUE(sequences) << c.alias;
    EXPECT_EQ(sequences->sequenceForTransitionFromMediaItem(c.current, c.state, c.requested),
              c.expected)
        << c.alias << " " << c.current << "/" << c.state << "/" << c.requested;
  }
  // LGDLNATV names its own reset steps, which leave out "Reset", whereas XBMC gets the general
  // ones.
  auto lg = manager->getSequencesForDevice(*deviceWithAlias("LGDLNATV"));
  EXPECT_EQ(lg->resetSequence(), stop);
  EXPECT_EQ(manager->getSequencesForDevice(*deviceWithAlias("XBMC"))->resetSequence(),
            reset);  // no "Reset": default

  // Broken tables fall back, never crash.
  KSTNRendererSequences broken({{"Default", "Missing"}, {"PlayingVideo", {{"Video", 3}}}},
                               {{"Stop", {"Stop"}}});
  // The entry for video after playing video is the number 3 and not a name, and "Default" names a
  // sequence that does not exist. Neither leads to a list of steps, so there is no value.
  EXPECT_EQ(broken.sequenceForTransitionFromMediaItem(kVideo, kPlaying, kVideo), std::nullopt);
  // The one sequence that does exist, "Stop", is not picked as a substitute.
  EXPECT_EQ(broken.resetSequence(), std::nullopt);
}

TEST(KSTNRendererCapabilitiesTest, ResponseTimeoutsAndActionNames) {
  auto manager = builtInManager();
  auto lg = manager->getResponseTimeoutsForDevice(*deviceWithAlias("LGDLNATV"));
  ASSERT_TRUE(lg);
  // The family raises three limits: 60 seconds for setting the address and for seeking, 30 for
  // playing. ActionStop and ActionUnknown show the same values as the defaults below, and a number
  // that is no action, 99, gets 10.
  const std::pair<int32_t, double> lgCases[] = {
      {ActionSetAVTransportURI, 60}, {ActionSeek, 60}, {ActionPlay, 30}, {ActionStop, 10},
      {ActionUnknown, 15},           {99, 10}};
  for (const auto& [action, seconds] : lgCases)
    EXPECT_EQ(lg->timeoutForAction(action), seconds) << action;
  // No value means the family has no timeouts of its own, and the defaults checked next are what
  // remains.
  EXPECT_FALSE(manager->getResponseTimeoutsForDevice(*deviceWithAlias("SamsungTV")));
  // The static defaults need no manager and no list.
  const std::pair<int32_t, double> defaults[] = {{ActionSetAVTransportURI, 15},
                                                 {ActionSeek, 15},
                                                 {ActionPlay, 10},
                                                 {ActionStop, 10},
                                                 {ActionUnknown, 15}};
  for (const auto& [action, seconds] : defaults)
    EXPECT_EQ(KSTNRendererUPnPActions::defaultTimeoutForAction(action), seconds) << action;

  // Numbers or numeric texts; 0, negative or garbage keep the default.
  KSTNRendererResponseTimeouts odd({{"ActionPlay", "45"},
                                    {"ActionStop", 0},
                                    {"ActionSeek", -3},
                                    {"ActionPause", "soon"},
                                    {"ActionGetMute", 2.9}});
  // A number written as text counts like a number.
  EXPECT_EQ(odd.timeoutForAction(ActionPlay), 45);
  // Zero would leave no time to answer, so the action's default of 10 applies. In the same way -3
  // for seeking gives 15 and "soon" for pausing gives 10.
  EXPECT_EQ(odd.timeoutForAction(ActionStop), 10);
  EXPECT_EQ(odd.timeoutForAction(ActionSeek), 15);
  EXPECT_EQ(odd.timeoutForAction(ActionPause), 10);
  // Fractions are cut off, not rounded: 2.9 becomes 2.
  EXPECT_EQ(odd.timeoutForAction(ActionGetMute), 2);

  EXPECT_EQ(KSTNRendererUPnPActions::nameForAction(ActionGetProtocolInfo), "ActionGetProtocolInfo");
  EXPECT_EQ(KSTNRendererUPnPActions::nameForAction(ActionUnknown), "ActionUnknown");
  // The optional second argument is appended after a colon.
  EXPECT_EQ(KSTNRendererUPnPActions::nameForAction(ActionPlay, std::string("retry")),
            "ActionPlay:retry");
  // Numbers outside the known actions give no name, on either side of the range; ActionUnknown is
  // a known value and does have one.
  EXPECT_EQ(KSTNRendererUPnPActions::nameForAction(14), std::nullopt);
  EXPECT_EQ(KSTNRendererUPnPActions::nameForAction(-2), std::nullopt);
}

TEST(KSTNRendererCapabilitiesTest, WorkaroundsAndSettingsPerFamily) {
  auto manager = builtInManager();
  // The SamsungTV row needs a family that has workarounds but lacks the one asked for, so that
  // false comes from the lookup in its list and not from a missing table.
  struct {
    const char* alias;
    const char* workaround;
    bool enabled;
  } cases[] = {
      {"SharpTV", "NoHTTPS", true},
      {"SharpTV", "nohttps", false},  // exact names only
      {"PhilipsTV", "JPEGSubsampling", true},
      {"Xbox360", "RestartProxyOnTransitioning", true},
      {"TCLTV", "DelayAfterStoppingImage", true},
      {"SamsungTV", "DontStopWhenAlreadyStopped", false},
  };
  for (const auto& c : cases) {
    auto w = manager->getWorkaroundsForDevice(*deviceWithAlias(c.alias));
    ASSERT_TRUE(w) << c.alias;
    EXPECT_EQ(w->isWorkaroundEnabled(c.workaround), c.enabled) << c.alias << " " << c.workaround;
  }
  EXPECT_EQ(manager->getWorkaroundsForDevice(*deviceWithAlias("PhilipsTV"))->workarounds().size(),
            9u);
  // The settings come back as the JSON object from the list, with numbers still numbers.
  EXPECT_EQ(manager->keyValueSettingsForDevice(*deviceWithAlias("LGDLNATV")),
            nlohmann::json({{"DelayAfterStoppingImage", 3}}));
  EXPECT_EQ(manager->keyValueSettingsForDevice(*deviceWithAlias("PanasonicTV")),
            nlohmann::json({{"UseProxy", 0}}));
}

TEST(KSTNRendererCapabilitiesTest, ExtensionAndContentTypeMappings) {
  auto manager = builtInManager();
  // The mapped extension is appended and the old one stays: photo.png becomes photo.png.jpg. An
  // upper-case extension such as .MOV is matched too, and the dot in the folder name /media.d does
  // not count as the start of an extension. Paths without a mapping come back unchanged.
  struct {
    const char* alias;
    const char* path;
    const char* mapped;
  } paths[] = {
      {"SamsungTV", "/media/photo.png", "/media/photo.png.jpg"},
      {"SamsungTV", "/media/clip.MOV", "/media/clip.MOV.mp4"},
      {"SamsungTV", "/media/song.mp3", "/media/song.mp3"},
      {"SamsungTV", "/media.d/noextension", "/media.d/noextension"},
      {"IPIMediaRenderer", "a/b.mp4", "a/b.mp4.avi"},
      {"SonyTV", "x.mp4", "x.mp4"},
      {"LGDLNATV", "x.png", "x.png"},
  };
  for (const auto& c : paths)
    EXPECT_EQ(manager->mappedPath(c.path, *deviceWithAlias(c.alias)), c.mapped) << c.alias;

  auto samsung = deviceWithAlias("SamsungTV");
  EXPECT_EQ(manager->mappedContentType("video/h264", *samsung), "video/avi");
  EXPECT_EQ(manager->mappedContentType("video/mkv", *samsung), "video/x-matroska");
  // A type without a mapping comes back as it was given, so the result alone does not tell whether
  // a mapping exists; isContentTypeMapped() does.
  EXPECT_EQ(manager->mappedContentType("video/mp4", *samsung), "video/mp4");
  EXPECT_TRUE(manager->isContentTypeMapped("video/dvd", *samsung));
  EXPECT_FALSE(manager->isContentTypeMapped("video/mp4", *samsung));

  // What getContentType() writes into its two outputs for SharpTV. The image/png row shows a type
  // without features: the type is passed through and the features are cleared to no value.
  struct {
    const char* type;
    const char* contentType;
    std::optional<std::string> features;
  } sharp[] = {
      {"video/quicktime", "video/mp4",
       "DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC_520;DLNA.ORG_OP=01;DLNA.ORG_FLAGS="
       "01700000000000000000000000000000"},
      {"audio/mp4a-latm", "audio/mp4", ""},
      {"audio/mpeg", "audio/mpeg",
       "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS="
       "01500000000000000000000000000000"},
      {"image/jpeg", "image/jpeg",
       "DLNA.ORG_PN=JPEG_LRG;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00f00000000000000000000000000000"},
      {"video/x-msvideo", "video/avi", "DLNA.ORG_OP=01"},
      {"image/png", "image/png", std::nullopt},
  };
  auto sharpTV = deviceWithAlias("SharpTV");
  for (const auto& c : sharp) {
    // Set to a text that no row expects, so an output that is not written fails the comparison.
    std::optional<std::string> type = "before", features = "before";
    manager->getContentType(type, features, c.type, *sharpTV);
    EXPECT_EQ(type, c.contentType) << c.type;
    EXPECT_EQ(features, c.features) << c.type;
  }
  // The opposite case: for this family and type the call leaves both outputs alone, so a caller
  // must give them a sensible value beforehand.
  std::optional<std::string> type = "kept", features = "kept";
  manager->getContentType(type, features, "video/x-msvideo", *samsung);
  EXPECT_EQ(type, "kept");
  EXPECT_EQ(features, "kept");
}

TEST(KSTNRendererCapabilitiesTest, MalformedTablesAreSkippedNotTrusted) {
  auto manager = std::make_shared<KSTNRendererCapabilitiesManager>();
  // Each table holds a value of the wrong kind: a number as an alias, an array or a text where a
  // dictionary belongs, a number among the workarounds, a number as an extension.
  // RendererSequences is left out altogether.
  const nlohmann::json list = {
      {"version", 7},
      {"Aliases", {{"^Good$", "GoodTV"}, {"^Bad$", 3}}},
      {"AliasesByManufacturer", {1, 2}},
      {"RendererCapabilities", {{"GoodTV", "VOLUME"}}},
      {"RendererWorkarounds", {{"GoodTV", {"NoHTTPS", 5}}}},
      {"ExtensionMappings", {{"GoodTV", {{"png", 1}, {"mov", "mp4"}}}}},
      {"KeyValueSettings", {{"GoodTV", "x"}}},
  };
  test::LogCapture log;
  // Wrong parts do not make the whole list fail; the usable entries beside them are applied.
  EXPECT_TRUE(manager->setDevicesListFromPropertyList(list));
  EXPECT_TRUE(log.contains("Capabilities Manager: Current Capabilities plist version 7"));
  EXPECT_EQ(manager->aliases(),
            (KSTNRendererCapabilitiesManager::PatternTable{{"^Good$", "GoodTV"}}));
  EXPECT_TRUE(manager->aliasesByManufacturer().empty());
  auto d = deviceWithAlias("GoodTV");
  // The family's entry is a text instead of a dictionary. The lookup still returns an object, used
  // here without a check, and that object has no bits for any media type.
  EXPECT_EQ(manager->getCapabilitiesForDevice(*d)->getCapabilitiesForMediaType(1), 0u);
  EXPECT_EQ(manager->getWorkaroundsForDevice(*d)->workarounds(),
            std::vector<std::string>{"NoHTTPS"});
  EXPECT_EQ(manager->mappedPath("a.png", *d), "a.png");
  EXPECT_EQ(manager->mappedPath("a.mov", *d), "a.mov.mp4");
  // Unlike the capabilities, settings that are not a dictionary count as absent.
  EXPECT_FALSE(manager->keyValueSettingsForDevice(*d));
  EXPECT_FALSE(manager->getSequencesForDevice(*d));
}

}  // namespace
}  // namespace kst

namespace kst {
namespace {

TEST(KSTNRendererCapabilitiesTest, LookupsWhileListsAreAppliedSeeWholeTables) {
  auto manager = std::make_shared<KSTNRendererCapabilitiesManager>();
  // The two lists have the same pattern and family and differ in one capability and one
  // workaround, so every complete table gives exactly one of each. The braces around the
  // workaround make it an array with one item.
  auto list = [](const char* capabilities, const char* workaround) {
    return nlohmann::json{{"Aliases", {{"^Model$", "FamilyTV"}}},
                          {"RendererCapabilities", {{"FamilyTV", {{"Video", capabilities}}}}},
                          {"RendererWorkarounds", {{"FamilyTV", {workaround}}}}};
  };
  const nlohmann::json a = list("VOLUME", "A"), b = list("MUTE", "B");
  // Applied before the readers start; otherwise a first lookup in empty tables would be counted as
  // odd.
  manager->setDevicesListFromPropertyList(a);
  std::atomic<bool> done{false};
  // Counted atomically and checked after the join, because gtest expectations inside three busy
  // loops would flood the output on a failure.
  std::atomic<int> odd{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        // Each round uses a device of its own, so the manager is the only object the threads
        // share. It has a model name but no alias, so the lookup depends on the Aliases table as
        // well as on the family's entry.
        KSTNRendererDevice d;
        d.setModelName("Model");
        auto caps = manager->getCapabilitiesForDevice(d);
        // A separate lookup: the list may have been exchanged since the one before. The result can
        // belong to the other list, so the two are not compared with each other.
        auto workarounds = manager->getWorkaroundsForDevice(d);
        const uint32_t bits = caps ? caps->getCapabilitiesForMediaType(1) : 0;
        // Volume alone is 1 and mute alone 64. A result of 0 would mean a missing table, and 65 a
        // mixture of both lists.
        if (bits != KSTNRendererCapabilityVolume && bits != KSTNRendererCapabilityMute) ++odd;
        if (!workarounds || workarounds->workarounds().size() != 1) ++odd;
      }
    });
  }
  // Starts with b, since a is already in place, so each of the 200 rounds really changes the
  // tables.
  for (int i = 0; i < 200; ++i) manager->setDevicesListFromPropertyList(i % 2 ? a : b);
  done = true;
  // The readers use local variables by reference, so they must have ended before the function
  // does; after the join the count is final.
  for (auto& r : readers) r.join();
  EXPECT_EQ(odd, 0);
}

}  // namespace
}  // namespace kst
