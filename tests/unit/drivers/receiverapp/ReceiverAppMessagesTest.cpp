// The receiver-app message set without sockets: commands as the apps read
// them, the envelope, the status codes and the decision for the current device.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "drivers/receiverapp/ReceiverAppMessages.h"
#include "platform/Settings.h"
#include "support/TestEnvironment.h"

namespace kst::receiverapp {
namespace {

using Json = nlohmann::json;
// Base address that the mirror rows rebuild their URL from. It has no trailing slash. One row
// passes kServer + "/" and expects the same /spiegel URL, so the join must give exactly one slash
// either way.
const std::string kServer = "http://10.77.0.1:8080";

// Each row holds a finished command and the exact text it must serialise to, so an extra key, a
// missing key or a changed value type fails the row. Json keeps object keys sorted, which is why
// aspectRatio stands before instruction in the expected text whatever order the builder sets them
// in.
TEST(ReceiverAppCommands, CommandsAsTheAppsReadThem) {
  struct Row {
    const char* name;
    // Built while the table is initialised, before the loop runs. A builder that throws therefore
    // ends the whole test without a row name in the output.
    Json command;
    std::string wire;
  };
  const Row rows[] = {
      {"seek toward zero", seekCommand(12.7), R"({"instruction":"SEEK","position":12})"},
      {"seek nan", seekCommand(std::nan("")), R"({"instruction":"SEEK","position":0})"},
      {"seek negative", seekCommand(-3), R"({"instruction":"SEEK","position":0})"},
      {"seek past int32", seekCommand(1e300), R"({"instruction":"SEEK","position":2147483647})"},
      {"pause while playing", pauseCommand(kStatusPlaying), R"({"instruction":"PAUSE"})"},
      {"pause after paused", pauseCommand(kStatusPaused), R"({"instruction":"PLAY"})"},
      {"play", playCommand(), R"({"instruction":"PLAY"})"},
      {"stop", stopCommand(), R"({"instruction":"STOP"})"},
      {"update", updateCommand({{"deviceType", "MacOS"}}),
       R"({"deviceType":"MacOS","instruction":"UPDATE"})"},
      {"fire tv play", fireTVPlayCommand("http://h/x.mp4"),
       R"({"command":"PLAY","uri":"http://h/x.mp4"})"},
      {"samsung cmaf mirror",
       samsungLoadCommand("http://10.77.0.1:8080/mirror/live.ts", true, kServer, std::nullopt,
                          std::nullopt),
       R"({"instruction":"LOAD","type":"video/vnd.dlna.mpeg-tts","url":"http://10.77.0.1:8080/spiegel?chunked=true"})"},
      {"samsung cmaf mirror, base with slash",
       samsungLoadCommand("mirror://OurScreen", true, kServer + "/", std::nullopt, std::nullopt),
       R"({"instruction":"LOAD","type":"video/vnd.dlna.mpeg-tts","url":"http://10.77.0.1:8080/spiegel?chunked=true"})"},
      {"samsung mirror without cmaf",
       samsungLoadCommand("http://h/mirror.ts", false, kServer, std::nullopt, std::nullopt),
       R"({"instruction":"LOAD","type":"video/vnd.dlna.mpeg-tts","url":"http://h/mirror.ts"})"},
      {"samsung playlist",
       samsungLoadCommand("http://h/a.m3u8", true, kServer, std::nullopt, std::nullopt),
       R"({"instruction":"LOAD","type":"application/vnd.apple.mpegurl","url":"http://h/a.m3u8"})"},
      {"samsung orientation alone: three keys",
       samsungLoadCommand("http://h/v.mp4", false, kServer, Json("landscape"), std::nullopt),
       R"({"instruction":"LOAD","type":"video/vnd.dlna.mpeg-tts","url":"http://h/v.mp4"})"},
      {"samsung both set",
       samsungLoadCommand("http://h/v.mp4", false, kServer, Json("portrait"), Json("0.5625")),
       R"({"aspectRatio":"0.5625","instruction":"LOAD","orientation":"portrait","type":"video/vnd.dlna.mpeg-tts","url":"http://h/v.mp4"})"},
      {"samsung cmaf mirror on the socket route",
       samsungLoadCommand(kServer + "/mirror/ws/3f9a0c", true, kServer, std::nullopt, std::nullopt),
       R"({"instruction":"LOAD","type":"video/vnd.dlna.mpeg-tts","url":"http://10.77.0.1:8080/spiegel?chunked=true"})"},
      {"samsung cmaf mirror served on a session's port",
       samsungLoadCommand("http://10.77.0.1:43103/mirror/e30866bc4744", true, kServer, std::nullopt,
                          std::nullopt),
       R"({"instruction":"LOAD","type":"video/vnd.dlna.mpeg-tts","url":"http://10.77.0.1:8080/spiegel?chunked=true"})"},
      {"samsung cmaf, the live route on another host",
       samsungLoadCommand("http://cdn.example/mirror/e30866bc4744", true, kServer, std::nullopt,
                          std::nullopt),
       R"({"instruction":"LOAD","type":"video/vnd.dlna.mpeg-tts","url":"http://cdn.example/mirror/e30866bc4744"})"},
      // A file or playlist is never the screen, whatever its URL holds.
      {"samsung cmaf, a remote file named mirror",
       samsungLoadCommand("http://cdn.example/mirror/film.mp4", true, kServer, std::nullopt,
                          std::nullopt),
       R"({"instruction":"LOAD","type":"video/vnd.dlna.mpeg-tts","url":"http://cdn.example/mirror/film.mp4"})"},
      {"samsung cmaf, a remote playlist named mirror",
       samsungLoadCommand("http://cdn.example/mirrors/live.m3u8", true, kServer, std::nullopt,
                          std::nullopt),
       R"({"instruction":"LOAD","type":"application/vnd.apple.mpegurl","url":"http://cdn.example/mirrors/live.m3u8"})"},
      {"samsung cmaf, our server's file named mirror",
       samsungLoadCommand(kServer + "/media/mirror.mp4", true, kServer, std::nullopt, std::nullopt),
       R"({"instruction":"LOAD","type":"video/vnd.dlna.mpeg-tts","url":"http://10.77.0.1:8080/media/mirror.mp4"})"},
      {"lg cmaf mirror", lgLoadCommand("mirror://OurScreen?noHWEncoder=true", true, kServer),
       R"({"instruction":"LOAD","type":"video/mp4","url":"http://10.77.0.1:8080/spiegel"})"},
      {"lg no url is mirroring", lgLoadCommand(std::nullopt, true, kServer),
       R"({"instruction":"LOAD","type":"video/mp4","url":"http://10.77.0.1:8080/spiegel"})"},
      {"lg mirror without cmaf", lgLoadCommand("mirror://OurScreen", false, kServer),
       R"({"instruction":"LOAD","type":"TS","url":"mirror://OurScreen"})"},
      {"lg file", lgLoadCommand("http://h/film.mp4", true, kServer),
       R"({"instruction":"LOAD","type":"file","url":"http://h/film.mp4"})"},
      {"lg without a server, the screen's route",
       lgLoadCommand("http://10.77.0.1:8080/mirror/1", true, std::nullopt),
       R"({"instruction":"LOAD","type":"TS","url":"http://10.77.0.1:8080/mirror/1"})"},
      {"lg without a server, a remote file named mirror",
       lgLoadCommand("http://cdn.example/mirror/film.mp4", false, std::nullopt),
       R"({"instruction":"LOAD","type":"file","url":"http://cdn.example/mirror/film.mp4"})"},
      {"lg cmaf, a remote file named mirror",
       lgLoadCommand("http://cdn.example/mirror.mp4", true, kServer),
       R"({"instruction":"LOAD","type":"file","url":"http://cdn.example/mirror.mp4"})"},
      {"lg without cmaf, a remote playlist named mirror",
       lgLoadCommand("http://cdn.example/mirror/a.m3u8", false, kServer),
       R"({"instruction":"LOAD","type":"file","url":"http://cdn.example/mirror/a.m3u8"})"},
  };
  // LG types in the table follow from the same mirror decision: video/mp4 for a mirror with CMAF
  // and a server, TS for a mirror lacking either, and file for the rest, playlists included.
  // Samsung differs there, giving .m3u8 its own type and sending even an .mp4 as mpeg-tts.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // serialise yields an optional, and an empty one never equals a string, so a command that
    // fails to serialise fails its row as well.
    EXPECT_EQ(serialise(row.command, nullptr), row.wire);
  }
  // A SEEK position is a JSON integer, never a fraction or a string.
  EXPECT_TRUE(seekCommand(12.7)["position"].is_number_integer());
}

// The two readers pick different keys from the same settings. The whole-object comparisons come
// first because they rely on aspectRatio and ABTestScenario still being unset.
TEST(ReceiverAppCommands, AppInformationFromTheDefaults) {
  Settings defaults(test::freshDirectory("defaults") / "settings.json");
  // Only registered defaults exist at this point, so the first checks show that the readers see
  // defaults and not just values that were set. The unset aspectRatio must be left out of the
  // result, not sent as null.
  defaults.registerDefaults({{"deviceType", "MacOS"}, {"orientation", "landscape"}});
  EXPECT_EQ(samsungAppInformation(defaults),
            (Json{{"deviceType", "MacOS"}, {"orientation", "landscape"}}));
  // ABTestScenario has no default registered here, yet the key must be present and fall back to 0.
  EXPECT_EQ(appInformationWithScenario(defaults),
            (Json{{"deviceType", "MacOS"}, {"orientation", "landscape"}, {"ABTestScenario", 0}}));
  defaults.set("aspectRatio", "0.5625");
  defaults.set("ABTestScenario", 3);
  EXPECT_EQ(samsungAppInformation(defaults)["aspectRatio"], "0.5625");
  EXPECT_EQ(appInformationWithScenario(defaults)["ABTestScenario"], 3);
  // aspectRatio is set by now, so its absence shows that this reader leaves it out on purpose,
  // while samsungAppInformation passes it on.
  EXPECT_FALSE(appInformationWithScenario(defaults).contains("aspectRatio"));
}

TEST(ReceiverAppCommands, AnUnserialisableCommandIsNotSent) {
  // The bytes ff fe are not valid UTF-8, which the JSON library refuses to dump by default. The
  // failure has to come back as an empty optional and not as an exception or altered text.
  EXPECT_EQ(serialise({{"instruction", "LOAD"}, {"url", "\xff\xfe"}}, nullptr), std::nullopt);
}

TEST(ReceiverAppStatus, CodesBothWays) {
  // The position in this array is the code itself, so "none" is 0 and "error" is 7. Reordering the
  // names changes what the test demands, and a new one also needs the loop bound and the
  // statusName(8) check moved.
  const char* names[] = {"none",   "ready",    "playing", "buffering",
                         "paused", "finished", "stopped", "error"};
  for (int32_t code = 0; code < 8; ++code) {
    EXPECT_EQ(statusCode(names[code]), code);
    EXPECT_EQ(statusName(code), names[code]);
  }
  // Names match by exact case, and an empty name is unknown, not "none".
  EXPECT_EQ(statusCode("Playing"), std::nullopt);
  EXPECT_EQ(statusCode(""), std::nullopt);
  // The first values outside the range on either side, 8 and -1, must give no name.
  EXPECT_EQ(statusName(8), std::nullopt);
  EXPECT_EQ(statusName(-1), std::nullopt);
}

// Bad input gives an envelope with isObject false and no fields, without an exception reaching the
// caller.
TEST(ReceiverAppEnvelope, ParsedOrKeyless) {
  struct Row {
    std::string text;
    bool isObject;
    std::optional<std::string> uuid, host;
    bool hasMessage;
  };
  // A field of the wrong type is dropped on its own: uuid 7, a null host and a text message leave
  // an object with no fields. Nesting is limited, and going past the limit loses the whole
  // envelope, so 40 arrays inside an otherwise valid object cost it even the uuid "a". Brackets
  // inside a string do not count as nesting, as the last row shows.
  const Row rows[] = {
      {R"({"uuid":"10.0.0.2","host":"h","message":{"status":"none"}})", true, "10.0.0.2", "h",
       true},
      {R"({"uuid":7,"host":null,"message":"text"})", true, std::nullopt, std::nullopt, false},
      {"not json", false, std::nullopt, std::nullopt, false},
      {"[1,2]", false, std::nullopt, std::nullopt, false},
      {R"("uuid")", false, std::nullopt, std::nullopt, false},
      {std::string(10'000, '[') + std::string(10'000, ']'), false, std::nullopt, std::nullopt,
       false},
      {R"({"uuid":"a","x":)" + std::string(40, '[') + std::string(40, ']') + "}", false,
       std::nullopt, std::nullopt, false},
      {R"({"uuid":"a","x":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})", true, "a", std::nullopt,
       false},
  };
  for (const auto& row : rows) {
    // Cut to 60 characters because the deep nesting row is 20,000 characters long.
    SCOPED_TRACE(row.text.substr(0, 60));
    const auto e = parseEnvelope(row.text);
    EXPECT_EQ(e.isObject, row.isObject);
    EXPECT_EQ(e.uuid, row.uuid);
    EXPECT_EQ(e.host, row.host);
    EXPECT_EQ(e.message.has_value(), row.hasMessage);
  }
}

// A message is matched to the device by its uuid, and a uuid that is an IP address must also equal
// the sender's address.
TEST(ReceiverAppRouting, DecisionForTheCurrentDevice) {
  const CurrentDevice samsung{"10.0.0.2", "10.0.0.2", std::nullopt, ReceiverAppFamily::kSamsung};
  const CurrentDevice lg{"lg-uuid", "10.0.0.9", std::nullopt, ReceiverAppFamily::kLG};
  const CurrentDevice lgLearnt{"lg-uuid", "10.0.0.9", "10.0.0.2", ReceiverAppFamily::kLG};
  const CurrentDevice relay{"relay", "FireTVFlingNoIP", std::nullopt, ReceiverAppFamily::kFireTV};
  struct Row {
    const char* name;
    CurrentDevice device;
    std::string text, from;
    CurrentRoute route;
  };
  const Row rows[] = {
      {"own address", samsung, R"({"uuid":"10.0.0.2","message":{}})", "10.0.0.2",
       CurrentRoute::kDeliver},
      {"claimed elsewhere", samsung, R"({"uuid":"10.0.0.2","message":{}})", "10.0.0.3",
       CurrentRoute::kLogOnly},
      {"no message", samsung, R"({"uuid":"10.0.0.2"})", "10.0.0.2", CurrentRoute::kNoContent},
      {"no uuid", samsung, R"({"message":{}})", "10.0.0.2", CurrentRoute::kLogOnly},
      {"not an object", samsung, "[]", "10.0.0.2", CurrentRoute::kLogOnly},
      {"lg by its uuid", lg, R"({"uuid":"lg-uuid","message":{}})", "10.0.0.5",
       CurrentRoute::kDeliver},
      {"lg init learns", lg, R"({"uuid":"10.0.0.2","message":{"status":"none","msg":"init"}})",
       "10.0.0.2", CurrentRoute::kLearnAndDeliver},
      {"lg init claimed elsewhere", lg,
       R"({"uuid":"10.0.0.2","message":{"status":"none","msg":"init"}})", "10.0.0.3",
       CurrentRoute::kLogOnly},
      {"lg other status does not learn", lg, R"({"uuid":"10.0.0.2","message":{"status":"ready"}})",
       "10.0.0.2", CurrentRoute::kLogOnly},
      {"lg learnt", lgLearnt, R"({"uuid":"10.0.0.2","message":{"status":"ready"}})", "10.0.0.2",
       CurrentRoute::kDeliverAlternate},
      {"lg learnt, second init", lgLearnt,
       R"({"uuid":"10.0.0.3","message":{"status":"none","msg":"init"}})", "10.0.0.3",
       CurrentRoute::kLogOnly},
      {"relay name is no address", relay, R"({"uuid":"FireTVFlingNoIP","message":{}})", "1.2.3.4",
       CurrentRoute::kDeliver},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(routeToCurrent(parseEnvelope(row.text), row.device, row.from), row.route);
  }
}

TEST(ReceiverAppRouting, AddressClaims) {
  EXPECT_TRUE(claimHolds("10.0.0.2", "10.0.0.2"));
  EXPECT_FALSE(claimHolds("10.0.0.2", "10.0.0.3"));
  // Both are loopback addresses, but the claim compares addresses and not the machine they mean,
  // so IPv6 and IPv4 forms do not match.
  EXPECT_FALSE(claimHolds("::1", "127.0.0.1"));
  EXPECT_TRUE(claimHolds("10.0.0.2_fire", "10.0.0.3"));  // no address: nothing to check
  EXPECT_TRUE(isIPLiteral("fe80::1"));
  EXPECT_FALSE(isIPLiteral("FireTVFlingNoIP"));
}

}  // namespace
}  // namespace kst::receiverapp
