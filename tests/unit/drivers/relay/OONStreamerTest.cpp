// The uploaders against an engine stand-in that hands out canned buffers and
// a recording transport; the send timer runs on the test's main queue in
// virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <mutex>

#include "KSTNCommon/KSTNBase64.h"
#include "drivers/relay/OONCMAFStreamer.h"
#include "drivers/relay/OONDeviceDelegate.h"
#include "drivers/relay/OONTSStreamer.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"
#include "unit/KSTNModel/LogCapture.h"

namespace kst {
namespace {

class Recorder : public OONDeviceDelegate {
 public:
  void sendMesageDict(const nlohmann::json& message) override {
    std::lock_guard lock(mutex);
    sent.push_back(message);
  }
  size_t unsentBytes() const override { return unsent; }
  std::vector<nlohmann::json> all() {
    std::lock_guard lock(mutex);
    return sent;
  }
  std::mutex mutex;
  std::vector<nlohmann::json> sent;
  std::atomic<size_t> unsent{0};
};

// Hands out the queued buffers, one per pull; with none queued the pull
// answers nothing (as the engine's CMAF pull waits for the next fragment).
class CannedEngine : public KestroviaDelegate {
 public:
  bool readDataOfLength(uint64_t, const TSDataCompletion& completion) override {
    ++pulls;
    std::string next;
    {
      std::lock_guard lock(mutex);
      if (buffers.empty()) return false;
      next = std::move(buffers.front());
      buffers.pop_front();
    }
    completion(SharedBytes::copyOf(next.data(), next.size()), false);
    return true;
  }
  bool readCMAFFragmentsOfMaxLength(uint64_t, CMAFFragmentCompletion completion) override {
    ++pulls;
    CMAFFragment f;
    {
      std::lock_guard lock(mutex);
      if (fragments.empty()) return true;  // kept: answered when one is ready
      f = std::move(fragments.front());
      fragments.pop_front();
    }
    completion(std::move(f));
    return true;
  }
  std::mutex mutex;
  std::deque<std::string> buffers;
  std::deque<CMAFFragment> fragments;
  std::atomic<int> pulls{0};
};

std::string bytes(size_t n, char seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

class OONStreamerTest : public test::MainQueueTest {
 protected:
  // A pull still on a pool thread may hold the timer's loop for a moment:
  // the loop goes only here, while the clock it borrows still lives.
  void TearDown() override {
    MainQueueTest::TearDown();
    EXPECT_TRUE(test::waitUntilSoleOwner(loop_));
  }
  OONCMAFStreamer::Config config() {
    return {.engine = [e = engine] { return std::static_pointer_cast<KestroviaDelegate>(e); },
            .timer = loop_};
  }
  // Advances by whole send intervals.
  void ticks(int n) { advance(n * OONCMAFStreamer::kSendIntervalNs); }

  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<CannedEngine> engine = std::make_shared<CannedEngine>();
};

TEST_F(OONStreamerTest, BuffersAreCutIntoTenThousandBytePiecesWithConsecutiveNumbers) {
  struct Row {
    size_t size;
    std::vector<size_t> pieces;
  } rows[] = {{25'000, {10'000, 10'000, 5'000}},
              {20'000, {10'000, 10'000}},
              {10'000, {10'000}},
              {1, {1}},
              {0, {}}};
  for (const auto& row : rows) {
    auto recorder = std::make_shared<Recorder>();
    auto s = OONTSStreamer::initWithDelegate(recorder, "player-1", config());
    const auto buffer = bytes(row.size, 3);
    s->postDataToWS(buffer);
    ticks(static_cast<int>(row.pieces.size()) + 2);
    const auto sent = recorder->all();
    ASSERT_EQ(sent.size(), row.pieces.size()) << row.size;
    std::string joined;
    for (size_t i = 0; i < sent.size(); ++i) {
      const auto& m = sent[i];
      EXPECT_EQ(m["action"], "send");
      EXPECT_EQ(m["peer"], "player-1");
      EXPECT_EQ(m["sequencenumber"], static_cast<int>(i) + 1);
      EXPECT_EQ(m["contenttype"], i + 1 == sent.size() ? "lastvideofragment" : "videofragment");
      const auto content = m["content"].get<std::string>();
      EXPECT_EQ(content.find('\n'), std::string::npos);
      auto piece = KSTNBase64::decode(content);
      ASSERT_TRUE(piece);
      EXPECT_EQ(piece->size(), row.pieces[i]);
      joined += *piece;
    }
    EXPECT_EQ(joined, buffer);
    s->setIsStopped(true);
  }
}

TEST_F(OONStreamerTest, OneMessageLeavesPerTwentyMilliseconds) {
  auto s = OONTSStreamer::initWithDelegate(recorder, "p", config());
  s->postDataToWS(bytes(45'000));
  advance(OONCMAFStreamer::kSendIntervalNs - kNsPerMs);
  EXPECT_EQ(recorder->all().size(), 0u);
  advance(kNsPerMs);
  EXPECT_EQ(recorder->all().size(), 1u);
  ticks(2);
  EXPECT_EQ(recorder->all().size(), 3u);
  EXPECT_EQ(s->pendingMessages(), 2u);
  s->setIsStopped(true);
}

TEST_F(OONStreamerTest, AHundredByteFragmentIsOneFramedLastPiece) {
  CMAFFragment f;
  f.data = bytes(100, 9);
  f.startCTS = 0x0102030405060708;
  f.duration = 512;
  f.sequenceNumber = 7;
  f.flags = CMAFFragment::kKeyFrameFlag;
  engine->fragments.push_back(f);
  auto s = OONCMAFStreamer::initWithDelegate(recorder, "p", config());
  EXPECT_FALSE(s->isTransportStream());
  s->readDataFromMirrorEngine();
  ASSERT_TRUE(test::waitUntil([&] { return s->pendingMessages() == 1; }));
  ticks(1);
  const auto sent = recorder->all();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["contenttype"], "lastvideofragment");
  const auto frame = *KSTNBase64::decode(sent[0]["content"].get<std::string>());
  ASSERT_EQ(frame.size(), 140u);
  const std::string header(
      "KSTR"
      "\x64\x00\x00\x00"                   // fragment length, LE
      "\x08\x07\x06\x05\x04\x03\x02\x01"   // startCTS
      "\x00\x02\x00\x00\x00\x00\x00\x00"   // duration 512
      "\x07\x00\x00\x00\x00\x00\x00\x00"   // sequence number
      "\x01\x00\x00\x00\x00\x00\x00\x00",  // flags: key frame
      40);
  EXPECT_EQ(frame.substr(0, 40), header);
  EXPECT_EQ(frame.substr(40), f.data);
  s->setIsStopped(true);
}

TEST_F(OONStreamerTest, QueuedPiecesKeepTheirPeer) {
  auto s = OONTSStreamer::initWithDelegate(recorder, "player", config());
  s->postDataToWS(bytes(15'000));
  s->setPeer("proxy");
  s->postDataToWS(bytes(5'000));
  ticks(4);
  const auto sent = recorder->all();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["peer"], "player");
  EXPECT_EQ(sent[1]["peer"], "player");
  EXPECT_EQ(sent[2]["peer"], "proxy");
  EXPECT_EQ(sent[2]["sequencenumber"], 3);
  s->setIsStopped(true);
}

TEST_F(OONStreamerTest, AfterTheStopQueuedPiecesLeaveAndNothingIsPulled) {
  engine->buffers.push_back(bytes(30'000));
  std::weak_ptr<OONCMAFStreamer> weak;
  {
    auto s = OONTSStreamer::initWithDelegate(recorder, "p", config());
    weak = s;
    s->readDataFromMirrorEngine();
    ASSERT_TRUE(test::waitUntil([&] { return !s->isPulling(); }));
    const int pulls = engine->pulls;
    EXPECT_EQ(pulls, 2);  // the buffer, then a pull that found nothing
    EXPECT_EQ(s->pendingMessages(), 3u);
    s->setIsStopped(true);
    engine->buffers.push_back(bytes(10'000));
    s->readDataFromMirrorEngine();  // a start after the stop is ignored
    ticks(1);
    EXPECT_EQ(recorder->all().size(), 1u);
    EXPECT_EQ(engine->pulls, pulls);
  }
  ticks(3);
  EXPECT_EQ(recorder->all().size(), 3u);
  // Stopped and empty: the timer lets the uploader go.
  ticks(1);
  EXPECT_TRUE(weak.expired());
}

TEST_F(OONStreamerTest, ABufferPulledAcrossTheStopLeavesAfterTheQueueRanEmpty) {
  // The engine answers the pull outstanding at the stop late (a transport
  // stream's null packets after the keep-alive wait): by then the queue has
  // run empty, and the timer must still be there to send it.
  struct LateEngine : KestroviaDelegate {
    bool readDataOfLength(uint64_t, const TSDataCompletion& completion) override {
      ++pulls;
      answer.get_future().wait();
      const auto late = bytes(18'800);
      completion(SharedBytes::copyOf(late.data(), late.size()), false);
      return true;
    }
    std::promise<void> answer;
    std::atomic<int> pulls{0};
  };
  auto late = std::make_shared<LateEngine>();
  std::weak_ptr<OONCMAFStreamer> weak;
  {
    auto s = OONTSStreamer::initWithDelegate(
        recorder, "p",
        {.engine = [late] { return std::static_pointer_cast<KestroviaDelegate>(late); },
         .timer = loop_});
    weak = s;
    s->postDataToWS(bytes(10'000));
    s->readDataFromMirrorEngine();
    ASSERT_TRUE(test::waitUntil([&] { return late->pulls == 1; }));
    s->setIsStopped(true);
  }
  ticks(3);
  EXPECT_EQ(recorder->all().size(), 1u);
  late->answer.set_value();
  ASSERT_TRUE(test::waitUntil([&] {
    auto s = weak.lock();
    return s && !s->isPulling();
  }));
  ticks(2);
  const auto sent = recorder->all();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2]["sequencenumber"], 3);
  EXPECT_EQ(sent[2]["contenttype"], "lastvideofragment");
  // Stopped, the last pull over and the queue empty: the timer lets it go
  // (once the pool thread that ran the pull has let go of it too).
  EXPECT_TRUE(test::waitUntil([&] {
    ticks(1);
    return weak.expired();
  }));
}

TEST_F(OONStreamerTest, TheEnginesEmptyAnswerEndsThePullsWithoutAFrame) {
  // The engine answers empty once its stream ended (and at once, over and
  // over, while no session runs).
  CMAFFragment media;
  media.data = bytes(300);
  engine->fragments = {media, CMAFFragment{}, media};
  auto s = OONCMAFStreamer::initWithDelegate(recorder, "p", config());
  s->readDataFromMirrorEngine();
  ASSERT_TRUE(test::waitUntil([&] { return !s->isPulling(); }));
  EXPECT_EQ(engine->pulls, 2);
  EXPECT_EQ(s->pendingMessages(), 1u);
  // A new start resumes.
  s->readDataFromMirrorEngine();
  ASSERT_TRUE(test::waitUntil([&] { return engine->pulls >= 3 && s->pendingMessages() == 2; }));
  ticks(3);
  const auto sent = recorder->all();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& m : sent)
    EXPECT_EQ(KSTNBase64::decode(m["content"].get<std::string>())->size(), 340u);
  s->setIsStopped(true);
}

TEST_F(OONStreamerTest, ARepeatedStartKeepsOnePullOutstanding) {
  auto s = OONCMAFStreamer::initWithDelegate(recorder, "p", config());
  s->readDataFromMirrorEngine();
  s->readDataFromMirrorEngine();
  ASSERT_TRUE(test::waitUntil([&] { return engine->pulls == 1; }));
  // The engine keeps the completion of the one pull; nothing else is asked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(engine->pulls, 1);
  s->setIsStopped(true);
}

TEST_F(OONStreamerTest, AFullQueueDropsWholeBuffers) {
  auto s = OONCMAFStreamer::initWithDelegate(recorder, "p", config());
  // 499 pieces queued: a one-piece buffer fits, a two-piece one does not.
  for (int i = 0; i < 499; ++i) s->postDataToWS(bytes(100));
  s->postDataToWS(bytes(15'000));
  EXPECT_EQ(s->pendingMessages(), 499u);
  s->postDataToWS(bytes(10'000));
  EXPECT_EQ(s->pendingMessages(), 500u);
  s->postDataToWS(bytes(1));
  EXPECT_EQ(s->pendingMessages(), 500u);
  // Numbers stay consecutive across a dropped buffer.
  ticks(500);
  const auto sent = recorder->all();
  ASSERT_EQ(sent.size(), 500u);
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i]["sequencenumber"], i + 1);
  s->setIsStopped(true);
}

TEST_F(OONStreamerTest, EveryBufferIsARunOfItsOwnEndingInTheLastPiece) {
  // Short buffers after one another, queued before any leaves: none shares a
  // piece with the next, so each ends in "lastvideofragment".
  struct Piece {
    size_t size;
    bool last;
  };
  struct Row {
    const char* name;
    bool transportStream;
    std::vector<size_t> buffers;
    std::vector<Piece> pieces;
  } rows[] = {
      {"transport stream",
       true,
       {15'000, 8'000, 5'000, 5'000, 20'000},
       {{10'000, false},
        {5'000, true},
        {8'000, true},
        {5'000, true},
        {5'000, true},
        {10'000, false},
        {10'000, true}}},
      {"CMAF", false, {15'000, 2'000}, {{10'000, false}, {5'000, true}, {2'000, true}}},
  };
  for (const auto& row : rows) {
    auto recorder = std::make_shared<Recorder>();
    std::shared_ptr<OONCMAFStreamer> s;
    if (row.transportStream)
      s = OONTSStreamer::initWithDelegate(recorder, "p", config());
    else
      s = OONCMAFStreamer::initWithDelegate(recorder, "p", config());
    std::string all;
    for (size_t i = 0; i < row.buffers.size(); ++i) {
      const auto buffer = bytes(row.buffers[i], static_cast<char>(i * 5));
      all += buffer;
      s->postDataToWS(buffer);
    }
    ticks(static_cast<int>(row.pieces.size()) + 1);
    const auto sent = recorder->all();
    ASSERT_EQ(sent.size(), row.pieces.size()) << row.name;
    std::string joined;
    for (size_t i = 0; i < sent.size(); ++i) {
      const auto piece = *KSTNBase64::decode(sent[i]["content"].get<std::string>());
      EXPECT_EQ(piece.size(), row.pieces[i].size) << row.name << " piece " << i;
      EXPECT_EQ(sent[i]["contenttype"], row.pieces[i].last ? "lastvideofragment" : "videofragment")
          << row.name << " piece " << i;
      EXPECT_EQ(sent[i]["sequencenumber"], static_cast<int>(i) + 1) << row.name;
      joined += piece;
    }
    EXPECT_EQ(joined, all) << row.name;
    s->setIsStopped(true);
  }
}

TEST_F(OONStreamerTest, AFewPiecesLeaveOnePerEventALateOrStalledOneIncluded) {
  auto s = OONTSStreamer::initWithDelegate(recorder, "p", config());
  s->postDataToWS(bytes(40'000));
  ticks(1);
  ASSERT_EQ(recorder->all().size(), 1u);
  // The timer runs 25 ms late: the late event sends one piece, nothing is made up.
  advance(45 * kNsPerMs, 45 * kNsPerMs);
  EXPECT_EQ(recorder->all().size(), 2u);
  // A half-second stall: still one piece.
  advance(500 * kNsPerMs, 500 * kNsPerMs);
  EXPECT_EQ(recorder->all().size(), 3u);
  ticks(1);
  EXPECT_EQ(recorder->all().size(), 4u);
  s->setIsStopped(true);
}

TEST_F(OONStreamerTest, ABacklogLeavesSpreadOverTheNextEvents) {
  // A key frame's run of a hundred pieces leaves within half a second, not
  // one piece per event (which would take two), and no event sends more than
  // ten: a stream of more pieces a second than events keeps up without
  // bursts. The runs stay as they were cut, in order.
  auto s = OONTSStreamer::initWithDelegate(recorder, "p", config());
  const std::string keyFrame = bytes(995'000, 1), next = bytes(3'000, 2);
  s->postDataToWS(keyFrame);
  s->postDataToWS(next);
  std::vector<size_t> perEvent;
  for (size_t before = 0; s->pendingMessages() > 0 && perEvent.size() < 200;) {
    ticks(1);
    const size_t now = recorder->all().size();
    perEvent.push_back(now - before);
    before = now;
  }
  EXPECT_LE(perEvent.size(), 25u);
  EXPECT_LE(*std::max_element(perEvent.begin(), perEvent.end()),
            OONCMAFStreamer::kMaxPiecesPerEvent);
  const auto sent = recorder->all();
  ASSERT_EQ(sent.size(), 101u);
  std::string joined;
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i]["sequencenumber"], i + 1);
    EXPECT_EQ(sent[i]["contenttype"], i == 99 || i == 100 ? "lastvideofragment" : "videofragment")
        << i;
    joined += *KSTNBase64::decode(sent[i]["content"].get<std::string>());
  }
  EXPECT_EQ(joined, keyFrame + next);
  s->setIsStopped(true);
}

TEST_F(OONStreamerTest, WhatTheRelayClientHasNotSentHoldsThePiecesBack) {
  auto s = OONTSStreamer::initWithDelegate(recorder, "p", config());
  recorder->unsent = OONCMAFStreamer::kMaxUnsentBytes + 1;
  s->postDataToWS(bytes(4'990'000));
  ticks(10);
  EXPECT_TRUE(recorder->all().empty());
  EXPECT_EQ(s->pendingMessages(), 499u);
  // They wait here, where the bound drops whole buffers.
  s->postDataToWS(bytes(20'000));
  EXPECT_EQ(s->droppedBuffers(), 1u);
  EXPECT_EQ(s->pendingMessages(), 499u);
  recorder->unsent = OONCMAFStreamer::kMaxUnsentBytes;
  ticks(1);
  EXPECT_EQ(recorder->all().size(), 10u);
  EXPECT_EQ(s->sentPieces(), 10u);
  s->setIsStopped(true);
}

TEST_F(OONStreamerTest, AStoppedUploaderTheRelayTakesNothingFromEndsWithinTheBound) {
  // The relay client holds more than it may (the relay stopped reading) and
  // the engine keeps the last pull: once stopped, the uploader keeps what it
  // holds for kStoppedDrainNs at most, then drops it and lets go.
  recorder->unsent = OONCMAFStreamer::kMaxUnsentBytes + 1;
  std::weak_ptr<OONCMAFStreamer> weak;
  {
    auto s = OONCMAFStreamer::initWithDelegate(recorder, "p", config());
    weak = s;
    s->readDataFromMirrorEngine();
    ASSERT_TRUE(test::waitUntil([&] { return engine->pulls == 1; }));
    s->postDataToWS(bytes(4'990'000));
    ticks(5);
    EXPECT_EQ(s->pendingMessages(), 499u);
    s->setIsStopped(true);
  }
  test::LogCapture log;
  // The first event after the stop sees it; the bound counts from there.
  const int bound =
      static_cast<int>(OONCMAFStreamer::kStoppedDrainNs / OONCMAFStreamer::kSendIntervalNs);
  ticks(bound);
  {
    auto s = weak.lock();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->pendingMessages(), 499u);
    EXPECT_TRUE(s->isPulling());
  }
  ticks(1);
  EXPECT_TRUE(log.contains(
      "OON: the stopped uploader ends with 499 pieces unsent; dropped (a pull still outstanding)"))
      << log.text();
  // Its cancelled timer lets go of it at the next event.
  ticks(1);
  EXPECT_TRUE(test::waitUntil([&] { return weak.expired(); }));
  EXPECT_TRUE(recorder->all().empty());
}

}  // namespace
}  // namespace kst
