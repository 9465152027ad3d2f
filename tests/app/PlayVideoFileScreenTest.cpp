// The play-file screen in each of the model's states, offscreen at the
// panel's width: what shows, what is enabled, and that every text lies inside
// the panel uncut (the file name may elide in its middle). The model runs
// over a recording façade, the real converter and clips made by ffmpeg.
#include "app/PlayVideoFile.h"

#include <gtest/gtest.h>

#include <QFileDialog>
#include <QLabel>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>

#include "KSTNDLNA/Control/Kestrovia_DevicesAndMedia.h"
#include "app/AppTestSupport.h"
#include "app/Assets.h"
#include "app/MainScreen.h"
#include "app/PlayFileClips.h"
#include "app/QtExecutor.h"
#include "engine/DMRManager.h"
#include "engine/MediaConverter.h"
#include "platform/MainQueue.h"
#include "support/RecordingBackend.h"
#include "support/ScreenProbe.h"
#include "support/WaitUntil.h"

namespace kst::app {
namespace {

using Facade = Kestrovia_DevicesAndMedia;

std::shared_ptr<KSTNRendererDevice> tv(const std::string& alias) {
  auto d = std::make_shared<KSTNRendererDevice>();
  d->setFriendlyName("Den");
  d->setUuid("uuid-" + alias);
  d->setHost("127.0.0.1");
  d->setAlias(alias);
  return d;
}

// Each test drives the real models through a façade backed by a recorder, so the test itself plays
// the TV by setting transportState, duration and trackPosition. Time comes from clock_ and moves
// only through seconds(), while pump() lets posted work and bindings catch up. The façade is a
// shared instance that outlives a test, which is why both SetUp and TearDown put its state back to
// stopped with no duration.
class PlayVideoFileScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::testApplication();
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    executor_ = std::make_shared<QtExecutor>(clock_);
    MainQueue::install(executor_);
    Facade::setBackend(recorder_);
    facade().transportState.set(KSTNDeviceTransportStateStopped);
    facade().duration.set(0);
    manager_ = std::make_unique<DMRManager>(std::weak_ptr<MirroringEngine>{}, false);
    converter_ = std::make_unique<MediaConverter>(manager_.get());
    PlayVideoFileModel::Options options;
    options.mediaFolder = [] { return test::freshDirectory("screen-media"); };
    model_ = std::make_unique<PlayVideoFileModel>(*manager_, &facade(), *converter_, options);
    devices_ = std::make_unique<DeviceManagerModel>(*manager_, &facade());
    // The QML source creates the screen item itself, so the default models, the registered types
    // and the assets must all be in place before setSource().
    PlayVideoFile::setDefaultModels(model_.get(), devices_.get());
    registerQmlTypes();
    view_ = std::make_unique<QQuickView>();
    Assets::exposeTo(*view_->engine());
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    view_->resize(330, 330);  // the panel's content width
    view_->setSource(QUrl(QStringLiteral("qrc:/qml/PlayVideoFile.qml")));
    // A fatal failure here skips the test body, but TearDown still runs.
    ASSERT_TRUE(view_->rootObject()) << view_->errors().value(0).toString().toStdString();
    view_->show();
    pump();
  }
  void TearDown() override {
    // The view goes first because its items use the models by raw pointer. The models then go
    // before the converter and the manager they were built on, and the pump between lets already
    // posted work run while those two still exist.
    view_.reset();
    PlayVideoFile::setDefaultModels(nullptr, nullptr);
    devices_.reset();
    model_.reset();
    pump();
    converter_.reset();
    manager_.reset();
    Facade::setBackend(nullptr);
    facade().transportState.set(KSTNDeviceTransportStateStopped);
    facade().duration.set(0);
    MainQueue::reset();
  }
  static Facade& facade() { return Facade::sharedInstance(); }
  static void pump() {
    // Work handled in one pass may post more, so the further passes pick up follow-up steps.
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
  void seconds(double s) {
    // Adding 0.5 before the cast rounds to the nearest nanosecond instead of cutting off, for s of
    // zero or more.
    clock_.advance(static_cast<int64_t>(s * kNsPerSec + 0.5));
    pump();
  }
  // Pumps between checks but leaves clock_ where it is: a condition that waits for time on the
  // manual clock needs seconds() instead.
  bool until(const std::function<bool()>& done) {
    return test::waitUntil(
        done,
        [] {
          pump();
          return size_t{0};
        },
        30 * kNsPerSec);
  }
  void use(std::shared_ptr<KSTNRendererDevice> d) {
    manager_->setCurrentDevice(d);
    pump();
  }
  PlayVideoFile* screen() const {
    return view_->rootObject()->findChild<PlayVideoFile*>("playVideoFileScreen");
  }
  test::ScreenProbe probe() const { return test::ScreenProbe(*view_); }
  bool shown(const char* name) const { return probe().item(name) != nullptr; }
  QString text(const char* name) const {
    QQuickItem* item = probe().item(name);
    // A missing item gives an empty string, so a comparison with the expected text fails instead
    // of dereferencing null.
    return item ? item->property("text").toString() : QString();
  }
  // The file chosen and handed to the TV, which plays it.
  void playing(const std::filesystem::path& file) {
    screen()->chooseFile(QUrl::fromLocalFile(QString::fromStdString(file.string())));
    ASSERT_TRUE(until([&] { return !model_->dlnaFileURL().isEmpty(); }));
    pump();  // the same file again starts from a posted step
    // The manual clock stands still otherwise, so anything due within the next tenth of a second
    // can run only after this step.
    seconds(0.1);
    ASSERT_TRUE(model_->isPlayingFile());
    // The backend only records, so the TV's report that it plays is set by hand.
    facade().transportState.set(KSTNDeviceTransportStatePlaying);
    pump();
  }
  // Every shown text lies inside the window, whole; only the file name may elide.
  void textsFit() const {
    // A text may still be as wide as before its row was laid out again.
    ASSERT_TRUE(probe().waitForLayouts(30 * kNsPerSec));
    std::vector<QQuickItem*> stack{view_->rootObject()};
    while (!stack.empty()) {
      QQuickItem* item = stack.back();
      stack.pop_back();
      // Children are pushed before the visibility check. That is harmless, because isVisible() is
      // also false for an item under a hidden parent.
      for (QQuickItem* child : item->childItems()) stack.push_back(child);
      // The class is matched by name since QQuickText is private to Qt Quick; types derived from
      // it match too.
      if (!item->isVisible() || !item->inherits("QQuickText")) continue;
      const QString name = item->objectName();
      SCOPED_TRACE(item->property("text").toString().toStdString());
      const QRectF full = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
      // Any clipping breaks the equality: a text 100 wide at x 250 would end at 350, and the 330
      // wide window would cut off 20.
      EXPECT_EQ(probe().visibleRect(item), full) << name.toStdString();
      if (name != "selectedFileName") {
        // An elided text still lies inside its own box, so the rectangle check alone would let it
        // pass.
        EXPECT_FALSE(item->property("truncated").toBool());
      }
    }
  }

  ManualClock clock_;
  std::shared_ptr<QtExecutor> executor_;
  std::shared_ptr<test::RecordingBackend> recorder_ = std::make_shared<test::RecordingBackend>();
  std::unique_ptr<DMRManager> manager_;
  std::unique_ptr<MediaConverter> converter_;
  std::unique_ptr<PlayVideoFileModel> model_;
  std::unique_ptr<DeviceManagerModel> devices_;
  std::unique_ptr<QQuickView> view_;
};

TEST_F(PlayVideoFileScreenTest, WithoutATVNothingCanBeChosenOrPlayed) {
  test::PlayFileClips clips("screen-no-tv");
  const auto file = clips.clip("clip.mp4");
  EXPECT_EQ(text("dropHint"), "Drop a video file here");
  ASSERT_TRUE(shown("browseFiles"));
  EXPECT_FALSE(probe().item("browseFiles")->isEnabled());
  // The clip is a real local file, so it is the missing TV that makes the drop fail.
  EXPECT_FALSE(screen()->handleDrop({QUrl::fromLocalFile(QString::fromStdString(file.string()))}));
  textsFit();

  // A prepared file whose TV went away: "Play on TV" shows, disabled.
  use(tv("SonyTV"));
  EXPECT_TRUE(probe().item("browseFiles")->isEnabled());
  // With a TV chosen, these refusals come from what is dropped: a URL that is not a local file,
  // then an empty list.
  EXPECT_FALSE(screen()->handleDrop({QUrl("http://example.invalid/clip.mp4")}));
  EXPECT_FALSE(screen()->handleDrop({}));
  playing(file);
  model_->stopPlayback();
  facade().transportState.set(KSTNDeviceTransportStateStopped);
  pump();
  use(nullptr);
  ASSERT_TRUE(shown("playOnTV"));
  EXPECT_FALSE(probe().item("playOnTV")->isEnabled());
  textsFit();
}

TEST_F(PlayVideoFileScreenTest, PreparingShowsOnlyProgressAndStatus) {
  test::PlayFileClips clips("screen-preparing");
  const auto file = clips.clip("clip.mkv");
  use(tv("SonyTV"));
  screen()->chooseFile(QUrl::fromLocalFile(QString::fromStdString(file.string())));
  // Before the worker's answer is taken in.
  ASSERT_TRUE(shown("preparationProgress"));
  EXPECT_EQ(text("statusMessage"), QString::fromUtf8("Preparing the media file\u2026"));
  EXPECT_FALSE(shown("playOnTV"));
  EXPECT_FALSE(shown("transportBlock"));
  EXPECT_EQ(screen()->selectedFileName(), "clip.mkv");
  textsFit();
}

TEST_F(PlayVideoFileScreenTest, AnErrorHidesTheFileControls) {
  test::PlayFileClips clips("screen-error");
  use(tv("SonyTV"));
  screen()->chooseFile(
      QUrl::fromLocalFile(QString::fromStdString(clips.path("gone.mp4").string())));
  // Preparing begins within chooseFile() itself, so this wait cannot end before the attempt has
  // started.
  ASSERT_TRUE(until([&] { return !model_->isPreparingFile(); }));
  EXPECT_EQ(text("errorMessage"), "Sorry, this file is not supported\nThe file cannot be read.");
  EXPECT_FALSE(shown("playOnTV"));
  EXPECT_FALSE(shown("transportBlock"));
  EXPECT_FALSE(shown("preparationProgress"));
  textsFit();
}

TEST_F(PlayVideoFileScreenTest, TransportRowsFollowTheDurationAndTheTVsFamily) {
  test::PlayFileClips clips("screen-transport");
  const auto file = clips.clip("a-rather-long-name-of-a-holiday-video-file-from-last-summer.mp4");
  // One row per TV family: whether play/pause shows while the TV plays and after it reports a
  // stop. ToshibaTV has it only once stopped, TCLTV in neither state.
  const struct {
    const char* alias;
    bool playPauseWhilePlaying, playPauseWhileStopped;
  } rows[] = {{"SonyTV", true, true}, {"TCLTV", false, false}, {"ToshibaTV", false, true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.alias);
    // The façade still holds 3725.9 from the row before.
    facade().duration.set(0);
    facade().transportState.set(KSTNDeviceTransportStateStopped);
    pump();
    use(tv(r.alias));
    playing(file);
    // No duration reported yet (the model keeps the last one it took): no slider and no time.
    ASSERT_TRUE(shown("transportBlock"));
    // Only the first row meets a model that has never taken a duration. The loop variable must
    // stay a reference for this address comparison to work.
    if (&r == &rows[0]) {
      EXPECT_FALSE(shown("positionSlider"));
      EXPECT_FALSE(shown("timeText"));
    }
    EXPECT_TRUE(shown("stopButton"));
    EXPECT_EQ(shown("playPauseButton"), r.playPauseWhilePlaying);
    textsFit();

    facade().duration.set(3725.9);
    facade().trackPosition.set(59.9);
    pump();
    EXPECT_TRUE(shown("positionSlider"));
    // Fractions are dropped, not rounded: 59.9 shows as 59 seconds, and 3725.9 is 3600 + 2 * 60 +
    // 5, so 01:02:05. Rounding would give 00:01:00 / 01:02:06.
    EXPECT_EQ(text("timeText"), "00:00:59 / 01:02:05");
    textsFit();

    facade().transportState.set(KSTNDeviceTransportStateStopped);
    pump();
    EXPECT_TRUE(shown("transportBlock"));  // a stop the TV reports keeps the controls
    EXPECT_EQ(shown("playPauseButton"), r.playPauseWhileStopped);
    model_->stopPlayback();
    pump();
  }
  ASSERT_TRUE(until([&] { return shown("selectedFileName"); }));  // with its thumbnail
  // Elided only once laid out, which textsFit waits for.
  textsFit();
  // textsFit() exempts this name from its truncation check, so this makes sure the long name
  // really was elided.
  EXPECT_TRUE(probe().item("selectedFileName")->property("truncated").toBool());
}

TEST_F(PlayVideoFileScreenTest, TheOpenPanelDoesNotBlockAndHandsOverItsChoice) {
  test::PlayFileClips clips("screen-panel");
  const auto file = clips.clip("clip.mp4");
  use(tv("SonyTV"));
  // The call must return while the dialog is still open; a modal loop inside it would leave the
  // test waiting here with nobody to answer.
  screen()->showOpenPanel(view_.get());
  QFileDialog* panel = screen()->openPanel();
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(panel->isVisible());
  EXPECT_EQ(panel->windowTitle(), "Open a movie file");
  EXPECT_EQ(panel->labelText(QFileDialog::Accept), "Open");
  // The label lookup and the scripted choice below need Qt's own widget dialog.
  EXPECT_TRUE(panel->testOption(QFileDialog::DontUseNativeDialog));
  auto* message = panel->findChild<QLabel*>("openPanelMessage");
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->text(), "Please select a movie file to show on TV.");
  EXPECT_EQ(panel->windowHandle()->transientParent(), view_.get());
  panel->selectFile(QString::fromStdString(file.string()));
  // QFileDialog declares accept() protected, so it is called by name through the meta-object.
  QMetaObject::invokeMethod(panel, "accept");
  pump();
  EXPECT_EQ(screen()->selectedFileName(), "clip.mp4");
  EXPECT_EQ(model_->mediaFileURL(), QUrl::fromLocalFile(QString::fromStdString(file.string())));
  // The thumbnail arrives later than the name and the URL, which a pump is enough for.
  ASSERT_TRUE(until([&] { return !screen()->fileThumbnail().isEmpty(); }));
}

}  // namespace
}  // namespace kst::app
