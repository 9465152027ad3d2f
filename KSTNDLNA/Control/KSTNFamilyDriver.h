// A TV family's driver as the library sees it: one object per family,
// registered under the family's key (family::keys), found for a device from
// its alias and renderer type (family::driverKey). Each call takes the device;
// the defaults do nothing, so a family implements what it has. The Cast driver
// is the library's own and registered from the start; the others are
// installed by whoever starts the library for real (drivers/).
//
// Called on the main queue and on UPnP worker threads: a driver is safe on both.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "KSTNCommon/FeatureProtocol.h"
#include "KSTNModel/KSTNRendererDevice.h"
#include "KSTNModel/MediaItems/KSTNPlaybackOptions.h"

namespace kst {

// A file or stream the playback task hands to a family's driver.
struct KSTNFamilyPlay {
  // The URL the TV is to fetch and its content type (may be empty).
  using Deliver = std::function<void(const std::string& url, const std::string& contentType)>;
  std::shared_ptr<KSTNRendererDevice> device;
  std::string url;
  std::string contentType;
  // May be null.
  std::shared_ptr<const KSTNPlaybackOptions> options;
  // The alias the task started with.
  std::string rendererAlias;
  // The library's switches as the task read them; null: every family off.
  std::shared_ptr<const FeatureProtocol> features;
  // Set by the playback task: the live stream served on a stream context of
  // its own under `route`, delivered once that is open. Unset: `url` as it is.
  std::function<void(const std::string& route, const std::string& logText, Deliver)> liveContext;
  // Set by the playback task: `url` after its redirects. Unset: `url` as it is.
  std::function<void(Deliver)> followRedirects;
  // The task's log (unset: the library's).
  std::function<void(const std::string&)> log;
};

class KSTNFamilyDriver {
 public:
  using DevicePtr = std::shared_ptr<KSTNRendererDevice>;
  virtual ~KSTNFamilyDriver() = default;

  // ---- playing (the playback task's hand-off) ----
  // Hands the play to the TV; an error text when the family cannot play now.
  virtual std::optional<std::string> play(const KSTNFamilyPlay& play) {
    (void)play;
    return std::nullopt;
  }

  // ---- stopping (the stop task) ----
  enum class Stop : uint8_t {
    kNotOwn,       // not the family's to stop: the UPnP stop
    kSwitchedOff,  // the family is switched off: nothing can be sent
    kStopped,      // sent; the playback URL is forgotten
    kStoppedByTV,  // sent; the TV reports its own end
  };
  virtual Stop stop(const DevicePtr& device) {
    (void)device;
    return Stop::kNotOwn;
  }

  // ---- the façade's routes ----
  virtual void pause(const DevicePtr& device) { (void)device; }
  virtual void seek(const DevicePtr& device, double seconds) { (void)device, (void)seconds; }
  // The façade's forced reset of a device it stops.
  virtual void disconnect(const DevicePtr& device) { (void)device; }
  // The façade stopped a device (any family's): the family forgets it if it was its own.
  virtual void playStopped(const DevicePtr& device) { (void)device; }

  // Whole seconds for the families that seek by them: the fraction is cut, a
  // negative (or non-number) position is 0.
  static uint64_t wholeSeconds(double seconds);

 protected:
  // The library's switch of a family, as it is now.
  static bool switchedOn(bool (FeatureProtocol::*family)() const);
};

// The registry of the families' drivers.
class KSTNFamilyDrivers {
 public:
  using DriverPtr = std::shared_ptr<KSTNFamilyDriver>;
  // Null takes the family's driver out (the Cast one: puts the library's back).
  static void install(std::string_view key, DriverPtr driver);
  // None when no driver is installed for the key.
  static DriverPtr get(std::string_view key);
  // The driver of the device's family; none for a plain UPnP renderer.
  static DriverPtr forDevice(const KSTNRendererDevice& device);
  // Every driver, in the order they were installed (the Cast one first).
  static void forEach(const std::function<void(KSTNFamilyDriver&)>& fn);
};

}  // namespace kst
