// The mirror mode's model: follows the TV's transport state, closes the panel
// once the TV shows the mirrored screen, and composes the status line.
//
// GUI thread only. The façade announces on any thread; the model reads the
// state there and applies it on the main queue, whose delays run on the
// executor's clock.
#pragma once

#include <QObject>
#include <QString>
#include <memory>
#include <string>

#include "platform/Observable.h"

namespace kst {
class DMRManager;
class Kestrovia_DevicesAndMedia;
class MirroringEngine;
}  // namespace kst

namespace kst::app {

class MirrorScreenModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(int transportState READ transportState NOTIFY transportStateChanged)
  Q_PROPERTY(bool mirroringStarted READ mirroringStarted NOTIFY mirroringStartedChanged)
  Q_PROPERTY(QString mirroringStatusText READ mirroringStatusText NOTIFY mirroringStatusTextChanged)

 public:
  static constexpr const char* kCloseWidgetNotification = "AppController.CloseWidgetNotification";
  static constexpr int64_t kStoppedWaitNs = 4'000'000'000;

  static MirrorScreenModel& shared();
  // Any of them may be none, as the model allows.
  MirrorScreenModel(std::shared_ptr<MirroringEngine> engine, DMRManager* manager,
                    Kestrovia_DevicesAndMedia* facade, QObject* parent = nullptr);
  ~MirrorScreenModel() override;

  int transportState() const { return transportState_; }
  bool mirroringStarted() const { return mirroringStarted_; }
  // The main screen's status line while mirroring; empty: none.
  QString mirroringStatusText() const;

  void enableNotifications();
  void disableNotifications();
  void transportStateDidChange();

  // "hh:mm:ss" of a duration in seconds; hours wrap at 100, not a number: zeros.
  static QString durationText(double seconds);

 signals:
  void transportStateChanged();
  void mirroringStartedChanged();
  void mirroringStatusTextChanged();

 private:
  void setMirroringStarted(bool value);
  void closeIfPlaying(const std::string& alias);

  std::shared_ptr<MirroringEngine> engine_;
  DMRManager* manager_;
  Kestrovia_DevicesAndMedia* facade_;
  int transportState_ = 0;
  bool mirroringStarted_ = false;
  bool areNotificationsEnabled_ = false;
  Subscription transportSubscription_, stateSubscription_, durationSubscription_,
      deviceSubscription_;
};

}  // namespace kst::app
