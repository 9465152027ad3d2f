// Runs the panel's Qt Quick tests (tests/app/qml/tst_*.qml) against the real
// root view, a real Navigator and the bundled assets. The fixture lets a test
// clear the navigator, set the engine's and the TV's states, post the
// show-screen notification and count the navigator's size changes.
#include <stdlib.h>

#include <QColor>
#include <QCoreApplication>
#include <QImage>
#include <QJSValue>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItemGrabResult>
#include <QtQuickTest>
#include <filesystem>
#include <string>

#include "KSTNDLNA/Control/Kestrovia_DevicesAndMedia.h"
#include "app/AppController.h"
#include "app/AppDelegate.h"
#include "app/Assets.h"
#include "app/MainScreen.h"
#include "app/Navigator.h"
#include "app/QtExecutor.h"
#include "app/WidgetView.h"
#include "engine/MirroringEngine.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/Settings.h"

namespace kst::test {

class PanelFixture : public QObject {
  Q_OBJECT
  Q_PROPERTY(int sizeChanges READ sizeChanges NOTIFY sizeChangesChanged)

 public:
  explicit PanelFixture(QObject* parent) : QObject(parent), navigator_(new app::Navigator(this)) {
    navigator_->setOnSizeChange([this] {
      ++sizeChanges_;
      emit sizeChangesChanged();
    });
  }
  app::Navigator* navigator() const { return navigator_; }
  int sizeChanges() const { return sizeChanges_; }

  // No screen, an idle engine, a stopped TV, no size changes counted.
  Q_INVOKABLE void reset() {
    navigator_->setScreen(std::nullopt);
    setStates(MirroringEngine::kStateIdle, KSTNDeviceTransportStateStopped);
    sizeChanges_ = 0;
    emit sizeChangesChanged();
  }
  // Sets both as the engine and the façade would, then lets the navigator's
  // posted updates run.
  Q_INVOKABLE void setStates(int engineState, int transportState) {
    MirroringEngine::sharedInstance()->currentStateProperty.set(engineState);
    Kestrovia_DevicesAndMedia::sharedInstance().transportState.set(transportState);
    QCoreApplication::processEvents();
  }
  // A pixel of an item's grab (grabToImage), as a straight (not premultiplied) colour.
  Q_INVOKABLE QColor pixel(const QJSValue& grab, int x, int y) const {
    return image(grab).convertToFormat(QImage::Format_ARGB32).pixelColor(x, y);
  }
  Q_INVOKABLE QSize imageSize(const QJSValue& grab) const { return image(grab).size(); }
  Q_INVOKABLE void postShowScreen(const QString& name, const QString& url = {}) {
    if (auto screen = app::WidgetView::Screen::fromName(name, url))
      NotificationCenter::defaultCenter().post({"WidgetView.ShowScreenNotification", *screen, {}});
  }

 signals:
  void sizeChangesChanged();

 private:
  static QImage image(const QJSValue& grab) {
    auto* result = qobject_cast<QQuickItemGrabResult*>(grab.toQObject());
    return result ? result->image() : QImage();
  }

  app::Navigator* navigator_;
  int sizeChanges_ = 0;
};

class Setup : public QObject {
  Q_OBJECT

 public:
  // Before the application: private folders, so nothing reads or writes the
  // developer's own settings.
  Setup() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kst-quick-XXXXXX";
    if (mkdtemp(pattern.data())) home_ = pattern;
    for (const char* d : {"config", "data", "state", "cache", "run"})
      std::filesystem::create_directories(home_ / d);
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    setenv("XDG_STATE_HOME", (home_ / "state").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
  }
  ~Setup() override {
    std::error_code ec;
    if (!home_.empty()) std::filesystem::remove_all(home_, ec);
  }

 public slots:
  void applicationAvailable() { MainQueue::install(std::make_shared<app::QtExecutor>()); }
  void qmlEngineAvailable(QQmlEngine* engine) {
    // Updates on (an https feed, never reached here): "Check for updates"
    // then follows the screen and the states alone.
    Settings::standard().set("appcastURL", "https://updates.example/appcast.xml");
    auto* delegate = new app::AppDelegate(engine);
    delegate->setUpUpdater();
    app::AppController::shared().setAppDelegate(delegate);
    auto* fixture = new PanelFixture(engine);
    engine->rootContext()->setContextProperty(QStringLiteral("navigator"), fixture->navigator());
    engine->rootContext()->setContextProperty(QStringLiteral("fixture"), fixture);
    app::Assets::exposeTo(*engine);
    app::registerQmlTypes();
  }

 private:
  std::filesystem::path home_;
};

}  // namespace kst::test

QUICK_TEST_MAIN_WITH_SETUP(kst_app_quick_tests, kst::test::Setup)

#include "PanelQuickTest.moc"
