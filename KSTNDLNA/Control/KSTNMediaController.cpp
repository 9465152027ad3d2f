/*
 * Connects the UPnP control point with the library's device registry and renderer tasks. Devices
 * that are found become renderer records and go to the registry, the family drivers or the DIAL
 * finder. For control, a Send method opens a ticket tying the request to its task; the ticket's id
 * travels as user data, OnActionResponse trades it back for the ticket, and the result callbacks
 * deliver the values to the task on the main queue. The ticket table has its own mutex, so
 * requests and answers may come on different threads.
 */
#include "KSTNDLNA/Control/KSTNMediaController.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>

#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNStringUtils.h"
#include "KSTNDLNA/Control/DialFinder.h"
#include "KSTNDLNA/Control/KSTNFamilyDriver.h"
#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "KSTNDLNA/Control/KSTNMediaRenderer.h"
#include "KSTNDLNA/Control/KSTNMediaRendererTask.h"
#include "KSTNDLNA/UPnP/NPT_HttpUrl.h"
#include "KSTNDLNA/UPnP/PLT_Action.h"
#include "platform/MainQueue.h"
#include "platform/StringFormat.h"

namespace kst {

using upnp::NPT_FAILED;
using upnp::NPT_SUCCEEDED;
using upnp::NPT_SUCCESS;
using upnp::PLT_DeviceDataReference;

namespace {

enum class Kind { kRenderer, kRoku, kDial };

// Compares only the start of the type, so the version at its end does not matter:
// "urn:dial-multiscreen-org:device:dial:1" is kDial. A type that matches nothing counts as a
// renderer and must then prove itself in OnMRAdded by having an AVTransport service.
Kind kindOf(const std::string& type) {
  if (type.starts_with("urn:roku-com:device:player")) return Kind::kRoku;
  if (type.starts_with("urn:dial-multiscreen-org:device:dial") ||
      type.starts_with("urn:dial-multiscreen-org:service:dial") ||
      type.starts_with("urn:schemas-upnp-org:device:tvdevice"))
    return Kind::kDial;
  return Kind::kRenderer;
}

std::optional<std::string> text(const std::string& s) { return s; }

}  // namespace

// The base class is initialised before the members, so it gets its copy of ctrlPoint before the
// member takes the pointer by move.
KSTNMediaController::KSTNMediaController(std::shared_ptr<upnp::PLT_CtrlPoint> ctrlPoint)
    : PLT_MediaController(ctrlPoint),
      ctrlPoint_(std::move(ctrlPoint)),
      queue_(std::make_unique<SerialQueue>(kQueueLabel)) {
  // The object is its own delegate: the base class reports devices and results to the On...
  // overrides below.
  SetDelegate(this);
}

KSTNMediaController::~KSTNMediaController() {
  // The delegate is cleared before anything else is torn down, so the base class no longer reports
  // to an object that is being destroyed.
  SetDelegate(nullptr);
  queue_->stop();
}

PLT_DeviceDataReference KSTNMediaController::FindRendererWithUUID(std::string_view uuid) {
  PLT_DeviceDataReference device;
  // Turns the result code into a null reference, so a caller has just the pointer to test.
  if (NPT_FAILED(FindRenderer(uuid, device))) return nullptr;
  return device;
}

void KSTNMediaController::RemoveDevice(PLT_DeviceDataReference& device) {
  if (ctrlPoint_ && device) ctrlPoint_->DropDevice(device);
}

void KSTNMediaController::RemoveDeviceWithUUID(std::string_view uuid) {
  if (ctrlPoint_) ctrlPoint_->RemoveDeviceWithUUID(uuid, false);
}

void KSTNMediaController::RemoveRendererDevices() {
  if (ctrlPoint_) ctrlPoint_->RemoveRendererDevices();
}

// Copies what the device announced into a record of the library's own. The volume and mute
// abilities come from the caller, which has looked at the device's services, and the application
// URL is filled in for DIAL devices only.
std::shared_ptr<KSTNRendererDevice> KSTNMediaController::makeRendererDevice(
    const PLT_DeviceDataReference& device, bool dial, bool canControlVolume, bool canMute) {
  auto r = std::make_shared<KSTNRendererDevice>();
  r->setUuid(device->GetUUID());
  r->setFriendlyName(device->GetFriendlyName());
  r->setModelName(device->GetModelName());
  r->setModelNumber(device->GetModelNumber());
  r->setIconURL(device->GetIconUrl());
  r->setLocation(device->GetDescriptionUrl());
  r->setCanMute(canMute);
  r->setCanControlVolume(canControlVolume);
  r->setManufacturer(device->GetManufacturer());
  r->setManufacturerURL(text(device->GetManufacturerURL()));
  r->setModelURL(text(device->GetModelURL()));
  r->setModelDescription(device->GetModelDescription());
  r->setResolution(device->GetScreenResolution());
  r->setProductCap(device->GetProductCap());
  if (dial) {
    // The application URL is where later requests go: only the device's own
    // host over plain http, so an announcement cannot point us elsewhere.
    const std::string& app = device->GetApplicationUrl();
    const upnp::NPT_HttpUrl appUrl(app);
    const upnp::NPT_HttpUrl location(device->GetDescriptionUrl());
    // Only scheme and host are compared, so an application URL on another port of the same host is
    // accepted. An empty one is stored as it is; a refused one is logged and the record's field
    // stays untouched.
    if (app.empty() || (appUrl.IsValid() && location.IsValid() && appUrl.GetScheme() == "http" &&
                        appUrl.GetHost() == location.GetHost()))
      r->setApplicationURL(app);
    else
      KSTNLog(nullptr, "Ignoring DIAL application URL of " +
                           escapeControlCharacters(device->GetFriendlyName()) +
                           ": not http on the device's host");
  }
  return r;
}

// Sorts the device by type, checks a renderer's services, makes its record and passes it on.
// Renderers are added to the registry on the main queue, while players and DIAL devices are
// offered to the family drivers directly on the calling thread. The return value is false on every
// path, so it does not tell whether the device was taken.
bool KSTNMediaController::OnMRAdded(PLT_DeviceDataReference& device) {
  // Names, types and URLs come from the network, so control characters are escaped before they
  // reach the log.
  const std::string name = escapeControlCharacters(device->GetFriendlyName());
  KSTNLog(this, "OnMRAdded Device [" + name + "] DeviceTyoe [" +
                    escapeControlCharacters(device->GetType()) + "]");
  const Kind kind = kindOf(device->GetType());
  bool canControlVolume = false, canMute = false;
  if (kind == Kind::kRenderer) {
    upnp::PLT_Service* avt = nullptr;
    // AVTransport carries play, pause, stop and seek, so a renderer without it is turned away
    // before a record is made. RenderingControl is optional: without it the device is still added,
    // with volume and mute marked as not controllable.
    if (NPT_FAILED(device->FindServiceByType("urn:schemas-upnp-org:service:AVTransport:*", avt))) {
      KSTNLog(this, "Ignoring device: " + name + " (no AVTransport service)");
      return false;
    }
    upnp::PLT_Service* rc = nullptr;
    if (NPT_SUCCEEDED(
            device->FindServiceByType("urn:schemas-upnp-org:service:RenderingControl:*", rc))) {
      canControlVolume = rc->FindStateVariable("Volume") != nullptr;
      canMute = rc->FindStateVariable("Mute") != nullptr;
    }
  }
  auto record = makeRendererDevice(device, kind == Kind::kDial, canControlVolume, canMute);
  switch (kind) {
    case Kind::kRenderer:
      // The closure holds the shared record, which keeps it alive until the main queue gets to it.
      MainQueue::post(
          [record] { KSTNMediaControllerWrapper::defaultWrapper().addMediaRenderer(record); });
      break;
    case Kind::kRoku:
    case Kind::kDial: {
      const auto how =
          kind == Kind::kRoku ? KSTNFamilyDriver::Found::kPlayer : KSTNFamilyDriver::Found::kDial;
      // The short circuit stops the asking at the first driver that adopts the device, so two
      // families cannot both take it. If none does, a DIAL device goes on to the DIAL finder and a
      // Roku player is dropped.
      bool taken = false;
      KSTNFamilyDrivers::forEach(
          [&](KSTNFamilyDriver& driver) { taken = taken || driver.adopt(record, how); });
      if (!taken && kind == Kind::kDial) DialFinder::onlyInstance()->addDialDevice(*record);
      break;
    }
  }
  // The renderer's sink list, asked once with no task: the answer is dropped here.
  if (kind == Kind::kRenderer) {
    KSTNLog(this, "DLNA operation: GetProtocolInfo ((null))");
    // With null user data takeTicket finds nothing, so OnActionResponse stops before any result
    // callback.
    GetProtocolInfo(device, nullptr);
  }
  KSTNLog(this, "Device description url: " + escapeControlCharacters(device->GetDescriptionUrl()));
  return false;
}

void KSTNMediaController::OnMRRemoved(PLT_DeviceDataReference& device) {
  const std::string uuid = device->GetUUID();
  KSTNLog(this, "OnMRRemoved " + escapeControlCharacters(device->GetFriendlyName()) + " " +
                    escapeControlCharacters(uuid));
  // As in OnMRAdded, the first driver to say yes ends the asking.
  bool kept = false;
  // The family that keeps it logs why.
  KSTNFamilyDrivers::forEach(
      [&](KSTNFamilyDriver& driver) { kept = kept || driver.keepsLost(uuid); });
  if (kept) return;
  // The closure takes a copy of the uuid, since it runs later and must not depend on the device
  // reference.
  MainQueue::post(
      [uuid] { KSTNMediaControllerWrapper::defaultWrapper().removeDeviceWithUUID(uuid); });
}

// ---- control ----

void* KSTNMediaController::openTicket(Device& device, Task& task) {
  // The task, the workaround and the volume maximum are read before the lock is taken, so the
  // mutex covers just the table and the numbering.
  Ticket ticket;
  // A weak reference, so that a request still waiting for its answer does not keep its task alive.
  ticket.task = task.weak_from_this();
  if (auto renderer = task.mediaRenderer())
    ticket.brokenRelCount = renderer->isWorkaroundEnabled("BrokenRelCountPhilipsTV");
  // Stored with the request because a GetVolume answer brings only a bare level; OnGetVolumeResult
  // needs the maximum to turn it into a fraction.
  ticket.volumeMaximum = volumeMaximum(device);
  std::lock_guard lock(ticketsMutex_);
  // Requests whose answer never came (a control point stopped mid-way) go once their task has.
  if (tickets_.size() > 1024)
    std::erase_if(tickets_, [](const auto& entry) { return entry.second.task.expired(); });
  ticket.id = nextTicket_++;
  // Makes this the task's current request. deliver compares the id and drops answers to earlier
  // requests of the same task.
  task.setPendingRequest(ticket.id);
  tickets_.emplace(ticket.id, ticket);
  // The id travels as opaque user data and is only ever compared, never dereferenced.
  return reinterpret_cast<void*>(  // NOLINT(performance-no-int-to-ptr)
      static_cast<uintptr_t>(ticket.id));
}

// Removes the ticket as it hands it out, so each request is answered at most once: a second answer
// with the same id finds nothing. Null user data and an unknown id both give none.
std::optional<KSTNMediaController::Ticket> KSTNMediaController::takeTicket(void* userdata) {
  if (!userdata) return std::nullopt;
  std::lock_guard lock(ticketsMutex_);
  auto it = tickets_.find(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(userdata)));
  if (it == tickets_.end()) return std::nullopt;
  Ticket ticket = std::move(it->second);
  tickets_.erase(it);
  return ticket;
}

// The common path of the Send methods. It opens a ticket, starts the action with the ticket's id
// as user data and returns the action's result code. A null device is refused before a ticket
// exists.
upnp::NPT_Result KSTNMediaController::send(Device& device, Task& task,
                                           const std::function<upnp::NPT_Result(void*)>& invoke) {
  if (!device) return upnp::NPT_ERROR_INVALID_PARAMETERS;
  // Must come before invoke: the answer may arrive on another thread before invoke has returned,
  // and it needs to find its ticket.
  void* userdata = openTicket(device, task);
  const upnp::NPT_Result r = invoke(userdata);
  // An action that could not be started gets no answer to collect the ticket, so it is withdrawn
  // here. If it is already gone, this does nothing.
  if (NPT_FAILED(r)) takeTicket(userdata);
  return r;
}

void KSTNMediaController::SendSetAVTransportURI(Device& device, Task& task, const std::string& uri,
                                                const std::string& metadata) {
  KSTNLog(this, "DLNA operation: SetAVTransportURI (" + task.description() + ")");
  // The 0 here and in the calls below is the UPnP instance ID, which names the renderer's default
  // instance.
  send(device, task, [&](void* u) { return SetAVTransportURI(device, 0, uri, metadata, u); });
}

void KSTNMediaController::SendPlay(Device& device, Task& task) {
  KSTNLog(this, "DLNA operation: Play (" + task.description() + ")");
  // The "1" is the play speed, which UPnP writes as text: normal speed.
  send(device, task, [&](void* u) { return Play(device, 0, "1", u); });
}

void KSTNMediaController::SendPause(Device& device, Task& task) {
  KSTNLog(this, "DLNA operation: Pause (" + task.description() + ")");
  send(device, task, [&](void* u) { return Pause(device, 0, u); });
}

void KSTNMediaController::SendStop(Device& device, Task& task) {
  KSTNLog(this, "DLNA operation: Stop (" + task.description() + ")");
  send(device, task, [&](void* u) { return Stop(device, 0, u); });
}

void KSTNMediaController::SendSeek(Device& device, Task& task, float position) {
  KSTNLog(this, "DLNA operation: Seek (" + task.description() + ")");
  const std::string target = seekTarget(position);
  // REL_TIME makes the target a position within the current track, written as hours, minutes and
  // seconds.
  send(device, task, [&](void* u) { return Seek(device, 0, "REL_TIME", target, u); });
}

void KSTNMediaController::SendGetTransportInfo(Device& device, Task& task) {
  send(device, task, [&](void* u) { return GetTransportInfo(device, 0, u); });
}

void KSTNMediaController::SendGetMediaInfo(Device& device, Task& task) {
  send(device, task, [&](void* u) { return GetMediaInfo(device, 0, u); });
}

void KSTNMediaController::SendGetPositionInfo(Device& device, Task& task) {
  send(device, task, [&](void* u) { return GetPositionInfo(device, 0, u); });
}

upnp::NPT_Result KSTNMediaController::SendGetCurrentTransportActions(Device& device, Task& task) {
  // The code returned tells only whether the request went out; the answer comes later through
  // OnGetCurrentTransportActionsResult.
  return send(device, task, [&](void* u) { return GetCurrentTransportActions(device, 0, u); });
}

void KSTNMediaController::SendGetProtocolInfo(Device& device, Task& task) {
  KSTNLog(this, "DLNA operation: GetProtocolInfo (" + task.description() + ")");
  send(device, task, [&](void* u) { return GetProtocolInfo(device, u); });
}

// True means the request was sent, not that the renderer answered. The state itself reaches the
// task later, through onGetMuteResult.
bool KSTNMediaController::SendGetMute(Device& device, Task& task) {
  return NPT_SUCCEEDED(
      send(device, task, [&](void* u) { return GetMute(device, 0, "Master", u); }));
}

bool KSTNMediaController::SendGetVolume(Device& device, Task& task) {
  return NPT_SUCCEEDED(
      send(device, task, [&](void* u) { return GetVolume(device, 0, "Master", u); }));
}

bool KSTNMediaController::SendSetMute(Device& device, Task& task, bool mute) {
  return NPT_SUCCEEDED(
      send(device, task, [&](void* u) { return SetMute(device, 0, "Master", mute, u); }));
}

// Turns a volume from 0 to 1 into a level on the device's own scale. When the device declares no
// usable range it returns false and sends nothing, so no ticket is opened either.
bool KSTNMediaController::SendSetVolume(Device& device, Task& task, float volume) {
  const auto maximum = volumeMaximum(device);
  if (!maximum) return false;
  // The task may have no renderer; the workaround then counts as off.
  auto renderer = task.mediaRenderer();
  const int64_t value =
      volumeValue(*maximum, volume, renderer && renderer->isWorkaroundEnabled("VolumeZeroFail"));
  return NPT_SUCCEEDED(send(device, task, [&](void* u) {
    return SetVolume(device, 0, "Master", static_cast<int>(value), u);
  }));
}

std::string KSTNMediaController::seekTarget(double seconds) {
  // A negative or non-finite position seeks to the start.
  const int64_t whole =
      std::isfinite(seconds) && seconds > 0 ? static_cast<int64_t>(std::min(seconds, 9.0e15)) : 0;
  // At least two digits for each part: 3725.9 seconds are cut to 3725 and give "01:02:05". Hours
  // are not wrapped, so 360000 seconds give "100:00:00". The cap at 9.0e15 above keeps the cast
  // within int64_t.
  return strprintf("%.2lld:%.2lld:%.2lld", static_cast<long long>(whole / 3600),
                   static_cast<long long>(whole / 60 % 60), static_cast<long long>(whole % 60));
}

// Reads the upper end of the Volume variable's range from the device's service description. Any
// missing step on the way gives none, so a value returned from here is at least 1 and can be
// divided by.
std::optional<int64_t> KSTNMediaController::volumeMaximum(const Device& device) {
  if (!device) return std::nullopt;
  upnp::PLT_Service* rc = nullptr;
  if (NPT_FAILED(
          device->FindServiceByType("urn:schemas-upnp-org:service:RenderingControl:*", rc)) ||
      !rc)
    return std::nullopt;
  const upnp::PLT_StateVariable* volume = rc->FindStateVariable("Volume");
  if (!volume) return std::nullopt;
  const auto& range = volume->GetAllowedValueRange();
  // Without a range (or with a maximum of 0) no fraction maps to a level.
  if (!range || range->maxValue <= 0) return std::nullopt;
  return range->maxValue;
}

// Scales a fraction to a device level and rounds to the nearest: with a maximum of 30, 0.5 gives
// 15 and 0.01 gives 0.3, hence 0. With volumeZeroFail a 0 becomes 1, also when silence was asked
// for, so such a device is never sent 0.
int64_t KSTNMediaController::volumeValue(int64_t maximum, float fraction, bool volumeZeroFail) {
  // NaN is caught first because clamp would let it through, and casting it to an integer is
  // undefined. Fractions outside the range are pulled to 0 or 1.
  const float clamped = std::isnan(fraction) ? 0.0f : std::clamp(fraction, 0.0f, 1.0f);
  const float scaled = static_cast<float>(maximum) * clamped;
  int64_t value = static_cast<int64_t>(std::round(scaled));
  if (value == 0 && volumeZeroFail) value = 1;
  return value;
}

// Tests only whether a number begins the text: blanks, at most one sign, then a digit. " -5" and
// "12abc" pass, while an empty text, "+" and "NOT_IMPLEMENTED" do not.
bool KSTNMediaController::readsAsInteger(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  // The cast is needed because isdigit is undefined for negative values, which a plain char can
  // hold for bytes above 127.
  return i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]));
}

void KSTNMediaController::deliver(const Ticket& ticket, bool success, const std::string& action,
                                  upnp::NPT_Result res, std::function<void(Task&)> hook) {
  // The ticket is copied into the closure, since the caller's own is gone by the time this runs.
  // The checks are made on the main queue and not before posting, because the task may end or send
  // a newer request while the answer waits in the queue.
  MainQueue::post([ticket, success, action, res, hook = std::move(hook)] {
    // Besides testing whether the task still exists, this holds it until the hook has returned.
    auto task = ticket.task.lock();
    if (!task) return;
    // A task's later request superseded this one (a reused polling task's
    // late answer): the answer is no longer its.
    if (task->pendingRequest() != ticket.id) return;
    // Update tasks are kept out of the log; other tasks get a line for each answer that is still
    // theirs.
    if (task->taskType() != TaskTypeUpdate)
      KSTNLog(task.get(), action + " " + std::string(upnp::NPT_ResultText(res)) + ", (" +
                              task->description() + ")");
    // Only an answer marked as a success is checked against the task's validity and resets its
    // failure count, and it does so before the hook runs. Timeouts and errors go straight to their
    // hook, so the count stands and even an invalid task hears of them.
    if (success) {
      if (!task->isValid()) {
        task->handleTaskInvalid();
        return;
      }
      task->setActionFailureCount(0);
    }
    hook(*task);
  });
}

// Every answer enters here, and its ticket leaves the table first, whatever happens next. A
// success goes through the base class, which calls one of the result callbacks; a timeout or an
// error is delivered to the task directly.
upnp::NPT_Result KSTNMediaController::OnActionResponse(upnp::NPT_Result res,
                                                       std::shared_ptr<upnp::PLT_Action>& action,
                                                       void* userdata) {
  // Without a live task nobody waits for the answer (the bridge's own GetProtocolInfo).
  auto ticket = takeTicket(userdata);
  if (!ticket || ticket->task.expired()) return NPT_SUCCESS;
  const std::string name = action ? action->GetActionDesc().GetName() : std::string();
  if (res == NPT_SUCCESS && action) {
    // With the workaround on, a RelCount that is missing or does not start as a number is set to
    // "0" before the standard handling reads the answer. A count that does start as one is left
    // alone.
    if (ticket->brokenRelCount && name == "GetPositionInfo") {
      std::string relCount;
      if (NPT_FAILED(action->GetArgumentValue("RelCount", relCount)) || !readsAsInteger(relCount))
        action->SetArgumentValue("RelCount", "0");
    }
    // The standard handling reads the answer and calls one result callback
    // below with the ticket as its user data.
    return PLT_MediaController::OnActionResponse(res, action, &*ticket);
  }
  // A timeout has its own hook, so the task can tell a device that stayed silent from one that
  // reported an error.
  if (res == upnp::NPT_ERROR_TIMEOUT) {
    deliver(*ticket, false, name, res, [](Task& task) { task.handleTimeout(); });
    return NPT_SUCCESS;
  }
  const int code = action ? action->GetErrorCode() : 0;
  // Code 0 means there is no error from the device to quote, so the text is made from the action's
  // name, as in "Action Play failed."
  const std::string description =
      code != 0 ? action->GetErrorDescription() : "Action " + name + " failed.";
  deliver(*ticket, false, name, res,
          [code, description](Task& task) { task.handleError(code, description); });
  return NPT_SUCCESS;
}

// ---- result callbacks: only answers that passed the filter; the ticket rides as user data ----

#define KST_PLAIN_RESULT(Callback, Action, Hook)                                  \
  void KSTNMediaController::Callback(upnp::NPT_Result, Device&, void* userdata) { \
    if (const auto* t = static_cast<const Ticket*>(userdata))                     \
      deliver(*t, true, Action, NPT_SUCCESS, [](Task& task) { task.Hook(); });    \
  }
// These answers carry no values, so the callbacks pass on just the fact that the action succeeded.
// Without a ticket nothing happens.
KST_PLAIN_RESULT(OnSetAVTransportURIResult, "SetAVTransportURI", onSetAVTransportURIResult)
KST_PLAIN_RESULT(OnPlayResult, "Play", onPlayResult)
KST_PLAIN_RESULT(OnPauseResult, "Pause", onPauseResult)
KST_PLAIN_RESULT(OnStopResult, "Stop", onStopResult)
KST_PLAIN_RESULT(OnSeekResult, "Seek", onSeekResult)
KST_PLAIN_RESULT(OnSetMuteResult, "SetMute", onSetMuteResult)
KST_PLAIN_RESULT(OnSetVolumeResult, "SetVolume", onSetVolumeResult)
#undef KST_PLAIN_RESULT

int64_t KSTNMediaController::speedValue(const std::string& text) {
  // Reads the whole number at the start of a play speed and ignores what follows: "-2" gives -2,
  // "1/2" gives 1, and text without leading digits gives 0.
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    // Stops while another digit still cannot overflow, since value * 10 + 9 has to fit in int64_t.
    // An overlong number keeps the digits read so far.
    if (value > (INT64_MAX - 9) / 10) break;
    value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

// Undoes one level of XML escaping in a single pass. "a&amp;b" gives "a&b", and "&amp;lt;" gives
// "&lt;", which is not decoded again because replaced text is never rescanned. Numeric and unknown
// entities are copied as they are.
std::string KSTNMediaController::decodeTrackURI(const std::string& text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&')
      for (const auto& [entity, c] : kEntities)
        if (text.compare(i, entity.size(), entity) == 0) {
          out += c;
          i += entity.size();
          replaced = true;
          break;
        }
    // An ampersand that starts no known entity is copied like any other character, so the loop
    // moves forward on each round.
    if (!replaced) out += text[i++];
  }
  return out;
}

void KSTNMediaController::OnGetTransportInfoResult(upnp::NPT_Result res, Device&,
                                                   upnp::PLT_TransportInfo* info, void* userdata) {
  const auto* t = static_cast<const Ticket*>(userdata);
  if (!t) return;
  // The device did answer, so this is delivered as a success, with the validity check and count
  // reset that go with it; the real result code travels inside the hook to
  // handleActionResponseError.
  if (NPT_FAILED(res) || !info)
    return deliver(*t, true, "GetTransportInfo", NPT_SUCCESS,
                   [res](Task& task) { task.handleActionResponseError(res, "GetTransportInfo"); });
  // The values are copied into the closure, as info need not outlive this callback while the hook
  // runs later on the main queue.
  deliver(*t, true, "GetTransportInfo", NPT_SUCCESS,
          [state = info->cur_transport_state, status = info->cur_transport_status,
           speed = speedValue(info->cur_speed)](Task& task) {
            task.onGetTransportInfoResult(state, status, speed);
          });
}

void KSTNMediaController::OnGetMediaInfoResult(upnp::NPT_Result res, Device&,
                                               upnp::PLT_MediaInfo* info, void* userdata) {
  const auto* t = static_cast<const Ticket*>(userdata);
  if (!t) return;
  if (NPT_FAILED(res) || !info)
    return deliver(*t, true, "GetMediaInfo", NPT_SUCCESS,
                   [res](Task& task) { task.handleActionResponseError(res, "GetMediaInfo"); });
  // The URI and metadata are handed on as received; only the track URI of GetPositionInfo is
  // decoded.
  deliver(*t, true, "GetMediaInfo", NPT_SUCCESS,
          [uri = info->cur_uri, metadata = info->cur_metadata](Task& task) {
            task.onGetMediaInfoResultCurrentURI(uri, metadata);
          });
}

void KSTNMediaController::OnGetPositionInfoResult(upnp::NPT_Result res, Device&,
                                                  upnp::PLT_PositionInfo* info, void* userdata) {
  const auto* t = static_cast<const Ticket*>(userdata);
  if (!t) return;
  if (NPT_FAILED(res) || !info)
    return deliver(*t, true, "GetPositionInfo", NPT_SUCCESS,
                   [res](Task& task) { task.handleActionResponseError(res, "GetPositionInfo"); });
  // The track URI is decoded before it is posted, while the track metadata stays escaped as it
  // came. rel_time is what the task gets as its position.
  deliver(*t, true, "GetPositionInfo", NPT_SUCCESS,
          [track = static_cast<int64_t>(info->track), uri = decodeTrackURI(info->track_uri),
           metadata = info->track_metadata, duration = static_cast<double>(info->track_duration),
           position = static_cast<double>(info->rel_time)](Task& task) {
            task.onGetPositionInfoResult(track, uri, metadata, duration, position);
          });
}

void KSTNMediaController::OnGetCurrentTransportActionsResult(upnp::NPT_Result res, Device&,
                                                             upnp::PLT_StringList*,
                                                             void* userdata) {
  KSTNLog(this, "GetCurrentTransportActionsResult:  " + std::string(upnp::NPT_ResultText(res)));
  // The list of actions is not passed on: the task learns only that an answer came, whatever its
  // result code.
  if (const auto* t = static_cast<const Ticket*>(userdata))
    deliver(*t, true, "GetCurrentTransportActions", NPT_SUCCESS,
            [](Task& task) { task.onGetCurrentTransportActionsResult(); });
}

void KSTNMediaController::OnGetProtocolInfoResult(upnp::NPT_Result res, Device& device,
                                                  upnp::PLT_StringList*,
                                                  upnp::PLT_StringList* sinks, void*) {
  KSTNLog(this, "GetProtocolInfoResult:  " + std::string(upnp::NPT_ResultText(res)));
  if (NPT_FAILED(res) || !sinks || !device) return;
  // The name is copied out here so that the posted closure does not hold on to the device.
  const std::string name = device->GetFriendlyName();
  MainQueue::post(
      [name] { KSTNLog(nullptr, "sendDeviceDescription: " + escapeControlCharacters(name)); });
}

void KSTNMediaController::OnGetMuteResult(upnp::NPT_Result, Device&, const std::string&, bool mute,
                                          void* userdata) {
  // The channel is ignored because the request above asks for "Master" only.
  if (const auto* t = static_cast<const Ticket*>(userdata))
    deliver(*t, true, "GetMute", NPT_SUCCESS, [mute](Task& task) { task.onGetMuteResult(mute); });
}

void KSTNMediaController::OnGetVolumeResult(upnp::NPT_Result, Device&, const std::string&,
                                            uint32_t volume, void* userdata) {
  const auto* t = static_cast<const Ticket*>(userdata);
  if (!t) return;
  // The reverse of volumeValue: level 15 with a maximum of 30 gives 0.5. Without a maximum the
  // result is 0, and a level above the maximum gives more than 1, as nothing is clamped here.
  const float fraction =
      t->volumeMaximum ? static_cast<float>(volume) / static_cast<float>(*t->volumeMaximum) : 0.0f;
  deliver(*t, true, "GetVolume", NPT_SUCCESS,
          [fraction](Task& task) { task.onGetVolumeResult(fraction); });
}

}  // namespace kst
