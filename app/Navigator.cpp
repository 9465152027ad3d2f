/*
 * Holds the panel's current screen and the values drawn with it, and passes menu actions on to the
 * application delegate. The constructor takes the starting engine state, transport state and
 * device count and subscribes to each; later announcements are queued through onGuiThread, so the
 * members change on the navigator's own thread. Screen changes from QML, a notification or
 * appeared() meet in setScreen(). Screen, engine state and transport state together decide whether
 * an update check is allowed, so a change of one of them ends in refreshUpdateCheckAllowed().
 */
#include "app/Navigator.h"

#include <QPointer>

#include "KSTNCommon/BundleInfo.h"
#include "KSTNDLNA/Control/Kestrovia_DevicesAndMedia.h"
#include "app/AppController.h"
#include "app/AppDelegate.h"
#include "app/AppLog.h"
#include "app/Assets.h"
#include "app/SoftwareUpdater.h"
#include "engine/AudioDriverManager.h"
#include "engine/DMRManager.h"
#include "engine/MirroringEngine.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"

namespace kst::app {
namespace {

// Runs `fn` on the navigator's thread while it exists.
void onGuiThread(Navigator* navigator, std::function<void(Navigator&)> fn) {
  QPointer<Navigator> guard(navigator);
  // Queued even when the caller is already on that thread, so fn runs on a later turn of the event
  // loop and never inside the announcing call.
  QMetaObject::invokeMethod(
      navigator,
      [guard, fn = std::move(fn)] {
        if (guard) fn(*guard);
      },
      Qt::QueuedConnection);
}

}  // namespace

Navigator::Navigator(QObject* parent) : QObject(parent) {
  auto engine = MirroringEngine::sharedInstance();
  engineState_ = engine->currentStateProperty.get();
  engineSubscription_ = engine->currentStateProperty.observe([this](const int& state, const int&) {
    onGuiThread(this, [state](Navigator& n) {
      if (n.engineState_ == state) return;
      n.engineState_ = state;
      emit n.engineStateChanged();
      n.refreshUpdateCheckAllowed();
    });
  });
  auto& facade = Kestrovia_DevicesAndMedia::sharedInstance();
  transportState_ = facade.transportState.get();
  deviceCount_ = facade.deviceCount.get();
  // The transport state has no property, so nothing is signalled for it here; it only feeds the
  // update check, which does its own comparison.
  transportSubscription_ =
      facade.transportState.observe([this](const int32_t& state, const int32_t&) {
        onGuiThread(this, [state](Navigator& n) {
          n.transportState_ = state;
          n.refreshUpdateCheckAllowed();
        });
      });
  deviceCountSubscription_ = facade.deviceCount.observe([this](const int& count, const int&) {
    onGuiThread(this, [count](Navigator& n) {
      if (n.deviceCount_ == count) return;
      n.deviceCount_ = count;
      emit n.deviceCountChanged();
    });
  });
  showScreenSubscription_ = NotificationCenter::defaultCenter().observe(
      "WidgetView.ShowScreenNotification", [this](const Notification& note) {
        if (const auto* screen = note.objectAs<WidgetView::Screen>()) {
          // Copied because the queued call runs after this observer has returned, when the
          // notification's object may be gone.
          const auto value = *screen;
          onGuiThread(this, [value](Navigator& n) { n.setScreen(value); });
        }
      });
  refreshUpdateCheckAllowed();
}

Navigator::~Navigator() = default;

// Stores the screen before signalling, since the name, URL and size getters read screen_. The
// resize callback comes last. Setting the same screen again does nothing: a second appeared() on
// the main screen neither signals nor resizes.
void Navigator::setScreen(const std::optional<WidgetView::Screen>& screen) {
  if (screen_ == screen) return;
  screen_ = screen;
  emit screenChanged();
  refreshUpdateCheckAllowed();
  if (onSizeChange_) onSizeChange_();
}

bool Navigator::isUpdateCheckAllowed() const { return updateCheckAllowed_; }

QObject* Navigator::updater() const {
  AppDelegate* delegate = AppController::shared().appDelegate();
  return delegate ? delegate->updater() : nullptr;
}

bool Navigator::hasUpdateFeed() const {
  auto* updates = qobject_cast<SoftwareUpdater*>(updater());
  return updates && updates->isEnabled();
}

void Navigator::refreshUpdateCheckAllowed() {
  // There is always an engine and a façade here: both are process-wide.
  const bool allowed = WidgetView::isUpdateCheckAllowed(screen_, engineState_, transportState_);
  // Signals only on a flip. The flag starts true, so the constructor's call changes it only when
  // the answer is no.
  if (allowed == updateCheckAllowed_) return;
  updateCheckAllowed_ = allowed;
  emit updateCheckAllowedChanged();
}

QString Navigator::applicationName() const {
  return QString::fromStdString(AppDelegate::applicationName());
}
QString Navigator::version() const { return QString::fromLatin1(BundleInfo::kShortVersion); }
QString Navigator::build() const { return QString::fromLatin1(BundleInfo::kVersion); }

void Navigator::show(const QString& name, const QString& url) {
  if (auto screen = WidgetView::Screen::fromName(name, url)) setScreen(*screen);
}

void Navigator::appeared() {
  // One task runs both steps in order, the cached list before the server's, and the main screen
  // waits for neither.
  WorkerPool::post([] {
    auto& drivers = AudioDriverManager::sharedInstance();
    drivers.loadAudioDriversListFromCache();
    drivers.updateAudioDriversListFromServer();
  });
  setScreen(WidgetView::Screen{WidgetView::Screen::Kind::main, {}});
}

void Navigator::mainScreenCreated() { DMRManager::sharedInstance(); }

void Navigator::closePanel() {
  NotificationCenter::defaultCenter().post({"AppController.CloseWidgetNotification", {}, {}});
}

void Navigator::checkForUpdates() {
  if (AppDelegate* delegate = AppController::shared().appDelegate()) delegate->checkForUpdates();
}

bool Navigator::hasSupportPage() const {
  return !AppDelegate::applicationFacebookPageLink().empty();
}
bool Navigator::hasIOSApp() const {
  return !Assets::path(QStringLiteral("IOSAppQRCode")).isEmpty();
}
bool Navigator::hasAndroidApp() const {
  return !Assets::path(QStringLiteral("AndroidAppQRCode")).isEmpty();
}

void Navigator::requestSupport() {
  openURL(QString::fromStdString(AppDelegate::applicationFacebookPageLink()));
}

void Navigator::quit() {
  if (AppDelegate* delegate = AppController::shared().appDelegate()) delegate->quit();
}

// Takes the state as an argument instead of reading engineState_, so a QML binding that passes the
// engineState property is evaluated again when it changes.
QString Navigator::engineStateText(int state) const {
  switch (state) {
    case MirroringEngine::kStateIdle:
      return tr("Idle");
    case MirroringEngine::kStateStarting:
      return tr("Starting");
    case MirroringEngine::kStateMirroring:
      return tr("Mirroring");
    case MirroringEngine::kStateStopping:
      return tr("Stopping");
    default:
      return tr("Unknown");
  }
}

}  // namespace kst::app
