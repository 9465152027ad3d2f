// The UPnP media controller: listens to the control point, keeps the devices
// it accepts as renderers, sends the actions of AVTransport:1,
// ConnectionManager:1 and RenderingControl:1, and hands their answers, read
// into records, to its delegate. Our own implementation of the UPnP
// library's media controller, in the variant the system uses: Roku players,
// DIAL devices and "tvdevice" devices are accepted without a look at their
// services and never subscribed to.
//
// Threads: the control point calls the listener operations on its own
// threads with its recursive lock held; the delegate is called there, never
// with the renderer-list lock held. A delegate that touches shared state
// posts to the main queue. Action operations may be called from any thread
// and return once the request is queued.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "KSTNDLNA/UPnP/PLT_CtrlPoint.h"
#include "KSTNModel/MediaItems/KSTNDidlObject.h"

namespace kst::upnp {

struct PLT_DeviceCapabilities {
  std::vector<std::string> play_media;
  std::vector<std::string> rec_media;
  std::vector<std::string> rec_quality_modes;
};

// Time stamps count seconds.
struct PLT_MediaInfo {
  uint32_t num_tracks = 0;
  int64_t media_duration = 0;
  std::string cur_uri;
  std::string cur_metadata;
  std::string next_uri;
  std::string next_metadata;
  std::string play_medium;
  std::string rec_medium;
  std::string write_status;
};

struct PLT_PositionInfo {
  uint32_t track = 0;
  int64_t track_duration = 0;
  std::string track_metadata;
  std::string track_uri;
  int64_t rel_time = 0;
  int64_t abs_time = 0;
  int32_t rel_count = 0;
  int32_t abs_count = 0;
};

struct PLT_TransportInfo {
  std::string cur_transport_state;
  std::string cur_transport_status;
  std::string cur_speed;
};

struct PLT_TransportSettings {
  std::string play_mode;
  std::string rec_quality_mode;
};

struct PLT_ConnectionInfo {
  uint32_t rcs_id = 0;
  uint32_t avtransport_id = 0;
  std::string protocol_info;
  std::string peer_connection_mgr;
  int32_t peer_connection_id = 0;
  std::string direction;
  std::string status;
};

using PLT_StringList = std::vector<std::string>;

// Every operation does nothing by default; OnMRAdded answers true. On
// failure a record or list is null, the channel empty and the value 0.
// Records live only for the call.
class PLT_MediaControllerDelegate {
 public:
  virtual ~PLT_MediaControllerDelegate() = default;

  virtual bool OnMRAdded(PLT_DeviceDataReference& device) {
    (void)device;
    return true;
  }
  virtual void OnMRRemoved(PLT_DeviceDataReference& device) { (void)device; }
  virtual void OnMRStateVariablesChanged(PLT_Service* service,
                                         std::vector<PLT_StateVariable*>* vars) {
    (void)service, (void)vars;
  }

  virtual void OnGetCurrentTransportActionsResult(NPT_Result /*res*/,
                                                  PLT_DeviceDataReference& /*device*/,
                                                  PLT_StringList* /*actions*/, void* /*userdata*/) {
  }
  virtual void OnGetDeviceCapabilitiesResult(NPT_Result /*res*/,
                                             PLT_DeviceDataReference& /*device*/,
                                             PLT_DeviceCapabilities* /*capabilities*/,
                                             void* /*userdata*/) {}
  virtual void OnGetMediaInfoResult(NPT_Result /*res*/, PLT_DeviceDataReference& /*device*/,
                                    PLT_MediaInfo* /*info*/, void* /*userdata*/) {}
  virtual void OnGetPositionInfoResult(NPT_Result /*res*/, PLT_DeviceDataReference& /*device*/,
                                       PLT_PositionInfo* /*info*/, void* /*userdata*/) {}
  virtual void OnGetTransportInfoResult(NPT_Result /*res*/, PLT_DeviceDataReference& /*device*/,
                                        PLT_TransportInfo* /*info*/, void* /*userdata*/) {}
  virtual void OnGetTransportSettingsResult(NPT_Result /*res*/, PLT_DeviceDataReference& /*device*/,
                                            PLT_TransportSettings* /*settings*/,
                                            void* /*userdata*/) {}
  virtual void OnNextResult(NPT_Result /*res*/, PLT_DeviceDataReference& /*device*/,
                            void* /*userdata*/) {}
  virtual void OnPauseResult(NPT_Result /*res*/, PLT_DeviceDataReference& /*device*/,
                             void* /*userdata*/) {}
  virtual void OnPlayResult(NPT_Result /*res*/, PLT_DeviceDataReference& /*device*/,
                            void* /*userdata*/) {}
  virtual void OnPreviousResult(NPT_Result /*res*/, PLT_DeviceDataReference& /*device*/,
                                void* /*userdata*/) {}
  virtual void OnSeekResult(NPT_Result /*res*/, PLT_DeviceDataReference& /*device*/,
                            void* /*userdata*/) {}
  virtual void OnSetAVTransportURIResult(NPT_Result /*res*/, PLT_DeviceDataReference& /*device*/,
                                         void* /*userdata*/) {}
  virtual void OnSetPlayModeResult(NPT_Result /*res*/, PLT_DeviceDataReference& /*device*/,
                                   void* /*userdata*/) {}
  virtual void OnStopResult(NPT_Result /*res*/, PLT_DeviceDataReference& /*device*/,
                            void* /*userdata*/) {}
  virtual void OnGetCurrentConnectionIDsResult(NPT_Result /*res*/,
                                               PLT_DeviceDataReference& /*device*/,
                                               PLT_StringList* /*ids*/, void* /*userdata*/) {}
  virtual void OnGetCurrentConnectionInfoResult(NPT_Result /*res*/,
                                                PLT_DeviceDataReference& /*device*/,
                                                PLT_ConnectionInfo* /*info*/, void* /*userdata*/) {}
  virtual void OnGetProtocolInfoResult(NPT_Result /*res*/, PLT_DeviceDataReference& /*device*/,
                                       PLT_StringList* /*sources*/, PLT_StringList* /*sinks*/,
                                       void* /*userdata*/) {}
  virtual void OnSetMuteResult(NPT_Result /*res*/, PLT_DeviceDataReference& /*device*/,
                               void* /*userdata*/) {}
  virtual void OnGetMuteResult(NPT_Result /*res*/, PLT_DeviceDataReference& /*device*/,
                               const std::string& /*channel*/, bool /*mute*/, void* /*userdata*/) {}
  virtual void OnSetVolumeResult(NPT_Result /*res*/, PLT_DeviceDataReference& /*device*/,
                                 void* /*userdata*/) {}
  virtual void OnGetVolumeResult(NPT_Result /*res*/, PLT_DeviceDataReference& /*device*/,
                                 const std::string& /*channel*/, uint32_t /*volume*/,
                                 void* /*userdata*/) {}
};

class PLT_MediaController : public PLT_CtrlPointListener {
 public:
  static constexpr std::string_view kAVTransport = "urn:schemas-upnp-org:service:AVTransport:1";
  static constexpr std::string_view kConnectionManager =
      "urn:schemas-upnp-org:service:ConnectionManager:1";
  static constexpr std::string_view kRenderingControl =
      "urn:schemas-upnp-org:service:RenderingControl:1";

  // Registers with the control point; the destructor unregisters. The
  // delegate is not owned and must outlive its registration.
  explicit PLT_MediaController(std::shared_ptr<PLT_CtrlPoint> ctrlPoint,
                               PLT_MediaControllerDelegate* delegate = nullptr);
  ~PLT_MediaController() override;
  PLT_MediaController(const PLT_MediaController&) = delete;
  PLT_MediaController& operator=(const PLT_MediaController&) = delete;

  // ---- PLT_CtrlPointListener ----
  NPT_Result OnDeviceAdded(PLT_DeviceDataReference& device) override;
  NPT_Result OnDeviceRemoved(PLT_DeviceDataReference& device) override;
  NPT_Result OnActionResponse(NPT_Result res, std::shared_ptr<PLT_Action>& action,
                              void* userdata) override;
  NPT_Result OnEventNotify(PLT_Service* service, std::vector<PLT_StateVariable*>* vars) override;

  virtual void SetDelegate(PLT_MediaControllerDelegate* delegate);

  // ---- AVTransport ----
  NPT_Result GetCurrentTransportActions(PLT_DeviceDataReference& device, uint32_t instance_id,
                                        void* userdata);
  NPT_Result GetDeviceCapabilities(PLT_DeviceDataReference& device, uint32_t instance_id,
                                   void* userdata);
  NPT_Result GetMediaInfo(PLT_DeviceDataReference& device, uint32_t instance_id, void* userdata);
  NPT_Result GetPositionInfo(PLT_DeviceDataReference& device, uint32_t instance_id, void* userdata);
  NPT_Result GetTransportInfo(PLT_DeviceDataReference& device, uint32_t instance_id,
                              void* userdata);
  NPT_Result GetTransportSettings(PLT_DeviceDataReference& device, uint32_t instance_id,
                                  void* userdata);
  NPT_Result Next(PLT_DeviceDataReference& device, uint32_t instance_id, void* userdata);
  NPT_Result Pause(PLT_DeviceDataReference& device, uint32_t instance_id, void* userdata);
  NPT_Result Play(PLT_DeviceDataReference& device, uint32_t instance_id, std::string_view speed,
                  void* userdata);
  NPT_Result Previous(PLT_DeviceDataReference& device, uint32_t instance_id, void* userdata);
  NPT_Result Seek(PLT_DeviceDataReference& device, uint32_t instance_id, std::string_view unit,
                  std::string_view target, void* userdata);
  bool CanSetNextAVTransportURI(PLT_DeviceDataReference& device);
  NPT_Result SetAVTransportURI(PLT_DeviceDataReference& device, uint32_t instance_id,
                               std::string_view uri, std::string_view metadata, void* userdata);
  NPT_Result SetNextAVTransportURI(PLT_DeviceDataReference& device, uint32_t instance_id,
                                   std::string_view next_uri, std::string_view next_metadata,
                                   void* userdata);
  NPT_Result SetPlayMode(PLT_DeviceDataReference& device, uint32_t instance_id,
                         std::string_view new_play_mode, void* userdata);
  NPT_Result Stop(PLT_DeviceDataReference& device, uint32_t instance_id, void* userdata);

  // ---- ConnectionManager ----
  NPT_Result GetCurrentConnectionIDs(PLT_DeviceDataReference& device, void* userdata);
  NPT_Result GetCurrentConnectionInfo(PLT_DeviceDataReference& device, uint32_t connection_id,
                                      void* userdata);
  NPT_Result GetProtocolInfo(PLT_DeviceDataReference& device, void* userdata);

  // ---- RenderingControl ----
  NPT_Result SetMute(PLT_DeviceDataReference& device, uint32_t instance_id,
                     std::string_view channel, bool mute, void* userdata);
  NPT_Result GetMute(PLT_DeviceDataReference& device, uint32_t instance_id,
                     std::string_view channel, void* userdata);
  NPT_Result SetVolume(PLT_DeviceDataReference& device, uint32_t instance_id,
                       std::string_view channel, int volume, void* userdata);
  NPT_Result GetVolume(PLT_DeviceDataReference& device, uint32_t instance_id,
                       std::string_view channel, void* userdata);

  // ---- look-ups ----
  // The accepted device of that UUID (any letter case); NPT_ERROR_NO_SUCH_ITEM when none.
  virtual NPT_Result FindRenderer(std::string_view uuid, PLT_DeviceDataReference& device);
  virtual NPT_Result GetProtocolInfoSink(std::string_view device_uuid, PLT_StringList& sinks);
  virtual NPT_Result GetTransportState(std::string_view device_uuid, std::string& state);
  virtual NPT_Result GetVolumeState(std::string_view device_uuid, uint32_t& volume);
  // 0 when a sink matches `protocol_info`; NPT_ERROR_NO_SUCH_ITEM when none does.
  virtual NPT_Result FindMatchingProtocolInfo(const PLT_StringList& sinks,
                                              std::string_view protocol_info);
  // The index of the first resource of `item` whose protocol info matches a
  // sink of the device; NPT_ERROR_INVALID_PARAMETERS without resources, NPT_ERROR_NO_SUCH_ITEM when
  // none matches.
  virtual NPT_Result FindBestResource(PLT_DeviceDataReference& device, const KSTNDidlObject& item,
                                      uint32_t& resource_index);

  static NPT_Result ParseCSV(std::string_view csv, PLT_StringList& values);

 private:
  NPT_Result InvokeActionWithInstance(
      PLT_DeviceDataReference& device, std::string_view type, std::string_view name,
      std::initializer_list<std::pair<const char*, std::string>> inputs,
      const uint32_t* instance_id, void* userdata);
  NPT_Result FindStateVariable(std::string_view uuid, std::string_view serviceType,
                               std::string_view name, std::string& value);

  std::shared_ptr<PLT_CtrlPoint> ctrlPoint_;
  std::atomic<PLT_MediaControllerDelegate*> delegate_;
  std::mutex renderersMutex_;
  std::vector<PLT_DeviceDataReference> renderers_;
};

}  // namespace kst::upnp
