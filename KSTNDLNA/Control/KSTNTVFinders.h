// The TV families' finders (Samsung, LG, Fire TV, Roku, relay) and the Cast
// controller as the renderer registry and the UPnP bridge see them. The TV
// drivers install their own; until then the defaults claim nothing and
// remove nothing, so every renderer stays the plain UPnP one. The Cast
// routes' defaults go to the Cast controller, which lives in this library.
//
// Called on the main queue by the registry and on UPnP worker threads by the
// bridge; an installed implementation is safe on both.
#pragma once

#include <memory>
#include <string>

#include "KSTNModel/KSTNRendererDevice.h"
#include "KSTNModel/MediaItems/KSTNPlaybackOptions.h"

namespace kst {

class KSTNTVFinders {
 public:
  using DevicePtr = std::shared_ptr<KSTNRendererDevice>;
  virtual ~KSTNTVFinders() = default;

  // The process's finders; the defaults until some are installed.
  static std::shared_ptr<KSTNTVFinders> current();
  // Null puts the defaults back.
  static void install(std::shared_ptr<KSTNTVFinders> finders);

  // ---- start: the service manager makes the family's finder ----
  virtual void samsungStart() {}
  // The relay client (made once; it connects when an endpoint is configured).
  virtual void oonStart() {}
  // The host application joins a relay session.
  virtual void oonConnectToSession(const std::string& sessionID) { (void)sessionID; }

  // ---- claims on a renderer being added: the same device, another one, or none ----
  virtual DevicePtr samsungFindNativePlayerOnDevice(const DevicePtr& device) { return device; }
  virtual DevicePtr lgFindNativePlayerOnDevice(const DevicePtr& device) { return device; }
  virtual DevicePtr fireTVFindNativePlayerOnDevice(const DevicePtr& device) { return device; }

  // ---- devices handed over ----
  // The service manager's start: our channel's id in the Roku channel store.
  virtual void rokuSetChannelID(const std::string& id) { (void)id; }
  virtual void addRokuDevice(const DevicePtr& device) { (void)device; }
  virtual void addFireTVDialDevice(const DevicePtr& device) { (void)device; }
  virtual bool isFireTVDialDeviceUUID(const std::string& uuid) {
    (void)uuid;
    return false;
  }

  // ---- removals ----
  // The Samsung device made from the renderer of that UUID, none when there is none.
  virtual DevicePtr samsungDeviceWithDLNAUUID(const std::string& uuid) {
    (void)uuid;
    return nullptr;
  }
  virtual void samsungWSDeviceRemoved(const DevicePtr& device) { (void)device; }
  virtual void fireTVRemoveDeviceWithDLNAUUID(const std::string& uuid) { (void)uuid; }

  // ---- reloads ----
  virtual void samsungResetDeviceList() {}
  virtual void lgResetDeviceList() {}
  virtual void rokuResetDeviceList() {}
  virtual void oonReloadDevices() {}
  virtual void reloadChromecastDevice();

  // ---- the façade's questions and installs ----
  // A receiver-app device's own CMAF answer; none when the finder does not know it.
  virtual std::optional<bool> lgDeviceSupportsCMAF(const std::string& host) {
    (void)host;
    return std::nullopt;
  }
  virtual std::optional<bool> samsungDeviceSupportsCMAF(const std::string& dlnaUUID) {
    (void)dlnaUUID;
    return std::nullopt;
  }
  // Whether a Roku device of the finder has limited access (false for others).
  virtual bool rokuIsLimitedAccess(const DevicePtr& device) {
    (void)device;
    return false;
  }
  // Opens the receiver channel's store page on the Roku.
  virtual void rokuInstallPlayerOnDevice(const DevicePtr& device) { (void)device; }
  virtual void samsungInstallAppOnDevice(const std::string& host) { (void)host; }
  virtual void lgLaunchAppStoreIfNotInstalled(const std::string& host) { (void)host; }

  // ---- the LG search and its hold-back ----
  // The service manager's start.
  virtual void lgStartSearch() {}
  // A controller starts driving a renderer with the alias "LGDLNATV".
  virtual void lgInitStarted(const DevicePtr& device) { (void)device; }
};

}  // namespace kst
