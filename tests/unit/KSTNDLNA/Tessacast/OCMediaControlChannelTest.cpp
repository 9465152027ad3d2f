/*
 * Checks how a media channel turns incoming texts into status objects, delegate calls and pending
 * requests, and which commands it writes. Most tests need no connection: they hand a text to the
 * channel and read back its state and what the delegate recorded. Order matters throughout,
 * because a MEDIA_STATUS must have arrived before the guarded commands are accepted, and values
 * from one message carry over to the next. The last test adds the channel to a connected manager
 * and compares the frames a TLS peer reads, including their request ids and addresses.
 */
#include "KSTNDLNA/Tessacast/OCMediaControlChannel.h"

#include <gtest/gtest.h>

#include "KSTNDLNA/Tessacast/OCCastFraming.h"
#include "tests/unit/KSTNDLNA/Tessacast/CastTestSupport.h"

namespace kst {
namespace {

using nlohmann::json;
using test::RecordingMediaDelegate;

// Sets the delegate before any text is received, so the recorded calls include those for the very
// first message.
struct MediaFixture {
  std::shared_ptr<OCMediaControlChannel> channel = std::make_shared<OCMediaControlChannel>();
  std::shared_ptr<RecordingMediaDelegate> delegate = std::make_shared<RecordingMediaDelegate>();
  MediaFixture() { channel->setDelegate(delegate); }
  void receive(const json& message) { channel->didReceiveTextMessage(message.dump()); }
};

TEST(OCMediaControlChannel, StatusIsReadFromTheFirstEntry) {
  // Each entry holds only the members under test, so the other expectations are the defaults. The
  // volume cases name no state and expect 0, the same result as the "no state" case. A level of
  // 0.5 is expected to read as 0 and a level of 1 as 1.
  struct Case {
    const char* what;
    json entry;
    int64_t playerState;
    float volume;
    bool muted;
  } cases[] = {
      {"playing", {{"playerState", "PLAYING"}}, kOCMediaPlayerStatePlaying, 0, false},
      {"buffering", {{"playerState", "BUFFERING"}}, kOCMediaPlayerStateBuffering, 0, false},
      {"idle", {{"playerState", "IDLE"}}, kOCMediaPlayerStateIdle, 0, false},
      {"paused", {{"playerState", "PAUSED"}}, kOCMediaPlayerStatePaused, 0, false},
      {"other text", {{"playerState", "LOADING"}}, kOCMediaPlayerStateUnknown, 0, false},
      {"not a text", {{"playerState", 2}}, kOCMediaPlayerStateUnknown, 0, false},
      {"no state", json::object(), kOCMediaPlayerStateUnknown, 0, false},
      {"half volume", {{"volume", {{"level", 0.5}, {"muted", false}}}}, 0, 0, false},
      {"full volume, muted", {{"volume", {{"level", 1}, {"muted", true}}}}, 0, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new channel for each case, because values are remembered across messages and would leak
    // into the next one.
    MediaFixture f;
    f.receive({{"type", "MEDIA_STATUS"}, {"status", {c.entry}}});
    auto status = f.channel->mediaStatus();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->playerState(), c.playerState);
    EXPECT_EQ(status->volume(), c.volume);
    EXPECT_EQ(status->isMuted(), c.muted);
  }
}

TEST(OCMediaControlChannel, IdleReasonIsReadWhileIdle) {
  // The reason is matched by its exact upper-case text: "finished" gives none, as do a number and
  // an absent member.
  struct Case {
    json entry;
    int64_t idleReason;
  } cases[] = {
      {{{"playerState", "IDLE"}, {"idleReason", "FINISHED"}}, kOCMediaPlayerIdleReasonFinished},
      {{{"playerState", "IDLE"}, {"idleReason", "CANCELLED"}}, kOCMediaPlayerIdleReasonCancelled},
      {{{"playerState", "IDLE"}, {"idleReason", "INTERRUPTED"}},
       kOCMediaPlayerIdleReasonInterrupted},
      {{{"playerState", "IDLE"}, {"idleReason", "ERROR"}}, kOCMediaPlayerIdleReasonError},
      {{{"playerState", "IDLE"}, {"idleReason", "finished"}}, kOCMediaPlayerIdleReasonNone},
      {{{"playerState", "IDLE"}, {"idleReason", 1}}, kOCMediaPlayerIdleReasonNone},
      {{{"playerState", "IDLE"}}, kOCMediaPlayerIdleReasonNone},
      // A reason beside another state is stale: it is not taken.
      {{{"playerState", "PLAYING"}, {"idleReason", "FINISHED"}}, kOCMediaPlayerIdleReasonNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.dump());
    MediaFixture f;
    f.receive({{"type", "MEDIA_STATUS"}, {"status", {c.entry}}});
    auto status = f.channel->mediaStatus();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->idleReason(), c.idleReason);
  }
}

TEST(OCMediaControlChannel, MediaValuesAreRememberedAcrossMessages) {
  MediaFixture f;
  f.receive({{"type", "MEDIA_STATUS"},
             {"status",
              {{{"mediaSessionId", 3},
                {"currentTime", 12.5},
                {"playbackRate", 1},
                {"supportedMediaCommands", 15},
                {"media",
                 {{"contentId", "http://a/b"},
                  {"streamType", "BUFFERED"},
                  {"contentType", "video/mp4"},
                  {"duration", 125.5}}}}}}});
  // Held on to until the end of the test, to show that a later message leaves this object alone.
  auto status = f.channel->mediaStatus();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->mediaSessionID(), 3);
  EXPECT_DOUBLE_EQ(status->streamPosition(), 12.5);
  EXPECT_EQ(status->playbackRate(), 1.0f);
  EXPECT_EQ(f.channel->supportedMediaCommands(), 15);
  EXPECT_DOUBLE_EQ(f.channel->approximateStreamPosition(), 12.5);
  EXPECT_EQ(f.channel->streamType(), 0) << "a non-numeric text leaves the stream type";
  auto info = status->mediaInformation();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->contentID(), "http://a/b");
  EXPECT_EQ(info->contentType(), "video/mp4");
  EXPECT_DOUBLE_EQ(info->streamDuration(), 125.5);

  // Duration 0 or null, and an absent media object, keep what was known;
  // a null currentTime keeps the position.
  for (const json& duration : {json(0), json(nullptr)}) {
    // Sends only what is being tested: the content id is absent and must survive, while the
    // numeric streamType 2 is taken, unlike the text before it.
    f.receive(
        {{"type", "MEDIA_STATUS"},
         {"status",
          {{{"currentTime", nullptr}, {"media", {{"duration", duration}, {"streamType", 2}}}}}}});
    // The status is fetched anew each time, since a message produces a new object instead of
    // changing the old one.
    EXPECT_DOUBLE_EQ(f.channel->mediaStatus()->mediaInformation()->streamDuration(), 125.5);
    EXPECT_EQ(f.channel->mediaStatus()->mediaInformation()->contentID(), "http://a/b");
    EXPECT_DOUBLE_EQ(f.channel->approximateStreamPosition(), 12.5);
    EXPECT_EQ(f.channel->streamType(), 2);
  }
  // The object handed out before is not changed by a newer message.
  EXPECT_EQ(status->mediaSessionID(), 3);
  // The old object is still held by status, so its address cannot have been reused and a different
  // pointer does mean a different object.
  EXPECT_NE(f.channel->mediaStatus(), status);
}

TEST(OCMediaControlChannel, LoadAnswersCompleteAndFail) {
  MediaFixture f;
  // A status with no entries is enough to open the guard that loadMedia() checks.
  f.receive({{"type", "MEDIA_STATUS"}, {"status", json::array()}});
  const auto info = std::make_shared<OCMediaInformation>("u", 2, "video/mp2t", json(), 0, json());
  // The channel belongs to no manager here, yet the load takes id 1 and is listed as pending:
  // neither depends on a frame going out.
  const int64_t load = f.channel->loadMedia(info, true);
  ASSERT_EQ(load, 1);
  EXPECT_EQ(f.channel->pendingRequests(), (std::map<int64_t, std::string>{{1, "LOAD"}}));

  const json answer{{"type", "MEDIA_STATUS"},
                    {"requestId", load},
                    {"status", {{{"mediaSessionId", 9}, {"playerState", "PLAYING"}}}}};
  f.receive(answer);
  // The same answer again is reported again: a load is not used up by its first answer.
  f.receive(answer);
  EXPECT_EQ(f.delegate->loads, (std::vector<int64_t>{9, 9}));
  // The leading 0 comes from the opening status, which had no requestId. With the two answers that
  // makes three messages, hence also three status updates.
  EXPECT_EQ(f.delegate->completed, (std::vector<int64_t>{0, load, load}));
  EXPECT_EQ(f.delegate->statusUpdates, 3);

  // Reported as a failure even though the same id was answered with success before. It also resets
  // the status, so the session id falls from 9 back to 0.
  f.receive({{"type", "LOAD_FAILED"}, {"requestId", load}});
  ASSERT_EQ(f.delegate->loadErrors.size(), 1u);
  EXPECT_EQ(f.delegate->loadErrors[0].domain, "load_failed");
  EXPECT_EQ(f.delegate->loadErrors[0].code, -1);
  EXPECT_EQ(f.delegate->loadErrors[0].message, "Failed to load media");
  EXPECT_EQ(f.channel->mediaStatus()->mediaSessionID(), 0);
  EXPECT_EQ(f.channel->mediaStatus()->playerState(), 0);
  EXPECT_EQ(f.delegate->statusUpdates, 3) << "LOAD_FAILED is no status update";
}

TEST(OCMediaControlChannel, BadPayloadsChangeNothing) {
  MediaFixture f;
  // In turn: no JSON, an array, an object without a type, a bare text, a byte that is not UTF-8,
  // and nesting 65 levels deep (64 arrays inside one object).
  for (const std::string& bad : {std::string("not json"), std::string("[1,2]"), std::string("{}"),
                                 std::string("\"text\""), std::string("{\"a\":\"\xff\"}"),
                                 "{\"a\":" + std::string(64, '[') + std::string(64, ']') + "}"}) {
    f.channel->didReceiveTextMessage(bad);
    EXPECT_FALSE(f.channel->mediaStatus()) << bad;
  }
  EXPECT_EQ(f.delegate->statusUpdates, 0);
  // A "requestId" that is no number reads as absent (0).
  f.receive({{"type", "MEDIA_STATUS"}, {"requestId", "x"}, {"status", "not an array"}});
  EXPECT_EQ(f.delegate->completed, (std::vector<int64_t>{0}));
  ASSERT_TRUE(f.channel->mediaStatus());
  EXPECT_EQ(f.channel->mediaStatus()->mediaSessionID(), 0);
}

TEST(OCMediaControlChannel, GuardedCommandsWaitForAStatus) {
  // Nothing is received in this test, so there is no status and the guard stays closed for every
  // command below.
  MediaFixture f;
  const auto info = std::make_shared<OCMediaInformation>("u", 2, "t", json(), 0, json());
  EXPECT_EQ(f.channel->loadMedia(info), -1);
  EXPECT_EQ(f.channel->play(), -1);
  EXPECT_EQ(f.channel->pause(), -1);
  EXPECT_EQ(f.channel->stop(), -1);
  EXPECT_EQ(f.channel->seekToTimeInterval(3), -1);
  EXPECT_EQ(f.channel->setStreamVolume(0.5f), -1);
  EXPECT_EQ(f.channel->setStreamMuted(true), -1);
  EXPECT_EQ(f.channel->sendAppDetails("{}"), -1);
  EXPECT_EQ(f.channel->playWithCustomData(json()), -1);
  EXPECT_EQ(f.channel->nextRequestID(), 1) << "refused commands take no id";
  EXPECT_TRUE(f.channel->pendingRequests().empty());
}

// What the channel writes, read by the scripted peer.
TEST(OCMediaControlChannel, CommandsOnTheWire) {
  test::NetworkThread network;
  auto peer = test::MakePeer();
  ASSERT_TRUE(peer);
  auto s = test::ConnectToPeer(*peer, network);
  ASSERT_TRUE(s.connection);
  auto channel = std::make_shared<OCMediaControlChannel>();
  // These ids must appear on the media and application frames below; the volume frames keep
  // sender-0 and receiver-0, as they go to the receiver itself.
  channel->setSourceId("sender-7");
  channel->setDestinationId("transport-7");
  ASSERT_TRUE(s.manager->addChannel(channel));

  // Not guarded: APP_UPDATE stop and kill go out with session 0.
  channel->sendStop();
  channel->sendKill();
  // Handed to the channel directly, not sent by the peer, so the status is in place before the
  // next line. It opens the guard and sets the session id 4 that the later commands carry.
  channel->didReceiveTextMessage(
      json{{"type", "MEDIA_STATUS"}, {"status", {{{"mediaSessionId", 4}}}}}.dump());
  channel->setNextRequestID(5);
  // pause() and seekToTimeInterval() each take two ids, returning the first and writing the
  // second: 5 is returned and 6 is sent, then 7 and 8. The volume, mute and details commands take
  // one id each, so 9, 10 and 11 are both returned and sent.
  EXPECT_EQ(channel->pause(), 5);
  EXPECT_EQ(channel->seekToTimeInterval(30.5), 7);
  EXPECT_EQ(channel->setStreamVolume(0.5f), 9);
  EXPECT_EQ(channel->setStreamMuted(true), 10);
  EXPECT_EQ(channel->sendAppDetails(R"({"name":"x"})"), 11);
  // Takes id 12 without writing a frame, which is why the next request gets 13.
  EXPECT_GT(channel->playWithCustomData(json()), 0);
  // With no status: GET_STATUS carries session 0 and guarded commands refuse again.
  EXPECT_EQ(channel->requestStatusForID(nullptr), 13);
  // Refused because requestStatusForID() has dropped the status that was held; play() would have
  // been accepted before it.
  EXPECT_EQ(channel->play(), -1);

  // The frames in the order the calls above were made, so a new command needs its entry at the
  // matching place and shifts the ids that follow.
  struct Want {
    const char* ns;
    const char* source;
    const char* destination;
    json payload;
  } wants[] = {
      {cast::kAppStatusNamespace,
       "sender-7",
       "transport-7",
       {{"type", "APP_UPDATE"}, {"stop", 1}, {"requestId", 1}, {"mediaSessionId", 0}}},
      {cast::kAppStatusNamespace,
       "sender-7",
       "transport-7",
       {{"type", "APP_UPDATE"}, {"kill", 1}, {"requestId", 2}, {"mediaSessionId", 0}}},
      {cast::kMediaNamespace,
       "sender-7",
       "transport-7",
       {{"type", "PAUSE"}, {"mediaSessionId", 4}, {"requestId", 6}}},
      {cast::kMediaNamespace,
       "sender-7",
       "transport-7",
       {{"type", "SEEK"}, {"mediaSessionId", 4}, {"currentTime", 30.5}, {"requestId", 8}}},
      {cast::kReceiverNamespace,
       "sender-0",
       "receiver-0",
       {{"type", "SET_VOLUME"},
        {"volume", {{"level", 0.5}}},
        {"requestId", 9},
        {"mediaSessionId", 4}}},
      {cast::kReceiverNamespace,
       "sender-0",
       "receiver-0",
       {{"type", "SET_VOLUME"},
        {"volume", {{"muted", true}}},
        {"requestId", 10},
        {"mediaSessionId", 4}}},
      {cast::kAppStatusNamespace,
       "sender-7",
       "transport-7",
       {{"type", "APP_UPDATE"},
        {"appDetails", R"({"name":"x"})"},
        {"requestId", 11},
        {"mediaSessionId", 4}}},
      {cast::kMediaNamespace,
       "sender-7",
       "transport-7",
       {{"type", "GET_STATUS"}, {"requestId", 13}, {"mediaSessionId", 0}}},
  };
  for (const auto& want : wants) {
    auto f = s.connection->readFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->ns, want.ns);
    EXPECT_EQ(f->sourceId, want.source);
    EXPECT_EQ(f->destinationId, want.destination);
    // Compared as parsed JSON, so the order of members does not matter. 0.5 and 30.5 are exact in
    // binary and can be compared for equality.
    EXPECT_EQ(json::parse(f->payload), want.payload) << f->payload;
  }
  EXPECT_FALSE(s.connection->readFrame(200))
      << "playWithCustomData and the refused PLAY wrote nothing";
}

}  // namespace
}  // namespace kst
