// The mirroring-engine model over the real engine (scripted capture, no
// display), in virtual time; its window list on a private X server under openbox.
#include "app/MirroringEngineModel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDesktopServices>
#include <QSignalSpy>
#include <cstring>
#include <thread>

#include "KSTNDLNA/Control/Kestrovia_DevicesAndMedia.h"
#include "app/AppLog.h"
#include "app/MirrorFixture.h"
#include "app/QtExecutor.h"
#include "app/UrlRecorder.h"
#include "app/WindowIconProvider.h"
#include "engine/AudioDriverManager.h"
#include "engine/DMRManager.h"
#include "engine/MirroringEngine.h"
#include "platform/MainQueue.h"
#include "platform/Settings.h"
#include "support/Commands.h"
#include "support/DisplayServers.h"
#include "support/Skip.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"

// Last: Xlib's macros clash with Qt and gtest names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kst::app {
namespace {

using test_support::Facade;
constexpr const char* kDriverSink = AudioDriverManager::kLatestDriverUID;

// Each test builds its own model through makeModel, on top of the engine, manager, drivers and
// scripted capture that MirrorFixture supplies.
class MirroringEngineModelTest : public test_support::MirrorFixture {
 protected:
  // The model was built with the raw manager and driver pointers, so it goes before the base class
  // tears down what they point to.
  void TearDown() override {
    model_.reset();
    MirrorFixture::TearDown();
  }
  // Fills in only the list functions a test left empty; display watching is always off. A second
  // call in one test builds the new model before the assignment destroys the old one, so for a
  // moment both exist on the same engine.
  void makeModel(MirroringEngineModel::Options options = {}) {
    if (!options.listDisplays)
      options.listDisplays = [] {
        return std::vector<MirroringEngineModel::DisplayEntry>{{7, "Studio"}, {9, "Side"}};
      };
    // The lambda reads windows_ when it is called, not when the model is made, so a later change
    // to the vector shows up at the next listing.
    if (!options.listWindows) options.listWindows = [this] { return windows_; };
    options.watchDisplays = false;
    model_ = std::make_unique<MirroringEngineModel>(engine_, manager_.get(), drivers_.get(),
                                                    std::move(options));
  }

  // In order: window number, title, owner, pid, width, height, and whether it is an application
  // window. Number 4242 is the one the source tests choose.
  std::vector<MirroringEngineModel::WindowCandidate> windows_{
      {4242, "notes", "Editor", 100, 640, 480, true}};
  std::unique_ptr<MirroringEngineModel> model_;
};

TEST_F(MirroringEngineModelTest, EngineAnnouncementsFromAnyThreadLandOnTheGuiThread) {
  makeModel();
  QSignalSpy state(model_.get(), &MirroringEngineModel::mirroringStateChanged);
  QSignalSpy duration(model_.get(), &MirroringEngineModel::mirroringDurationChanged);
  QSignalSpy window(model_.get(), &MirroringEngineModel::capturedWindowNumberChanged);
  // The thread is joined before the first check, so the engine already holds the new values.
  // Whatever the model lacks at that point is waiting for the GUI thread, not for the writer.
  std::thread([this] {
    engine_->mirroringDurationProperty.set(12.5);
    engine_->currentStateProperty.set(MirroringEngine::kStateStarting);
    engine_->currentStateProperty.set(MirroringEngine::kStateStarting);  // re-announced
    engine_->setCapturedWindowNumber(-1);                                // unchanged: not published
  }).join();
  EXPECT_EQ(state.count(), 0);  // nothing written off the GUI thread
  pump();
  EXPECT_EQ(model_->mirroringState(), MirroringEngine::kStateStarting);
  // Setting a property to the value it already has still announces it, hence two signals for the
  // two identical writes. The window number differs: its setter drops an unchanged -1.
  EXPECT_EQ(state.count(), 2);
  EXPECT_DOUBLE_EQ(model_->mirroringDuration(), 12.5);
  EXPECT_EQ(duration.count(), 1);
  EXPECT_EQ(window.count(), 0);
  // Only the property was moved to starting, with no session behind it, so it is put back by hand.
  engine_->currentStateProperty.set(MirroringEngine::kStateIdle);
}

TEST_F(MirroringEngineModelTest, ChoosingASourceSetsTheEngineAndFollowsItsOwnChange) {
  makeModel();
  EXPECT_EQ(model_->capturedWindowNumber(), -1);
  // The setter reaches the engine at once, before any pump, and choosing a window also puts the
  // engine's display back to 0.
  model_->setCapturedWindowNumber(4242);
  EXPECT_EQ(engine_->capturedWindowNumber(), 4242);
  EXPECT_EQ(engine_->capturedDisplayID(), 0u);
  pump();
  EXPECT_EQ(model_->capturedDisplayID(), 0u);
  EXPECT_FALSE(model_->isCapturingDisplay());
  EXPECT_EQ(model_->capturedSourceName(), "Editor - notes");

  model_->setCapturedDisplayID(9);
  // Clearing the window must leave the display alone: 9 was chosen just before and has to survive
  // this call.
  model_->setCapturedWindowNumber(-1);
  pump();
  EXPECT_EQ(engine_->capturedDisplayID(), 9u);
  EXPECT_EQ(engine_->capturedWindowNumber(), -1);
  EXPECT_TRUE(model_->isCapturingDisplay());
  EXPECT_EQ(model_->capturedSourceName(), "Side");
  EXPECT_TRUE(model_->isCapturedDisplay(9));
  EXPECT_FALSE(model_->isCapturedDisplay(7));

  // The engine's display 0 is the primary one, listed first.
  model_->setCapturedDisplayID(0);
  // No pump comes first here: after the model's own setters its getters answer at once. Display 0
  // resolves to the first entry of the list, number 7.
  EXPECT_EQ(model_->capturedSourceName(), "Studio");
  EXPECT_TRUE(model_->isCapturedDisplay(7));
  EXPECT_FALSE(model_->isCapturedDisplay(9));
  model_->setCapturedWindowNumber(4242);
  // The display number is still 0, but while a window is captured no display counts as the
  // captured one.
  EXPECT_FALSE(model_->isCapturedDisplay(7));
  model_->setCapturedWindowNumber(-1);
  model_->setCapturedDisplayID(9);

  // The window went away: the engine goes back to the display itself.
  model_->setCapturedWindowNumber(4242);
  // The spy is attached after the model's own switch to 4242, so the single signal expected is the
  // engine's return to -1.
  QSignalSpy window(model_.get(), &MirroringEngineModel::capturedWindowNumberChanged);
  std::thread([this] { engine_->setCapturedWindowNumber(-1); }).join();
  pump();
  EXPECT_EQ(model_->capturedWindowNumber(), -1);
  EXPECT_EQ(window.count(), 1);

  model_->setCapturedDisplayID(3);  // not listed
  EXPECT_EQ(model_->capturedSourceName(), "Unknown display");
  model_->setCapturedWindowNumber(77);  // not listed
  EXPECT_EQ(model_->capturedSourceName(), "Application Window");
}

TEST_F(MirroringEngineModelTest, WindowFilterTable) {
  using W = MirroringEngineModel::WindowCandidate;
  // Both sides need at least 100: 99 fails, 100 passes. Unnamed windows are limited to one per
  // pid, and a named window in between does not reset that: of pid 20, 7 is kept, 9 and 11 pass by
  // name, 8 and 10 are dropped.
  const std::vector<W> candidates = {
      {1, "narrow", "App", 10, 99, 200, true},     // too narrow
      {2, "short", "App", 10, 200, 99, true},      // too low
      {3, "panel", "Dock", 11, 800, 40, false},    // not an application window
      {4, "dock", "Dock", 11, 800, 400, false},    // not an application window
      {5, "anon", "", 0, 400, 400, true},          // no owner, no pid
      {6, "nopid", "App", 0, 400, 400, true},      // no pid
      {7, "", "Term", 20, 400, 400, true},         // first unnamed of pid 20: listed
      {8, "", "Term", 20, 400, 400, true},         // second unnamed: not
      {9, "one", "Term", 20, 400, 400, true},      // named: listed
      {10, "", "Term", 20, 400, 400, true},        // third unnamed: not
      {11, "two", "Term", 20, 400, 400, true},     // named: listed
      {12, "", "Term", 21, 400, 400, true},        // another process: its own unnamed
      {13, "<i>x</i>", "Web", 30, 100, 100, true}  // 100×100 passes; the title as is
  };
  const auto listed = MirroringEngineModel::listedWindows(candidates);
  std::vector<std::pair<int64_t, QString>> got;
  // Number and title are compared as pairs in sequence, so the check also covers the order, which
  // must be that of the candidates. An unnamed window is titled by its owner alone.
  for (const auto& w : listed) got.emplace_back(w.windowNumber, w.title);
  const std::vector<std::pair<int64_t, QString>> want = {
      {7, "Term"}, {9, "Term - one"}, {11, "Term - two"}, {12, "Term"}, {13, "Web - <i>x</i>"}};
  EXPECT_EQ(got, want);
}

TEST_F(MirroringEngineModelTest, ToggleStartsOnTheCurrentTvAndStopsWhileStarting) {
  makeModel();
  model_->toggleMirroringSession();  // no current TV: nothing
  pump();
  EXPECT_EQ(engine_->currentState(), MirroringEngine::kStateIdle);
  // Stored as true beforehand, and read back below with a default of true, so only a start that
  // really writes false can pass.
  Settings::standard().set("fillTvScreen", true);
  manager_->setCurrentDevice(tv_);
  model_->toggleMirroringSession();
  // The engine changes state inside the call; the model follows only after the pump.
  EXPECT_EQ(engine_->currentState(), MirroringEngine::kStateStarting);
  EXPECT_FALSE(Settings::standard().getBool("fillTvScreen", true));
  pump();
  EXPECT_EQ(model_->mirroringState(), MirroringEngine::kStateStarting);
  model_->toggleMirroringSession();
  EXPECT_EQ(engine_->currentState(), MirroringEngine::kStateStopping);
  // Eight virtual seconds let the stop run through to idle.
  seconds(8);
  EXPECT_EQ(model_->mirroringState(), MirroringEngine::kStateIdle);
  // The settings object is shared, so the key is not left behind.
  Settings::standard().remove("fillTvScreen");
}

TEST_F(MirroringEngineModelTest, SoundWithoutADriverOpensTheSupportPageAndStartsNothing) {
  test::UrlRecorder handler;
  // Qt now hands https links to the recorder's open slot instead of launching a browser.
  QDesktopServices::setUrlHandler("https", &handler, "open");
  installURLOpener();
  Settings::standard().set("enableAudio", true);
  setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);  // no sound server at all
  makeModel();
  EXPECT_TRUE(model_->isAudioEnabled());
  EXPECT_FALSE(model_->isAudioDriverInstalled());
  model_->startMirroringToDevice(tv_);
  pump();
  EXPECT_EQ(engine_->currentState(), MirroringEngine::kStateIdle);
  // Comparing the whole list also proves the page was opened exactly once.
  EXPECT_EQ(handler.opened, QStringList{"https://kestrovia.tv/help/sound"});
  EXPECT_TRUE(model_->isAudioEnabled());  // the user's choice stays
  // The handler is a local object, so Qt must forget it before it goes out of scope.
  QDesktopServices::unsetUrlHandler("https");
}

TEST_F(MirroringEngineModelTest, SoundAuthorisationDecidesTheStart) {
  // The server offers a sink under the driver's own name, which makes the driver count as
  // installed, so the outcome depends on the authorisation alone.
  test::PulseServer server({{"kst.test.speakers", "Speakers"}, {kDriverSink, "Kestrovia Audio"}});
  ASSERT_TRUE(server.running());
  struct Case {
    int status;
    std::optional<bool> answer;  // what the asked user says (status 0)
    bool starts;
  };
  // Status 3 starts without asking, 2 and 1 refuse, and 0 asks the user. Only rows with status 0
  // carry an answer; the request lambda dereferences it, so a new row that leads to asking needs
  // one too.
  for (const Case& c : {Case{3, {}, true}, Case{2, {}, false}, Case{1, {}, false},
                        Case{0, true, true}, Case{0, false, false}}) {
    SCOPED_TRACE(testing::Message() << c.status << " " << c.answer.value_or(false));
    // Set again in each round, because a refused round leaves it false.
    Settings::standard().set("enableAudio", true);
    MirroringEngineModel::Options options;
    options.soundCaptureAuthorization = [&] { return c.status; };
    options.requestSoundCaptureAccess = [&](std::function<void(bool)> reply) {
      std::thread([reply, &c] { reply(*c.answer); }).join();  // answered on another thread
    };
    makeModel(options);
    EXPECT_TRUE(model_->isAudioDriverInstalled());
    model_->startMirroringToDevice(tv_);
    // Even with status 0 and a yes, the engine is still idle here: the reply came from another
    // thread and takes effect only in the pump below.
    EXPECT_EQ(engine_->currentState(),
              c.status == 3 ? MirroringEngine::kStateStarting : MirroringEngine::kStateIdle);
    pump();
    EXPECT_EQ(engine_->currentState() != MirroringEngine::kStateIdle, c.starts);
    // A refusal switches sound off in the model and in the stored setting, so both must agree with
    // whether the start happened.
    EXPECT_EQ(model_->isAudioEnabled(), c.starts);
    EXPECT_EQ(Settings::standard().getBool("enableAudio", true), c.starts);
    engine_->stopMirroringWithCompletionBlock(nullptr);
    seconds(8);
    // Fatal on purpose: the next row needs an idle engine, or its result would say nothing.
    ASSERT_EQ(engine_->currentState(), MirroringEngine::kStateIdle);
  }
}

TEST_F(MirroringEngineModelTest, ASoundToggleMidSessionRestartsTheSoundOnce) {
  makeModel();
  model_->setIsAudioEnabled(true);  // idle: nothing to restart
  EXPECT_EQ(capture_->audioStarts, 0);
  // Sound goes off again so that the session below begins without it.
  model_->setIsAudioEnabled(false);
  manager_->setCurrentDevice(tv_);
  playOnTv();
  model_->setIsAudioEnabled(true);
  // The counters add up over the test. Switching on gives one stop and one start; switching off
  // later adds a stop, making two, and no start.
  EXPECT_EQ(capture_->audioStops, 1);
  EXPECT_EQ(capture_->audioStarts, 1);
  model_->setIsAudioEnabled(true);  // the same value: nothing
  EXPECT_EQ(capture_->audioStarts, 1);
  model_->setIsAudioEnabled(false);
  EXPECT_EQ(capture_->audioStops, 2);
  EXPECT_EQ(capture_->audioStarts, 1);
  EXPECT_FALSE(Settings::standard().getBool("enableAudio", true));
}

// ---- the window list of a real X server under openbox ----

class TestClient {
 public:
  explicit TestClient(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
  // Closing the connection makes the server destroy the windows created on it, so the client must
  // live as long as they are being checked.
  ~TestClient() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  Display* dpy() const { return dpy_; }
  // A window of w×h; its name, class and pid only when given.
  Window window(int w, int h, const char* name, const char* cls, long pid,
                const char* type = nullptr) {
    Window win = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, static_cast<unsigned>(w),
                                     static_cast<unsigned>(h), 0, 0, 0);
    if (name) XStoreName(dpy_, win, name);
    if (cls) {
      XClassHint hint{const_cast<char*>(cls), const_cast<char*>(cls)};
      XSetClassHint(dpy_, win, &hint);
    }
    // Xlib takes 32-bit property data as an array of long, even where long is 64 bits wide, which
    // is why pid is a long and not a pid_t.
    if (pid > 0)
      XChangeProperty(dpy_, win, XInternAtom(dpy_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                      PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
    if (type) {
      Atom atom = XInternAtom(dpy_, type, False);
      XChangeProperty(dpy_, win, XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                      PropModeReplace, reinterpret_cast<unsigned char*>(&atom), 1);
    }
    // Mapped last, so that the window manager finds name, class, pid and type already set when it
    // takes the window over.
    XMapWindow(dpy_, win);
    XSync(dpy_, False);
    return win;
  }

 private:
  Display* dpy_;
};

TEST(MirroringEngineModelWindowsTest, ListsTheApplicationWindowsOfARealServer) {
  if (test::runShell("command -v openbox >/dev/null").status != 0) KST_SKIP() << "no openbox";
  test::testApplication();
  test::XvfbServer xvfb(1280, 800, 96, false);
  ASSERT_TRUE(xvfb.running());
  const pid_t wm = test::startProcess({"openbox", "--sm-disable"}, {}, {"DISPLAY=" + xvfb.name()});
  TestClient client(xvfb.name());
  ASSERT_TRUE(client.dpy());
  const long pid = getpid();
  client.window(99, 200, "narrow", "Narrow", pid);
  client.window(400, 300, "dock", "Dock", pid, "_NET_WM_WINDOW_TYPE_DOCK");
  client.window(400, 300, "stray", nullptr, 0);
  Window hidden = client.window(400, 300, "hidden", "Hidden", pid);
  // Three unnamed windows of one process, of which one is expected in the list.
  for (int i = 0; i < 3; ++i) client.window(300, 300, nullptr, "Multi", pid);
  Window one = client.window(300, 300, "one", "Multi", pid);
  Window two = client.window(300, 300, "two", "Multi", pid);
  Window markup = client.window(300, 300, "<i>x</i>", "Web", pid);
  // Another application: an 8×8 red and a 32×32 blue icon on its first window, none on its second.
  const long painterPid = 999999;
  Window canvas = client.window(300, 300, "canvas", "Painter", painterPid);
  Window palette = client.window(300, 300, "palette", "Painter", painterPid);
  // The property is a run of width, height and then ARGB pixels, once per icon: 2 + 64 + 2 + 1024
  // = 1092 values here.
  std::vector<long> icon{8, 8};
  icon.insert(icon.end(), 64, 0xffff0000L);
  icon.insert(icon.end(), {32, 32});
  icon.insert(icon.end(), 32 * 32, 0xff0000ffL);
  XChangeProperty(client.dpy(), canvas, XInternAtom(client.dpy(), "_NET_WM_ICON", False),
                  XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(icon.data()),
                  static_cast<int>(icon.size()));
  // A minimised window must still be listed; it is expected first below.
  XIconifyWindow(client.dpy(), hidden, DefaultScreen(client.dpy()));
  XSync(client.dpy(), False);

  MirroringEngineModel::Options options;
  options.displayName = xvfb.name();
  options.watchDisplays = false;
  // Listing windows needs no engine, manager or drivers, so all three are null.
  MirroringEngineModel model(nullptr, nullptr, nullptr, options);
  // openbox lists its clients once it manages them all.
  ASSERT_TRUE(test::waitUntil(
      [&] {
        // The list is refreshed on each try. Seven remain: hidden, one unnamed Multi, one, two,
        // the markup window, canvas and palette.
        model.refreshAvailableWindows();
        return model.availableWindows().size() >= 7;
      },
      10 * kNsPerSec, 100 * kNsPerMs));
  std::vector<std::pair<int64_t, QString>> got;
  for (const auto& w : model.availableWindows()) got.emplace_back(w.windowNumber, w.title);
  // Fatal, since the checks below index up to got[6].
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[0], std::make_pair(static_cast<int64_t>(hidden), QString("Hidden - hidden")));
  // Only the title is checked, not which of the three unnamed windows was picked.
  EXPECT_EQ(got[1].second, "Multi");
  EXPECT_EQ(got[2], std::make_pair(static_cast<int64_t>(one), QString("Multi - one")));
  EXPECT_EQ(got[3], std::make_pair(static_cast<int64_t>(two), QString("Multi - two")));
  EXPECT_EQ(got[4], std::make_pair(static_cast<int64_t>(markup), QString("Web - <i>x</i>")));
  EXPECT_EQ(got[5], std::make_pair(static_cast<int64_t>(canvas), QString("Painter - canvas")));
  EXPECT_EQ(got[6], std::make_pair(static_cast<int64_t>(palette), QString("Painter - palette")));

  // Both Painter windows show its icon: the 32×32 one drawn into 16×16; the others none.
  const QVariantList listed = model.availableWindowsList();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(listed[i].toMap()["icon"].toString(), "") << i;
  WindowIconProvider provider;
  for (int i : {5, 6}) {
    const QString url = listed[i].toMap()["icon"].toString();
    ASSERT_EQ(url, WindowIconProvider::url(got[i].first));
    QSize size;
    const QImage image = provider.requestImage(url.section('/', 3), &size, {});
    ASSERT_EQ(size, QSize(16, 16));
    // Opposite corners are both blue: the larger icon was chosen over the red one and fills the
    // whole image.
    EXPECT_EQ(image.pixelColor(0, 0), QColor(0, 0, 255));
    EXPECT_EQ(image.pixelColor(15, 15), QColor(0, 0, 255));
  }
  // The window manager is stopped while its X server still runs; the client and then the server go
  // afterwards, in reverse order of declaration.
  test::StopProcess(wm);
}

}  // namespace
}  // namespace kst::app
