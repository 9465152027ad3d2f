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
#include <utility>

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
  // A controller starts driving a renderer (any family's) of the alias it
  // resolved: the family holds back what would disturb that start.
  virtual void controllerStarting(const DevicePtr& device,
                                  const std::optional<std::string>& alias) {
    (void)device, (void)alias;
  }

  // ---- the library's start ----
  // What the family starts, read from the host's switches before the service
  // manager takes its lock; `run` is then called under it.
  struct Start {
    std::string service;  // the name the service manager reports
    std::string log;      // the service manager's log line
    std::function<void()> run;
  };
  // None when the family is switched off or starts nothing.
  virtual std::optional<Start> start(const FeatureProtocol& features) {
    (void)features;
    return std::nullopt;
  }
  // The host application joins a session of the family's (the relay's).
  virtual void joinSession(const std::string& sessionID) { (void)sessionID; }

  // ---- the renderer registry and the UPnP bridge ----
  // A renderer being added: the same device, the family's own made from it
  // (which the registry lists instead), or none (the family keeps it).
  virtual DevicePtr claim(const DevicePtr& device) { return device; }
  // How the UPnP search found a device that is no renderer.
  enum class Found : uint8_t {
    kPlayer,  // by a player's own device type (the bridge's kinds: a Roku's)
    kDial,    // as a DIAL device
  };
  // True when the family takes the device; a DIAL device no family takes goes
  // to the DIAL finder.
  virtual bool adopt(const DevicePtr& device, Found how) {
    (void)device, (void)how;
    return false;
  }
  // The UPnP search lost the device of that UUID: true when the family keeps
  // it, so the registry is not told.
  virtual bool keepsLost(const std::string& uuid) {
    (void)uuid;
    return false;
  }
  // The registry is about to remove the renderer of that UUID: the family
  // drops the devices it made from it.
  virtual void rendererLost(const std::string& uuid) { (void)uuid; }
  // The registry removed a device (any family's).
  virtual void deviceRemoved(const DevicePtr& device) { (void)device; }
  // The registry forgets its renderers and searches again: it calls the
  // Samsung, LG, Cast and relay drivers, in that order.
  virtual void reload() {}
  // The machine's address changed (the registry reloads next).
  virtual void addressChanged() {}

  // ---- the façade's questions and installs ----
  // Whether the family's device takes CMAF; none when the family does not know.
  virtual std::optional<bool> takesCMAF(const DevicePtr& device) {
    (void)device;
    return std::nullopt;
  }
  // Whether the family's device reaches only part of the family's service.
  virtual bool isLimitedAccess(const DevicePtr& device) {
    (void)device;
    return false;
  }
  // Opens the store page of the family's receiver (app or channel) on the TV:
  // by the device when the caller has one (may be null), else by its host.
  virtual void installReceiver(const std::string& host, const DevicePtr& device) {
    (void)host, (void)device;
  }

  // Whole seconds for the families that seek by them: the fraction is cut, a
  // negative (or non-number) position is 0.
  static uint64_t wholeSeconds(double seconds);

  // The switches the driver reads instead of the library's (tests bring
  // theirs); given before the driver is in use.
  void useSwitches(std::shared_ptr<const FeatureProtocol> switches) {
    switches_ = std::move(switches);
  }

 protected:
  // A family's switch as it is now: the given switches', else the library's.
  bool switchedOn(bool (FeatureProtocol::*family)() const) const;

 private:
  std::shared_ptr<const FeatureProtocol> switches_;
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
