// Quitting the built program (started as a new user starts it, see
// ProgramDesktop.h) in every state it can be in, by each way a user quits it:
// the tray icon's menu, SIGTERM and SIGINT. Each run must stop what runs,
// give the sound output back and exit with status 0, without a sanitizer's
// report. The TV is a scripted Samsung DLNA renderer (fake_renderer) on the
// renderer side of a private network pair; sound is on, so a session switches
// the default output to the virtual driver's sink.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "app/PlayFileClips.h"
#include "app/ProgramDesktop.h"
#include "support/PrivateNetwork.h"
#include "support/Skip.h"
#include "unit/KSTNDLNA/Control/FakeRendererPeer.h"

namespace kst::test {
namespace {

enum class State {
  kIdle,           // the TV listed, nothing started
  kStarting,       // the TV asked to play and not answering yet
  kMirroring,      // the TV plays the live stream, a client on its side reading it
  kPlayingFile,    // the TV plays a file chosen in the play-file mode
  kStartSequence,  // a Samsung TV holding the start until its user allows (the connection alert)
};
enum class Quit { kMenu, kSigterm, kSigint };

struct QuitCase {
  State state;
  Quit quit;
};

void PrintTo(const QuitCase& c, std::ostream* out) {
  *out << "state " << static_cast<int>(c.state) << ", quit " << static_cast<int>(c.quit);
}

std::string name(const testing::TestParamInfo<QuitCase>& info) {
  static const char* const states[] = {"Idle", "Starting", "Mirroring", "PlayingAFile",
                                       "InTheStartSequence"};
  static const char* const quits[] = {"FromTheMenu", "OnSIGTERM", "OnSIGINT"};
  return std::string(quits[static_cast<int>(info.param.quit)]) +
         states[static_cast<int>(info.param.state)];
}

nlohmann::json playAnswer(State state) {
  switch (state) {
    case State::kStarting:
      return {{"delayMs", 60'000}};
    case State::kStartSequence:
      return {{"set", {{"TransportState", "TRANSITIONING"}}}};
    default:
      return {{"set", {{"TransportState", "PLAYING"}}}};
  }
}

class QuitTest : public testing::TestWithParam<QuitCase> {};

TEST_P(QuitTest, StopsWhatRunsGivesTheSoundBackAndExitsCleanly) {
  if (!RunInPrivateNetwork(Topology::kVethPair, 240)) return;
  if (getuid() != 0 || !prepareFakeRendererNetwork() ||
      runShell("command -v ffmpeg Xvfb openbox trayer xdotool pactl tesseract >/dev/null").status !=
          0)
    KST_SKIP() << "needs root, ip, ffmpeg, Xvfb, openbox, trayer, xdotool, pactl and tesseract";
  const State state = GetParam().state;
  FakeRenderer tv({{"uuid", fakeRendererUUID(80 + static_cast<int>(state))},
                   {"friendlyName", "Living Room TV"},
                   {"manufacturer", "Samsung Electronics"},
                   {"modelName", "UE55RU7400"},
                   {"productCap", "W1080i,Y2019"},
                   {"actions", {{"Play", nlohmann::json::array({playAnswer(state)})}}}});
  ASSERT_TRUE(tv.started()) << tv.output();
  // Large glyphs for the one row that finds a button by its text.
  ProgramDesktop desktop(state == State::kPlayingFile);
  ASSERT_TRUE(desktop.ready());
  desktop.writeSettings(
      {{"enableAudio", true}, {"lastUsedMainWindowTab", state == State::kPlayingFile ? 1 : 0}});
  desktop.launch();
  ASSERT_TRUE(desktop.waitLogged("Add a supported device", 90)) << desktop.log();

  pid_t reader = -1;
  switch (state) {
    case State::kIdle:
      break;
    case State::kStarting:
      ASSERT_TRUE(desktop.pressReturnUntil("User starts mirroring", 60)) << desktop.log();
      ASSERT_TRUE(within(30, [&] { return tv.count("Play") > 0; })) << tv.output();
      break;
    case State::kStartSequence:
      ASSERT_TRUE(desktop.pressReturnUntil("User starts mirroring", 60)) << desktop.log();
      ASSERT_TRUE(desktop.waitLogged("sdkInstance.transportState == StateTransitioning", 30))
          << desktop.log() << tv.output();
      // The connection alert comes 4 s into the TV's Transitioning.
      within(5, [] { return false; });
      break;
    case State::kMirroring: {
      ASSERT_TRUE(desktop.pressReturnUntil("User starts mirroring", 60)) << desktop.log();
      ASSERT_TRUE(within(30, [&] { return tv.count("Play") > 0; })) << tv.output();
      const auto uris = tv.requests("SetAVTransportURI");
      std::string uri = uris.back().substr(uris.back().find("CurrentURI=") + 11);
      uri.resize(uri.find(' '));
      reader = startProcess({"ip", "netns", "exec", RendererNamespace(), "ffmpeg", "-nostdin", "-v",
                             "error", "-i", uri, "-t", "120", "-f", "null", "-"},
                            (desktop.home() / "reader.log").string());
      ASSERT_TRUE(
          desktop.waitLogged("Transport state has changed to KSTNDeviceTransportStatePlaying", 40))
          << desktop.log();
      EXPECT_TRUE(within(20, [&] { return desktop.pulse().defaultSink() == kDriverSink; }))
          << desktop.pulse().defaultSink();
      break;
    }
    case State::kPlayingFile: {
      PlayFileClips clips("clips", 20);
      const auto movie = clips.clip("movie.mp4");
      ASSERT_TRUE(desktop.showPanel(30));
      std::optional<QPoint> browse;
      ASSERT_TRUE(within(60, [&] {
        const auto panel = ProgramDesktop::panel();
        return panel && (browse = desktop.findWord("Browse", *panel)).has_value();
      }));
      ProgramDesktop::click(*browse);
      const auto dialogShown = [] { return !visibleWindows("--name 'Open a movie file'").empty(); };
      ASSERT_TRUE(within(20, dialogShown));
      // The dialog's file name field has the focus: the whole path, then Return.
      // Keys go to the window with the focus, which the dialog gets a moment
      // after it shows; on a loaded machine keys may still be lost, so the path
      // is typed again (over what the field holds) while the dialog stays.
      ASSERT_TRUE(within(60, [&] {
        if (!dialogShown()) return true;
        if (activeWindowName() != "Open a movie file") return false;
        ProgramDesktop::key("ctrl+a");
        ProgramDesktop::type(movie.string());
        ProgramDesktop::key("Return");
        return within(10, [&] { return !dialogShown(); });
      })) << desktop.log();
      ASSERT_TRUE(within(60, [&] { return tv.count("Play") > 0; })) << desktop.log();
      ASSERT_TRUE(within(20, [&] {
        return desktop.logged("Transport state") || tv.count("GetTransportInfo") > 2;
      }));
      break;
    }
  }

  const pid_t program = desktop.pid();
  ASSERT_GT(program, 0);
  const size_t stops = tv.count("Stop");
  switch (GetParam().quit) {
    case Quit::kMenu:
      ASSERT_TRUE(desktop.quitFromTheTrayMenu()) << desktop.log();
      break;
    case Quit::kSigterm:
      ASSERT_EQ(kill(program, SIGTERM), 0);
      break;
    case Quit::kSigint:
      ASSERT_EQ(kill(program, SIGINT), 0);
      break;
  }
  const auto status = desktop.waitExit(30);
  if (reader > 0) StopProcess(reader);
  ASSERT_TRUE(status.has_value()) << desktop.log();
  const std::string log = desktop.log();
  EXPECT_EQ(*status, 0) << log;
  EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
  EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
  EXPECT_NE(log.find("quit(_:) - User quits the app"), std::string::npos) << log;
  EXPECT_EQ(desktop.pulse().defaultSink(), kSpeakers);
  if (state == State::kMirroring) {
    EXPECT_GT(tv.count("Stop"), stops) << "the TV was told to stop\n" << tv.output();
  }
  if (state != State::kIdle && state != State::kPlayingFile) {
    EXPECT_NE(log.find("stopStreamGeneration"), std::string::npos) << log;
  }
}

// The X server going away mid-session: Qt's X11 plugin ends the program with
// exit(1), which must not tear down the objects the library's threads still use.
TEST(QuitWithoutDisplayTest, TheDisplayGoingAwayMidSessionEndsTheProgramWithoutACrash) {
  if (!RunInPrivateNetwork(Topology::kVethPair, 240)) return;
  if (getuid() != 0 || !prepareFakeRendererNetwork() ||
      runShell("command -v ffmpeg Xvfb openbox trayer xdotool pactl >/dev/null").status != 0)
    KST_SKIP() << "needs root, ip, ffmpeg, Xvfb, openbox, trayer, xdotool and pactl";
  FakeRenderer tv(
      {{"uuid", fakeRendererUUID(90)},
       {"friendlyName", "Living Room TV"},
       {"manufacturer", "Samsung Electronics"},
       {"modelName", "UE55RU7400"},
       {"productCap", "W1080i,Y2019"},
       {"actions", {{"Play", nlohmann::json::array({playAnswer(State::kMirroring)})}}}});
  ASSERT_TRUE(tv.started()) << tv.output();
  ProgramDesktop desktop;
  ASSERT_TRUE(desktop.ready());
  desktop.launch();
  ASSERT_TRUE(desktop.pressReturnUntil("User starts mirroring", 90)) << desktop.log();
  ASSERT_TRUE(within(30, [&] { return tv.count("Play") > 0; })) << tv.output();
  const auto uris = tv.requests("SetAVTransportURI");
  std::string uri = uris.back().substr(uris.back().find("CurrentURI=") + 11);
  uri.resize(uri.find(' '));
  // A reader on the TV's side keeps the stream's threads busy.
  const pid_t reader =
      startProcess({"ip", "netns", "exec", RendererNamespace(), "ffmpeg", "-nostdin", "-v", "error",
                    "-i", uri, "-t", "120", "-f", "null", "-"});
  ASSERT_TRUE(
      desktop.waitLogged("Transport state has changed to KSTNDeviceTransportStatePlaying", 40))
      << desktop.log();
  within(1, [] { return false; });

  desktop.stopDisplay();
  const auto status = desktop.waitExit(30);
  StopProcess(reader);
  ASSERT_TRUE(status.has_value()) << desktop.log();
  const std::string log = desktop.log();
  EXPECT_EQ(*status, 1) << log;  // Qt's own status for a lost display
  EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
  EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(EveryStateEveryWay, QuitTest, testing::ValuesIn([] {
                           std::vector<QuitCase> cases;
                           for (State s : {State::kIdle, State::kStarting, State::kMirroring,
                                           State::kPlayingFile, State::kStartSequence})
                             for (Quit q : {Quit::kMenu, Quit::kSigterm, Quit::kSigint})
                               cases.push_back({s, q});
                           return cases;
                         }()),
                         name);

}  // namespace
}  // namespace kst::test
