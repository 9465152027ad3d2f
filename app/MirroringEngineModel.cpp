/*
 * Keeps a copy of the mirroring engine's state, duration and captured source for the UI, lists the
 * displays and windows to choose from, and starts and stops sessions. Engine observers read the
 * values where they fire and pass them to the model's own thread; choices go the other way,
 * through setters that update the copy and then the engine. The source is a display or a window,
 * and window number -1 means a display. startMirroringToDevice is the start that checks the audio
 * driver and capture authorization when sound is on.
 */
#include "app/MirroringEngineModel.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QVariantMap>
#include <map>
#include <set>

#include "app/AppLog.h"
#include "app/WindowIconProvider.h"
#include "engine/AudioDriverManager.h"
#include "engine/DMRManager.h"
#include "engine/MirroringEngine.h"
#include "platform/Settings.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/X11Displays.h"
#include "platform/x11/X11Windows.h"

namespace kst::app {
namespace {

constexpr const char* kEnableAudioKey = "enableAudio";
constexpr int kMinWindowSide = 100;

// Tells engineAnnounced which property fired, so one function serves the four observers.
enum Announced { kState, kDuration, kDisplay, kWindow };

QString unknownDisplay() {
  return QCoreApplication::translate("MirroringEngineModel", "Unknown display", "DisplayName");
}

// Opens a connection for this one listing. If that fails the list is empty, and callers see no
// error.
std::vector<MirroringEngineModel::DisplayEntry> x11Displays(const std::string& displayName) {
  std::vector<MirroringEngineModel::DisplayEntry> list;
  auto connection = x11::X11Connection::open(displayName);
  if (!connection) return list;
  for (const auto& d : x11::listDisplays(**connection))
    list.push_back({d.id, d.name.empty() ? unknownDisplay() : QString::fromStdString(d.name)});
  return list;
}

// Works in two passes because a process's icon may turn up after its earlier windows were listed.
// With two windows of pid 42 where only the second has an icon, the second pass gives it to both.
std::vector<MirroringEngineModel::WindowCandidate> x11Windows(const std::string& displayName) {
  std::vector<MirroringEngineModel::WindowCandidate> list;
  auto connection = x11::X11Connection::open(displayName);
  if (!connection) return list;
  std::map<int, QImage> appIcons;  // the icon of each pid: its first window's that has one
  for (const auto& w : x11::listWindows(**connection)) {
    list.push_back({static_cast<int64_t>(w.id), QString::fromStdString(w.title),
                    QString::fromStdString(w.owner), w.pid, w.width, w.height, w.isNormal});
    // A pid of 0 or less names no process; keeping it would share one icon among unrelated
    // windows. Once a pid has an icon, its other windows are not asked.
    if (!w.isNormal || w.pid <= 0 || appIcons.count(w.pid)) continue;
    if (auto icon = x11::windowIcon(**connection, w.id, WindowIconProvider::kSide))
      appIcons[w.pid] = WindowIconProvider::menuIcon(*icon);
  }
  for (auto& w : list) {
    auto icon = appIcons.find(w.pid);
    if (icon != appIcons.end()) w.icon = icon->second;
  }
  return list;
}

}  // namespace

MirroringEngineModel& MirroringEngineModel::shared() {
  static MirroringEngineModel* model = new MirroringEngineModel(  // lives for the process
      MirroringEngine::sharedInstance(), &DMRManager::sharedInstance(),
      &AudioDriverManager::sharedInstance(), {});
  return *model;
}

MirroringEngineModel::MirroringEngineModel(std::shared_ptr<MirroringEngine> engine,
                                           DMRManager* manager, AudioDriverManager* drivers,
                                           Options options, QObject* parent)
    : QObject(parent),
      engine_(std::move(engine)),
      manager_(manager),
      drivers_(drivers),
      options_(std::move(options)) {
  // The missing functions are filled in before anything else, because the refresh calls below call
  // them without a test. Without an engine the constructor stops after that, with nothing observed
  // or listed.
  if (!options_.listDisplays)
    options_.listDisplays = [name = options_.displayName] { return x11Displays(name); };
  if (!options_.listWindows)
    options_.listWindows = [name = options_.displayName] { return x11Windows(name); };
  if (!options_.soundCaptureAuthorization)
    options_.soundCaptureAuthorization = [] { return kAuthorized; };
  if (!engine_) return;
  auto announce = [this](int which) {
    // The observer's arguments are ignored, since engineAnnounced reads the current values itself.
    return [this, which](auto&&...) { engineAnnounced(which); };
  };
  stateSubscription_ = engine_->currentStateProperty.observe(announce(kState));
  durationSubscription_ = engine_->mirroringDurationProperty.observe(announce(kDuration));
  displaySubscription_ = engine_->capturedDisplayIDProperty.observe(announce(kDisplay));
  windowSubscription_ = engine_->capturedWindowNumberProperty.observe(announce(kWindow));
  // Read after subscribing: a change between the two still arrives as an announcement.
  mirroringState_ = engine_->currentState();
  // Start on the whole of the engine's display.
  setCapturedDisplayID(engine_->capturedDisplayID());
  // The call above has asked the engine for window -1. Reading -1 back leaves the display as set,
  // because setCapturedWindowNumber zeroes it only for other numbers.
  setCapturedWindowNumber(engine_->capturedWindowNumber());
  setIsAudioEnabled(Settings::standard().getBool(kEnableAudioKey, false));
  refreshAudioDriverState();
  refreshAvailableDisplays();
  refreshAvailableWindows();
  // With neither a display name nor DISPLAY set, there is no X server to watch.
  if (options_.watchDisplays &&
      (!options_.displayName.empty() || qEnvironmentVariableIsSet("DISPLAY"))) {
    QPointer<MirroringEngineModel> self(this);
    auto watcher = x11::X11DisplayWatcher::start(options_.displayName, [self] {
      QMetaObject::invokeMethod(
          QCoreApplication::instance(),
          [self] {
            if (self) self->refreshAvailableDisplays();
          },
          Qt::QueuedConnection);
    });
    // A watcher that fails to start is no error: the display list then changes only when
    // refreshAvailableDisplays is called elsewhere.
    if (watcher) displayWatcher_ = std::move(*watcher);
  }
}

MirroringEngineModel::~MirroringEngineModel() = default;

// The values are captured at the moment of the announcement, so a queued update applies what held
// then, and only the property named by the tag is taken over.
void MirroringEngineModel::engineAnnounced(int which) {
  // Read all four where the engine told us; apply them on our own thread.
  const int state = engine_->currentState();
  const double duration = engine_->mirroringDuration();
  const uint32_t display = engine_->capturedDisplayID();
  const int64_t window = engine_->capturedWindowNumber();
  onOwnThread([this, which, state, duration, display, window] {
    switch (which) {
      case kState:
        mirroringState_ = state;
        emit mirroringStateChanged();
        break;
      case kDuration:
        mirroringDuration_ = duration;
        emit mirroringDurationChanged();
        break;
      case kDisplay:
        // A setter has already stored its value and emitted. When display 2 is chosen here, the
        // engine's announcement of 2 finds no difference and sends no second signal.
        if (display != capturedDisplayID_) {
          capturedDisplayID_ = display;
          emit capturedDisplayIDChanged();
        }
        break;
      case kWindow:
        if (window != capturedWindowNumber_) {
          capturedWindowNumber_ = window;
          emit capturedWindowNumberChanged();
        }
        break;
      default:
        break;
    }
  });
}

// The field is set before applyAudioSetting, which reads it. A refused sound capture comes through
// here too, so the refusal is saved as sound off.
void MirroringEngineModel::setIsAudioEnabled(bool value) {
  if (value == isAudioEnabled_) return;
  isAudioEnabled_ = value;
  emit isAudioEnabledChanged();
  Settings::standard().set(kEnableAudioKey, value);
  applyAudioSetting();
}

// The engine is told even when the id is unchanged, because the call must also drop a captured
// window. The model's own window number is not written here; it follows by the engine's
// announcement.
void MirroringEngineModel::setCapturedDisplayID(uint32_t id) {
  const bool changed = id != capturedDisplayID_;
  capturedDisplayID_ = id;
  if (changed) emit capturedDisplayIDChanged();
  if (!engine_) return;
  engine_->setCapturedDisplayID(id);
  engine_->setCapturedWindowNumber(-1);
}

// A window sets the engine's display to 0, so the two are not both chosen. Passing -1 leaves the
// display alone.
void MirroringEngineModel::setCapturedWindowNumber(int64_t number) {
  const bool changed = number != capturedWindowNumber_;
  capturedWindowNumber_ = number;
  if (changed) emit capturedWindowNumberChanged();
  if (!engine_) return;
  engine_->setCapturedWindowNumber(number);
  if (number != -1) engine_->setCapturedDisplayID(0);
}

QVariantList MirroringEngineModel::availableDisplaysList() const {
  QVariantList list;
  for (const auto& d : availableDisplays_) list.append(QVariantMap{{"id", d.id}, {"name", d.name}});
  return list;
}

QVariantList MirroringEngineModel::availableWindowsList() const {
  QVariantList list;
  for (const auto& w : availableWindows_) {
    // The number is passed as qint64 because int64_t is long on 64-bit Linux, for which QVariant
    // has no constructor of its own. The icon is a URL made from the window number, or an empty
    // string when there is no image.
    list.append(QVariantMap{
        {"windowNumber", QVariant::fromValue<qint64>(w.windowNumber)},
        {"title", w.title},
        {"pid", w.pid},
        {"icon", w.icon.isNull() ? QString() : WindowIconProvider::url(w.windowNumber)}});
  }
  return list;
}

// Having no driver manager counts as having no driver.
void MirroringEngineModel::refreshAudioDriverState() {
  const bool installed = drivers_ && drivers_->isValidAudioDriverInstalled();
  if (installed == isAudioDriverInstalled_) return;
  isAudioDriverInstalled_ = installed;
  emit isAudioDriverInstalledChanged();
}

void MirroringEngineModel::refreshAvailableDisplays() {
  availableDisplays_ = options_.listDisplays();
  emit availableDisplaysChanged();
}

// Keeps normal windows of at least 100 by 100 that have an owner and a pid: 99 by 500 is left out.
// Unnamed windows are listed once for each pid, named ones each time. Three windows of "App" named
// "", "" and "Doc" give "App" and "App - Doc".
std::vector<MirroringEngineModel::WindowEntry> MirroringEngineModel::listedWindows(
    const std::vector<WindowCandidate>& candidates) {
  std::vector<WindowEntry> listed;
  std::set<int> unnamedListed;  // pids with an unnamed window already listed
  for (const auto& w : candidates) {
    if (!w.isNormal || w.width < kMinWindowSide || w.height < kMinWindowSide) continue;
    if (w.owner.isEmpty() || w.pid <= 0) continue;
    if (w.name.isEmpty()) {
      if (!unnamedListed.insert(w.pid).second) continue;
      listed.push_back({w.windowNumber, w.owner, w.pid, w.icon});
    } else {
      listed.push_back({w.windowNumber, w.owner + " - " + w.name, w.pid, w.icon});
    }
  }
  return listed;
}

void MirroringEngineModel::refreshAvailableWindows() {
  availableWindows_ = listedWindows(options_.listWindows());
  std::map<int64_t, QImage> icons;
  for (const auto& w : availableWindows_)
    if (!w.icon.isNull()) icons[w.windowNumber] = w.icon;
  // Published before the signal: a view that rereads the list at once then finds the new images
  // behind the URLs.
  WindowIconProvider::publish(std::move(icons));
  emit availableWindowsChanged();
}

// A captured display of 0 that is not itself in the list stands for the first one listed. With 0
// captured and displays 71 and 72, the answer is true for 71 and false for 72. While a window is
// captured, no display matches.
bool MirroringEngineModel::isCapturedDisplay(uint id) const {
  if (capturedWindowNumber_ != -1) return false;
  if (capturedDisplayID_ == id) return true;
  if (capturedDisplayID_ != 0 || availableDisplays_.empty()) return false;
  for (const auto& d : availableDisplays_)
    if (d.id == 0) return false;
  return availableDisplays_.front().id == id;
}

// The name comes from the last listing, so a window or display that is not in it gets the general
// name.
QString MirroringEngineModel::capturedSourceName() const {
  if (capturedWindowNumber_ == -1) {
    for (const auto& d : availableDisplays_)
      if (isCapturedDisplay(d.id)) return d.name;
    return unknownDisplay();
  }
  for (const auto& w : availableWindows_)
    if (w.windowNumber == capturedWindowNumber_) return w.title;
  return QCoreApplication::translate("MirroringEngineModel", "Application Window", "DisplayName");
}

// Restarts to the manager's current TV and does nothing without one. It makes no driver or
// authorization check, unlike startMirroringToDevice. The fillTvScreen setting is turned off
// first, and written only if it was on.
void MirroringEngineModel::restartMirroringSession() {
  if (!engine_ || !manager_ || !manager_->currentDevice()) return;
  auto& settings = Settings::standard();
  if (settings.getBool("fillTvScreen", false)) settings.set("fillTvScreen", false);
  refreshAvailableDisplays();
  refreshAvailableWindows();
  engine_->startMirroring();
}

void MirroringEngineModel::endMirroring() {
  if (engine_) engine_->stopMirroringWithCompletionBlock(nullptr);
}

void MirroringEngineModel::toggleMirroringSession() {
  if (!engine_) return;
  // Any state but idle counts as a session to end, so a toggle during the start stops it.
  if (engine_->currentState() == MirroringEngine::kStateIdle) {
    restartMirroringSession();
  } else {
    endMirroring();
  }
}

// The engine's start takes no device, so the manager must hold the TV first. Neither pointer is
// tested here; startMirroringToDevice does that before it calls.
void MirroringEngineModel::startSession(const std::shared_ptr<KSTNRendererDevice>& device) {
  manager_->setCurrentDevice(device);
  engine_->startMirroring();
}

// With sound off the session starts at once. With sound on, a missing driver leads to the support
// page instead of a start, and capture that is not yet authorized is settled through the answer
// below.
void MirroringEngineModel::startMirroringToDevice(
    const std::shared_ptr<KSTNRendererDevice>& device) {
  if (!engine_ || !manager_) return;
  if (!isAudioEnabled_) {
    startSession(device);
    return;
  }
  if (!drivers_ || !drivers_->isValidAudioDriverInstalled()) {
    openAudioDriverSupportPage();
    return;
  }
  if (options_.soundCaptureAuthorization() == kAuthorized) {
    startSession(device);
    return;
  }
  // The answer may come late or on another thread, so it is queued to the GUI thread and finds the
  // model through a QPointer.
  QPointer<MirroringEngineModel> self(this);
  auto answer = [self, device](bool granted) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, device, granted] {
          if (!self) return;
          if (granted) {
            self->startSession(device);
          } else {
            // A refusal does not start this session. It turns sound off, so the next start takes
            // the short way above.
            self->setIsAudioEnabled(false);
          }
        },
        Qt::QueuedConnection);
  };
  const int status = options_.soundCaptureAuthorization();
  // Access is requested only at status 0 and when a request function was supplied. Any other
  // status is put through the same answer function, so its result is queued as well.
  if (status == 0 && options_.requestSoundCaptureAccess) {
    options_.requestSoundCaptureAccess(answer);
  } else {
    answer(status == kAuthorized);
  }
}

void MirroringEngineModel::openAudioDriverSupportPage() {
  if (!drivers_ || drivers_->isValidAudioDriverInstalled()) return;
  // A downloaded address: openURL takes web pages only.
  openURL(QString::fromStdString(drivers_->supportPageURLBestAudioDriver()));
}

// Changes a running session only. When the engine is not mirroring, or its capture engine or
// sample processor is missing, the choice stays in the field and the settings.
void MirroringEngineModel::applyAudioSetting() {
  if (!engine_) return;
  auto capture = engine_->captureEngine();
  auto processor = engine_->sampleProcessor();
  if (!capture || !processor || !engine_->isMirroring()) return;
  // The sound output switch and the recorder's start take their time: off the main queue.
  engine_->setSoundCaptureEnabled(isAudioEnabled_);
}

}  // namespace kst::app
