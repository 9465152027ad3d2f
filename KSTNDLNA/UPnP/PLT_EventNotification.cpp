/*
 * Turns a UPnP event request into a notification record and applies its body to a service's state
 * variables. Parse checks the headers and copies the request's data without reading the XML.
 * PLT_ApplyEventBody then writes the body's values into the service and appends each variable it
 * set to the caller's list. PLT_DecomposeLastChange works on such a list, so it comes after,
 * replacing the LastChange entry with the variables packed inside that entry's value.
 */
#include "KSTNDLNA/UPnP/PLT_EventNotification.h"

#include <algorithm>

#include "KSTNDLNA/UPnP/PLT_Service.h"
#include "KSTNDLNA/UPnP/PLT_StateVariable.h"
#include "KSTNDLNA/UPnP/PltReaders.h"
#include "KSTNDLNA/UPnP/PltXml.h"

namespace kst::upnp {
namespace {

// Event bodies come capped by the event server; LastChange documents are
// read with the same bounds.
const PltXmlLimits kEventXmlLimits{256 * 1024, 16, 10'000};
constexpr size_t kMaxInstanceIdBytes = 1024;

void Refuse(NPT_HttpResponse& response, int status) { response.status = status; }

}  // namespace

std::unique_ptr<PLT_EventNotification> PLT_EventNotification::Parse(const NPT_HttpRequest& request,
                                                                    NPT_HttpResponse& response) {
  const auto nt = request.GetHeader("NT");
  const auto nts = request.GetHeader("NTS");
  // Absent NT or NTS gives 400, while a wrong value in either, or a missing or unusable SID or
  // SEQ, gives 412. This test must come first because the next one dereferences both.
  if (!nt || !nts) {
    Refuse(response, 400);
    return nullptr;
  }
  const auto sid = request.GetHeader("SID");
  const auto seq = request.GetHeader("SEQ");
  uint32_t key = 0;
  if (*nt != "upnp:event" || *nts != "upnp:propchange" || !sid || sid->empty() || !seq ||
      NPT_ParseUInteger32(*seq, key, false) != NPT_SUCCESS) {
    Refuse(response, 412);
    return nullptr;
  }
  auto notification = std::make_unique<PLT_EventNotification>();
  notification->requestUrl = request.url;
  notification->sid = *sid;
  notification->eventKey = key;
  notification->body = request.body;
  return notification;
}

NPT_Result PLT_ApplyEventBody(std::string_view body, PLT_Service& service,
                              std::vector<PLT_StateVariable*>& variables) {
  PltXmlDocument doc;
  // A failure here or at the root check leaves the service untouched, but one inside the loop
  // keeps the values already set and their list entries.
  if (doc.Parse(body, kEventXmlLimits) != NPT_SUCCESS) return NPT_FAILURE;
  pugi::xml_node root = doc.Root();
  if (!NPT_EqualsNoCase(PltXml::LocalName(root), "propertyset")) return NPT_FAILURE;
  for (pugi::xml_node property = root.first_child(); property; property = property.next_sibling()) {
    if (property.type() != pugi::node_element ||
        !NPT_EqualsNoCase(PltXml::LocalName(property), "property"))
      continue;
    pugi::xml_node child = PltXml::FirstElementChild(property);
    if (!child) return NPT_FAILURE;
    PLT_StateVariable* variable = service.FindStateVariable(PltXml::LocalName(child));
    // A name the service does not declare is skipped, so the rest of the event still applies.
    if (!variable) continue;
    if (variable->SetValue(PltXml::Text(child)) != NPT_SUCCESS) return NPT_FAILURE;
    variables.push_back(variable);
  }
  return NPT_SUCCESS;
}

NPT_Result PLT_DecomposeLastChange(std::vector<PLT_StateVariable*>& variables) {
  auto it = std::find_if(variables.begin(), variables.end(), [](const PLT_StateVariable* v) {
    return NPT_EqualsNoCase(v->GetName(), "LastChange");
  });
  if (it == variables.end()) return NPT_SUCCESS;
  PLT_StateVariable* lastChange = *it;
  // The entry goes before its value is parsed, so the list has lost it even when the result is
  // NPT_ERROR_INVALID_FORMAT. The pointer is saved first because erasing invalidates the iterator.
  variables.erase(it);

  PltXmlDocument doc;
  if (doc.Parse(lastChange->GetValue(), kEventXmlLimits) != NPT_SUCCESS)
    return NPT_ERROR_INVALID_FORMAT;
  pugi::xml_node root = doc.Root();
  if (!NPT_EqualsNoCase(PltXml::LocalName(root), "Event")) return NPT_SUCCESS;

  pugi::xml_node instance;
  for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element ||
        !NPT_EqualsNoCase(PltXml::LocalName(child), "InstanceID"))
      continue;
    pugi::xml_attribute val = PltXml::GetAttribute(child, "val", PltXmlNs::None());
    // Only the first instance whose val is exactly "0" is used: with instances "1" and "0", the
    // first is passed over and the second read.
    if (val && PltCutUtf8(val.value(), kMaxInstanceIdBytes) == "0") {
      instance = child;
      break;
    }
  }
  if (!instance) return NPT_SUCCESS;
  PLT_Service* service = lastChange->GetService();
  if (!service) return NPT_SUCCESS;
  for (pugi::xml_node child = instance.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    pugi::xml_attribute val = PltXml::GetAttribute(child, "val", PltXmlNs::None());
    PLT_StateVariable* variable = service->FindStateVariable(PltXml::LocalName(child));
    if (!val || !variable) continue;
    // Unlike in PLT_ApplyEventBody, a rejected value drops just this variable, and the loop goes
    // on.
    if (variable->SetValue(val.value()) == NPT_SUCCESS) variables.push_back(variable);
  }
  return NPT_SUCCESS;
}

}  // namespace kst::upnp
