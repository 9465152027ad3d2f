// The Roku device against a scripted Roku: ECP (channel list, store page,
// launch) on an address of its own on loopback and the receiver channel's
// command port.
#include "drivers/roku/RokuDevice.h"

#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "KSTNCommon/KSTNLogger.h"
#include "KSTNCommon/KSTNNetworking.h"
#include "KSTNCommon/KSTNStringUtils.h"
#include "platform/MainQueue.h"
#include "platform/Settings.h"
#include "tests/support/ScriptedRoku.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/WaitUntil.h"

namespace kst {
namespace {

using test::ScriptedRoku;

constexpr const char* kStoreID = "kestrovia.receiver";

struct Recorder : RokuDeviceDelegate {
  std::vector<bool> detected;
  int active = 0;
  int lost = 0;
  void rokuDeviceDetected(const std::shared_ptr<RokuDevice>&, bool isActive) override {
    detected.push_back(isActive);
  }
  void rokuDeviceDidBecomeActive(const std::shared_ptr<RokuDevice>&) override { ++active; }
  void rokuDeviceDidBecomeLost(const std::shared_ptr<RokuDevice>&) override { ++lost; }
};

std::shared_ptr<KSTNRendererDevice> record(const std::optional<std::string>& host,
                                           const std::optional<std::string>& location,
                                           const std::optional<std::string>& uuid) {
  auto r = std::make_shared<KSTNRendererDevice>(std::string("Living Room Roku"),
                                                std::string("Roku Ultra"), std::string("4800X"),
                                                location, uuid, std::nullopt);
  if (host && !location) r->setHost(*host);
  return r;
}

class RokuDeviceTest : public test::MainQueueTest {
 protected:
  void SetUp() override {
    MainQueueTest::SetUp();
    NotificationCenter::defaultCenter().addObserver(
        this, RokuDevice::kProgressNotification,
        [this](const Notification& n) { progress.push_back(n.userInfo); });
  }
  void TearDown() override {
    NotificationCenter::defaultCenter().removeObserver(this);
    device.reset();
    MainQueueTest::TearDown();
  }
  std::shared_ptr<RokuDevice> makeDevice() {
    device = RokuDevice::initWithDevice(record(std::nullopt, roku.location(), "uuid:roku-1"),
                                        delegate, kStoreID);
    return device;
  }
  // The blocking check, run where it belongs: off the MainQueue.
  void checkOffMain(const std::function<void()>& check) {
    std::atomic<bool> done{false};
    WorkerPool::post([&] {
      check();
      done = true;
    });
    ASSERT_TRUE(runUntil([&] { return done.load(); }));
  }
  std::optional<std::string> status(size_t i) const {
    if (i >= progress.size()) return std::nullopt;
    auto it = progress[i].find("status");
    if (it == progress[i].end()) return std::nullopt;
    return std::any_cast<std::string>(it->second);
  }
  // Moves virtual time on in small steps until pred holds: the work that
  // schedules the next timer arrives from other threads.
  bool advanceUntil(const std::function<bool()>& pred, int64_t stepNs = 100 * kNsPerMs,
                    int maxSteps = 400) {
    for (int i = 0; i < maxSteps; ++i) {
      if (runUntil(pred, 20)) return true;
      advance(stepNs);
    }
    return pred();
  }
  // The command channel open, and the player no longer reading it.
  bool openChannelToAPlayerThatReadsNothing(RokuDevice& d) {
    roku.listen();
    d.initiateCommunicationChannel();
    if (!runUntil([&] { return roku.connections() == 1 && d.isCommunicationChannelActive(); }))
      return false;
    roku.holdReading();
    return true;
  }
  size_t stoppedCount() const {
    size_t n = 0;
    for (size_t i = 0; i < progress.size(); ++i) n += status(i) == "stopped";
    return n;
  }

  ScriptedRoku roku;
  std::shared_ptr<Recorder> delegate = std::make_shared<Recorder>();
  std::shared_ptr<RokuDevice> device;
  std::vector<UserInfo> progress;
};

TEST_F(RokuDeviceTest, CreationTakesTheECPBaseOnlyFromAnHttpLocationOnTheRecordsHost) {
  struct Case {
    std::optional<std::string> host, location, uuid;
    std::string url, uuidOut;
  } cases[] = {
      {std::nullopt, "http://10.0.0.5:8060/", "uuid:a", "http://10.0.0.5:8060/", "uuid:a"},
      {"10.0.0.5", std::nullopt, std::nullopt, "http://10.0.0.5:8060/",
       std::string("10.0.0.5:") + kStoreID},
      {std::nullopt, "https://10.0.0.5:8060/", "uuid:b", "http://10.0.0.5:8060/", "uuid:b"},
      {std::nullopt, "http://10.0.0.5:8060", "uuid:c", "http://10.0.0.5:8060/", "uuid:c"},
  };
  for (const auto& c : cases) {
    auto d = RokuDevice::initWithDevice(record(c.host, c.location, c.uuid), delegate, kStoreID);
    EXPECT_EQ(d->url(), c.url) << c.location.value_or("-");
    EXPECT_EQ(d->uuid(), c.uuidOut);
    EXPECT_EQ(d->alias(), "ROKU");
    EXPECT_EQ(d->mrType(), 4);
    EXPECT_EQ(d->ipAddress(), "10.0.0.5");
    EXPECT_FALSE(d->isActive());
    EXPECT_FALSE(d->canControlVolume());
  }
}

TEST_F(RokuDeviceTest, ChannelListSearchMatchesTheStoreIDLiterallyAndNeedsACompleteID) {
  struct Case {
    std::string body;
    bool found;
    std::string appID;
  } cases[] = {
      {ScriptedRoku::appsListing(kStoreID, "dev_77"), true, "dev_77"},
      {"<app id=\"55\">KESTROVIA.RECEIVER</app>", true, "55"},
      {"<app id=\"55>kestrovia.receiver</app>", false, ""},
      {"<app name=kestrovia.receiver>x</app>", false, ""},
      {"<app id=\"\">kestrovia.receiver</app>", false, ""},
      // "." is no wildcard.
      {"<app id=\"9\">kestroviaXreceiver</app>", false, ""},
      {"<apps></apps>", false, ""},
  };
  for (const auto& c : cases) {
    auto d = makeDevice();
    EXPECT_EQ(d->appIDFoundInData(c.body), c.found) << c.body;
    EXPECT_EQ(d->appID(), c.appID) << c.body;
  }
}

TEST_F(RokuDeviceTest, ChannelCheckSetsReachableLimitedAndActive) {
  struct Case {
    int status;
    bool listed, dead;
    bool reachable, limited, active;
  } cases[] = {
      {200, true, false, true, false, true},
      {200, false, false, true, false, false},
      {403, true, false, true, true, false},
      {200, true, true, false, false, false},
  };
  for (const auto& c : cases) {
    roku.setApps(c.status, c.listed ? ScriptedRoku::appsListing(kStoreID, "dev") : "<apps/>");
    roku.setDead(c.dead);
    auto d = makeDevice();
    std::optional<bool> answer;
    d->isNativePlayerInstalled([&](bool installed) { answer = installed; });
    ASSERT_TRUE(runUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, c.active) << c.status << c.listed << c.dead;
    EXPECT_EQ(d->isReachable(), c.reachable);
    EXPECT_EQ(d->isLimitedAccess(), c.limited);
    EXPECT_EQ(d->isActive(), c.active);
  }
}

TEST_F(RokuDeviceTest, FirstCheckReportsToTheDelegate) {
  roku.setApps(200, ScriptedRoku::appsListing(kStoreID, "dev"));
  auto d = makeDevice();
  checkOffMain([&] { d->fetchKestrovAppID(); });
  ASSERT_TRUE(runUntil([&] { return !delegate->detected.empty(); }));
  EXPECT_EQ(delegate->detected, std::vector<bool>{true});
}

TEST_F(RokuDeviceTest, HeartbeatReportsChangesAndTheFifthMissLosesTheDevice) {
  roku.setApps(200, ScriptedRoku::appsListing(kStoreID, "dev"));
  auto d = makeDevice();
  checkOffMain([&] { d->checkWhetherDeviceIsActive(); });
  ASSERT_TRUE(d->isActive());
  // The first step runs at once; the next one 2 s later.
  ASSERT_TRUE(runUntil([&] { return roku.requestCount("GET", "/query/apps") >= 2; }));
  roku.setApps(200, "<apps/>");
  ASSERT_TRUE(advanceUntil([&] { return !delegate->detected.empty(); }));
  EXPECT_EQ(delegate->detected, std::vector<bool>{false});
  EXPECT_FALSE(d->isActive());

  roku.setDead(true);
  const size_t before = roku.requestCount("GET", "/query/apps");
  ASSERT_TRUE(advanceUntil([&] { return delegate->lost > 0; }, 50 * kNsPerMs));
  ASSERT_EQ(delegate->lost, 1);
  EXPECT_EQ(d->flatlineCounter(), 5);
  EXPECT_EQ(roku.requestCount("GET", "/query/apps") - before, 5u);
  // That cycle is over.
  advance(5 * kNsPerSec);
  drain();
  EXPECT_EQ(roku.requestCount("GET", "/query/apps") - before, 5u);
  EXPECT_EQ(delegate->detected, std::vector<bool>{false});
}

TEST_F(RokuDeviceTest, StorePageThenThePollTurnsTheSameDeviceActive) {
  roku.setApps(200, "<apps/>");
  auto d = makeDevice();
  d->addChannel(kStoreID);
  ASSERT_TRUE(runUntil([&] { return roku.requestCount("POST", "/launch/11") == 1; }));
  EXPECT_EQ(roku.requests().back().target, std::string("/launch/11?contentID=") + kStoreID);
  // Not found at the first poll (10 s), found at the next one (5 s later).
  const int64_t start = clock_.nowNs();
  ASSERT_TRUE(
      advanceUntil([&] { return roku.requestCount("GET", "/query/apps") == 1; }, kNsPerSec));
  EXPECT_GE(clock_.nowNs() - start, 10 * kNsPerSec);
  roku.setApps(200, ScriptedRoku::appsListing(kStoreID, "dev"));
  // Finding the channel starts the heartbeat at once, and its first question
  // races the report: it is kept unanswered, so only the polls are counted.
  roku.holdAppsAfter(1);
  ASSERT_TRUE(advanceUntil([&] { return delegate->active == 1; }, kNsPerSec));
  EXPECT_EQ(roku.requestCount("GET", "/query/apps"), 2u);
  EXPECT_TRUE(d->isActive());
}

TEST_F(RokuDeviceTest, LaunchFormatFollowsTheURLAndContentType) {
  auto d = makeDevice();
  ASSERT_TRUE(d->appIDFoundInData(ScriptedRoku::appsListing(kStoreID, "dev")));
  struct Case {
    std::string url, type, format;
    bool proxied;
  } cases[] = {
      {"http://h/a.mp4", "", "mp4", false},
      {"http://h/a.MP4", "video/vnd.dlna.mpeg-tts", "ts", false},
      {"http://h/a.ts", "", "ts", false},
      {"http://h/a.m3u8", "", "hls", true},
      {"http://h/live", "application/x-mpegURL", "hls", true},
      {"http://h/a.m3u8", "video/mp4", "mp4", true},
  };
  for (const auto& c : cases) {
    const std::string launch = d->launchURLFor(c.url, c.type);
    const std::string prefix = roku.location() + "launch/dev?streamformat=" + c.format + "&url=";
    ASSERT_EQ(launch.rfind(prefix, 0), 0u) << launch;
    auto media = stringByURLDecoding(launch.substr(prefix.size()));
    ASSERT_TRUE(media) << launch;
    EXPECT_EQ(*media != c.url, c.proxied) << *media;
    // The media URL is one query value: nothing of it stays unescaped.
    EXPECT_EQ(launch.substr(prefix.size()).find_first_of("/?&=:"), std::string::npos);
  }
}

TEST_F(RokuDeviceTest, PlayLaunchesWithAnAppIDKeptAsOneSegmentThenOpensTheChannel) {
  roku.listen();
  auto d = makeDevice();
  ASSERT_TRUE(d->appIDFoundInData("<app id=\"a/b?c\">kestrovia.receiver</app>"));
  d->playMedia("http://10.0.0.9:8080/clip.mp4", "video/mp4");
  ASSERT_TRUE(runUntil([&] { return roku.requestCount("POST", "/launch/") == 1; }));
  const auto target = roku.requests().back().target;
  EXPECT_EQ(target.rfind("/launch/a%2Fb%3Fc?streamformat=mp4&url=", 0), 0u) << target;
  EXPECT_EQ(stringByURLDecoding(target.substr(target.find("&url=") + 5)),
            "http://10.0.0.9:8080/clip.mp4");
  ASSERT_TRUE(
      runUntil([&] { return roku.connections() == 1 && d->isCommunicationChannelActive(); }));
}

TEST_F(RokuDeviceTest, OnlyTheLastCommandGivenWhileConnectingIsWrittenBare) {
  roku.listen();
  auto d = makeDevice();
  // Hold the network thread so both commands are given before the connect ends.
  std::promise<void> release;
  auto held = release.get_future().share();
  boost::asio::post(KSTNNetworking::networkRunLoop(), [held] { held.wait(); });
  d->pauseMedia();
  d->seekMedia(42);
  release.set_value();
  ASSERT_TRUE(runUntil([&] { return roku.received() == "action/seek 42"; }));
  // A command given while connected goes out at once.
  d->stopMedia();
  ASSERT_TRUE(runUntil([&] { return roku.received() == "action/seek 42action/stop"; }));
  EXPECT_EQ(roku.connections(), 1u);
}

// The log lines go to the log file only while it lives.
struct StderrEchoOff {
  StderrEchoOff() { KSTNLogger::instance().setStderrLoggingEnabled(false); }
  ~StderrEchoOff() { KSTNLogger::instance().setStderrLoggingEnabled(true); }
  StderrEchoOff(const StderrEchoOff&) = delete;
  StderrEchoOff& operator=(const StderrEchoOff&) = delete;
};

// Runs what the network thread holds now, so every command given so far has
// been handed to the socket.
void settleNetworkThread() {
  std::promise<void> done;
  boost::asio::post(KSTNNetworking::networkRunLoop(), [&] { done.set_value(); });
  done.get_future().wait();
}

// Twice what a socket may buffer for sending: a command that long is written in pieces.
// Tests that send one keep it off stderr (StderrEchoOff): its log lines would
// push megabytes through ctest's pipe, and the network thread waits on that pipe.
size_t longerThanTheSocketBuffers() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
  size_t least = 0, initial = 0, most = 4 << 20;
  in >> least >> initial >> most;
  return 2 * most;
}

// A command larger than the socket takes at once, and two behind it, given
// while the player reads nothing: each arrives whole and in order.
TEST_F(RokuDeviceTest, CommandsInARowAreWrittenWholeOneAfterTheOther) {
  StderrEchoOff quiet;
  auto d = makeDevice();
  // The player reads again only after a while.
  d->setChannelWriteTimeoutMs(60'000);
  ASSERT_TRUE(openChannelToAPlayerThatReadsNothing(*d));
  const std::string big(longerThanTheSocketBuffers(), 'd');
  d->sendAppInformationUpdate({{"deviceType", big}, {"orientation", "landscape"}});
  d->pauseMedia();
  d->stopMedia();
  settleNetworkThread();
  roku.resumeReading();
  const std::string expected = "action/appupdate " + big + " landscapeaction/pauseaction/stop";
  ASSERT_TRUE(runUntil([&] { return roku.receivedSize() >= expected.size(); }, 20000));
  EXPECT_TRUE(roku.received() == expected) << "the commands' bytes were mixed";
  EXPECT_TRUE(d->isCommunicationChannelActive());
  EXPECT_EQ(stoppedCount(), 0u);
}

// A player that takes nothing: once its queue is full the channel is closed
// and reported as stopped, once; the next command opens a new one.
TEST_F(RokuDeviceTest, APlayerThatTakesNothingHasItsChannelClosedOnceTheQueueIsFull) {
  StderrEchoOff quiet;
  auto d = makeDevice();
  // The queue's bound, not the write's time-out, closes it here.
  d->setChannelWriteTimeoutMs(60'000);
  ASSERT_TRUE(openChannelToAPlayerThatReadsNothing(*d));
  // The first write stays under way.
  d->sendAppInformationUpdate({{"deviceType", std::string(longerThanTheSocketBuffers(), 'd')},
                               {"orientation", "landscape"}});
  for (size_t i = 0; i < RokuDevice::kMaxQueuedCommands; ++i) d->seekMedia(i);
  // Logging a command of many megabytes takes seconds on a loaded machine.
  ASSERT_TRUE(runUntil([&] { return stoppedCount() == 1; }, 30000));
  EXPECT_FALSE(d->isCommunicationChannelActive());
  EXPECT_FALSE(runUntil([&] { return stoppedCount() > 1; }, 200));
  roku.resumeReading();
  d->pauseMedia();
  ASSERT_TRUE(
      runUntil([&] { return roku.connections() == 2 && roku.received() == "action/pause"; }));
}

// A command the player does not take whole within 0.2 s fails: the channel is
// closed and reported as stopped, once; the next command opens a new one.
TEST_F(RokuDeviceTest, AWriteNotDoneInTimeClosesTheChannel) {
  StderrEchoOff quiet;
  auto d = makeDevice();
  ASSERT_TRUE(openChannelToAPlayerThatReadsNothing(*d));
  d->sendAppInformationUpdate({{"deviceType", std::string(longerThanTheSocketBuffers(), 'd')},
                               {"orientation", "landscape"}});
  // A hang guard: logging a command of many megabytes takes seconds on a loaded machine.
  ASSERT_TRUE(runUntil([&] { return stoppedCount() == 1; }, 30000));
  EXPECT_FALSE(d->isCommunicationChannelActive());
  EXPECT_FALSE(runUntil([&] { return stoppedCount() > 1; }, 500));
  roku.resumeReading();
  d->pauseMedia();
  ASSERT_TRUE(
      runUntil([&] { return roku.connections() == 2 && roku.received() == "action/pause"; }));
  EXPECT_EQ(stoppedCount(), 1u);
}

TEST_F(RokuDeviceTest, ConnectWithNothingPendingSendsTheAppUpdateThenAsksForThePosition) {
  Settings::standard().set("deviceType", "mac");
  Settings::standard().set("orientation", "landscape");
  roku.listen();
  auto d = makeDevice();
  d->initiateCommunicationChannel();
  ASSERT_TRUE(runUntil([&] { return roku.received() == "action/appupdate mac landscape"; }));
  ASSERT_TRUE(advanceUntil(
      [&] { return roku.received() == "action/appupdate mac landscapeGET position"; }));
  Settings::standard().remove("deviceType");
  Settings::standard().remove("orientation");
}

TEST_F(RokuDeviceTest, ReportsBecomeProgressNotifications) {
  roku.listen();
  auto d = makeDevice();
  d->initiateCommunicationChannel();
  // The position request that follows a connect.
  ASSERT_TRUE(advanceUntil([&] { return roku.received() == "GET position"; }));
  roku.send(
      "{\"status\":\"playing\",\"session\":7,\"position\":12.5,\"duration\":60}\n"
      "{}\nab\n"
      "[{\"status\":\"paused\",\"position\":\"3.25\",\"duration\":\"90\"}]\n"
      "not json at all\n"
      "{\"status\":\"buffering\",\"position\":1e300}\n");
  ASSERT_TRUE(runUntil([&] { return progress.size() == 3; }));
  EXPECT_EQ(status(0), "playing");
  EXPECT_EQ(std::any_cast<float>(progress[0]["position"]), 12.5f);
  EXPECT_EQ(std::any_cast<float>(progress[0]["duration"]), 60.f);
  EXPECT_EQ(std::any_cast<nlohmann::json>(progress[0]["session"]), 7);
  EXPECT_EQ(status(1), "paused");
  EXPECT_EQ(std::any_cast<float>(progress[1]["position"]), 3.25f);
  EXPECT_EQ(std::any_cast<float>(progress[1]["duration"]), 90.f);
  EXPECT_EQ(progress[1].count("session"), 0u);
  EXPECT_EQ(status(2), "buffering");
  EXPECT_EQ(std::any_cast<float>(progress[2]["position"]), 0.f);
  EXPECT_EQ(std::any_cast<float>(progress[2]["duration"]), 0.f);

  // A report cut by TCP is posted once, whole.
  roku.send("{\"status\":\"playing\",\"posi");
  runUntil([] { return false; }, 100);
  roku.send("tion\":20,\"duration\":60}\n");
  ASSERT_TRUE(runUntil([&] { return progress.size() == 4; }));
  EXPECT_EQ(std::any_cast<float>(progress[3]["position"]), 20.f);

  // A dropped connection says "stopped" and is not opened again by itself.
  roku.closeConnection();
  ASSERT_TRUE(runUntil([&] { return stoppedCount() == 1; }));
  advance(2 * kNsPerSec);
  runUntil([] { return false; }, 100);
  EXPECT_EQ(roku.connections(), 1u);
  EXPECT_FALSE(d->isCommunicationChannelActive());
}

TEST_F(RokuDeviceTest, FortyRefusedAttemptsThenNoMoreUntilTheNextCommand) {
  auto d = makeDevice();
  d->getPosition();
  for (size_t attempt = 1; attempt <= 40; ++attempt)
    ASSERT_TRUE(advanceUntil([&] { return stoppedCount() == attempt; })) << attempt;
  advance(2 * kNsPerSec);
  EXPECT_FALSE(runUntil([&] { return stoppedCount() > 40; }, 300));
  // A later command starts a fresh series, and a listening channel gets it.
  roku.listen();
  d->pauseMedia();
  ASSERT_TRUE(runUntil([&] { return roku.received() == "action/pause"; }));
}

TEST(RokuReports, LinesArePostedAloneAndACutTailWaits) {
  struct Case {
    std::vector<std::string> reads;
    std::vector<std::string> statuses;
  } cases[] = {
      {{"{\"status\":\"a\"}\n{\"status\":\"b\"}\n"}, {"a", "b"}},
      {{"{\"status\":\"a\"}"}, {"a"}},  // unterminated but whole
      {{"{\"stat", "us\":\"a\"}\n"}, {"a"}},
      {{"[]\n[1]\n\"text\"\n{\"status\":\"c\"}\n"}, {"c"}},
      {{"\n\n  \n{}\n"}, {}},
      {{"{\"status\":\"x\"} trailing\n{\"status\":\"y\"}\n"}, {"y"}},
  };
  for (const auto& c : cases) {
    std::string tail;
    std::vector<std::string> got;
    for (const auto& r : c.reads)
      for (const auto& report : RokuDevice::reportsFromData(tail, r))
        got.push_back(report.value("status", ""));
    EXPECT_EQ(got, c.statuses) << c.reads.front();
  }
  // A tail never grows past its cap.
  std::string tail;
  RokuDevice::reportsFromData(tail, "{" + std::string(RokuDevice::kMaxReportTail + 10, 'x'));
  EXPECT_TRUE(tail.empty());
}

}  // namespace
}  // namespace kst
