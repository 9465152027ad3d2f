/*
 * Takes a chosen video from URL to TV: playFile ends what is playing, checkNativePlayerAndOpenFile
 * asks about the receiver app, openFile starts a preparation, and its result leads through
 * remuxDidFinish and startPlayback to playPreparedFileOnDevice. mediaFileURL_ is what the user
 * chose; dlnaFileURL_ is what the TV is given, filled once a preparation succeeds. The TV's
 * reports come back through handleFacadeChange, and a stopped state ends in playbackDidStop, which
 * runs the completion parked by stopPlayback; that is how a new file waits for the old one. Posted
 * work tests alive_ before it touches the model, and preparer callbacks also compare generation_.
 */
#include "app/PlayVideoFileModel.h"

#include <QFileInfo>
#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include "KSTNCommon/AppDelegate.h"
#include "KSTNDLNA/Control/Kestrovia_DevicesAndMedia.h"
#include "KSTNModel/KSTNFamilyTraits.h"
#include "app/AppLog.h"
#include "app/DeviceManagerModel.h"
#include "engine/DMRManager.h"
#include "engine/MediaConverter.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"

namespace kst::app {
namespace {

using Facade = Kestrovia_DevicesAndMedia;

// Time a Cast receiver gets between its stop and the opening of the next file; other TVs get the
// next file at once.
constexpr int64_t kCastStopWaitNs = 4 * kNsPerSec;
constexpr int64_t kHandOverDelayNs = kNsPerSec / 10;
// Restarted by each new seek request, so a dragged slider sends the TV one position, a second
// after the last move.
constexpr double kSeekDebounceSeconds = 1.0;
constexpr int64_t kResumeThenSeekNs = kNsPerSec / 2;
constexpr const char* kPlayFileNotification = "PlayFileVCPlayNotification";

QString preparingText() { return PlayVideoFileModel::tr("Preparing the media file\u2026"); }

QString notSupportedText() { return PlayVideoFileModel::tr("Sorry, this file is not supported"); }

// A missing device and a device without a name both give an empty string, which statusLine takes
// as "leave the name out".
std::string friendlyNameOf(const PlayVideoFileModel::DevicePtr& device) {
  return device ? device->friendlyName().value_or("") : std::string();
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

// ---- creation ----

namespace {
// Lets sharedIfMade() look without creating anything; it stays null until shared() has run once.
std::atomic<PlayVideoFileModel*> sharedModel{nullptr};
}

// The function-local static makes the first call build the model exactly once, even with several
// threads. The object is not deleted here, so its destructor does not run at exit and shutdown()
// has to be called for the cleanup.
PlayVideoFileModel& PlayVideoFileModel::shared() {
  static PlayVideoFileModel* model = [] {
    Facade* facade = DeviceManagerModel::sdkInstance();
    auto* made = new PlayVideoFileModel(DMRManager::sharedInstance(), facade,
                                        MediaConverter::sharedInstance());  // lives for the process
    // Published after the constructor has returned, so sharedIfMade() cannot hand out a half-built
    // model.
    sharedModel = made;
    return made;
  }();
  return *model;
}

PlayVideoFileModel* PlayVideoFileModel::sharedIfMade() { return sharedModel.load(); }

PlayVideoFileModel::PlayVideoFileModel(DMRManager& manager, Facade* facade,
                                       MediaConverter& converter, Options options, QObject* parent)
    : QObject(parent),
      manager_(manager),
      facade_(facade),
      converter_(converter),
      options_(std::move(options)),
      preparer_(std::make_unique<FilePreparer>(converter)) {
  // Stored as a function, so the server's root folder is not looked up while the model is being
  // built.
  if (!options_.mediaFolder)
    options_.mediaFolder = [] { return AppDelegate::httpServerRootDirectory(); };
  // isSeekAllowed and statusText are computed from the current device and have no stored value, so
  // a change of device must announce them by hand.
  deviceSubscription_ =
      manager_.currentDeviceProperty.observe([this](const DevicePtr&, const DevicePtr&) {
        onMain([this] {
          emit isSeekAllowedChanged();
          emit statusTextChanged();
        });
      });
  enableNotifications();
}

// The subscriptions go first so that no new change starts work, then shutdown() waits for the
// worker while the members are still whole. It does nothing more if quit has already called it.
PlayVideoFileModel::~PlayVideoFileModel() {
  disableNotifications();
  deviceSubscription_.reset();
  shutdown();
  *alive_ = false;
}

void PlayVideoFileModel::onMain(std::function<void()> fn) {
  // Liveness is tested when the task runs, not when it is posted. The test and fn share one task,
  // so a model destroyed on the GUI thread cannot vanish between them.
  MainQueue::post([alive = std::weak_ptr<bool>(alive_), fn = std::move(fn)] {
    auto live = alive.lock();
    if (live && *live) fn();
  });
}

void PlayVideoFileModel::enableNotifications() {
  // A second call changes nothing, so the observers are not registered twice.
  if (areNotificationsEnabled_) return;
  // "FileURL" may hold a QUrl or a plain path; another type is ignored. A path becomes a file URL,
  // so that it passes playFile's local-file test.
  fileNotificationSubscription_ = NotificationCenter::defaultCenter().observe(
      kPlayFileNotification, [this](const Notification& n) {
        // The notification centre delivers on the main queue.
        if (const auto* url = n.info<QUrl>("FileURL")) {
          playFile(*url);
        } else if (const auto* path = n.info<std::string>("FileURL")) {
          playFile(QUrl::fromLocalFile(QString::fromStdString(*path)));
        }
      });
  // The observers ignore the old and new values they are given: handleFacadeChange reads the
  // façade itself.
  if (facade_) {
    transportSubscription_ = facade_->transportState.observe(
        [this](const int32_t&, const int32_t&) { handleFacadeChange("transportState"); });
    durationSubscription_ = facade_->duration.observe(
        [this](const double&, const double&) { handleFacadeChange("duration"); });
    positionSubscription_ = facade_->trackPosition.observe(
        [this](const double&, const double&) { handleFacadeChange("trackPosition"); });
  }
  areNotificationsEnabled_ = true;
}

// Leaves deviceSubscription_ in place; the destructor drops that one.
void PlayVideoFileModel::disableNotifications() {
  if (!areNotificationsEnabled_) return;
  fileNotificationSubscription_.reset();
  transportSubscription_.reset();
  durationSubscription_.reset();
  positionSubscription_.reset();
  areNotificationsEnabled_ = false;
}

void PlayVideoFileModel::shutdown() {
  // Sets the flag and returns its old value in one step, so the destructor after a quit finds the
  // work done.
  if (std::exchange(shutDown_, true)) return;
  abandonPreparation();
  // The worker ends after its present task: a remux stops at its next packet.
  preparer_->stop();
  deleteTemporaryRemuxedFiles();
}

// ---- observed changes ----

void PlayVideoFileModel::handleFacadeChange(const char* keyPath) {
  // Values are read here, on the announcing thread, and captured, so the posted task writes what
  // was true at the time of the report.
  if (!facade_) return;
  const std::string key = keyPath;
  if (key == "transportState") {
    const int state = facade_->transportState.get();
    onMain([this, state] {
      setTransportState(state);
      transportStateDidChange(state);
      emit statusTextChanged();
    });
    return;
  }
  // Both numbers are read whichever of the two changed, so position and duration are published as
  // a pair.
  const double duration = facade_->duration.get();
  const double position = facade_->trackPosition.get();
  onMain([this, duration, position] {
    // Announced before the early return: statusText reads the façade's own position, so the text
    // goes on moving while a pending seek holds the slider. The negated test below turns away a
    // NaN duration as well as zero.
    emit statusTextChanged();
    // A pending seek keeps the slider where the user left it.
    if (isSeekPending() || !(duration > 0)) return;
    setTrackPosition(position);
    setSdkDuration(duration);
  });
}

// Runs on the main queue. Paused and Playing enable seeking just for families with a seek bar; a
// state not listed leaves everything as it is.
void PlayVideoFileModel::transportStateDidChange(int state) {
  const std::string alias = currentAlias();
  switch (state) {
    case KSTNDeviceTransportStateStopped:
      playbackDidStop();
      break;
    case KSTNDeviceTransportStatePaused:
      setIsSeekingEnabled(family::of(alias).seekBar);
      break;
    case KSTNDeviceTransportStatePlaying:
      // The TV's own Playing report ends the preparing state that startPlayback set, so the user
      // sees "preparing" until the picture is really under way.
      setIsPreparingFile(false);
      setStatusMessage({});
      setErrorMessage({});
      setRemuxProgress(std::nullopt);
      // Must come before the remote-control hint below, which it would otherwise wipe.
      setInformationMessage({});
      setIsSeekingEnabled(family::of(alias).seekBar);
      if (family::of(alias).stopsByRemote)
        setInformationMessage(tr("Use your Remote Control to Stop the video playback"));
      break;
    default:
      break;
  }
}

std::string PlayVideoFileModel::currentAlias() const {
  auto device = manager_.currentDevice();
  return device ? device->alias().value_or("") : std::string();
}

// ---- choosing a file ----

void PlayVideoFileModel::playFile(const QUrl& url) {
  if (!facade_) return;
  if (!url.isLocalFile()) {
    // User info and query are cut from the logged URL, as they can carry passwords or tokens.
    appLog(QStringLiteral("Refuse a dropped item that is not a local file: ") +
           url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery));
    return;
  }
  // Nothing to wait for when the TV is already stopped.
  if (facade_->transportState.get() == KSTNDeviceTransportStateStopped) {
    checkNativePlayerAndOpenFile(url);
    return;
  }
  // The new file opens from the stop's completion. If a file was handed over, that runs once the
  // stop is reported; otherwise it runs within this call.
  stopPlayback([this, url] {
    const std::string alias = manager_.currentDeviceAlias();
    if (family::of(alias).castReceiver) {
      MainQueue::postAfter(kCastStopWaitNs, [alive = std::weak_ptr<bool>(alive_), this, url] {
        auto live = alive.lock();
        if (live && *live) checkNativePlayerAndOpenFile(url);
      });
    } else {
      checkNativePlayerAndOpenFile(url);
    }
  });
}

void PlayVideoFileModel::checkNativePlayerAndOpenFile(const QUrl& url) {
  DevicePtr device = manager_.currentDevice();
  if (!device) return;
  // The receiver app matters when it both exists for this TV and is required; if either is false
  // the file opens directly.
  if (!manager_.doesNativePlayerExistForDevice(device) ||
      !manager_.isNativePlayerRequiredForDevice(device)) {
    appLog(QStringLiteral("No native player or it is not required, start file playback"));
    openFile(url);
    return;
  }
  appLog(QStringLiteral("The native player is required, check it"));
  std::weak_ptr<bool> alive = alive_;
  // A separate pointer lets the answers, which may come on any thread, use the manager without
  // touching a model that may be gone; the manager outlives it.
  DMRManager* manager = &manager_;
  manager->isNativePlayerInstalledOnDevice(device, [this, alive, manager, device,
                                                    url](bool installed) {
    // Any thread: only the device's own questions are asked here.
    if (installed) {
      manager->isNativePlayerReadyOnDevice(device, [this, alive, manager, device, url](bool ready) {
        if (ready) {
          appLog(QStringLiteral("The native player is installed and ready, start file playback"));
          // openFile changes properties, so it has to run on the main queue, after the liveness
          // test there.
          MainQueue::post([this, alive, url] {
            if (auto live = alive.lock(); live && *live) openFile(url);
          });
          return;
        }
        appLog(QStringLiteral("The native player is installed but NOT ready, launch it"));
        manager->launchNativePlayerIfRequiredOnDevice(device, [this, alive, url](bool launched) {
          if (!launched) {
            appLog(QStringLiteral("ERROR: Failed to launch the native player"));
            return;
          }
          appLog(QStringLiteral("The native player has been launched, start file playback"));
          MainQueue::post([this, alive, url] {
            if (auto live = alive.lock(); live && *live) openFile(url);
          });
        });
      });
    } else {
      appLog(QStringLiteral("The native player is NOT installed, prompt the user"));
      // Worked out before the post, so the main-queue task needs a plain bool. A Roku with limited
      // access gets instructions in place of the install prompt; the file is not opened on this
      // branch.
      const bool limitedRoku =
          device->alias() == aliases::kRoku && manager->isRokuWithLimitedAccess(device);
      MainQueue::post([this, alive, limitedRoku] {
        auto live = alive.lock();
        if (!live || !*live) return;
        if (limitedRoku)
          setShowRokuLimitedInstructions(true);
        else
          setShowInstallNativePlayer(true);
      });
    }
  });
}

void PlayVideoFileModel::abandonPreparation() {
  // The new number makes older callbacks stale even if the cancel comes too late: work started
  // under 3 finds generation_ at 4 and does nothing.
  ++generation_;
  preparation_.cancel();
  preparation_ = {};
}

void PlayVideoFileModel::openFile(const QUrl& url) {
  // The same file is already prepared, so it is replayed without a new check or remux. This
  // happens when a file is chosen again after a stop, since stop() leaves both URLs set.
  if (!dlnaFileURL_.isEmpty() && !mediaFileURL_.isEmpty() &&
      mediaFileURL_.toLocalFile() == url.toLocalFile()) {
    onMain([this] { startPlayback(); });
    return;
  }
  abandonPreparation();
  deleteTemporaryRemuxedFiles();
  // It may name a copy deleted just above. While it is empty, startPlayback returns at once and
  // performSeek sends nothing.
  setDlnaFileURL({});
  setMediaFileURL(url);
  setErrorMessage({});
  setInformationMessage({});
  setRemuxProgress(std::nullopt);
  setIsPreparingFile(true);
  setStatusMessage(preparingText());
  // abandonPreparation has just raised generation_, so this number belongs to this file alone.
  prepare(generation_, url);
}

// ---- preparing ----

void PlayVideoFileModel::prepare(uint64_t generation, const QUrl& url) {
  // The TV's abilities are read once, at the start; the request keeps these answers if another TV
  // is selected meanwhile.
  const std::string alias = manager_.currentDeviceAlias();
  appLog(QStringLiteral("Device Alias : [%1]").arg(QString::fromStdString(alias)));
  FilePreparer::Request request;
  request.path = url.toLocalFile().toStdString();
  request.containers = family::of(alias).containers;
  request.supports4K = manager_.doesCurrentDeviceSupport4KResolution();
  request.mediaFolder = options_.mediaFolder;
  FilePreparer::Callbacks callbacks;
  // Delivered on the main queue; the model may be gone by then.
  std::weak_ptr<bool> alive = alive_;
  // The liveness test must stand first, because isCurrent reads a member of the model.
  auto current = [this, alive, generation] {
    auto live = alive.lock();
    return live && *live && isCurrent(generation);
  };
  // Whole seconds are kept for the hand-over: 90,500,000 microseconds become 90.
  callbacks.checked = [this, current](const CheckAnswers& answers) {
    if (current()) setMediaFileDuration(secondsOfDuration(answers.durationUs));
  };
  // Setting 0.0 opens the way for progress reports, which are ignored while there is no progress
  // value.
  callbacks.remuxing = [this, current](const std::string&) {
    if (!current()) return;
    setRemuxProgress(0.0);
    setIsPreparingFile(true);
    setErrorMessage({});
    setStatusMessage(preparingText());
  };
  // remuxProgress_ is tested for holding a value, not for being above zero, so 0.0 passes. Once it
  // has been cleared, a late report cannot bring the progress bar back.
  callbacks.progress = [this, current](double value) {
    if (current() && remuxProgress_) setRemuxProgress(value);
  };
  callbacks.done = [this, current, url](const FilePreparer::Result& result) {
    if (current()) preparationDidEnd(url, result);
  };
  preparation_ = preparer_->prepare(std::move(request), std::move(callbacks));
}

void PlayVideoFileModel::preparationDidEnd(const QUrl& url, const FilePreparer::Result& result) {
  // The work is over, so the handle is dropped before the result is acted on.
  preparation_ = {};
  using Status = FilePreparer::Result::Status;
  switch (result.status) {
    case Status::kReady: {
      const QUrl ready = QUrl::fromLocalFile(QString::fromStdString(result.path));
      setDlnaFileURL(result.remuxed ? ready : url);
      // Just the remuxed copy is listed, never the user's own file; deleteTemporaryRemuxedFiles
      // deletes whatever the list holds.
      if (result.remuxed) temporaryRemuxedFiles_.push_back(ready);
      remuxDidFinish(true, false);
      break;
    }
    // Cancels made by abandonPreparation are stale and do not get this far; the one made by stop()
    // keeps its generation and can.
    case Status::kCancelled:
      remuxDidFinish(false, true);
      break;
    case Status::kFailed:
      // A failed conversion keeps mediaFileURL_, while a refusal after the check clears it.
      if (result.failure == Refusal::kConversion)
        remuxDidFinish(false, false);
      else
        refuseUnsupportedFile(url, result.check, result.failure);
      break;
  }
}

// Uses the family's container list, the same one prepare() puts in its request.
bool PlayVideoFileModel::canPlayWithoutRemux(const std::string& extension,
                                             const std::string& alias) {
  return FilePreparer::playsWithoutRemux(extension, family::of(alias).containers);
}

// With kWhenStopped the button is offered in the Stopped state and hidden while Playing or Paused.
bool PlayVideoFileModel::showsPlayPause(const std::string& alias, int transportState) {
  switch (family::of(alias).pausing) {
    case family::Pausing::kAlways:
      return true;
    case family::Pausing::kNever:
      return false;
    case family::Pausing::kWhenStopped:
      return transportState == KSTNDeviceTransportStateStopped;
  }
  return true;
}

// ---- results on the GUI thread ----

QString PlayVideoFileModel::refusalText(Refusal reason) {
  switch (reason) {
    case Refusal::kUnreadable:
      return tr("The file cannot be read.");
    case Refusal::kNotVideo:
      return tr("The file is damaged or is not a video.");
    case Refusal::kNoPicture:
      return tr("The file has no picture.");
    case Refusal::kCodec:
      return tr("This TV cannot play the file's video or sound.");
    case Refusal::k4K:
      return tr("This TV cannot play 4K video.");
    case Refusal::kConversion:
      return tr("The file could not be converted.");
  }
  // Reached for a value outside the named reasons. The switch has no default, so a compiler can
  // warn when a new reason lacks its text.
  return {};
}

void PlayVideoFileModel::refuseUnsupportedFile(const QUrl& url, const CheckAnswers& answers,
                                               Refusal reason) {
  appLog(QStringLiteral("Refuse the unsupported video file: ") + url.toString());
  // With the URL cleared, choosing the same file again goes through a full check.
  setMediaFileURL({});
  setIsPreparingFile(false);
  setStatusMessage({});
  if (answers.is4K && !manager_.doesCurrentDeviceSupport4KResolution())
    appLog(QStringLiteral(
        "This 4K video file, TV does not support either 4K playback or not support video "
        "framerate"));
  // Goes to the log alone; the user reads the text that belongs to reason.
  if (answers.isVideoFile && !answers.hasAudio)
    appLog(QStringLiteral("This video file don't have audio stream!"));
  setErrorMessage(notSupportedText() + QLatin1Char('\n') + refusalText(reason));
}

// Also called with success for a file that needed no remux. On success the preparing state stays
// on until the TV reports Playing; an abort is cleared away without an error text.
void PlayVideoFileModel::remuxDidFinish(bool succeeded, bool aborted) {
  setRemuxProgress(std::nullopt);
  if (succeeded) {
    startPlayback();
  } else if (aborted) {
    deleteTemporaryRemuxedFiles();
    setDlnaFileURL({});
    setIsPreparingFile(false);
    setStatusMessage({});
  } else {
    appLog(QStringLiteral("ERROR: failed to copy or remux the media file!"));
    setIsPreparingFile(false);
    setStatusMessage({});
    setErrorMessage(notSupportedText() + QLatin1Char('\n') + refusalText(Refusal::kConversion));
  }
}

void PlayVideoFileModel::startPlayback() {
  if (dlnaFileURL_.isEmpty()) return;
  setIsPreparingFile(true);
  setErrorMessage({});
  setInformationMessage({});
  setStatusMessage({});
  const QUrl url = dlnaFileURL_;
  MainQueue::postAfter(kHandOverDelayNs, [alive = std::weak_ptr<bool>(alive_), this, url] {
    auto live = alive.lock();
    if (live && *live) playPreparedFileOnDevice(url);
  });
}

void PlayVideoFileModel::playPreparedFileOnDevice(const QUrl& url) {
  // The TV is looked up at the hand-over, so the file goes to the device that is current now.
  DevicePtr device = manager_.currentDevice();
  if (!device) return;
  appLog(QStringLiteral("Playing the file \"%1\" on the device %2\u2026")
             .arg(url.toString(), QString::fromStdString(friendlyNameOf(device))));
  const std::string folder = QFileInfo(url.toLocalFile()).absolutePath().toStdString();
  // The URL goes out percent-encoded, so "my film.mp4" is sent as "my%20film.mp4", while the
  // folder stays a plain path.
  Facade::playMediaFromLocation(url.toString(QUrl::FullyEncoded).toStdString(), device, folder,
                                mediaFileDuration_);
  // Set at the hand-over, not at the TV's report: from here stopPlayback must tell the TV to stop
  // and no longer just drop a preparation.
  setIsPlayingFile(true);
}

void PlayVideoFileModel::deleteTemporaryRemuxedFiles() {
  for (const QUrl& url : temporaryRemuxedFiles_) {
    const std::string path = url.toLocalFile().toStdString();
    // The error_code overloads report a failure as a value, so a locked or missing file does not
    // throw here.
    std::error_code error;
    if (!std::filesystem::exists(path, error)) continue;
    if (std::filesystem::remove(path, error)) {
      appLog(QStringLiteral("Deleted the temporary file ") + QString::fromStdString(quoted(path)));
    } else {
      appLog(
          QStringLiteral("Failed to delete temporary file %1: %2")
              .arg(QString::fromStdString(quoted(path)), QString::fromStdString(error.message())));
    }
  }
  // Emptied even when a removal failed, so such a file is logged and not tried again.
  temporaryRemuxedFiles_.clear();
}

// ---- transport ----

void PlayVideoFileModel::togglePlayPause() {
  DevicePtr device = manager_.currentDevice();
  if (!facade_ || !device) return;
  const QString name = QString::fromStdString(friendlyNameOf(device));
  switch (facade_->transportState.get()) {
    case KSTNDeviceTransportStatePlaying:
      appLog(QStringLiteral("User pauses file playback on ") + name);
      Facade::pauseMediaOnDevice(device);
      break;
    case KSTNDeviceTransportStatePaused:
      appLog(QStringLiteral("User resumes file playback on ") + name);
      // Resuming uses the same façade call as pausing; performSeek resumes in this way too.
      Facade::pauseMediaOnDevice(device);
      break;
    default:
      appLog(QStringLiteral("User starts playing file \"%1\" on %2")
                 .arg(mediaFileURL_.toLocalFile(), name));
      // Hands over the prepared file again, or does nothing when none is ready.
      startPlayback();
      break;
  }
}

void PlayVideoFileModel::stopPlayback(std::function<void()> completion) {
  // Tested before isPreparingFile_, because both flags are true between the hand-over and the TV's
  // first Playing report, and in that time the TV has to be stopped.
  if (isPlayingFile_) {
    // Parked before stop(), which may call playbackDidStop itself. A completion still waiting from
    // an earlier call is replaced.
    stopPlaybackCompletionBlock_ = std::move(completion);
    stop();
    return;
  }
  if (isPreparingFile_) {
    // Nothing reached the TV yet: abandon the check or remux, quietly.
    abandonPreparation();
    setRemuxProgress(std::nullopt);
    deleteTemporaryRemuxedFiles();
    setDlnaFileURL({});
    setIsPreparingFile(false);
    setStatusMessage({});
  }
  // Nothing had to be stopped on the TV, so the completion runs before this call returns.
  if (completion) completion();
}

void PlayVideoFileModel::stop() {
  if (!facade_) return;
  if (DevicePtr device = manager_.currentDevice()) {
    appLog(QStringLiteral("Stop file playback on ") +
           QString::fromStdString(friendlyNameOf(device)));
    Facade::stopMediaOnDevice(device);
    setIsPlayingFile(false);
  }
  // A remux still running for this file ends as cancelled.
  if (converter_.isConvertingMedia()) preparation_.cancel();
  // If the TV is already stopped, no change of state will follow, and a parked completion would
  // wait for ever without this call.
  if (facade_->transportState.get() == KSTNDeviceTransportStateStopped) playbackDidStop();
}

void PlayVideoFileModel::playbackDidStop() {
  onMain([this] {
    setIsPreparingFile(false);
    setStatusMessage({});
    setIsSeekingEnabled(false);
    // Taken out before it is called, so it runs once even if both stop() and the TV's report lead
    // here, and it may itself park a new completion.
    if (auto completion = std::exchange(stopPlaybackCompletionBlock_, nullptr)) completion();
  });
}

void PlayVideoFileModel::seek(double fraction) {
  if (!facade_ || !std::isfinite(fraction)) return;
  // A fraction of the façade's duration: 0.25 of 7200 seconds asks for 1800. Values outside 0 to 1
  // are pulled to the nearest end.
  scheduleSeek(kSeekDebounceSeconds, std::clamp(fraction, 0.0, 1.0) * facade_->duration.get());
}

void PlayVideoFileModel::scheduleSeek(double delaySeconds, double position) {
  // Drops the earlier request, so the latest position wins. While the new timer is held,
  // isSeekPending() is true.
  trackPositionSeekTimer_.cancel();
  trackPositionSeekTimer_ =
      MainQueue::postAfter(static_cast<int64_t>(std::llround(delaySeconds * kNsPerSec)),
                           [alive = std::weak_ptr<bool>(alive_), this, position] {
                             auto live = alive.lock();
                             if (live && *live) performSeek(position);
                           });
}

void PlayVideoFileModel::performSeek(double position) {
  if (!facade_) return;
  const double duration = facade_->duration.get();
  appLog(QString::asprintf("User seeks file to %.2f sec (out of %.2f sec)", position, duration));
  DevicePtr device = manager_.currentDevice();
  // The target is kept within the file: 130 in a file of 120 seconds becomes 120. The upper bound
  // is raised to at least 0 because std::clamp needs its bounds in order.
  if (!dlnaFileURL_.isEmpty() && device) {
    // The TV is told a position inside the file only.
    const double target =
        std::isfinite(position) ? std::clamp(position, 0.0, std::max(duration, 0.0)) : 0.0;
    // A paused TV is resumed first, and the seek follows half a second later.
    if (facade_->transportState.get() == KSTNDeviceTransportStatePaused) {
      appLog(QStringLiteral("Resuming playback before seek (was paused)"));
      Facade::pauseMediaOnDevice(device);
      MainQueue::postAfter(kResumeThenSeekNs,
                           [alive = std::weak_ptr<bool>(alive_), device, target] {
                             if (auto live = alive.lock(); live && *live)
                               Facade::seekMedia(device, target);
                           });
    } else {
      Facade::seekMedia(device, target);
    }
  }
  trackPositionSeekTimer_.cancel();
  // An empty handle ends the pending seek, so the TV's position reports move the slider again.
  trackPositionSeekTimer_ = {};
}

bool PlayVideoFileModel::isSeekAllowed() const {
  DevicePtr device = manager_.currentDevice();
  if (!device) return false;
  // The family's ability comes first; isSeekingEnabled_ then adds whether playback has reached a
  // state that allows seeking.
  if (!family::of(device->alias()).seeks) return false;
  return isSeekingEnabled_;
}

// ---- texts ----

QString PlayVideoFileModel::formatClock(double seconds, bool wrapHours) {
  // 2^63 as a double: values at or beyond it do not fit a signed 64-bit number.
  constexpr double kLimit = 9223372036854775808.0;
  // Must precede the cast below, since converting a NaN or an out-of-range double to an integer is
  // undefined.
  if (!std::isfinite(seconds) || seconds >= kLimit || seconds <= -kLimit)
    return QStringLiteral("--:--:--");
  // 3725.9 becomes 3725 and shows as 01:02:05.
  const int64_t whole = seconds < 0 ? 0 : static_cast<int64_t>(seconds);  // toward zero
  int64_t hours = whole / 3600;
  // Keeps the hours at two digits: 101 hours show as 01. Without wrapping they show as 101, as the
  // width in the format is a minimum.
  if (wrapHours) hours %= 100;
  return QString::asprintf("%02lld:%02lld:%02lld", static_cast<long long>(hours),
                           static_cast<long long>(whole / 60 % 60),
                           static_cast<long long>(whole % 60));
}

QString PlayVideoFileModel::statusLine(int transportState, double position,
                                       const QString& deviceName) {
  const QString device = deviceName.isEmpty() ? QString() : tr("at %1").arg(deviceName);
  QString state;
  switch (transportState) {
    case KSTNDeviceTransportStatePlaying:
      state = tr("Playing file");
      break;
    case KSTNDeviceTransportStatePaused:
      state = tr("Paused file");
      break;
    // Any other state, Stopped among them, reads as starting.
    default:
      state = tr("Starting file");
      break;
  }
  // The three texts are filled in by one arg call, so a "%1" inside a TV's name is not replaced.
  // Playing at 65 seconds on "Den" gives "Playing file at Den (00:01:05)".
  return QStringLiteral("%1 %2 (%3)").arg(state, device, formatClock(position, true));
}

QString PlayVideoFileModel::statusText() const {
  // Empty until a file has been handed over. State and position come straight from the façade, not
  // from the stored fields, which a pending seek can hold back.
  if (!isPlayingFile_ || !facade_) return {};
  DevicePtr device = manager_.currentDevice();
  return statusLine(facade_->transportState.get(), facade_->trackPosition.get(),
                    QString::fromStdString(friendlyNameOf(device)));
}

// ---- setters ----

#define KST_SETTER(Name, Type, field, signal) \
  void PlayVideoFileModel::Name(Type value) { \
    if ((field) == value) return;             \
    (field) = value;                          \
    emit signal();                            \
  }

// These setters announce real changes alone, so repeated reports from the TV do not wake the
// listeners. No progress and 0.0 count as different, so the start of a remux is announced.
KST_SETTER(setMediaFileURL, const QUrl&, mediaFileURL_, mediaFileURLChanged)
KST_SETTER(setDlnaFileURL, const QUrl&, dlnaFileURL_, dlnaFileURLChanged)
KST_SETTER(setMediaFileDuration, double, mediaFileDuration_, mediaFileDurationChanged)
KST_SETTER(setShowInstallNativePlayer, bool, showInstallNativePlayer_,
           showInstallNativePlayerChanged)
KST_SETTER(setShowRokuLimitedInstructions, bool, showRokuLimitedInstructions_,
           showRokuLimitedInstructionsChanged)
KST_SETTER(setTransportState, int, transportState_, transportStateChanged)
KST_SETTER(setTrackPosition, double, trackPosition_, trackPositionChanged)
KST_SETTER(setSdkDuration, double, sdkDuration_, sdkDurationChanged)
KST_SETTER(setRemuxProgress, std::optional<double>, remuxProgress_, remuxProgressChanged)
KST_SETTER(setStatusMessage, const QString&, statusMessage_, statusMessageChanged)
KST_SETTER(setErrorMessage, const QString&, errorMessage_, errorMessageChanged)
KST_SETTER(setIsPreparingFile, bool, isPreparingFile_, isPreparingFileChanged)
KST_SETTER(setInformationMessage, const QString&, informationMessage_, informationMessageChanged)

#undef KST_SETTER

void PlayVideoFileModel::setIsPlayingFile(bool value) {
  // Written by hand because statusText depends on this flag and must be announced with it.
  if (isPlayingFile_ == value) return;
  isPlayingFile_ = value;
  emit isPlayingFileChanged();
  emit statusTextChanged();
}

// isSeekAllowed is computed from this flag, so both signals go out together.
void PlayVideoFileModel::setIsSeekingEnabled(bool value) {
  if (isSeekingEnabled_ == value) return;
  isSeekingEnabled_ = value;
  emit isSeekingEnabledChanged();
  emit isSeekAllowedChanged();
}

}  // namespace kst::app
