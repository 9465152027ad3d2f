// The models of the mirror and play-file modes and the bulletin check, with
// the fields and defaults the main screen reads. Their behaviour comes with
// their own screens; until then the actions do nothing. Each is one per
// process, made on first use, GUI thread only.
#pragma once

#include <QObject>
#include <QString>

namespace kst::app {

class PlayVideoFileModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
  Q_PROPERTY(bool isPlayingFile READ isPlayingFile NOTIFY isPlayingFileChanged)
  Q_PROPERTY(bool showInstallNativePlayer READ showInstallNativePlayer WRITE
                 setShowInstallNativePlayer NOTIFY showInstallNativePlayerChanged)
  Q_PROPERTY(bool showRokuLimitedInstructions READ showRokuLimitedInstructions WRITE
                 setShowRokuLimitedInstructions NOTIFY showRokuLimitedInstructionsChanged)

 public:
  static PlayVideoFileModel& shared();
  QString statusText() const { return {}; }
  bool isPlayingFile() const { return false; }
  bool showInstallNativePlayer() const { return showInstallNativePlayer_; }
  void setShowInstallNativePlayer(bool value) {
    if (value == showInstallNativePlayer_) return;
    showInstallNativePlayer_ = value;
    emit showInstallNativePlayerChanged();
  }
  bool showRokuLimitedInstructions() const { return showRokuLimitedInstructions_; }
  void setShowRokuLimitedInstructions(bool value) {
    if (value == showRokuLimitedInstructions_) return;
    showRokuLimitedInstructions_ = value;
    emit showRokuLimitedInstructionsChanged();
  }

 signals:
  void statusTextChanged();
  void isPlayingFileChanged();
  void showInstallNativePlayerChanged();
  void showRokuLimitedInstructionsChanged();

 private:
  bool showInstallNativePlayer_ = false;
  bool showRokuLimitedInstructions_ = false;
};

class BulletinChecker {
 public:
  // May later switch the panel (screen: the navigator) to the bulletin screen.
  static void checkForBulletin(QObject* screen) { (void)screen; }
};

}  // namespace kst::app
