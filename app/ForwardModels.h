// The models of the mirror mode and the bulletin check, with
// the fields and defaults the main screen reads. Their behaviour comes with
// their own screens; until then the actions do nothing. Each is one per
// process, made on first use, GUI thread only.
#pragma once

#include <QObject>
#include <QString>

#include "app/PlayVideoFileModel.h"

namespace kst::app {

class MirroringEngineModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(int mirroringState READ mirroringState NOTIFY mirroringStateChanged)
  Q_PROPERTY(double mirroringDuration READ mirroringDuration NOTIFY mirroringDurationChanged)
  Q_PROPERTY(bool isAudioEnabled READ isAudioEnabled NOTIFY isAudioEnabledChanged)
  Q_PROPERTY(
      bool isAudioDriverInstalled READ isAudioDriverInstalled NOTIFY isAudioDriverInstalledChanged)

 public:
  static MirroringEngineModel& shared();
  int mirroringState() const { return 1; }  // idle
  double mirroringDuration() const { return 0; }
  bool isAudioEnabled() const { return false; }
  bool isAudioDriverInstalled() const { return false; }
  Q_INVOKABLE void refreshAvailableDisplays() {}
  Q_INVOKABLE void refreshAvailableWindows() {}

 signals:
  void mirroringStateChanged();
  void mirroringDurationChanged();
  void isAudioEnabledChanged();
  void isAudioDriverInstalledChanged();
};

class MirrorScreenModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(int transportState READ transportState NOTIFY transportStateChanged)
  Q_PROPERTY(bool mirroringStarted READ mirroringStarted NOTIFY mirroringStartedChanged)

 public:
  static MirrorScreenModel& shared();
  int transportState() const { return 0; }
  bool mirroringStarted() const { return false; }
  // The main screen's status line while mirroring; empty: none.
  QString mirroringStatusText() const { return {}; }

 signals:
  void transportStateChanged();
  void mirroringStartedChanged();
};

class BulletinChecker {
 public:
  // May later switch the panel (screen: the navigator) to the bulletin screen.
  static void checkForBulletin(QObject* screen) { (void)screen; }
};

}  // namespace kst::app
