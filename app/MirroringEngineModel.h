// The view model through which the screens see and drive the mirroring
// engine: its state and duration, the sound setting and driver, the displays
// and windows that can be mirrored, and the chosen source.
//
// GUI thread only. The engine announces on any thread; the model reads the
// engine's values there and applies them on its own thread.
#pragma once

#include <QImage>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/OwnThread.h"
#include "platform/Observable.h"

namespace kst {
class MirroringEngine;
class DMRManager;
class AudioDriverManager;
class KSTNRendererDevice;
namespace x11 {
class X11DisplayWatcher;
}
}  // namespace kst

namespace kst::app {

class MirroringEngineModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(int mirroringState READ mirroringState NOTIFY mirroringStateChanged)
  Q_PROPERTY(double mirroringDuration READ mirroringDuration NOTIFY mirroringDurationChanged)
  Q_PROPERTY(
      bool isAudioEnabled READ isAudioEnabled WRITE setIsAudioEnabled NOTIFY isAudioEnabledChanged)
  Q_PROPERTY(
      bool isAudioDriverInstalled READ isAudioDriverInstalled NOTIFY isAudioDriverInstalledChanged)
  Q_PROPERTY(
      QVariantList availableDisplays READ availableDisplaysList NOTIFY availableDisplaysChanged)
  Q_PROPERTY(QVariantList availableWindows READ availableWindowsList NOTIFY availableWindowsChanged)
  Q_PROPERTY(uint capturedDisplayID READ capturedDisplayID WRITE setCapturedDisplayID NOTIFY
                 capturedDisplayIDChanged)
  Q_PROPERTY(qint64 capturedWindowNumber READ capturedWindowNumber WRITE setCapturedWindowNumber
                 NOTIFY capturedWindowNumberChanged)

 public:
  struct DisplayEntry {
    uint32_t id = 0;
    QString name;
  };
  struct WindowEntry {
    int64_t windowNumber = -1;
    QString title;
    int pid = 0;
    QImage icon;  // 16 × 16; null when the application shows none
  };
  // What a window list answers, before the filter.
  struct WindowCandidate {
    int64_t windowNumber = 0;
    QString name;   // may be empty
    QString owner;  // the application's name; may be empty
    int pid = 0;    // 0: the window does not say
    int width = 0, height = 0;
    bool isNormal = true;    // an application's own window (not a dock, menu …)
    QImage icon = QImage();  // the owning application's, for the menu; may be null
  };
  // Sound-capture authorisation: 0 not determined, 1 restricted, 2 denied, 3 authorised.
  static constexpr int kAuthorized = 3;

  struct Options {
    std::string displayName;  // the X server the lists come from; empty: $DISPLAY
    std::function<std::vector<DisplayEntry>()> listDisplays;  // that server's when none
    std::function<std::vector<WindowCandidate>()> listWindows;
    // PulseAudio asks nobody: authorised unless a test says otherwise.
    std::function<int()> soundCaptureAuthorization;
    std::function<void(std::function<void(bool)>)> requestSoundCaptureAccess;
    bool watchDisplays = true;  // refresh the displays when the X server's outputs change
  };

  static MirroringEngineModel& shared();

  // engine/manager/drivers: none leaves the model without them, as the model allows.
  MirroringEngineModel(std::shared_ptr<MirroringEngine> engine, DMRManager* manager,
                       AudioDriverManager* drivers, Options options, QObject* parent = nullptr);
  ~MirroringEngineModel() override;

  int mirroringState() const { return mirroringState_; }
  double mirroringDuration() const { return mirroringDuration_; }
  bool isAudioEnabled() const { return isAudioEnabled_; }
  void setIsAudioEnabled(bool value);
  bool isAudioDriverInstalled() const { return isAudioDriverInstalled_; }
  const std::vector<DisplayEntry>& availableDisplays() const { return availableDisplays_; }
  const std::vector<WindowEntry>& availableWindows() const { return availableWindows_; }
  QVariantList availableDisplaysList() const;
  QVariantList availableWindowsList() const;
  uint32_t capturedDisplayID() const { return capturedDisplayID_; }
  void setCapturedDisplayID(uint32_t id);
  int64_t capturedWindowNumber() const { return capturedWindowNumber_; }
  void setCapturedWindowNumber(int64_t number);
  bool isDisplayReconfigurationCallbackRegistered() const { return displayWatcher_ != nullptr; }

  Q_INVOKABLE void refreshAudioDriverState();
  Q_INVOKABLE void refreshAvailableDisplays();
  Q_INVOKABLE void refreshAvailableWindows();
  Q_INVOKABLE QString capturedSourceName() const;
  Q_INVOKABLE bool isCapturingDisplay() const { return capturedWindowNumber_ == -1; }
  // Whether that listed display is the captured source; the engine's display 0 is the
  // primary one, which the list holds first.
  Q_INVOKABLE bool isCapturedDisplay(uint id) const;
  Q_INVOKABLE void restartMirroringSession();
  Q_INVOKABLE void endMirroring();
  Q_INVOKABLE void toggleMirroringSession();
  void startMirroringToDevice(const std::shared_ptr<KSTNRendererDevice>& device);
  Q_INVOKABLE void openAudioDriverSupportPage();
  void applyAudioSetting();

  // The window filter, on what a list answered.
  static std::vector<WindowEntry> listedWindows(const std::vector<WindowCandidate>& candidates);

 signals:
  void mirroringStateChanged();
  void mirroringDurationChanged();
  void isAudioEnabledChanged();
  void isAudioDriverInstalledChanged();
  void availableDisplaysChanged();
  void availableWindowsChanged();
  void capturedDisplayIDChanged();
  void capturedWindowNumberChanged();

 private:
  void onOwnThread(std::function<void()> fn) { runOnThreadOf(*this, std::move(fn)); }
  void engineAnnounced(int which);
  void startSession(const std::shared_ptr<KSTNRendererDevice>& device);

  std::shared_ptr<MirroringEngine> engine_;
  DMRManager* manager_;
  AudioDriverManager* drivers_;
  Options options_;
  int mirroringState_ = 1;
  double mirroringDuration_ = 0;
  bool isAudioEnabled_ = false;
  bool isAudioDriverInstalled_ = false;
  std::vector<DisplayEntry> availableDisplays_;
  std::vector<WindowEntry> availableWindows_;
  uint32_t capturedDisplayID_ = 0;
  int64_t capturedWindowNumber_ = -1;
  std::unique_ptr<x11::X11DisplayWatcher> displayWatcher_;
  Subscription stateSubscription_, durationSubscription_, displaySubscription_, windowSubscription_;
};

}  // namespace kst::app
