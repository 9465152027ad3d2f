/*
 * Turns devices reported by the UPnP control point into renderer records and hands each to one
 * destination, chosen by its device type. The constructor registers the object as its own
 * delegate, so discovery arrives in OnMRAdded, which classifies the device, probes its services,
 * builds the record and passes it on. OnMRRemoved undoes this for the registry by UUID. Removal
 * requests go the other way, down to the control point. The feature flags are read afresh on each
 * event, so a changed flag affects later events only.
 */
#include "KSTNDLNA/UPnP/KSTNMediaController.h"

#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNStringUtils.h"
#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "KSTNDLNA/Control/KSTNTVFinders.h"
#include "KSTNDLNA/Control/KestroviaPrivate.h"
#include "KSTNDLNA/UPnP/DialFinder.h"
#include "KSTNDLNA/UPnP/NPT_HttpUrl.h"
#include "platform/MainQueue.h"

namespace kst {

using upnp::NPT_FAILED;
using upnp::NPT_SUCCEEDED;
using upnp::NPT_SUCCESS;
using upnp::PLT_DeviceDataReference;

namespace {

enum class Kind { kRenderer, kRoku, kDial };

// Matches by prefix, so a trailing version does not matter:
// "urn:dial-multiscreen-org:service:dial:1" gives kDial. The comparison is case-sensitive, and an
// unknown or empty type falls through to kRenderer, where OnMRAdded still demands an AVTransport
// service.
Kind kindOf(const std::string& type) {
  if (type.starts_with("urn:roku-com:device:player")) return Kind::kRoku;
  if (type.starts_with("urn:dial-multiscreen-org:device:dial") ||
      type.starts_with("urn:dial-multiscreen-org:service:dial") ||
      type.starts_with("urn:schemas-upnp-org:device:tvdevice"))
    return Kind::kDial;
  return Kind::kRenderer;
}

// The result always holds a value: an empty string becomes a present but empty optional, not
// nullopt.
std::optional<std::string> text(const std::string& s) { return s; }

std::shared_ptr<FeatureProtocol> features() {
  return KestroviaPrivate::sharedInstance().features();
}

}  // namespace

// The base class is initialised before the members, so it takes its copy of the pointer before
// ctrlPoint_ moves the parameter away.
KSTNMediaController::KSTNMediaController(std::shared_ptr<upnp::PLT_CtrlPoint> ctrlPoint)
    : PLT_MediaController(ctrlPoint),
      ctrlPoint_(std::move(ctrlPoint)),
      queue_(std::make_unique<SerialQueue>(kQueueLabel)) {
  // Registered last, once queue_ exists, because callbacks may follow; the destructor unregisters
  // first and only then stops the queue.
  SetDelegate(this);
}

KSTNMediaController::~KSTNMediaController() {
  SetDelegate(nullptr);
  queue_->stop();
}

PLT_DeviceDataReference KSTNMediaController::FindRendererWithUUID(std::string_view uuid) {
  PLT_DeviceDataReference device;
  if (NPT_FAILED(FindRenderer(uuid, device))) return nullptr;
  return device;
}

void KSTNMediaController::RemoveDevice(PLT_DeviceDataReference& device) {
  // An empty reference, such as a failed FindRendererWithUUID returns, is ignored here.
  if (ctrlPoint_ && device) ctrlPoint_->DropDevice(device);
}

void KSTNMediaController::RemoveDeviceWithUUID(std::string_view uuid) {
  if (ctrlPoint_) ctrlPoint_->RemoveDeviceWithUUID(uuid, false);
}

void KSTNMediaController::RemoveRendererDevices() {
  if (ctrlPoint_) ctrlPoint_->RemoveRendererDevices();
}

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
    // An empty URL is stored as it is. An https URL on the same host is refused, but the record is
    // still returned, just without an application URL.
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

bool KSTNMediaController::OnMRAdded(PLT_DeviceDataReference& device) {
  const std::string name = escapeControlCharacters(device->GetFriendlyName());
  KSTNLog(this, "OnMRAdded Device [" + name + "] DeviceTyoe [" +
                    escapeControlCharacters(device->GetType()) + "]");
  const Kind kind = kindOf(device->GetType());
  bool canControlVolume = false, canMute = false;
  if (kind == Kind::kRenderer) {
    upnp::PLT_Service* avt = nullptr;
    if (NPT_FAILED(device->FindServiceByType("urn:schemas-upnp-org:service:AVTransport:*", avt))) {
      KSTNLog(this, "Ignoring device: " + name + " (no AVTransport service)");
      return false;
    }
    upnp::PLT_Service* rc = nullptr;
    // RenderingControl is optional, unlike AVTransport: without it the renderer is still
    // registered, with both flags false. With it, each flag depends on its own state variable, so
    // a device may offer volume but no mute.
    if (NPT_SUCCEEDED(
            device->FindServiceByType("urn:schemas-upnp-org:service:RenderingControl:*", rc))) {
      canControlVolume = rc->FindStateVariable("Volume") != nullptr;
      canMute = rc->FindStateVariable("Mute") != nullptr;
    }
  }
  auto record = makeRendererDevice(device, kind == Kind::kDial, canControlVolume, canMute);
  auto flags = features();
  switch (kind) {
    case Kind::kRenderer:
      // The lambda holds its own shared pointer, which keeps the record alive after this method
      // returns.
      MainQueue::post(
          [record] { KSTNMediaControllerWrapper::defaultWrapper().addMediaRenderer(record); });
      break;
    case Kind::kRoku:
      // With the flag off or no feature object, the player is dropped and no other registry
      // receives it.
      if (flags && flags->ROKU_SUPPORT()) KSTNTVFinders::current()->addRokuDevice(record);
      break;
    case Kind::kDial:
      // The manufacturer must match exactly, while "AFT" may stand anywhere in the model name. If
      // any condition fails, including the flag, the device is treated as an ordinary DIAL device.
      if (flags && flags->FIRETV_SUPPORT() && device->GetManufacturer() == "Amazon" &&
          device->GetModelName().find("AFT") != std::string::npos)
        KSTNTVFinders::current()->addFireTVDialDevice(record);
      else
        DialFinder::onlyInstance()->addDialDevice(*record);
      break;
  }
  // The renderer's sink list, asked once with no task: the answer is dropped here.
  if (kind == Kind::kRenderer) {
    KSTNLog(this, "DLNA operation: GetProtocolInfo ((null))");
    // The null user data is what OnActionResponse tests to recognise this request's answer.
    GetProtocolInfo(device, nullptr);
  }
  KSTNLog(this, "Device description url: " + escapeControlCharacters(device->GetDescriptionUrl()));
  return false;
}

void KSTNMediaController::OnMRRemoved(PLT_DeviceDataReference& device) {
  const std::string uuid = device->GetUUID();
  KSTNLog(this, "OnMRRemoved " + escapeControlCharacters(device->GetFriendlyName()) + " " +
                    escapeControlCharacters(uuid));
  auto flags = features();
  // A device the finder knows by this UUID stays listed although the control point has dropped it.
  // With the flag off the finder is not asked, and the removal is posted.
  if (flags && flags->FIRETV_SUPPORT() && KSTNTVFinders::current()->isFireTVDialDeviceUUID(uuid)) {
    KSTNLog(this, "FireTV Dial Device remove requested, Should Ignore");
    return;
  }
  // Captures the copied UUID, not the device reference, which belongs to the caller and may be
  // gone when the main queue runs this.
  MainQueue::post(
      [uuid] { KSTNMediaControllerWrapper::defaultWrapper().removeDeviceWithUUID(uuid); });
}

// Without user data even a failed result is reported as NPT_SUCCESS.
upnp::NPT_Result KSTNMediaController::OnActionResponse(upnp::NPT_Result res,
                                                       std::shared_ptr<upnp::PLT_Action>& action,
                                                       void* userdata) {
  // Renderer tasks ride as user data; without one nobody waits for the answer.
  if (!userdata) return NPT_SUCCESS;
  return PLT_MediaController::OnActionResponse(res, action, userdata);
}

}  // namespace kst
