// The bridge between the UPnP media controller and the casting library. For
// discovery it turns each device the media controller accepts into a
// renderer record for the registry, the DIAL registry or a TV finder, and
// takes vanished devices out of the registry again. For control it sends
// the renderer tasks' actions, each with its task as the answer's owner,
// filters the answers and hands them to the task's result hooks.
//
// Threads: the control point calls OnMRAdded / OnMRRemoved on its worker
// threads with its recursive lock held, so every registry call is posted to
// the main queue and never waited for; finder calls run on the calling
// thread. The serial queue "tv.kestrov.mediaController" runs the registry's
// removal-and-reload work. Answers arrive on the control point's workers:
// the bridge reads them there, copies what the task needs and posts it to
// the main queue, where the task's liveness and validity are checked and its
// hook runs. A request holds its task weakly.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "KSTNDLNA/UPnP/PLT_MediaController.h"
#include "KSTNModel/KSTNRendererDevice.h"
#include "platform/EventLoop.h"

namespace kst {

class KSTNMediaRendererTask;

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

  // ---- control: one action each, instance 0, the task owning the answer ----
  using Device = upnp::PLT_DeviceDataReference;
  using Task = KSTNMediaRendererTask;
  void SendSetAVTransportURI(Device& device, Task& task, const std::string& uri,
                             const std::string& metadata);
  void SendPlay(Device& device, Task& task);
  void SendPause(Device& device, Task& task);
  void SendStop(Device& device, Task& task);
  void SendSeek(Device& device, Task& task, float position);
  void SendGetTransportInfo(Device& device, Task& task);
  void SendGetMediaInfo(Device& device, Task& task);
  void SendGetPositionInfo(Device& device, Task& task);
  upnp::NPT_Result SendGetCurrentTransportActions(Device& device, Task& task);
  void SendGetProtocolInfo(Device& device, Task& task);
  // True when the request was handed to the control point.
  bool SendGetMute(Device& device, Task& task);
  bool SendGetVolume(Device& device, Task& task);
  bool SendSetMute(Device& device, Task& task, bool mute);
  bool SendSetVolume(Device& device, Task& task, float volume);

  // "HH:MM:SS" of the whole seconds; hours run past 24, a negative position is 00:00:00.
  static std::string seekTarget(double seconds);
  // The maximum of the device's RenderingControl "Volume" range; none
  // without the service, the variable, a range or with a maximum of 0.
  static std::optional<int64_t> volumeMaximum(const Device& device);
  // DesiredVolume for a fraction (clamped to 0..1), rounded half away from zero.
  static int64_t volumeValue(int64_t maximum, float fraction, bool volumeZeroFail);
  // Leading blanks, then at least one digit: what "RelCount" must read as.
  static bool readsAsInteger(const std::string& text);
  // CurrentSpeed: leading blanks, then digits; 0 without a number.
  static int64_t speedValue(const std::string& text);
  // TrackURI with its XML entities (&lt; &gt; &amp; &quot; &apos;) decoded.
  static std::string decodeTrackURI(const std::string& text);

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
  void OnSetAVTransportURIResult(upnp::NPT_Result res, Device& device, void* userdata) override;
  void OnPlayResult(upnp::NPT_Result res, Device& device, void* userdata) override;
  void OnGetPositionInfoResult(upnp::NPT_Result res, Device& device, upnp::PLT_PositionInfo* info,
                               void* userdata) override;
  void OnPauseResult(upnp::NPT_Result res, Device& device, void* userdata) override;
  void OnStopResult(upnp::NPT_Result res, Device& device, void* userdata) override;
  void OnSeekResult(upnp::NPT_Result res, Device& device, void* userdata) override;
  void OnGetTransportInfoResult(upnp::NPT_Result res, Device& device, upnp::PLT_TransportInfo* info,
                                void* userdata) override;
  void OnGetCurrentTransportActionsResult(upnp::NPT_Result res, Device& device,
                                          upnp::PLT_StringList* actions, void* userdata) override;
  void OnGetMediaInfoResult(upnp::NPT_Result res, Device& device, upnp::PLT_MediaInfo* info,
                            void* userdata) override;
  void OnGetProtocolInfoResult(upnp::NPT_Result res, Device& device, upnp::PLT_StringList* sources,
                               upnp::PLT_StringList* sinks, void* userdata) override;
  void OnSetMuteResult(upnp::NPT_Result res, Device& device, void* userdata) override;
  void OnGetMuteResult(upnp::NPT_Result res, Device& device, const std::string& channel, bool mute,
                       void* userdata) override;
  void OnSetVolumeResult(upnp::NPT_Result res, Device& device, void* userdata) override;
  void OnGetVolumeResult(upnp::NPT_Result res, Device& device, const std::string& channel,
                         uint32_t volume, void* userdata) override;

 private:
  // What an answer needs of its request, read on the worker without touching the task.
  struct Ticket {
    uint64_t id = 0;
    std::weak_ptr<Task> task;
    bool brokenRelCount = false;
    std::optional<int64_t> volumeMaximum;
  };
  // Registers the request's ticket; its id rides as the action's user data.
  void* openTicket(Device& device, Task& task);
  std::optional<Ticket> takeTicket(void* userdata);
  // Sends and drops the ticket when the request never left.
  upnp::NPT_Result send(Device& device, Task& task,
                        const std::function<upnp::NPT_Result(void*)>& invoke);
  // Runs `hook` on the main queue with the live task: `success` answers of an
  // invalid task end it instead.
  static void deliver(const Ticket& ticket, bool success, const std::string& action,
                      upnp::NPT_Result res, std::function<void(Task&)> hook);

  std::shared_ptr<upnp::PLT_CtrlPoint> ctrlPoint_;
  std::unique_ptr<SerialQueue> queue_;
  std::mutex ticketsMutex_;
  std::map<uint64_t, Ticket> tickets_;
  uint64_t nextTicket_ = 1;
};

}  // namespace kst
