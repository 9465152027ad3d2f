#include "app/PlayVideoFileModel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFileInfo>
#include <algorithm>
#include <array>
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
#include "platform/EventLoop.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/SecureRandom.h"

namespace kst::app {
namespace {

using Facade = Kestrovia_DevicesAndMedia;

constexpr int64_t kCastStopWaitNs = 4 * kNsPerSec;
constexpr int64_t kHandOverDelayNs = kNsPerSec / 10;
constexpr double kSeekDebounceSeconds = 1.0;
constexpr int64_t kResumeThenSeekNs = kNsPerSec / 2;
constexpr const char* kPlayFileNotification = "PlayFileVCPlayNotification";

QString preparingText() { return PlayVideoFileModel::tr("Preparing the media file\u2026"); }

QString notSupportedText() { return PlayVideoFileModel::tr("Sorry, this file is not supported"); }

std::string friendlyNameOf(const PlayVideoFileModel::DevicePtr& device) {
  return device ? device->friendlyName().value_or("") : std::string();
}

// A regular file this process can open: a FIFO or a device would block the
// check, a folder is no video.
bool isReadableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

// ---- creation ----

namespace {
std::atomic<PlayVideoFileModel*> sharedModel{nullptr};
}

PlayVideoFileModel& PlayVideoFileModel::shared() {
  static PlayVideoFileModel* model = [] {
    Facade* facade = DeviceManagerModel::sdkInstance();
    auto* made = new PlayVideoFileModel(DMRManager::sharedInstance(), facade,
                                        MediaConverter::sharedInstance());  // lives for the process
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
      worker_(std::make_unique<SerialQueue>("kst-playfile")) {
  if (!options_.mediaFolder)
    options_.mediaFolder = [] { return AppDelegate::httpServerRootDirectory(); };
  deviceSubscription_ =
      manager_.currentDeviceProperty.observe([this](const DevicePtr&, const DevicePtr&) {
        onMain([this] {
          emit isSeekAllowedChanged();
          emit statusTextChanged();
        });
      });
  enableNotifications();
}

PlayVideoFileModel::~PlayVideoFileModel() {
  disableNotifications();
  deviceSubscription_.reset();
  shutdown();
  *alive_ = false;
}

void PlayVideoFileModel::onMain(std::function<void()> fn) {
  MainQueue::post([alive = std::weak_ptr<bool>(alive_), fn = std::move(fn)] {
    auto live = alive.lock();
    if (live && *live) fn();
  });
}

void PlayVideoFileModel::enableNotifications() {
  if (areNotificationsEnabled_) return;
  fileNotificationSubscription_ = NotificationCenter::defaultCenter().observe(
      kPlayFileNotification, [this](const Notification& n) {
        // The notification centre delivers on the main queue.
        if (const auto* url = n.info<QUrl>("FileURL")) {
          playFile(*url);
        } else if (const auto* path = n.info<std::string>("FileURL")) {
          playFile(QUrl::fromLocalFile(QString::fromStdString(*path)));
        }
      });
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

void PlayVideoFileModel::disableNotifications() {
  if (!areNotificationsEnabled_) return;
  fileNotificationSubscription_.reset();
  transportSubscription_.reset();
  durationSubscription_.reset();
  positionSubscription_.reset();
  areNotificationsEnabled_ = false;
}

void PlayVideoFileModel::shutdown() {
  {
    std::lock_guard lock(handOffMutex_);
    if (shuttingDown_) return;
    shuttingDown_ = true;
  }
  handOffDone_.notify_all();
  abandonPreparation();
  // The worker ends after its present task: a remux stops at its next packet.
  worker_->stop();
  deleteTemporaryRemuxedFiles();
}

// ---- observed changes ----

void PlayVideoFileModel::handleFacadeChange(const char* keyPath) {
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
  const double duration = facade_->duration.get();
  const double position = facade_->trackPosition.get();
  onMain([this, duration, position] {
    emit statusTextChanged();
    // A pending seek keeps the slider where the user left it.
    if (isSeekPending() || !(duration > 0)) return;
    setTrackPosition(position);
    setSdkDuration(duration);
  });
}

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
      setIsPreparingFile(false);
      setStatusMessage({});
      setErrorMessage({});
      setRemuxProgress(std::nullopt);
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
    appLog(QStringLiteral("Refuse a dropped item that is not a local file: ") +
           url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery));
    return;
  }
  if (facade_->transportState.get() == KSTNDeviceTransportStateStopped) {
    checkNativePlayerAndOpenFile(url);
    return;
  }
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
  if (!manager_.doesNativePlayerExistForDevice(device) ||
      !manager_.isNativePlayerRequiredForDevice(device)) {
    appLog(QStringLiteral("No native player or it is not required, start file playback"));
    openFile(url);
    return;
  }
  appLog(QStringLiteral("The native player is required, check it"));
  std::weak_ptr<bool> alive = alive_;
  DMRManager* manager = &manager_;
  manager->isNativePlayerInstalledOnDevice(device, [this, alive, manager, device,
                                                    url](bool installed) {
    // Any thread: only the device's own questions are asked here.
    if (installed) {
      manager->isNativePlayerReadyOnDevice(device, [this, alive, manager, device, url](bool ready) {
        if (ready) {
          appLog(QStringLiteral("The native player is installed and ready, start file playback"));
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
  ++generation_;
  if (converter_.isConvertingMedia()) converter_.abortOperation.set(true);
}

void PlayVideoFileModel::openFile(const QUrl& url) {
  if (!dlnaFileURL_.isEmpty() && !mediaFileURL_.isEmpty() &&
      mediaFileURL_.toLocalFile() == url.toLocalFile()) {
    onMain([this] { startPlayback(); });
    return;
  }
  abandonPreparation();
  deleteTemporaryRemuxedFiles();
  setDlnaFileURL({});
  setMediaFileURL(url);
  setErrorMessage({});
  setInformationMessage({});
  setRemuxProgress(std::nullopt);
  setIsPreparingFile(true);
  setStatusMessage(preparingText());
  const uint64_t generation = generation_.load();
  worker_->post([this, generation, url] { checkMediaFile(generation, url); });
}

// ---- the worker's steps ----

void PlayVideoFileModel::checkMediaFile(uint64_t generation, const QUrl& url) {
  if (!isCurrent(generation)) return;
  const std::string path = url.toLocalFile().toStdString();
  CheckAnswers answers;
  if (!isReadableFile(path)) {
    appLog(QStringLiteral("The file cannot be read: ") + url.toString());
    onMain([this, generation, url, answers] {
      if (isCurrent(generation)) refuseUnsupportedFile(url, answers, Refusal::kUnreadable);
    });
    return;
  }
  int64_t durationUs = 0;
  converter_.checkFile(path, answers.isVideoFile, answers.isSupported, durationUs, answers.is4K,
                       answers.hasAudio);
  const double seconds = secondsOfDuration(durationUs);
  appLog(QStringLiteral("This video file duration: %1 ffmpeg->duration: %2")
             .arg(QString::number(seconds, 'f', 1))
             .arg(durationUs));
  onMain([this, generation, seconds] {
    if (isCurrent(generation)) setMediaFileDuration(seconds);
  });
  if (!answers.isVideoFile || !answers.isSupported) {
    Refusal reason = Refusal::kCodec;
    if (!answers.isVideoFile)
      reason = answers.hasAudio ? Refusal::kNoPicture : Refusal::kNotVideo;
    else if (answers.is4K && !manager_.doesCurrentDeviceSupport4KResolution())
      reason = Refusal::k4K;
    onMain([this, generation, url, answers, reason] {
      if (isCurrent(generation)) refuseUnsupportedFile(url, answers, reason);
    });
    return;
  }
  appLog((answers.hasAudio ? QStringLiteral("The video file is supported, has audio. Remux if "
                                            "necessary and play: ")
                           : QStringLiteral("The video file is supported, has no audio. Force "
                                            "remuxing to inject silent audio, and play: ")) +
         url.toString());
  remuxIfNeeded(generation, url, !answers.hasAudio);
}

bool PlayVideoFileModel::handOffToMain(const std::function<bool()>& fn) {
  struct State {
    bool done = false;
    bool answer = false;
  };
  auto state = std::make_shared<State>();
  onMain([this, state, fn] {
    const bool answer = fn();
    {
      std::lock_guard lock(handOffMutex_);
      state->answer = answer;
      state->done = true;
    }
    handOffDone_.notify_all();
  });
  std::unique_lock lock(handOffMutex_);
  handOffDone_.wait(lock, [&] { return state->done || shuttingDown_; });
  return state->done && state->answer;
}

void PlayVideoFileModel::remuxIfNeeded(uint64_t generation, const QUrl& url, bool force) {
  if (!isCurrent(generation)) return;
  const std::string path = url.toLocalFile().toStdString();
  const std::string extension = QFileInfo(url.toLocalFile()).suffix().toUpper().toStdString();
  const std::string alias = manager_.currentDeviceAlias();
  appLog(QStringLiteral("Device Alias : [%1]").arg(QString::fromStdString(alias)));
  appLog(QStringLiteral("File extension : [%1]").arg(QString::fromStdString(extension)));
  if (canPlayWithoutRemux(extension, alias) && !force) {
    appLog(QStringLiteral("Playing the file directly, without remuxing: ") +
           QString::fromStdString(quoted(path)));
    onMain([this, generation, url] {
      if (!isCurrent(generation)) return;
      setDlnaFileURL(url);
      remuxDidFinish(true, false);
    });
    return;
  }

  const std::string name = "media" + std::to_string(secureRandomUInt32()) + ".mp4";
  const std::filesystem::path folder = options_.mediaFolder();
  if (folder.empty()) {
    appLog(QStringLiteral("ERROR: failed to get the HTTP server root directory"));
    // Waiting for ever would leave the spinner up: end like a failed remux.
    onMain([this, generation] {
      if (isCurrent(generation)) remuxDidFinish(false, false);
    });
    return;
  }
  const std::string output = (folder / name).string();
  appLog(QStringLiteral("Remuxing the file %1 to %2")
             .arg(QString::fromStdString(quoted(path)), QString::fromStdString(quoted(output))));
  // The screen shows the progress before the remux begins; the worker waits, the GUI never does.
  const bool goOn = handOffToMain([this, generation] {
    if (!isCurrent(generation)) return false;
    setRemuxProgress(0.0);
    setIsPreparingFile(true);
    setErrorMessage({});
    setStatusMessage(preparingText());
    return true;
  });
  if (!goOn) return;

  Subscription progress =
      converter_.currentProgress.observe([this, generation](const double&, const double&) {
        // A newer file arrived: stop at the next packet (the converter clears
        // the flag as it begins, so it is set again here).
        if (!isCurrent(generation)) {
          converter_.abortOperation.set(true);
          return;
        }
        const double value = converter_.currentProgress.get();
        onMain([this, generation, value] {
          if (isCurrent(generation) && remuxProgress_) setRemuxProgress(value);
        });
      });
  const int64_t started = Clock::system().nowNs();
  const bool succeeded = converter_.remuxFileAtPath(path, output);
  const bool aborted = converter_.abortOperation.get() || !isCurrent(generation);
  const double took = static_cast<double>(Clock::system().nowNs() - started) / kNsPerSec;
  appLog(QString::asprintf("Media file conversion took %.2f sec (\"%s\" to \"%s\")", took,
                           path.c_str(), output.c_str()));
  progress.reset();

  if (succeeded && !isCurrent(generation)) {
    // Nobody will play or list this copy.
    std::error_code ignored;
    std::filesystem::remove(output, ignored);
    return;
  }
  const QUrl outputURL = QUrl::fromLocalFile(QString::fromStdString(output));
  onMain([this, generation, succeeded, aborted, outputURL] {
    if (!isCurrent(generation)) return;
    if (succeeded) {
      setDlnaFileURL(outputURL);
      temporaryRemuxedFiles_.push_back(outputURL);
    }
    remuxDidFinish(succeeded, aborted);
  });
}

bool PlayVideoFileModel::canPlayWithoutRemux(const std::string& extension,
                                             const std::string& alias) {
  std::string ext = extension;
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const auto containers = family::of(alias).containers;
  const bool samsung = containers == family::Containers::kSamsung;
  const bool lg = containers == family::Containers::kLG;
  if (ext == "MP4") return true;
  static const std::array<const char*, 12> kSamsungAndLG = {
      "3GP", "FLV", "AVI", "M2V", "M4V", "MKV", "MOV", "TS", "VOB", "WEBM", "WMV", "MPG"};
  static const std::array<const char*, 3> kLGOnly = {"DIVX", "RMVB", "TP"};
  const auto in = [&ext](const auto& list) {
    return std::any_of(list.begin(), list.end(), [&ext](const char* e) { return ext == e; });
  };
  if (in(kSamsungAndLG)) return samsung || lg;
  if (in(kLGOnly)) return lg;
  return false;
}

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
  return {};
}

void PlayVideoFileModel::refuseUnsupportedFile(const QUrl& url, const CheckAnswers& answers,
                                               Refusal reason) {
  appLog(QStringLiteral("Refuse the unsupported video file: ") + url.toString());
  setMediaFileURL({});
  setIsPreparingFile(false);
  setStatusMessage({});
  if (answers.is4K && !manager_.doesCurrentDeviceSupport4KResolution())
    appLog(QStringLiteral(
        "This 4K video file, TV does not support either 4K playback or not support video "
        "framerate"));
  if (answers.isVideoFile && !answers.hasAudio)
    appLog(QStringLiteral("This video file don't have audio stream!"));
  setErrorMessage(notSupportedText() + QLatin1Char('\n') + refusalText(reason));
}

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
  DevicePtr device = manager_.currentDevice();
  if (!device) return;
  appLog(QStringLiteral("Playing the file \"%1\" on the device %2\u2026")
             .arg(url.toString(), QString::fromStdString(friendlyNameOf(device))));
  const std::string folder = QFileInfo(url.toLocalFile()).absolutePath().toStdString();
  Facade::playMediaFromLocation(url.toString(QUrl::FullyEncoded).toStdString(), device, folder,
                                mediaFileDuration_);
  setIsPlayingFile(true);
}

void PlayVideoFileModel::deleteTemporaryRemuxedFiles() {
  for (const QUrl& url : temporaryRemuxedFiles_) {
    const std::string path = url.toLocalFile().toStdString();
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
      Facade::pauseMediaOnDevice(device);
      break;
    default:
      appLog(QStringLiteral("User starts playing file \"%1\" on %2")
                 .arg(mediaFileURL_.toLocalFile(), name));
      startPlayback();
      break;
  }
}

void PlayVideoFileModel::stopPlayback(std::function<void()> completion) {
  if (isPlayingFile_) {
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
  if (converter_.isConvertingMedia()) converter_.abortOperation.set(true);
  if (facade_->transportState.get() == KSTNDeviceTransportStateStopped) playbackDidStop();
}

void PlayVideoFileModel::playbackDidStop() {
  onMain([this] {
    setIsPreparingFile(false);
    setStatusMessage({});
    setIsSeekingEnabled(false);
    if (auto completion = std::exchange(stopPlaybackCompletionBlock_, nullptr)) completion();
  });
}

void PlayVideoFileModel::seek(double fraction) {
  if (!facade_ || !std::isfinite(fraction)) return;
  scheduleSeek(kSeekDebounceSeconds, std::clamp(fraction, 0.0, 1.0) * facade_->duration.get());
}

void PlayVideoFileModel::scheduleSeek(double delaySeconds, double position) {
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
  if (!dlnaFileURL_.isEmpty() && device) {
    // The TV is told a position inside the file only.
    const double target =
        std::isfinite(position) ? std::clamp(position, 0.0, std::max(duration, 0.0)) : 0.0;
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
  trackPositionSeekTimer_ = {};
}

bool PlayVideoFileModel::isSeekAllowed() const {
  DevicePtr device = manager_.currentDevice();
  if (!device) return false;
  if (!family::of(device->alias()).seeks) return false;
  return isSeekingEnabled_;
}

// ---- texts ----

QString PlayVideoFileModel::formatClock(double seconds, bool wrapHours) {
  // 2^63 as a double: values at or beyond it do not fit a signed 64-bit number.
  constexpr double kLimit = 9223372036854775808.0;
  if (!std::isfinite(seconds) || seconds >= kLimit || seconds <= -kLimit)
    return QStringLiteral("--:--:--");
  const int64_t whole = seconds < 0 ? 0 : static_cast<int64_t>(seconds);  // toward zero
  int64_t hours = whole / 3600;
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
    default:
      state = tr("Starting file");
      break;
  }
  return QStringLiteral("%1 %2 (%3)").arg(state, device, formatClock(position, true));
}

QString PlayVideoFileModel::statusText() const {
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
  if (isPlayingFile_ == value) return;
  isPlayingFile_ = value;
  emit isPlayingFileChanged();
  emit statusTextChanged();
}

void PlayVideoFileModel::setIsSeekingEnabled(bool value) {
  if (isSeekingEnabled_ == value) return;
  isSeekingEnabled_ = value;
  emit isSeekingEnabledChanged();
  emit isSeekAllowedChanged();
}

}  // namespace kst::app
