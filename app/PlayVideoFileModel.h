// The play-file mode's model: takes a chosen video file, makes sure the TV's
// receiver app is there where the TV needs one, checks the file with the media
// converter, plays it directly or remuxes it into the media folder first, hands
// it to the façade, then follows and drives the TV's playback.
//
// Lives on the GUI thread: every property changes and announces there. The
// façade, the converter and the TVs announce on any thread; the model reads
// there what it needs and posts the writes to the main queue. Every delay
// (the Cast wait, the hand-over, the seek debounce, resume-then-seek) is a
// MainQueue timer, so a manual clock drives them in tests.
//
// The check and the remux are the engine's FilePreparer; the model keeps their
// state. Each chosen file gets a generation number: a newer file (or a stop
// while preparing, or quit) cancels the older preparation, whose late results
// change nothing.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/FilePreparer.h"
#include "platform/Executor.h"
#include "platform/Observable.h"

namespace kst {
class DMRManager;
class KSTNRendererDevice;
class Kestrovia_DevicesAndMedia;
class MediaConverter;
}  // namespace kst

namespace kst::app {

class PlayVideoFileModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QUrl mediaFileURL READ mediaFileURL NOTIFY mediaFileURLChanged)
  Q_PROPERTY(QUrl dlnaFileURL READ dlnaFileURL NOTIFY dlnaFileURLChanged)
  Q_PROPERTY(double mediaFileDuration READ mediaFileDuration NOTIFY mediaFileDurationChanged)
  Q_PROPERTY(bool showInstallNativePlayer READ showInstallNativePlayer WRITE
                 setShowInstallNativePlayer NOTIFY showInstallNativePlayerChanged)
  Q_PROPERTY(bool showRokuLimitedInstructions READ showRokuLimitedInstructions WRITE
                 setShowRokuLimitedInstructions NOTIFY showRokuLimitedInstructionsChanged)
  Q_PROPERTY(bool isPlayingFile READ isPlayingFile NOTIFY isPlayingFileChanged)
  Q_PROPERTY(int transportState READ transportState NOTIFY transportStateChanged)
  Q_PROPERTY(double trackPosition READ trackPosition NOTIFY trackPositionChanged)
  Q_PROPERTY(double sdkDuration READ sdkDuration NOTIFY sdkDurationChanged)
  // A number from 0 to 1, or undefined when no remux is under way.
  Q_PROPERTY(QVariant remuxProgress READ remuxProgressValue NOTIFY remuxProgressChanged)
  // Texts: empty means none.
  Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY statusMessageChanged)
  Q_PROPERTY(
      QString errorMessage READ errorMessage WRITE setErrorMessage NOTIFY errorMessageChanged)
  Q_PROPERTY(bool isPreparingFile READ isPreparingFile NOTIFY isPreparingFileChanged)
  Q_PROPERTY(bool isSeekingEnabled READ isSeekingEnabled NOTIFY isSeekingEnabledChanged)
  Q_PROPERTY(QString informationMessage READ informationMessage WRITE setInformationMessage NOTIFY
                 informationMessageChanged)
  Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
  Q_PROPERTY(bool isSeekAllowed READ isSeekAllowed NOTIFY isSeekAllowedChanged)

 public:
  using DevicePtr = std::shared_ptr<KSTNRendererDevice>;

  struct Options {
    // The folder the streaming server serves ("MediaFiles"); empty: unavailable.
    std::function<std::filesystem::path()> mediaFolder;
  };

  // The process's model over the process's device manager, façade and
  // converter; made on first use, kept until the process ends.
  static PlayVideoFileModel& shared();
  // The process's model when it has been made (quit asks without making it).
  static PlayVideoFileModel* sharedIfMade();

  // A model over these (borrowed, they outlive it). No façade: nothing is
  // observed and the operations that need it do nothing.
  PlayVideoFileModel(DMRManager& manager, Kestrovia_DevicesAndMedia* facade,
                     MediaConverter& converter, Options options = {}, QObject* parent = nullptr);
  ~PlayVideoFileModel() override;

  // ---- published fields ----
  QUrl mediaFileURL() const { return mediaFileURL_; }
  QUrl dlnaFileURL() const { return dlnaFileURL_; }
  double mediaFileDuration() const { return mediaFileDuration_; }
  bool showInstallNativePlayer() const { return showInstallNativePlayer_; }
  void setShowInstallNativePlayer(bool value);
  bool showRokuLimitedInstructions() const { return showRokuLimitedInstructions_; }
  void setShowRokuLimitedInstructions(bool value);
  bool isPlayingFile() const { return isPlayingFile_; }
  int transportState() const { return transportState_; }
  double trackPosition() const { return trackPosition_; }
  double sdkDuration() const { return sdkDuration_; }
  std::optional<double> remuxProgress() const { return remuxProgress_; }
  QVariant remuxProgressValue() const {
    return remuxProgress_ ? QVariant(*remuxProgress_) : QVariant();
  }
  QString statusMessage() const { return statusMessage_; }
  QString errorMessage() const { return errorMessage_; }
  void setErrorMessage(const QString& value);
  bool isPreparingFile() const { return isPreparingFile_; }
  bool isSeekingEnabled() const { return isSeekingEnabled_; }
  QString informationMessage() const { return informationMessage_; }
  void setInformationMessage(const QString& value);

  // ---- plain fields ----
  const std::vector<QUrl>& temporaryRemuxedFiles() const { return temporaryRemuxedFiles_; }
  bool isSeekPending() const { return trackPositionSeekTimer_.valid(); }
  bool areNotificationsEnabled() const { return areNotificationsEnabled_; }

  // ---- operations (GUI thread) ----
  Q_INVOKABLE void playFile(const QUrl& url);
  void checkNativePlayerAndOpenFile(const QUrl& url);
  void openFile(const QUrl& url);
  void startPlayback();
  Q_INVOKABLE void togglePlayPause();
  // The stop button (no completion); while a file is being prepared and
  // nothing was handed over, it abandons the preparation.
  Q_INVOKABLE void stopPlayback() { stopPlayback(nullptr); }
  void stopPlayback(std::function<void()> completion);
  Q_INVOKABLE void seek(double fraction);
  void scheduleSeek(double delaySeconds, double position);
  void performSeek(double position);
  bool isSeekAllowed() const;
  QString statusText() const;
  void deleteTemporaryRemuxedFiles();
  // Quit: aborts a running remux, waits for the preparer's worker, deletes the copies.
  void shutdown();

  void enableNotifications();
  void disableNotifications();

  // Whole seconds of a duration in microseconds (truncated toward zero).
  static double secondsOfDuration(int64_t microseconds) {
    const int64_t whole = microseconds / 1'000'000;
    return static_cast<double>(whole);
  }
  // Whether a file of this extension plays on a TV of this alias unchanged.
  static bool canPlayWithoutRemux(const std::string& extension, const std::string& alias);
  // Whether a TV of this alias is offered play/pause in this transport state.
  static bool showsPlayPause(const std::string& alias, int transportState);
  // "HH:MM:SS" of whole seconds (hours not wrapped, or modulo 100 when
  // wrapHours); negative values show 0, values that are not finite or beyond
  // 64 bits show "--:--:--".
  static QString formatClock(double seconds, bool wrapHours);
  Q_INVOKABLE static QString formatTime(double seconds) { return formatClock(seconds, false); }
  // The status line for a state, position and TV name.
  static QString statusLine(int transportState, double position, const QString& deviceName);

  // The reasons shown under "Sorry, this file is not supported".
  using Refusal = FilePreparer::Failure;
  static QString refusalText(Refusal reason);

 signals:
  void mediaFileURLChanged();
  void dlnaFileURLChanged();
  void mediaFileDurationChanged();
  void showInstallNativePlayerChanged();
  void showRokuLimitedInstructionsChanged();
  void isPlayingFileChanged();
  void transportStateChanged();
  void trackPositionChanged();
  void sdkDurationChanged();
  void remuxProgressChanged();
  void statusMessageChanged();
  void errorMessageChanged();
  void isPreparingFileChanged();
  void isSeekingEnabledChanged();
  void informationMessageChanged();
  void statusTextChanged();
  void isSeekAllowedChanged();

 private:
  using CheckAnswers = FilePreparer::Check;
  // Runs fn on the main queue while this model lives.
  void onMain(std::function<void()> fn);
  bool isCurrent(uint64_t generation) const { return generation_ == generation; }
  // Makes older check/remux work stale and cancels it.
  void abandonPreparation();
  // Hands the file to the preparer under this generation.
  void prepare(uint64_t generation, const QUrl& url);
  void preparationDidEnd(const QUrl& url, const FilePreparer::Result& result);
  void refuseUnsupportedFile(const QUrl& url, const CheckAnswers& answers, Refusal reason);
  void remuxDidFinish(bool succeeded, bool aborted);
  void playPreparedFileOnDevice(const QUrl& url);
  void handleFacadeChange(const char* keyPath);
  void transportStateDidChange(int state);
  void stop();
  void playbackDidStop();
  std::string currentAlias() const;

  void setMediaFileURL(const QUrl& value);
  void setDlnaFileURL(const QUrl& value);
  void setMediaFileDuration(double value);
  void setIsPlayingFile(bool value);
  void setTransportState(int value);
  void setTrackPosition(double value);
  void setSdkDuration(double value);
  void setRemuxProgress(std::optional<double> value);
  void setStatusMessage(const QString& value);
  void setIsPreparingFile(bool value);
  void setIsSeekingEnabled(bool value);

  DMRManager& manager_;
  Kestrovia_DevicesAndMedia* facade_;
  MediaConverter& converter_;
  Options options_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  QUrl mediaFileURL_, dlnaFileURL_;
  double mediaFileDuration_ = 0;
  bool showInstallNativePlayer_ = false;
  bool showRokuLimitedInstructions_ = false;
  bool isPlayingFile_ = false;
  int transportState_ = 0;
  double trackPosition_ = 0;
  double sdkDuration_ = 0;
  std::optional<double> remuxProgress_;
  QString statusMessage_, errorMessage_, informationMessage_;
  bool isPreparingFile_ = false;
  bool isSeekingEnabled_ = false;

  std::vector<QUrl> temporaryRemuxedFiles_;
  TimerHandle trackPositionSeekTimer_;
  std::function<void()> stopPlaybackCompletionBlock_;
  bool areNotificationsEnabled_ = false;

  uint64_t generation_ = 0;
  std::unique_ptr<FilePreparer> preparer_;
  FilePreparer::Handle preparation_;
  bool shutDown_ = false;
  Subscription transportSubscription_, positionSubscription_, durationSubscription_,
      deviceSubscription_, fileNotificationSubscription_;
};

}  // namespace kst::app
