// One GENA event as it arrived at the event server: request URL, SID,
// sequence number and body. Our own implementation of the UPnP library's
// event notification. Parsing is kept apart from I/O so it is fuzzed alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "KSTNDLNA/UPnP/PLT_HttpClientTask.h"

namespace kst::upnp {

class PLT_StateVariable;
class PLT_Service;

struct PLT_EventNotification {
  NPT_HttpUrl requestUrl;
  std::string sid;
  uint32_t eventKey = 0;
  std::string body;
  // The sender, for events kept until their subscription exists.
  std::string remoteAddress;

  // Reads a NOTIFY request: NT "upnp:event", NTS "upnp:propchange", a SID
  // and a decimal SEQ. Null when it is not such a request; the response
  // status is then set as GENA asks (400 without NT or NTS, 412 otherwise).
  static std::unique_ptr<PLT_EventNotification> Parse(const NPT_HttpRequest& request,
                                                      NPT_HttpResponse& response);
};

// Applies an event body ("propertyset" of "property" elements) to the
// service's state variables and appends each one set to `variables`.
// NPT_FAILURE for a body that does not parse, has another root or an empty
// property; variables named by nothing in the service are skipped. Values
// set before a failure stay set.
NPT_Result PLT_ApplyEventBody(std::string_view body, PLT_Service& service,
                              std::vector<PLT_StateVariable*>& variables);

// Replaces a LastChange variable in `variables` by the variables its
// document changes for InstanceID "0". 0 (also when there is none),
// NPT_ERROR_INVALID_FORMAT when its value is not an XML element.
NPT_Result PLT_DecomposeLastChange(std::vector<PLT_StateVariable*>& variables);

}  // namespace kst::upnp
