// The casting library's façade for renderers and media: the renderer lists
// the host may offer, the play / pause / seek / stop commands, and the
// playback reports of every TV family folded into one set of observable
// properties.
//
// The library does the work behind it through a Backend over the renderer
// registry, the movie-player observer and the service manager, installed at
// the library start; until then commands go nowhere and the device lists hold
// only the local pseudo-device. The TV families are reached through their
// drivers (KSTNFamilyDrivers).
//
// Threads: the commands are called on the main queue. Every property changes
// on the main queue and its observers are told there: reports that reach the
// façade on another thread (the streaming server's last connection closing,
// the Cast, Roku and receiver-app drivers) come through the notification
// center, which delivers on the main queue, and the plain setters hop there
// when called elsewhere. The façade lives for the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KSTNCommon/FeatureProtocol.h"
#include "KSTNDLNA/Control/KSTNPlayRequest.h"
#include "KSTNModel/KSTNRendererDevice.h"
#include "platform/Observable.h"

namespace kst {

class KSTNMediaControllerWrapper;
class KSTNMediaItem;
class KSTNPlaybackOptions;
struct Notification;

// `KSTNDeviceTransportState`
enum KSTNDeviceTransportState : int32_t {
  KSTNDeviceTransportStateUndefined = 0,
  KSTNDeviceTransportStatePlaying = 1,
  KSTNDeviceTransportStatePaused = 2,
  KSTNDeviceTransportStateStopped = 3,
  KSTNDeviceTransportStateTransitioning = 4,
  KSTNDeviceTransportStateNoMediaPresent = 5,
  KSTNDeviceTransportStateBuffering = 6,
};

class Kestrovia_DevicesAndMedia {
 public:
  using DevicePtr = std::shared_ptr<KSTNRendererDevice>;
  using OptionsPtr = std::shared_ptr<const KSTNPlaybackOptions>;

  // ---- the reports the façade follows ----
  static constexpr const char* kDidStopPlayingContentNotification = "KSTNDidStopPlayingContent";
  static constexpr const char* kCastStateNotification =
      "KSTNChromecastRendererStateChangedNotificationForDeviceAndMedia";
  static constexpr const char* kCastAvailabilityNotification =
      "KSTNChromecastRendererAvailabilityChangedNotificationForDeviceAndMedia";
  static constexpr const char* kCastFailureNotification =
      "KSTNChromecastRendererPlaybackFailureNotificationForDeviceAndMedia";
  static constexpr const char* kCastVolumeNotification =
      "KSTNChromecastRendererVolumeChangedNotificationForDeviceAndMedia";
  static constexpr const char* kCastProgressNotification =
      "KSTNChromecastMediaPlaybackProgressNotificationForDeviceAndMedia";
  static constexpr const char* kCastImageCompletedNotification =
      "KSTNChromecastRendererImagePlaybackCompletedNotificationForDeviceAndMedia";
  static constexpr const char* kRokuProgressNotification =
      "KSTNRokuMediaPlaybackProgressNotificationForDeviceAndMedia";
  static constexpr const char* kRokuAvailabilityNotification =
      "RokuAvailabilityChangedNotificationForDeviceAndMedia";
  static constexpr const char* kWSProgressNotification =
      "KSTNWSMediaPlaybackProgressNotificationForDeviceAndMedia";
  static constexpr const char* kLGProgressNotification =
      "KSTNLGTVWSMediaPlaybackProgressNotificationForDeviceAndMedia";
  // Cast user-info keys.
  static constexpr const char* kCastStateForImageKey = "KSTNChromecastRendererStateForImage";
  static constexpr const char* kCastStateKey = "KSTNChromecastRendererState";
  static constexpr const char* kCastDurationKey = "KSTNChromecastCurrentMediaDuration";
  static constexpr const char* kCastVolumeLevelKey = "KSTNChromecastVolumeLevel";
  static constexpr const char* kCastMuteStatusKey = "KSTNChromecastMuteStatus";
  static constexpr const char* kCastFailureReasonKey = "KSTNChromecastFailureReasonKey";
  static constexpr const char* kCastFailureHeaderKey = "KSTNChromecastFailureAlertHeader";
  static constexpr const char* kCastFailureMessageKey = "KSTNChromecastFailureAlertMessage";
  // The alert type of a Cast playback failure.
  static constexpr int kCastFailureAlertType = 7;
  // The local pseudo-device's UUID: playing on the machine itself.
  static constexpr const char* kLocalDeviceUUID = "iOS";

  // What the library does behind the façade: the renderer registry, its
  // current controller, the movie-player observer and the service manager.
  // Called on the main queue.
  class Backend {
   public:
    virtual ~Backend() = default;
    // The host's feature flags that route pause, seek and the receiver-app questions.
    virtual std::shared_ptr<FeatureProtocol> features();
    // ---- the registry ----
    // Every registered renderer device, in the registry's order.
    virtual std::vector<DevicePtr> knownDevices() = 0;
    // Makes the device current (without a silent initialisation).
    virtual void selectDevice(const DevicePtr& device) { (void)device; }
    // The current renderer controller's UUID; none without one.
    virtual std::optional<std::string> currentRendererUUID() { return std::nullopt; }
    // The URI of the current controller's current media item; none without one.
    virtual std::optional<std::string> currentMediaItemURI() { return std::nullopt; }
    // The current controller's stop-retry and retry flags, when there is one.
    virtual void setRetryFlags(bool stopRetry, bool retry) { (void)stopRetry, (void)retry; }
    // Asks the current controller to stop.
    virtual void stop() = 0;
    // Empties the registry's current playlist.
    virtual void clearPlaylist() {}
    virtual void togglePause() {}
    virtual void seek(double seconds) { (void)seconds; }
    // Plays the item on the current controller, forced.
    virtual void playForce(const std::shared_ptr<KSTNMediaItem>& item, const OptionsPtr& options) {
      (void)item, (void)options;
    }
    virtual void resetRenderer() {}
    virtual void setVolume(float volume) { (void)volume; }
    // Toggles the current controller's mute when it differs.
    virtual void setMute(bool mute) { (void)mute; }
    // ---- the movie-player observer ----
    // Hands a one-item playlist with the request's URL to the current controller.
    virtual void transferPlaybackToCurrentRenderer(const KSTNPlayRequest& request) = 0;
    // ---- the service manager ----
    virtual void stopDeviceDiscovery() {}
    virtual void refreshDevices() {}
    virtual void lookForKnownDevices() {}
    virtual void refreshServices() {}
    // A stand-in TV's own CMAF answer; the library's backend has none and
    // leaves the question to the finders.
    virtual std::optional<bool> receiverAppSupportsCMAF(const DevicePtr& device) {
      (void)device;
      return std::nullopt;
    }
  };

  static Kestrovia_DevicesAndMedia& sharedInstance();
  static void setBackend(std::shared_ptr<Backend> backend);
  // The library's backend over a registry (the service manager's at start),
  // reading the library's feature flags unless given others. Sets the
  // registry's autoplay to 0: no automatic next item.
  static std::shared_ptr<Backend> libraryBackend(KSTNMediaControllerWrapper& registry,
                                                 std::shared_ptr<FeatureProtocol> features = {});

  // ---- observable playback state (changed on the main queue) ----
  Observable<int> deviceCount{0};
  // The registry's devices, told after every change the registry reports
  // (also when the list looks the same: a record may have been replaced).
  Observable<std::vector<DevicePtr>> devices;
  Observable<int32_t> transportState{KSTNDeviceTransportStateStopped};
  Observable<double> trackPosition{0};
  Observable<double> duration{0};
  // Percent of the duration.
  Observable<int> relativePlaybackPosition{0};
  // Of the current renderer, as last reported.
  Observable<float> volume{0};
  Observable<bool> mute{false};
  // The last playback ran to its end.
  Observable<bool> playbackCompleted{false};
  // The tier a native receiver app last reported.
  Observable<int> qualityTier{4};
  // A playback reached a playing, paused, transitioning or buffering state
  // since the last completion. Not observable.
  bool playbackRequested() const { return playbackRequested_.load(); }

  // Plain setters: observers are told only of a change.
  void setDeviceCount(int count);
  // The registry's report of its list: `devices` and its count, on the main queue.
  void setDevices(std::vector<DevicePtr> list);
  void setQualityTier(int tier);
  void changePlaybackCompleted(bool completed);

  // Takes a renderer transport state (0 playing … 5 buffering) as the
  // façade's: later, on the main queue, also when called there.
  static void copyState(int32_t rendererState);
  static int32_t transportStateForRendererState(int32_t rendererState);
  // Cast `playerState` and `idleReason`.
  static int32_t transportStateForCastPlayerState(int64_t playerState, int64_t idleReason);
  // The "status" text of Roku and receiver-app reports (exact); none: missing.
  static int32_t transportStateForStatus(const std::optional<std::string>& status);
  static int32_t transportStateForCastImageState(int64_t imageState);
  // Whole percent of the duration, 0 for a zero duration, within 0 … 100.
  static int relativePlaybackPositionForPostion(double position, double duration);

  // ---- renderer lists ----
  // The registry's devices whose alias is in the list, one per TV: where one
  // TV is listed under several aliases, the alias earliest in the list wins.
  static std::vector<DevicePtr> detectedMediaRenderersForAliases(
      const std::vector<std::string>& aliases);
  // The same choice among `known`.
  static std::vector<DevicePtr> renderersForAliases(const std::vector<DevicePtr>& known,
                                                    const std::vector<std::string>& aliases);
  // The registry's devices, then the local pseudo-device.
  static std::vector<DevicePtr> detectedMediaRenderers();
  static DevicePtr rendererByUUID(const std::string& uuid);
  static DevicePtr rendererByhostAndAlias(const std::string& host, const std::string& alias);

  // ---- media commands ----
  // Plays the request's URL: selects its device, then hands the request to
  // the current renderer controller through the movie-player observer.
  static void playMedia(const KSTNPlayRequest& request);
  // A stream (duration in seconds).
  static void playMedia(const std::string& url, const DevicePtr& device, bool fromExtension,
                        int64_t duration = 0) {
    playMedia({.url = url,
               .device = device,
               .duration = static_cast<double>(duration),
               .fromExtension = fromExtension});
  }
  // A file under `location` (a folder).
  static void playMediaFromLocation(const std::string& url, const DevicePtr& device,
                                    const std::string& location, double duration = 0) {
    playMedia({.url = url, .device = device, .duration = duration, .folder = location});
  }
  // Shows a still image unless the current item already is that URL.
  static void playImage(const std::string& url, const DevicePtr& device, int64_t duration,
                        const OptionsPtr& options);
  static void playImage(const std::string& url, const DevicePtr& device, int64_t duration);
  static void stopMediaOnDevice(const DevicePtr& device, bool forceReset);
  static void stopMediaOnDevice(const DevicePtr& device);
  static void stopMediaOnCurrentDevice();
  // Toggles pause, routed by the device's family.
  static void pauseMediaOnDevice(const DevicePtr& device);
  // Seeks to a position in seconds, routed by the device's family.
  static void seekMedia(const DevicePtr& device, double position);
  static bool doesSupportCMAF(const DevicePtr& device);
  static bool isRokuWithLimitedAccess(const DevicePtr& device);
  static void installRokuPlayerOnDevice(const DevicePtr& device);
  static void installSamsungNativeAppOnDevice(const std::string& host);
  static void launchLGAppstoreIfNotInstalled(const std::string& host);
  static void setVolume(float volume);
  static void setMute(bool mute);
  static void refreshDevices();
  static void lookForKnownDevices();
  static void resetRenderer();
  static void terminateAllServices();

 private:
  Kestrovia_DevicesAndMedia();
  static std::shared_ptr<Backend> backend();
  // The backend's feature flags; the library's without a backend.
  static std::shared_ptr<FeatureProtocol> features();
  // Steps shared by the plays: clears the completion, gives a receiver-app
  // TV the URL and selects the device; the backend, none without one.
  static std::shared_ptr<Backend> selectToPlay(const std::string& url, const DevicePtr& device);
  // Who pauses and seeks a device: its family's finder or the registry.
  enum class Route { kCast, kRoku, kReceiverApp, kRegistry };
  static Route routeFor(const DevicePtr& device);

  // Set: announced only when the value differs. Force: announced always.
  template <class T, class V>
  static void set(Observable<T>& property, V value);

  // Handlers (main queue).
  void didReceiveLibraryNotification(const Notification& notification);
  void rendererReport(const Notification& notification);
  void castReport(const Notification& notification);
  void castFailure(const Notification& notification);
  void castVolume(const Notification& notification);
  void castProgress(const Notification& notification);
  void availabilityReport(const Notification& notification);
  void rokuReport(const Notification& notification);
  void receiverAppReport(const Notification& notification);
  // Listens to the Samsung receiver app's and the relay's reports once the
  // features ask for either; the features come when the library starts,
  // which may be after this façade was created.
  void listenToReceiverAppReportsIfEnabled();
  // The status mapping, completion and HLS stop shared by Roku and receiver apps.
  void applyStatus(const std::optional<std::string>& status);

  std::atomic<bool> playbackRequested_{false};
  std::atomic<bool> rokuSessionLogged_{false};
  std::atomic<bool> listeningToReceiverAppReports_{false};
};

}  // namespace kst
