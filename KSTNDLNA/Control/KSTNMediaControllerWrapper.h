// The renderer registry: every TV the system can drive, whatever found it.
// Devices arrive from the UPnP bridge, the DIAL registry, the TV finders and
// the Cast controller; a native finder may exchange a plain renderer for one
// of its family, devices the capability database refuses are parked, and a
// device with a listed UUID replaces the listed one.
//
// Adding and removing run on the main queue (every caller posts there). The
// lookups and the selection are also called from the HTTP server's and the
// drivers' threads: one recursive lock guards the list, the host map, the
// current index and the controller lists. A change of the list queues its
// announcements; the outermost holder of the lock tells the observers (and
// the façade's device count) after releasing it, from a snapshot of the
// observers, so an observer may call in from any thread. The current device
// is also published apart from that lock for readers that must not wait on it. Renderer controllers
// live on the main queue: a selection made on another thread starts or finishes its controller
// there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KSTNDLNA/UPnP/PLT_DeviceData.h"
#include "KSTNModel/KSTNRendererDeviceList.h"
#include "platform/Observable.h"

namespace kst {

class KSTNMediaController;
class KSTNMediaItem;
class KSTNMediaPlayList;
class KSTNMediaRenderer;
class KSTNPlaybackOptions;

class KSTNMediaControllerWrapper {
 public:
  using DevicePtr = std::shared_ptr<KSTNRendererDevice>;
  static constexpr const char* kDevicesChangedNotification = "KSTN_RENDERER_DEVICES_CHANGED";
  static constexpr const char* kDeviceChangedNotification = "KSTN_DEVICE_CHANGED";
  static constexpr const char* kLastSelectedDeviceUUIDKey = "LastSelectedDeviceUUID";
  static constexpr const char* kShowAllDevicesSwitch = "KSTNShowAllDevices";
  // Any LAN host can announce endless UUIDs: the oldest parked device goes beyond this.
  static constexpr size_t kMaxUnsupportedDevices = 64;

  // The service manager's registry.
  static KSTNMediaControllerWrapper& defaultWrapper();

  // Without a media controller (tests) the UPnP removals do nothing.
  explicit KSTNMediaControllerWrapper(std::shared_ptr<KSTNMediaController> mediaController);
  ~KSTNMediaControllerWrapper();
  KSTNMediaControllerWrapper(const KSTNMediaControllerWrapper&) = delete;
  KSTNMediaControllerWrapper& operator=(const KSTNMediaControllerWrapper&) = delete;

  // ---- membership (main queue) ----
  void addMediaRenderer(const DevicePtr& device);
  void removeDeviceWithUUID(const std::optional<std::string>& uuid);
  // Offers every parked device to addMediaRenderer once.
  void recheckUnsupportedDevices();
  // Makes the control point forget the device of that UUID.
  void removeDeviceFromPlt(const DevicePtr& device);
  // Resets the finders' own lists, then drops the UPnP renderers and, with
  // reload, searches again.
  void removePlatinumRendererDevicesAndReload(bool reload);
  void removePlatinumRendererDevicesAndReload(bool reload, bool synchronized);

  // ---- lookups (any thread) ----
  DevicePtr deviceAtIndex(int64_t index) const;
  uint64_t deviceCount() const;
  std::vector<DevicePtr> rendererDevices() const;
  DevicePtr rendererDeviceWithHost(const std::string& host) const;
  int64_t indexOfDeviceWithUUID(const std::string& uuid) const;
  int64_t getDeviceIndexWithFriendlyName(const std::optional<std::string>& friendlyName,
                                         const std::optional<std::string>& host) const;
  // None when no device is parked.
  std::optional<std::vector<DevicePtr>> unsupportedDevices() const;

  // ---- the current device and selection ----
  using RendererPtr = std::shared_ptr<KSTNMediaRenderer>;
  using ItemPtr = std::shared_ptr<KSTNMediaItem>;
  using OptionsPtr = std::shared_ptr<const KSTNPlaybackOptions>;
  static constexpr const char* kSelectionNotification = kDeviceChangedNotification;
  static constexpr size_t kMaxDeadMediaRenderers = 2;

  bool setCurrentDeviceWithUUID(const std::string& uuid, bool silentInit);
  bool setCurrentDevice(const DevicePtr& device, bool silentInit);
  bool setCurrentDeviceIndex(int64_t index);
  // Deselects and forgets the last selected UUID.
  void unsetCurrentDevice(bool unused);
  bool _setCurrentDeviceIndex(int64_t index, bool silentInit);
  void _unsetCurrentDevice(bool unused);
  int64_t currentDeviceIndex() const;
  bool isDeviceSelected() const { return currentDeviceIndex() != -1; }
  bool canPlay() const { return currentDeviceIndex() >= 0; }
  DevicePtr currentDevice() const;
  // The published current device: readable from any thread without the registry's lock.
  DevicePtr publishedCurrentDevice() const;
  RendererPtr currentMediaRenderer() const;
  std::optional<std::string> lastSelectedDeviceUUID() const;
  void setLastSelectedDeviceUUID(const std::optional<std::string>& uuid);
  static void showDeviceNoLongerAvailableAlert(const DevicePtr& device);

  // ---- controllers ----
  // Called by a controller once it has finished.
  void removeMediaRendererWithUUID(const std::string& uuid);
  std::vector<RendererPtr> mediaRenderersList() const;
  std::vector<RendererPtr> deadMediaRenderers() const;

  // ---- playback forwarding (main queue) ----
  void _play(const ItemPtr& item, uint32_t flags, const OptionsPtr& options);
  void play(const ItemPtr& item, bool sendMetadata, const OptionsPtr& options);
  void playForce(const ItemPtr& item, bool force, const OptionsPtr& options);
  void play(const ItemPtr& item, const OptionsPtr& options) { play(item, true, options); }
  void togglePause();
  void seek(double seconds);
  void stop();
  void stopWithText(bool unused);
  void stopWithLogo();
  void resetRenderer();
  void setVolume(float volume);
  void toggleMute();
  // A renderer left an action unanswered: tell the user, drop it from the
  // control point and have discovery look at it again.
  void handleActionResponseTimeout(const upnp::PLT_DeviceDataReference& deviceData);

  // ---- playback info (main queue) ----
  using PlaylistPtr = std::shared_ptr<KSTNMediaPlayList>;
  // What a controller does after an item ended (its playlist takes this value).
  int32_t autoplay() const;
  void setAutoplay(int32_t value);
  // The playlist a controller took last.
  PlaylistPtr currentMediaPlaylist() const;
  void setCurrentMediaPlaylist(PlaylistPtr playlist);
  // Playlists kept per device UUID while playback is halted.
  PlaylistPtr storedPlaylistForMediaRenderer(const KSTNMediaRenderer& renderer) const;
  void storePlaybackInfoForMediaRenderer(const KSTNMediaRenderer& renderer);
  void clearPlaybackInfoForRenderer(const KSTNMediaRenderer& renderer);
  // No logo is shown: the controller's logo requests become stops.
  ItemPtr logoMediaItem() const { return nullptr; }

  // Told of every change of the list's membership, will = true then
  // will = false, once the registry's lock is released, on the thread that
  // made the change (the main queue but for a stale listing dropped by a
  // selection made elsewhere).
  [[nodiscard]] Subscription observeDevicesList(std::function<void(bool will)> observer);

 private:
  // Holds the lock; the outermost one delivers the announcements queued meanwhile.
  class Locked;
  struct Announcement {
    bool will;
    std::vector<DevicePtr> devices;  // the list when it was queued (after a change only)
  };
  // Queues an announcement (lock held).
  void announceDevicesList(bool will);
  void deliverAnnouncements(const std::vector<Announcement>& due) const;
  void onAddressChanged();
  // The current index from the friendly name and host noted before a change.
  void rederiveCurrentIndex(const std::optional<std::string>& friendlyName,
                            const std::optional<std::string>& host);
  void publishCurrentDevice();
  // Runs on the main queue: inline there, posted from elsewhere.
  static void onMain(std::function<void()> work);

  std::shared_ptr<KSTNMediaController> mediaController_;
  mutable std::recursive_mutex mutex_;
  KSTNRendererDeviceList devicesList_;
  std::map<std::string, DevicePtr> renderersByHosts_;
  std::optional<std::vector<DevicePtr>> unsupportedDevices_;
  std::optional<std::string> lastSelectedDeviceUUID_;
  int64_t currentDeviceIndex_ = -1;
  RendererPtr currentMediaRenderer_;
  std::vector<RendererPtr> mediaRenderersList_;
  std::vector<RendererPtr> deadMediaRenderers_;
  mutable std::mutex publishedMutex_;
  DevicePtr publishedCurrent_;
  bool initialDeviceSearching_ = true;
  int32_t autoplay_ = 2;
  PlaylistPtr currentMediaPlaylist_;
  std::map<std::string, PlaylistPtr> storedPlaylists_;
  std::map<uint64_t, std::shared_ptr<std::function<void(bool)>>> observers_;
  mutable uint32_t lockDepth_ = 0;
  mutable std::vector<Announcement> pendingAnnouncements_;
  // Devices found gone while the lock was held: alerted once it is released.
  mutable std::vector<DevicePtr> pendingUnavailable_;
  uint64_t nextObserverId_ = 1;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kst
