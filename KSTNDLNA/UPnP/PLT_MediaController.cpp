/*
 * Drives UPnP media renderers through a control point and reports back to one delegate. Devices
 * the control point announces are filtered and kept in a mutex-guarded list, and answers, events
 * and state look-ups are matched to that list by UUID. Action requests share one helper that
 * builds the action, fills in its arguments and hands it to the control point. The answer arrives
 * later in OnActionResponse, where a table keyed by action name picks the reader and the delegate
 * call. Renderer services are rewritten to version 1 on acceptance, and later look-ups by ":1"
 * type depend on that.
 */
#include "KSTNDLNA/UPnP/PLT_MediaController.h"

#include <algorithm>

#include "KSTNDLNA/UPnP/PLT_Action.h"
#include "KSTNDLNA/UPnP/PLT_MediaControllerAnswers.h"
#include "KSTNDLNA/UPnP/PltDeviceTypes.h"
#include "KSTNDLNA/UPnP/PltReaders.h"

namespace kst::upnp {
namespace {

// The action's service type forced to version 1, so the ":1" types find it.
void ForceVersion1(PLT_Service* service) {
  // Works on a copy and writes it back. Only the last character changes, so "...:AVTransport:2"
  // becomes "...:AVTransport:1"; the check for empty is needed because back() on an empty string
  // is undefined.
  std::string type = service->GetServiceType();
  if (!type.empty()) type.back() = '1';
  service->SetServiceType(std::move(type));
}

// A DLNA protocolInfo "protocol:network:contentFormat:additionalInfo"
// matched with "*" wildcards; a DLNA.ORG_PN on both sides must agree.
std::vector<std::string_view> SplitFields(std::string_view info) {
  // The views point into the caller's text, so that text must outlive the result.
  std::vector<std::string_view> fields;
  // Cuts at the first three colons only, so the fourth field keeps further colons of its own.
  // "http-get:*:video/mp4:DLNA.ORG_PN=X" gives "http-get", "*", "video/mp4" and "DLNA.ORG_PN=X".
  for (int i = 0; i < 3; ++i) {
    const size_t colon = info.find(':');
    // With fewer than three colons the result is empty, which ProtocolInfoMatches detects by the
    // field count.
    if (colon == std::string_view::npos) return {};
    fields.push_back(info.substr(0, colon));
    info.remove_prefix(colon + 1);
  }
  fields.push_back(info);
  return fields;
}

// Returns the profile name up to the next semicolon, or an empty view when the key is absent.
// "DLNA.ORG_PN=JPEG_SM;DLNA.ORG_OP=01" gives "JPEG_SM".
std::string_view DlnaProfile(std::string_view additional) {
  constexpr std::string_view kKey = "DLNA.ORG_PN=";
  size_t at = additional.find(kKey);
  if (at == std::string_view::npos) return {};
  additional.remove_prefix(at + kKey.size());
  // Without a semicolon find() gives npos, and substr then takes everything that is left.
  return additional.substr(0, additional.find(';'));
}

bool FieldMatches(std::string_view a, std::string_view b) {
  return a == "*" || b == "*" || NPT_EqualsNoCase(a, b);
}

bool ProtocolInfoMatches(std::string_view sink, std::string_view offered) {
  const auto a = SplitFields(sink);
  const auto b = SplitFields(offered);
  // Malformed text on either side matches nothing, not even a sink made of wildcards.
  if (a.size() != 4 || b.size() != 4) return false;
  // Protocol and content format decide here; the network field, index 1, takes no part in the
  // match.
  if (!FieldMatches(a[0], b[0]) || !FieldMatches(a[2], b[2])) return false;
  const auto pa = DlnaProfile(a[3]);
  const auto pb = DlnaProfile(b[3]);
  // A missing profile on one side leaves the match standing. When both sides name one, the
  // comparison is exact, including letter case.
  return pa.empty() || pb.empty() || pa == pb;
}

}  // namespace

PLT_MediaController::PLT_MediaController(std::shared_ptr<PLT_CtrlPoint> ctrlPoint,
                                         PLT_MediaControllerDelegate* delegate)
    : ctrlPoint_(std::move(ctrlPoint)), delegate_(delegate) {
  // Registration comes last, after the members are built, because the control point may call back
  // from its own threads once it knows the listener.
  ctrlPoint_->AddListener(this);
}

// Unregistering happens in the destructor body, while the list, its mutex and the delegate pointer
// still exist.
PLT_MediaController::~PLT_MediaController() { ctrlPoint_->RemoveListener(this); }

void PLT_MediaController::SetDelegate(PLT_MediaControllerDelegate* delegate) {
  // The pointer is atomic, and each callback loads it once into a local. A change therefore takes
  // effect from the next callback; one already running goes on with the delegate it loaded.
  delegate_ = delegate;
}

// ---- devices ----

NPT_Result PLT_MediaController::OnDeviceAdded(PLT_DeviceDataReference& device) {
  // An empty reference is refused first, since the code below dereferences it without further
  // checks.
  if (!device) return NPT_ERROR_INVALID_PARAMETERS;
  const std::string& type = device->GetType();
  PLT_Service* avt = nullptr;
  PLT_Service* cm = nullptr;
  PLT_Service* rc = nullptr;
  // The direct test wins: a type that satisfies both predicates takes the direct path, without
  // service checks or subscriptions.
  const bool renderer = !IsDirectDeviceType(type) && IsMediaRendererType(type);
  if (renderer) {
    (void)device->FindServiceByType("urn:schemas-upnp-org:service:AVTransport:*", avt);
    // ConnectionManager and RenderingControl are required, while AVTransport may be missing and
    // then leaves avt null. Leaving here happens before a service type is rewritten or the list is
    // touched.
    if (NPT_FAILED(
            device->FindServiceByType("urn:schemas-upnp-org:service:ConnectionManager:*", cm)) ||
        NPT_FAILED(
            device->FindServiceByType("urn:schemas-upnp-org:service:RenderingControl:*", rc)))
      return NPT_FAILURE;
    // The types are rewritten before the device enters the list, so that a look-up with the ":1"
    // constants works as soon as FindRenderer can return it.
    for (PLT_Service* service : {avt, cm, rc})
      if (service) ForceVersion1(service);
  } else if (!IsDirectDeviceType(type)) {
    // Devices that are neither renderers nor direct devices stop here and never enter the list.
    return NPT_FAILURE;
  }

  {
    // The block ends the lock before the delegate is called. The mutex is not recursive, so a
    // delegate that called FindRenderer with it held would deadlock.
    std::lock_guard lock(renderersMutex_);
    // The UUID is a device's identity here, compared without regard to case. Checking and adding
    // under the same lock keeps two threads from both inserting the same device.
    const bool known = std::any_of(renderers_.begin(), renderers_.end(), [&](const auto& d) {
      return NPT_EqualsNoCase(d->GetUUID(), device->GetUUID());
    });
    // A repeated announcement is reported as a failure; the first entry stays, and the delegate is
    // not called again.
    if (known) return NPT_FAILURE;
    renderers_.push_back(device);
  }

  if (PLT_MediaControllerDelegate* delegate = delegate_.load()) {
    // The delegate hears of direct devices too, but its answer matters only for renderers.
    // Answering false skips the subscriptions and still leaves the device in the list, so actions
    // and look-ups keep working for it.
    if (delegate->OnMRAdded(device) && renderer) {
      // Only avt needs a null check: renderer being true means the other two services were found
      // above.
      if (avt) (void)ctrlPoint_->Subscribe(avt);
      (void)ctrlPoint_->Subscribe(cm);
      (void)ctrlPoint_->Subscribe(rc);
    }
  }
  return NPT_SUCCESS;
}

NPT_Result PLT_MediaController::OnDeviceRemoved(PLT_DeviceDataReference& device) {
  if (!device) return NPT_ERROR_INVALID_PARAMETERS;
  // The same two kinds that OnDeviceAdded accepts; others cannot be in the list.
  if (!IsMediaRendererType(device->GetType()) && !IsDirectDeviceType(device->GetType()))
    return NPT_FAILURE;
  {
    std::lock_guard lock(renderersMutex_);
    auto it = std::find_if(renderers_.begin(), renderers_.end(), [&](const auto& d) {
      return NPT_EqualsNoCase(d->GetUUID(), device->GetUUID());
    });
    // A device that was refused on arrival, or already removed, produces no removal call to the
    // delegate.
    if (it == renderers_.end()) return NPT_FAILURE;
    // The entry goes before the delegate is told, so a FindRenderer call from OnMRRemoved no
    // longer finds the device. The delegate gets the caller's reference, not the erased entry.
    renderers_.erase(it);
  }
  if (PLT_MediaControllerDelegate* delegate = delegate_.load()) delegate->OnMRRemoved(device);
  return NPT_SUCCESS;
}

NPT_Result PLT_MediaController::FindRenderer(std::string_view uuid,
                                             PLT_DeviceDataReference& device) {
  // The lock covers just the search and the assignment to the caller's reference; callers then
  // work on their own reference with the lock released.
  std::lock_guard lock(renderersMutex_);
  for (const auto& d : renderers_)
    if (NPT_EqualsNoCase(d->GetUUID(), uuid)) {
      // Written only on a hit, so on a miss the caller's reference keeps its former value.
      device = d;
      return NPT_SUCCESS;
    }
  return NPT_ERROR_NO_SUCH_ITEM;
}

NPT_Result PLT_MediaController::OnEventNotify(PLT_Service* service,
                                              std::vector<PLT_StateVariable*>* vars) {
  // Events are passed on only for media renderer types, and both pointers are checked because the
  // type is read through them.
  if (!service || !service->GetDevice() || !IsMediaRendererType(service->GetDevice()->GetType()))
    return NPT_FAILURE;
  PLT_MediaControllerDelegate* delegate = delegate_.load();
  if (!delegate) return NPT_SUCCESS;
  PLT_DeviceDataReference device;
  // The look-up serves as a membership test: an event from a device not in the list is dropped
  // with the look-up's error. The device found is not passed on, since the delegate gets the
  // service itself.
  if (NPT_Result r = FindRenderer(service->GetDevice()->GetUUID(), device); NPT_FAILED(r)) return r;
  delegate->OnMRStateVariablesChanged(service, vars);
  return NPT_SUCCESS;
}

// ---- sending ----

NPT_Result PLT_MediaController::InvokeActionWithInstance(
    PLT_DeviceDataReference& device, std::string_view type, std::string_view name,
    std::initializer_list<std::pair<const char*, std::string>> inputs, const uint32_t* instance_id,
    void* userdata) {
  // Shared path of the action methods. Creating the action can already fail, for instance for an
  // unknown device or action, and that code is returned unchanged; nothing is sent until all
  // arguments are set.
  std::shared_ptr<PLT_Action> action;
  if (NPT_Result r = ctrlPoint_->CreateAction(device, type, name, action); NPT_FAILED(r)) return r;
  for (const auto& [input, value] : inputs)
    if (NPT_FAILED(action->SetArgumentValue(input, value))) return NPT_ERROR_INVALID_PARAMETERS;
  // A null pointer means the action takes no InstanceID, as the ConnectionManager calls pass it. A
  // pointer is used rather than a value because 0 is a usable instance.
  if (instance_id)
    if (NPT_Result r = action->SetArgumentValue("InstanceID", std::to_string(*instance_id));
        NPT_FAILED(r))
      return r;
  // Success here says only that the request was accepted. The outcome arrives in OnActionResponse
  // together with the same userdata.
  NPT_Result r = ctrlPoint_->InvokeAction(action, userdata);
  // ConnectionManager failures are reported as invalid parameters.
  if (type == kConnectionManager && NPT_FAILED(r)) return NPT_ERROR_INVALID_PARAMETERS;
  return r;
}

// The method name is turned into the action name by #Name, so GetMediaInfo sends "GetMediaInfo".
// Renaming one of these methods would change what is sent and break its match in kAnswerRoutes.
#define KST_AVT(Name)                                                                         \
  NPT_Result PLT_MediaController::Name(PLT_DeviceDataReference& device, uint32_t instance_id, \
                                       void* userdata) {                                      \
    return InvokeActionWithInstance(device, kAVTransport, #Name, {}, &instance_id, userdata); \
  }
KST_AVT(GetCurrentTransportActions)
KST_AVT(GetDeviceCapabilities)
KST_AVT(GetMediaInfo)
KST_AVT(GetPositionInfo)
KST_AVT(GetTransportInfo)
KST_AVT(GetTransportSettings)
KST_AVT(Next)
KST_AVT(Pause)
KST_AVT(Previous)
KST_AVT(Stop)
#undef KST_AVT

NPT_Result PLT_MediaController::Play(PLT_DeviceDataReference& device, uint32_t instance_id,
                                     std::string_view speed, void* userdata) {
  return InvokeActionWithInstance(device, kAVTransport, "Play", {{"Speed", std::string(speed)}},
                                  &instance_id, userdata);
}

NPT_Result PLT_MediaController::Seek(PLT_DeviceDataReference& device, uint32_t instance_id,
                                     std::string_view unit, std::string_view target,
                                     void* userdata) {
  // Unit and target are sent as given, so the caller must supply a pair the renderer understands.
  return InvokeActionWithInstance(device, kAVTransport, "Seek",
                                  {{"Unit", std::string(unit)}, {"Target", std::string(target)}},
                                  &instance_id, userdata);
}

NPT_Result PLT_MediaController::SetAVTransportURI(PLT_DeviceDataReference& device,
                                                  uint32_t instance_id, std::string_view uri,
                                                  std::string_view metadata, void* userdata) {
  return InvokeActionWithInstance(
      device, kAVTransport, "SetAVTransportURI",
      {{"CurrentURI", std::string(uri)}, {"CurrentURIMetaData", std::string(metadata)}},
      &instance_id, userdata);
}

NPT_Result PLT_MediaController::SetNextAVTransportURI(PLT_DeviceDataReference& device,
                                                      uint32_t instance_id,
                                                      std::string_view next_uri,
                                                      std::string_view next_metadata,
                                                      void* userdata) {
  return InvokeActionWithInstance(
      device, kAVTransport, "SetNextAVTransportURI",
      {{"NextURI", std::string(next_uri)}, {"NextURIMetaData", std::string(next_metadata)}},
      &instance_id, userdata);
}

bool PLT_MediaController::CanSetNextAVTransportURI(PLT_DeviceDataReference& device) {
  if (!device) return false;
  PLT_ActionDesc* desc = nullptr;
  // Asks for the action's description only and sends nothing, so the answer is immediate.
  return NPT_SUCCEEDED(
      ctrlPoint_->FindActionDesc(device, kAVTransport, "SetNextAVTransportURI", desc));
}

NPT_Result PLT_MediaController::SetPlayMode(PLT_DeviceDataReference& device, uint32_t instance_id,
                                            std::string_view new_play_mode, void* userdata) {
  return InvokeActionWithInstance(device, kAVTransport, "SetPlayMode",
                                  {{"NewPlayMode", std::string(new_play_mode)}}, &instance_id,
                                  userdata);
}

NPT_Result PLT_MediaController::GetCurrentConnectionIDs(PLT_DeviceDataReference& device,
                                                        void* userdata) {
  return InvokeActionWithInstance(device, kConnectionManager, "GetCurrentConnectionIDs", {},
                                  nullptr, userdata);
}

NPT_Result PLT_MediaController::GetCurrentConnectionInfo(PLT_DeviceDataReference& device,
                                                         uint32_t connection_id, void* userdata) {
  // The connection is named by an ordinary ConnectionID argument, and the null pointer keeps
  // InstanceID out of the request.
  return InvokeActionWithInstance(device, kConnectionManager, "GetCurrentConnectionInfo",
                                  {{"ConnectionID", std::to_string(connection_id)}}, nullptr,
                                  userdata);
}

NPT_Result PLT_MediaController::GetProtocolInfo(PLT_DeviceDataReference& device, void* userdata) {
  return InvokeActionWithInstance(device, kConnectionManager, "GetProtocolInfo", {}, nullptr,
                                  userdata);
}

NPT_Result PLT_MediaController::SetMute(PLT_DeviceDataReference& device, uint32_t instance_id,
                                        std::string_view channel, bool mute, void* userdata) {
  // The flag travels as "1" or "0", the numeric forms of a UPnP boolean.
  return InvokeActionWithInstance(
      device, kRenderingControl, "SetMute",
      {{"Channel", std::string(channel)}, {"DesiredMute", mute ? "1" : "0"}}, &instance_id,
      userdata);
}

NPT_Result PLT_MediaController::GetMute(PLT_DeviceDataReference& device, uint32_t instance_id,
                                        std::string_view channel, void* userdata) {
  return InvokeActionWithInstance(device, kRenderingControl, "GetMute",
                                  {{"Channel", std::string(channel)}}, &instance_id, userdata);
}

NPT_Result PLT_MediaController::SetVolume(PLT_DeviceDataReference& device, uint32_t instance_id,
                                          std::string_view channel, int volume, void* userdata) {
  // The number goes out as decimal text, 25 as "25"; keeping it within the renderer's range is up
  // to the caller.
  return InvokeActionWithInstance(
      device, kRenderingControl, "SetVolume",
      {{"Channel", std::string(channel)}, {"DesiredVolume", std::to_string(volume)}}, &instance_id,
      userdata);
}

NPT_Result PLT_MediaController::GetVolume(PLT_DeviceDataReference& device, uint32_t instance_id,
                                          std::string_view channel, void* userdata) {
  return InvokeActionWithInstance(device, kRenderingControl, "GetVolume",
                                  {{"Channel", std::string(channel)}}, &instance_id, userdata);
}

// ---- answers ----

namespace {

// One answer on its way to the delegate.
struct Answer {
  // Holds references only, so an Answer is valid just for the duration of the handler call that
  // OnActionResponse makes.
  PLT_MediaControllerDelegate& delegate;
  const PLT_Action& action;
  NPT_Result res;  // as the transport gave it; -1 when the device has left
  PLT_DeviceDataReference& device;
  void* userdata;

  // An answer with outputs reaches the delegate with its record only when it
  // came without a transport failure or UPnP error and `read` found everything.
  template <typename Call>
  NPT_Result deliver(bool read, Call&& call) const {
    // All three conditions are needed: the exchange may succeed while the renderer reports a UPnP
    // error, or the reply may lack an output the reader wants.
    const bool good = NPT_SUCCEEDED(res) && action.GetErrorCode() == 0 && read;
    // Whatever went wrong, the delegate sees plain NPT_FAILURE, and the flag tells the lambda to
    // withhold the partly filled record.
    call(good ? NPT_SUCCESS : NPT_FAILURE, good);
    return good ? NPT_SUCCESS : NPT_FAILURE;
  }
};

// Answers without outputs: the result code as it came.
template <void (PLT_MediaControllerDelegate::*Call)(NPT_Result, PLT_DeviceDataReference&, void*)>
NPT_Result PassCode(const Answer& a) {
  (a.delegate.*Call)(a.res, a.device, a.userdata);
  return a.res;
}

using D = PLT_MediaControllerDelegate;

// The handler is a plain function pointer, so the lambdas in the table must not capture; all they
// need comes through Answer.
struct AnswerRoute {
  std::string_view action;
  NPT_Result (*handle)(const Answer&);
};

// Searched from the front by action name, so row order does not matter as long as names stay
// unique. A new action needs a row here before its answer can reach the delegate.
constexpr AnswerRoute kAnswerRoutes[] = {
    {"GetCurrentTransportActions",
     [](const Answer& a) {
       PLT_StringList actions;
       // The reader runs first, as an argument, even when the transport failed; deliver then
       // decides whether its result counts. Capturing by reference works because deliver calls the
       // lambda before it returns.
       return a.deliver(ReadTransportActions(a.action, actions), [&](NPT_Result r, bool good) {
         a.delegate.OnGetCurrentTransportActionsResult(r, a.device, good ? &actions : nullptr,
                                                       a.userdata);
       });
     }},
    {"GetDeviceCapabilities",
     [](const Answer& a) {
       PLT_DeviceCapabilities caps;
       return a.deliver(ReadDeviceCapabilities(a.action, caps), [&](NPT_Result r, bool good) {
         a.delegate.OnGetDeviceCapabilitiesResult(r, a.device, good ? &caps : nullptr, a.userdata);
       });
     }},
    {"GetMediaInfo",
     [](const Answer& a) {
       PLT_MediaInfo info;
       return a.deliver(ReadMediaInfo(a.action, info), [&](NPT_Result r, bool good) {
         a.delegate.OnGetMediaInfoResult(r, a.device, good ? &info : nullptr, a.userdata);
       });
     }},
    {"GetPositionInfo",
     [](const Answer& a) {
       PLT_PositionInfo info;
       return a.deliver(ReadPositionInfo(a.action, info), [&](NPT_Result r, bool good) {
         a.delegate.OnGetPositionInfoResult(r, a.device, good ? &info : nullptr, a.userdata);
       });
     }},
    {"GetTransportInfo",
     [](const Answer& a) {
       PLT_TransportInfo info;
       return a.deliver(ReadTransportInfo(a.action, info), [&](NPT_Result r, bool good) {
         a.delegate.OnGetTransportInfoResult(r, a.device, good ? &info : nullptr, a.userdata);
       });
     }},
    {"GetTransportSettings",
     [](const Answer& a) {
       PLT_TransportSettings settings;
       return a.deliver(ReadTransportSettings(a.action, settings), [&](NPT_Result r, bool good) {
         a.delegate.OnGetTransportSettingsResult(r, a.device, good ? &settings : nullptr,
                                                 a.userdata);
       });
     }},
    {"Next", &PassCode<&D::OnNextResult>},
    {"Pause", &PassCode<&D::OnPauseResult>},
    {"Play", &PassCode<&D::OnPlayResult>},
    {"Previous", &PassCode<&D::OnPreviousResult>},
    {"Seek", &PassCode<&D::OnSeekResult>},
    {"SetAVTransportURI", &PassCode<&D::OnSetAVTransportURIResult>},
    {"SetPlayMode", &PassCode<&D::OnSetPlayModeResult>},
    {"Stop", &PassCode<&D::OnStopResult>},
    {"GetCurrentConnectionIDs",
     [](const Answer& a) {
       PLT_StringList ids;
       return a.deliver(ReadConnectionIDs(a.action, ids), [&](NPT_Result r, bool good) {
         a.delegate.OnGetCurrentConnectionIDsResult(r, a.device, good ? &ids : nullptr, a.userdata);
       });
     }},
    {"GetCurrentConnectionInfo",
     [](const Answer& a) {
       PLT_ConnectionInfo info;
       return a.deliver(ReadConnectionInfo(a.action, info), [&](NPT_Result r, bool good) {
         a.delegate.OnGetCurrentConnectionInfoResult(r, a.device, good ? &info : nullptr,
                                                     a.userdata);
       });
     }},
    {"GetProtocolInfo",
     [](const Answer& a) {
       PLT_StringList sources, sinks;
       // Both lists come from one reader, so the delegate gets either both pointers or two nulls.
       return a.deliver(ReadProtocolInfo(a.action, sources, sinks), [&](NPT_Result r, bool good) {
         a.delegate.OnGetProtocolInfoResult(r, a.device, good ? &sources : nullptr,
                                            good ? &sinks : nullptr, a.userdata);
       });
     }},
    {"SetMute", &PassCode<&D::OnSetMuteResult>},
    {"GetMute",
     [](const Answer& a) {
       std::string channel;
       bool mute = false;
       return a.deliver(ReadMute(a.action, channel, mute), [&](NPT_Result r, bool good) {
         // Outputs passed by value cannot be null, so a failed answer is given an empty channel
         // and false, even if the reader had already filled one of them.
         a.delegate.OnGetMuteResult(r, a.device, good ? channel : std::string(), good && mute,
                                    a.userdata);
       });
     }},
    {"SetVolume", &PassCode<&D::OnSetVolumeResult>},
    {"GetVolume",
     [](const Answer& a) {
       std::string channel;
       uint32_t volume = 0;
       return a.deliver(ReadVolume(a.action, channel, volume), [&](NPT_Result r, bool good) {
         a.delegate.OnGetVolumeResult(r, a.device, good ? channel : std::string(),
                                      good ? volume : 0, a.userdata);
       });
     }},
};

}  // namespace

NPT_Result PLT_MediaController::OnActionResponse(NPT_Result res,
                                                 std::shared_ptr<PLT_Action>& action,
                                                 void* userdata) {
  PLT_MediaControllerDelegate* delegate = delegate_.load();
  // Without a delegate there is nobody to tell, and the answer counts as handled.
  if (!delegate || !action) return NPT_SUCCESS;
  const std::string name = action->GetActionDesc().GetName();
  const auto* route =
      std::find_if(std::begin(kAnswerRoutes), std::end(kAnswerRoutes),
                   [&](const AnswerRoute& r) { return NPT_EqualsNoCase(r.action, name); });
  // An action without a row ends quietly with success and no delegate call.
  if (route == std::end(kAnswerRoutes)) return NPT_SUCCESS;

  // An action knows its device only through its service, and either link may be null.
  PLT_Service* service = action->GetActionDesc().GetService();
  const std::string uuid =
      service && service->GetDevice() ? service->GetDevice()->GetUUID() : std::string();
  PLT_DeviceDataReference device;
  // The device may have left between request and answer. The delegate is still called so that it
  // can finish its request, but with a failure code and the device reference left as it was
  // created.
  if (NPT_FAILED(FindRenderer(uuid, device))) res = NPT_FAILURE;
  return route->handle(Answer{*delegate, *action, res, device, userdata});
}

// ---- state readers and matching ----

NPT_Result PLT_MediaController::FindStateVariable(std::string_view uuid,
                                                  std::string_view serviceType,
                                                  std::string_view name, std::string& value) {
  // State reads are limited to devices in the list and take the value the service holds locally;
  // no action is sent to the renderer.
  PLT_DeviceDataReference device;
  if (NPT_Result r = FindRenderer(uuid, device); NPT_FAILED(r)) return r;
  PLT_Service* service = nullptr;
  if (NPT_Result r = device->FindServiceByType(serviceType, service); NPT_FAILED(r)) return r;
  return service->GetStateVariableValue(name, value);
}

NPT_Result PLT_MediaController::GetProtocolInfoSink(std::string_view device_uuid,
                                                    PLT_StringList& sinks) {
  std::string value;
  if (NPT_Result r =
          FindStateVariable(device_uuid, "urn:schemas-upnp-org:service:ConnectionManager:*",
                            "SinkProtocolInfo", value);
      NPT_FAILED(r))
    return r;
  // Cleared only after the read succeeded, so on failure the caller's list stays as it was.
  sinks.clear();
  size_t start = 0;
  while (true) {
    const size_t comma = value.find(',', start);
    // Pieces are kept exactly as they stand, without trimming. For "a,b" the first pass adds "a"
    // and sets start to 2; the second finds no comma, adds "b" and ends. The huge length that npos
    // yields is cut to the end of the text by substr.
    sinks.push_back(value.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return NPT_SUCCESS;
}

NPT_Result PLT_MediaController::GetTransportState(std::string_view device_uuid,
                                                  std::string& state) {
  // The exact ":1" type finds a renderer's service of a higher version because OnDeviceAdded
  // rewrote it.
  return FindStateVariable(device_uuid, kAVTransport, "TransportState", state);
}

NPT_Result PLT_MediaController::GetVolumeState(std::string_view device_uuid, uint32_t& volume) {
  std::string value;
  if (NPT_Result r = FindStateVariable(device_uuid, kRenderingControl, "Volume", value);
      NPT_FAILED(r))
    return r;
  // The variable is held as text, so success also depends on it parsing as an unsigned number.
  return NPT_ParseUInteger32(value, volume);
}

NPT_Result PLT_MediaController::FindMatchingProtocolInfo(const PLT_StringList& sinks,
                                                         std::string_view protocol_info) {
  for (const auto& sink : sinks)
    if (ProtocolInfoMatches(sink, protocol_info)) return NPT_SUCCESS;
  return NPT_ERROR_NO_SUCH_ITEM;
}

NPT_Result PLT_MediaController::FindBestResource(PLT_DeviceDataReference& device,
                                                 const KSTNDidlObject& item,
                                                 uint32_t& resource_index) {
  // An empty device reference gives the same error as an item without resources.
  if (item.resources.empty() || !device) return NPT_ERROR_INVALID_PARAMETERS;
  PLT_StringList sinks;
  if (NPT_Result r = GetProtocolInfoSink(device->GetUUID(), sinks); NPT_FAILED(r)) return r;
  // The item's own order decides, not the sink order: if resources 1 and 2 both match, the index
  // is 1. On failure resource_index is not written.
  for (uint32_t i = 0; i < item.resources.size(); ++i)
    if (NPT_SUCCEEDED(FindMatchingProtocolInfo(sinks, item.resources[i].protocolInfo))) {
      resource_index = i;
      return NPT_SUCCESS;
    }
  return NPT_ERROR_NO_SUCH_ITEM;
}

// Adds to the values already in the list without clearing it. "a, b,,c," appends "a", "b", "" and
// "c": an empty piece before a comma is kept, an empty last one is dropped.
NPT_Result PLT_MediaController::ParseCSV(std::string_view csv, PLT_StringList& values) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    // Only spaces are trimmed, at both ends; tabs and inner spaces stay.
    return std::string(s);
  };
  size_t start = 0;
  while (true) {
    const size_t comma = csv.find(',', start);
    if (comma == std::string_view::npos) {
      std::string last = trim(csv.substr(start));
      // This check is what makes empty text, or a trailing comma, add no value at the end.
      if (!last.empty()) values.push_back(std::move(last));
      return NPT_SUCCESS;
    }
    values.push_back(trim(csv.substr(start, comma - start)));
    start = comma + 1;
  }
}

}  // namespace kst::upnp
