// Small descriptions shared by the UPnP layer's tests.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "KSTNDLNA/UPnP/PLT_DeviceData.h"
#include "KSTNDLNA/UPnP/PLT_HttpClientTask.h"
#include "support/WaitUntil.h"

namespace kst::upnp::testdata {

// Builds one action argument of a service description by plain concatenation. Nothing is escaped,
// so a value holding "<" or "&" would break the XML. `related` has to name a state variable
// declared in the same document: the "Speed" argument below points to "TransportPlaySpeed", which
// AVTransportScpd declares through Variable.
inline std::string Argument(const std::string& name, const std::string& direction,
                            const std::string& related) {
  return "<argument><name>" + name + "</name><direction>" + direction +
         "</direction><relatedStateVariable>" + related + "</relatedStateVariable></argument>";
}

// `extra` is raw XML placed after the data type, which is how callers add a default value, an
// allowed value list or a range. Because `sendEvents` comes after it, an evented variable without
// such limits must still pass an empty `extra`, as LastChange does.
inline std::string Variable(const std::string& name, const std::string& type,
                            const std::string& extra = "", const std::string& sendEvents = "no") {
  return "<stateVariable sendEvents=\"" + sendEvents + "\"><name>" + name + "</name><dataType>" +
         type + "</dataType>" + extra + "</stateVariable>";
}

// `actions` and `variables` are sequences of finished elements, put unchanged into the action list
// and the state table. The XML declaration has to stay the very first bytes of the result, so
// nothing may be put before it.
inline std::string Scpd(const std::string& actions, const std::string& variables) {
  return "<?xml version=\"1.0\"?>\n<scpd "
         "xmlns=\"urn:schemas-upnp-org:service-1-0\"><specVersion><major>1</major>"
         "<minor>0</minor></specVersion><actionList>" +
         actions + "</actionList><serviceStateTable>" + variables + "</serviceStateTable></scpd>";
}

// InstanceID occurs in all three actions, yet its variable is declared once. The value lists are
// short: Speed allows just "1" and TransportState just STOPPED and PLAYING, so a test needing
// another state must extend the list here. No argument refers to LastChange; it is there as the
// evented variable.
inline std::string AVTransportScpd() {
  return Scpd(
      "<action><name>Play</name><argumentList>" +
          Argument("InstanceID", "in", "A_ARG_TYPE_InstanceID") +
          Argument("Speed", "in", "TransportPlaySpeed") + "</argumentList></action>" +
          "<action><name>SetAVTransportURI</name><argumentList>" +
          Argument("InstanceID", "in", "A_ARG_TYPE_InstanceID") +
          Argument("CurrentURI", "in", "AVTransportURI") +
          Argument("CurrentURIMetaData", "in", "AVTransportURIMetaData") +
          "</argumentList></action>" + "<action><name>GetTransportInfo</name><argumentList>" +
          Argument("InstanceID", "in", "A_ARG_TYPE_InstanceID") +
          Argument("CurrentTransportState", "out", "TransportState") +
          Argument("CurrentTransportStatus", "out", "TransportStatus") +
          Argument("CurrentSpeed", "out", "TransportPlaySpeed") + "</argumentList></action>",
      Variable("A_ARG_TYPE_InstanceID", "ui4") +
          Variable("TransportPlaySpeed", "string",
                   "<defaultValue>1</defaultValue><allowedValueList>"
                   "<allowedValue>1</allowedValue></allowedValueList>") +
          Variable("AVTransportURI", "string") + Variable("AVTransportURIMetaData", "string") +
          Variable("TransportState", "string",
                   "<allowedValueList><allowedValue>STOPPED</allowedValue><allowedValue>PLAYING</"
                   "allowedValue>"
                   "</allowedValueList>") +
          Variable("TransportStatus", "string") + Variable("LastChange", "string", "", "yes"));
}

// GetVolume's output and SetVolume's input share the variable Volume, so the range 0 to 100 in
// steps of 1 describes both. Master is the one channel listed. Mute can be set, but no action here
// reads it back.
inline std::string RenderingControlScpd() {
  return Scpd(
      "<action><name>GetVolume</name><argumentList>" +
          Argument("InstanceID", "in", "A_ARG_TYPE_InstanceID") +
          Argument("Channel", "in", "A_ARG_TYPE_Channel") +
          Argument("CurrentVolume", "out", "Volume") + "</argumentList></action>" +
          "<action><name>SetVolume</name><argumentList>" +
          Argument("InstanceID", "in", "A_ARG_TYPE_InstanceID") +
          Argument("Channel", "in", "A_ARG_TYPE_Channel") +
          Argument("DesiredVolume", "in", "Volume") + "</argumentList></action>" +
          "<action><name>SetMute</name><argumentList>" +
          Argument("InstanceID", "in", "A_ARG_TYPE_InstanceID") +
          Argument("Channel", "in", "A_ARG_TYPE_Channel") + Argument("DesiredMute", "in", "Mute") +
          "</argumentList></action>",
      Variable("A_ARG_TYPE_InstanceID", "ui4") +
          Variable("A_ARG_TYPE_Channel", "string",
                   "<allowedValueList><allowedValue>Master</allowedValue></allowedValueList>") +
          Variable("Volume", "ui2",
                   "<allowedValueRange><minimum>0</minimum><maximum>100</maximum><step>1</step></"
                   "allowedValueRange>") +
          Variable("Mute", "boolean") + Variable("LastChange", "string", "", "yes"));
}

// The service order matters: DescribedRenderer picks the services by index, AVTransport first and
// RenderingControl second. The URLs are paths without a host, so the same text serves any base
// address. The UDN is fixed, so records made from different base URLs still carry the same
// identity.
inline std::string RendererDescription() {
  return "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
         "<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</"
         "deviceType><UDN>uuid:renderer-1</UDN>"
         "<friendlyName>Test TV</friendlyName><serviceList>"
         "<service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>"
         "<serviceId>urn:upnp-org:serviceId:AVTransport</serviceId><SCPDURL>/avt.xml</SCPDURL>"
         "<controlURL>/control/avt</controlURL><eventSubURL>/event/avt</eventSubURL></service>"
         "<service><serviceType>urn:schemas-upnp-org:service:RenderingControl:1</serviceType>"
         "<serviceId>urn:upnp-org:serviceId:RenderingControl</serviceId><SCPDURL>/rc.xml</SCPDURL>"
         "<controlURL>/control/rc</controlURL><eventSubURL>/event/rc</eventSubURL></service>"
         "</serviceList></device></root>";
}

// A renderer record with both services described, as if read from `baseUrl`.
inline PLT_DeviceDataReference DescribedRenderer(
    const std::string& baseUrl = "http://192.168.1.20:49152") {
  PLT_DeviceDataReference device;
  NPT_HttpRequestContext context;
  context.remoteAddress = NPT_HttpUrl(baseUrl).GetHost();
  if (PLT_DeviceData::SetDescription(device, 1800, NPT_HttpUrl(baseUrl + "/desc.xml"),
                                     RendererDescription(), context) != NPT_SUCCESS)
    return nullptr;
  // The service descriptions are set directly from the strings above, so no HTTP server has to run
  // at `baseUrl`. Any failure gives a null reference, which callers should check before use.
  if (device->GetServices()[0]->SetSCPDXML(AVTransportScpd()) != NPT_SUCCESS) return nullptr;
  if (device->GetServices()[1]->SetSCPDXML(RenderingControlScpd()) != NPT_SUCCESS) return nullptr;
  return device;
}

// Waits (real time, up to about 15 s) until `url` answers 200: a renderer
// just started needs a moment to open its port.
inline bool WaitUntilServing(const std::string& url) {
  return kst::test::waitUntil(
      [&] {
        // The response is new for each attempt, so no status is carried over from an earlier one.
        NPT_HttpResponse response;
        NPT_HttpRequestContext context;
        PLT_HttpClientOptions options;
        // Short limits keep one unresponsive attempt from using up the whole wait.
        options.connectTimeoutMs = 200;
        options.totalTimeoutMs = 1000;
        // The status is looked at once the exchange has succeeded. A server that answers 404, say,
        // does not end the wait.
        return PLT_HttpClientTask::Perform(NPT_HttpRequest("GET", NPT_HttpUrl(url)), "Kestrovia",
                                           options, nullptr, response, context) == NPT_SUCCESS &&
               response.status == 200;
      },
      15 * kNsPerSec, 150 * kNsPerMs);
}

}  // namespace kst::upnp::testdata
