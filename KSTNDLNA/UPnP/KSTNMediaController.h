// The bridge between the UPnP media controller and the casting library. For
// discovery it turns each device the media controller accepts into a
// renderer record for the registry, the DIAL registry or a TV finder, and
// takes vanished devices out of the registry again.
//
// Threads: the control point calls OnMRAdded / OnMRRemoved on its worker
// threads with its recursive lock held, so every registry call is posted to
// the main queue and never waited for; finder calls run on the calling
// thread. The serial queue "tv.kestrov.mediaController" runs the registry's
// removal-and-reload work.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "KSTNDLNA/UPnP/PLT_MediaController.h"
#include "KSTNModel/KSTNRendererDevice.h"
#include "platform/EventLoop.h"

namespace kst {

class KSTNMediaController : public upnp::PLT_MediaController,
                            public upnp::PLT_MediaControllerDelegate {
 public:
  static constexpr const char* kQueueLabel = "tv.kestrov.mediaController";

  explicit KSTNMediaController(std::shared_ptr<upnp::PLT_CtrlPoint> ctrlPoint);
  ~KSTNMediaController() override;

  // ---- look-ups and removals ----
  // Empty when unknown.
  upnp::PLT_DeviceDataReference FindRendererWithUUID(std::string_view uuid);
  void RemoveDevice(upnp::PLT_DeviceDataReference& device);
  void RemoveDeviceWithUUID(std::string_view uuid);
  // Forgets every root device; each comes back to the registry as a removal.
  void RemoveRendererDevices();

  SerialQueue& queue() { return *queue_; }

  // The renderer record of a device the media controller accepted (a plain
  // renderer, a Roku player or a DIAL device). The DIAL application URL is
  // kept only when it is http on the device's own host.
  static std::shared_ptr<KSTNRendererDevice> makeRendererDevice(
      const upnp::PLT_DeviceDataReference& device, bool dial, bool canControlVolume, bool canMute);

  // ---- PLT_MediaController ----
  // Answers without a task (the bridge's own GetProtocolInfo) are dropped.
  upnp::NPT_Result OnActionResponse(upnp::NPT_Result res, std::shared_ptr<upnp::PLT_Action>& action,
                                    void* userdata) override;

  // ---- PLT_MediaControllerDelegate ----
  // Always false: no device is subscribed to.
  bool OnMRAdded(upnp::PLT_DeviceDataReference& device) override;
  void OnMRRemoved(upnp::PLT_DeviceDataReference& device) override;
  void OnMRStateVariablesChanged(upnp::PLT_Service*,
                                 std::vector<upnp::PLT_StateVariable*>*) override {}

 private:
  std::shared_ptr<upnp::PLT_CtrlPoint> ctrlPoint_;
  std::unique_ptr<SerialQueue> queue_;
};

}  // namespace kst
