// The casting library's façade for renderers and media: the observable
// playback state of the current TV and the play / stop requests.
//
// The renderer registry and its controllers do the work behind it through a
// Backend they install at the library start; until then requests go nowhere
// and the device lists are empty. The observable properties change on the
// main queue; observers are told on that thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KSTNModel/KSTNRendererDevice.h"
#include "platform/Observable.h"

namespace kst {

// `KSTNDeviceTransportState`
enum KSTNDeviceTransportState : int32_t {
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

  // What renderer control does behind the façade.
  class Backend {
   public:
    virtual ~Backend() = default;
    // Makes the device current and hands its renderer a one-item playlist with the URL.
    virtual void playMedia(const std::string& url, const DevicePtr& device, bool fromExtension) = 0;
    // Selects the device, queues a stop on its renderer and clears the playlist.
    virtual void stopMediaOnDevice(const DevicePtr& device) = 0;
    // Every registered renderer device, in the registry's order.
    virtual std::vector<DevicePtr> knownDevices() = 0;
    // A receiver-app device's own answer (LG and Samsung receiver apps); none when it has none.
    virtual std::optional<bool> receiverAppSupportsCMAF(const DevicePtr& device) {
      (void)device;
      return std::nullopt;
    }
    virtual bool isRokuWithLimitedAccess(const DevicePtr& device) {
      (void)device;
      return false;
    }
    virtual void installRokuPlayerOnDevice(const DevicePtr& device) { (void)device; }
  };

  static Kestrovia_DevicesAndMedia& sharedInstance();
  static void setBackend(std::shared_ptr<Backend> backend);

  Observable<int32_t> transportState{KSTNDeviceTransportStateStopped};
  Observable<double> trackPosition{0};
  Observable<double> duration{0};
  Observable<int> qualityTier{4};
  Observable<int> deviceCount{0};
  Observable<bool> playbackCompleted{false};

  // Takes a renderer transport state (0 playing … 5 buffering) as the
  // façade's, later on the main queue.
  static void copyState(int32_t rendererState);
  static int32_t transportStateForRendererState(int32_t rendererState);

  static void playMedia(const std::string& url, const DevicePtr& device, bool fromExtension);
  static void stopMediaOnDevice(const DevicePtr& device);
  // The known devices whose alias is in the list, one per host: the one whose
  // alias stands earliest in the list wins.
  static std::vector<DevicePtr> detectedMediaRenderersForAliases(
      const std::vector<std::string>& aliases);
  static bool doesSupportCMAF(const DevicePtr& device);
  static bool isRokuWithLimitedAccess(const DevicePtr& device);
  static void installRokuPlayerOnDevice(const DevicePtr& device);

 private:
  Kestrovia_DevicesAndMedia() = default;
  static std::shared_ptr<Backend> backend();
};

}  // namespace kst
