/*
 * Follows a TV's transport state during mirroring, asks for the panel to be closed when the TV
 * starts playing, and composes the status line. Observers on the engine, the manager and the
 * façade only read values and post; the model's fields change on the main thread. Each transport
 * report runs through transportStateDidChange to closeIfPlaying, which sets mirroringStarted_ so
 * that the close happens once. The flag is cleared when the engine goes idle, or on a stop for
 * families that restart their player.
 */
#include "app/MirrorScreenModel.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <string_view>

#include "KSTNDLNA/Control/Kestrovia_DevicesAndMedia.h"
#include "KSTNModel/KSTNFamilyTraits.h"
#include "app/DeviceManagerModel.h"
#include "engine/DMRManager.h"
#include "engine/MirroringEngine.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"

namespace kst::app {

MirrorScreenModel& MirrorScreenModel::shared() {
  static MirrorScreenModel* model = [] {
    Kestrovia_DevicesAndMedia* facade = DeviceManagerModel::sdkInstance();
    return new MirrorScreenModel(MirroringEngine::sharedInstance(),  // lives for the process
                                 &DMRManager::sharedInstance(), facade);
  }();
  return *model;
}

MirrorScreenModel::MirrorScreenModel(std::shared_ptr<MirroringEngine> engine, DMRManager* manager,
                                     Kestrovia_DevicesAndMedia* facade, QObject* parent)
    : QObject(parent), engine_(std::move(engine)), manager_(manager), facade_(facade) {
  // The callbacks hold a QPointer because a queued call can run after the model is deleted; the
  // pointer reads null by then.
  QPointer<MirrorScreenModel> self(this);
  // The status line follows the engine and the current TV.
  auto statusChanged = [self](auto&&...) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self] {
          if (self) emit self->mirroringStatusTextChanged();
        },
        Qt::QueuedConnection);
  };
  if (engine_) {
    stateSubscription_ =
        engine_->currentStateProperty.observe([self, statusChanged](const int& state, const int&) {
          statusChanged();
          if (state != MirroringEngine::kStateIdle) return;
          // A session's end: the next one closes the panel again.
          QMetaObject::invokeMethod(
              QCoreApplication::instance(),
              [self] {
                // The state is read again when the queued call runs. A new session may have begun
                // since the idle report, and clearing the flag then would let its panel be closed
                // twice.
                if (self && self->engine_->currentState() == MirroringEngine::kStateIdle)
                  self->setMirroringStarted(false);
              },
              Qt::QueuedConnection);
        });
    durationSubscription_ = engine_->mirroringDurationProperty.observe(statusChanged);
  }
  if (manager_) deviceSubscription_ = manager_->currentDeviceProperty.observe(statusChanged);
  enableNotifications();
}

MirrorScreenModel::~MirrorScreenModel() { disableNotifications(); }

// Calling this twice keeps the one subscription. The flag is set even without a façade, so the
// model then counts as enabled but observes nothing.
void MirrorScreenModel::enableNotifications() {
  if (areNotificationsEnabled_) return;
  areNotificationsEnabled_ = true;
  if (!facade_) return;
  QPointer<MirrorScreenModel> self(this);
  // Copied out so that the observer can read the façade without touching the model, which is
  // checked only on the main queue.
  Kestrovia_DevicesAndMedia* facade = facade_;
  transportSubscription_ =
      facade_->transportState.observe([self, facade](const int32_t&, const int32_t&) {
        const int state = facade->transportState.get();  // the current value, not the report's
        MainQueue::post([self, state] {
          if (!self) return;
          // The signal goes out for a repeated state too, so a re-announced Playing reaches
          // closeIfPlaying again and is stopped there by the flag.
          self->transportState_ = state;
          emit self->transportStateChanged();
          self->transportStateDidChange();
        });
      });
}

void MirrorScreenModel::disableNotifications() {
  if (!areNotificationsEnabled_) return;
  transportSubscription_.reset();
  areNotificationsEnabled_ = false;
}

void MirrorScreenModel::setMirroringStarted(bool value) {
  if (value == mirroringStarted_) return;
  mirroringStarted_ = value;
  emit mirroringStartedChanged();
}

// Decides on the façade's live state, not on transportState_. Example for a restarting family:
// Stopped at 0 s clears the flag and schedules a check for 4 s; Playing at 3 s closes the panel at
// once and sets the flag, so the check at 4 s does nothing.
void MirrorScreenModel::transportStateDidChange() {
  const std::string alias = manager_ ? manager_->currentDeviceAlias() : std::string();
  int64_t wait = 0;
  const bool restarting = family::of(alias).restartsPlayer;
  if (restarting && facade_ && facade_->transportState.get() == KSTNDeviceTransportStateStopped) {
    setMirroringStarted(false);
    wait = kStoppedWaitNs;
  }
  if (wait == 0) {
    closeIfPlaying(alias);
    return;
  }
  QPointer<MirrorScreenModel> self(this);
  MainQueue::postAfter(wait, [self, alias] {
    if (self) self->closeIfPlaying(alias);
  });
}

// Without an engine the idle test is skipped and the transport state alone decides.
void MirrorScreenModel::closeIfPlaying(const std::string&) {
  if (engine_ && engine_->currentState() == MirroringEngine::kStateIdle) return;
  if (!facade_ || facade_->transportState.get() != KSTNDeviceTransportStatePlaying) return;
  // Once per session for every family: a re-announced Playing must not close
  // a panel the user opened again.
  if (mirroringStarted_) return;
  setMirroringStarted(true);
  NotificationCenter::defaultCenter().post({kCloseWidgetNotification, {}, {}});
}

// 3725.9 s is cut to 3725 and gives "01:02:05"; 360000 s is 100 hours and gives "00:00:00". The
// finite test must precede the cast, since converting NaN or infinity to an integer is undefined.
QString MirrorScreenModel::durationText(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  const auto whole = static_cast<int64_t>(seconds);
  const auto two = [](int64_t v) { return QString::number(v).rightJustified(2, QLatin1Char('0')); };
  return QStringLiteral("%1:%2:%3")
      .arg(two((whole / 3600) % 100), two((whole / 60) % 60), two(whole % 60));
}

// Empty when idle or without an engine, manager or current TV. Any state other than stopping and
// starting reads as "Mirroring": a TV named "Den" at 65 s gives "Mirroring : Den (00:01:05)".
QString MirrorScreenModel::mirroringStatusText() const {
  if (!engine_ || !manager_) return {};
  const int state = engine_->currentState();
  if (state == MirroringEngine::kStateIdle) return {};
  auto device = manager_->currentDevice();
  if (!device) return {};
  const auto name = device->friendlyName();
  const QString namePart =
      name && !name->empty() ? QStringLiteral(": ") + QString::fromStdString(*name) : QString();
  const char* word = state == MirroringEngine::kStateStopping   ? "Stopping"
                     : state == MirroringEngine::kStateStarting ? "Starting"
                                                                : "Mirroring";
  // One substitution pass: a name holding "%2" stays as it is.
  return QStringLiteral("%1 %2 (%3)")
      .arg(QCoreApplication::translate("MirrorScreenModel", word), namePart,
           durationText(engine_->mirroringDuration()));
}

}  // namespace kst::app
