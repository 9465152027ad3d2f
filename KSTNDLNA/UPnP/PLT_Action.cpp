/*
 * Carries one action call from argument values to a SOAP POST, and from the SOAP answer back to
 * output values or an error. Values enter through SetArgumentValue; FormatControlRequest fills in
 * missing inputs and builds the request; ProcessSoapResponse then swaps the old outputs for those
 * of the answer. Inputs and outputs share one list, which StoreValue keeps in position order. The
 * mutex is not recursive: StoreValue and FindArgument expect the caller to hold it, while methods
 * that lock it themselves must be called without it.
 */
#include "KSTNDLNA/UPnP/PLT_Action.h"

#include <algorithm>

#include "KSTNCommon/KSTNStringUtils.h"
#include "KSTNDLNA/UPnP/PLT_DeviceData.h"
#include "KSTNDLNA/UPnP/PLT_Service.h"
#include "KSTNDLNA/UPnP/PltReaders.h"
#include "KSTNDLNA/UPnP/PltXml.h"

namespace kst::upnp {
namespace {

// Names from a service description become element names of the request:
// only what an XML name may hold, so nothing can break out of the markup.
bool isXmlName(std::string_view name) {
  if (name.empty()) return false;
  // The character tests need an unsigned value: passing them a negative char is undefined
  // behaviour.
  const unsigned char first = static_cast<unsigned char>(name.front());
  if (!(std::isalpha(first) || first == '_')) return false;
  // A colon is refused too, so a name cannot bring its own namespace prefix: "a:b" fails, "_a-1"
  // passes, "1a" already failed on its first character.
  return std::all_of(name.begin(), name.end(), [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return std::isalnum(u) || u == '_' || u == '-' || u == '.';
  });
}

// For text placed between the quotes of the SOAPAction header: a quote would end the value early,
// and a CR or LF would end the header line.
bool isHeaderSafe(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and be refused
    // as control characters.
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '"';
  });
}

}  // namespace

PLT_Action::PLT_Action(PLT_ActionDesc& desc, std::shared_ptr<PLT_DeviceData> rootDevice)
    : desc_(desc), root_(std::move(rootDevice)) {}

// Call with the mutex held; the pointer is good only until the list next changes.
PLT_Action::Argument* PLT_Action::FindArgument(std::string_view name) {
  for (auto& a : arguments_)
    if (a.desc->GetName() == name) return &a;
  return nullptr;
}

const PLT_Action::Argument* PLT_Action::FindArgument(std::string_view name) const {
  for (const auto& a : arguments_)
    if (a.desc->GetName() == name) return &a;
  return nullptr;
}

NPT_Result PLT_Action::StoreValue(const PLT_ArgumentDesc& desc, std::string_view value) {
  for (auto& a : arguments_) {
    // Matched by the description's address, so `desc` must be the element held by desc_, not a
    // copy of it.
    if (a.desc == &desc) {
      a.value = std::string(value);
      return NPT_SUCCESS;
    }
  }
  // Inserts before the first argument with a higher position. With positions 0 and 2 stored,
  // position 1 lands between them; with no higher one, `at` is the end and the value is appended.
  auto at = std::find_if(arguments_.begin(), arguments_.end(), [&](const Argument& a) {
    return a.desc->GetPosition() > desc.GetPosition();
  });
  arguments_.insert(at, Argument{&desc, std::string(value)});
  return NPT_SUCCESS;
}

NPT_Result PLT_Action::SetArgumentValue(std::string_view name, std::string_view value) {
  const PLT_ArgumentDesc* desc = desc_.GetArgumentDesc(name);
  if (!desc) return NPT_ERROR_INVALID_PARAMETERS;
  // Checked before the store is touched, so a refused value leaves the earlier one in place. An
  // input without a state variable is accepted unchecked.
  if (desc->GetDirection() == PLT_Direction::kIn && desc->GetStateVariable() &&
      desc->GetStateVariable()->ValidateValue(value) != NPT_SUCCESS)
    return NPT_ERROR_INVALID_PARAMETERS;
  std::lock_guard lock(mutex_);
  return StoreValue(*desc, value);
}

NPT_Result PLT_Action::GetArgumentValue(std::string_view name, std::string& value) const {
  std::lock_guard lock(mutex_);
  const Argument* a = FindArgument(name);
  if (!a) return NPT_ERROR_NO_SUCH_ITEM;
  value = a->value;
  return NPT_SUCCESS;
}

NPT_Result PLT_Action::GetArgumentValue(std::string_view name, uint32_t& value) const {
  std::string text;
  // The string overload takes and releases the mutex, so the parsing works on a copy without the
  // lock.
  if (NPT_Result r = GetArgumentValue(name, text); r != NPT_SUCCESS) return r;
  return NPT_ParseUInteger32(text, value);
}

NPT_Result PLT_Action::GetArgumentValue(std::string_view name, int32_t& value) const {
  std::string text;
  if (NPT_Result r = GetArgumentValue(name, text); r != NPT_SUCCESS) return r;
  return NPT_ParseInteger32(text, value);
}

NPT_Result PLT_Action::GetArgumentValue(std::string_view name, bool& value) const {
  std::string text;
  if (NPT_Result r = GetArgumentValue(name, text); r != NPT_SUCCESS) return r;
  value = PLT_Service::IsTrue(text);
  return NPT_SUCCESS;
}

std::vector<std::pair<std::string, std::string>> PLT_Action::GetArguments(
    PLT_Direction direction) const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& a : arguments_)
    if (a.desc->GetDirection() == direction) out.emplace_back(a.desc->GetName(), a.value);
  return out;
}

NPT_Result PLT_Action::VerifyArguments(bool input) {
  std::lock_guard lock(mutex_);
  for (const auto& desc : desc_.GetArgumentDescs()) {
    // Skips the other direction: with input true, an output gives false != true and is passed
    // over.
    if ((desc.GetDirection() == PLT_Direction::kIn) != input) continue;
    if (FindArgument(desc.GetName())) continue;
    if (!input) return NPT_ERROR_INVALID_PARAMETERS;
    // Stored directly because SetArgumentValue would lock the mutex a second time. The default
    // therefore does not pass through ValidateValue.
    StoreValue(
        desc, desc.GetStateVariable() ? desc.GetStateVariable()->GetDefaultValue() : std::string());
  }
  return NPT_SUCCESS;
}

int PLT_Action::GetErrorCode() const {
  std::lock_guard lock(mutex_);
  return errorCode_;
}

std::string PLT_Action::GetErrorDescription() const {
  std::lock_guard lock(mutex_);
  return errorDescription_;
}

void PLT_Action::SetError(int code, std::string description) {
  std::lock_guard lock(mutex_);
  errorCode_ = code;
  errorDescription_ = std::move(description);
}

// For action Play of service type T this gives "T#Play" within quotes; without a service the part
// before # is empty. It checks no characters itself: FormatControlRequest has both parts checked
// before calling it.
std::string PLT_Action::GetSoapActionHeader() const {
  const PLT_Service* service = desc_.GetService();
  return "\"" + (service ? service->GetServiceType() : std::string()) + "#" + desc_.GetName() +
         "\"";
}

NPT_Result PLT_Action::FormatSoapRequest(std::string& body) {
  const PLT_Service* service = desc_.GetService();
  if (!service || !isXmlName(desc_.GetName())) return NPT_ERROR_INVALID_PARAMETERS;
  // The result can be ignored, since the input side has no failing path. It must come before
  // GetArguments, or inputs nobody set would be missing from the request.
  VerifyArguments(true);
  const auto inputs = GetArguments(PLT_Direction::kIn);
  // All names are checked before `body` is first written, so a failure leaves the caller's string
  // as it was.
  for (const auto& [name, value] : inputs)
    if (!isXmlName(name)) return NPT_ERROR_INVALID_PARAMETERS;

  body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  body += "<s:Envelope xmlns:s=\"";
  body += kSoapEnvelopeNamespace;
  body += "\" s:encodingStyle=\"";
  body += kSoapEncodingNamespace;
  body += "\"><s:Body><u:" + desc_.GetName() + " xmlns:u=\"" +
          xmlEscape(service->GetServiceType()) + "\">";
  for (const auto& [name, value] : inputs)
    body += "<" + name + ">" + xmlEscape(value) + "</" + name + ">";
  body += "</u:" + desc_.GetName() + "></s:Body></s:Envelope>";
  return NPT_SUCCESS;
}

NPT_Result PLT_Action::FormatControlRequest(NPT_HttpRequest& request) {
  const PLT_Service* service = desc_.GetService();
  if (!service || !isHeaderSafe(service->GetServiceType())) return NPT_ERROR_INVALID_PARAMETERS;
  NPT_HttpUrl url = service->GetAbsoluteControlURL();
  if (!url.IsValid()) return NPT_ERROR_INVALID_PARAMETERS;
  std::string body;
  // Also checks the action name, which the SOAPAction header below relies on.
  if (NPT_Result r = FormatSoapRequest(body); r != NPT_SUCCESS) return r;
  // Replaces the whole request, so headers and body must be set after it. Every check is done by
  // now, and a failed call leaves `request` untouched.
  request = NPT_HttpRequest("POST", std::move(url));
  request.SetHeader("SOAPAction", GetSoapActionHeader());
  request.contentType = std::string(kSoapContentType);
  request.body = std::move(body);
  return NPT_SUCCESS;
}

NPT_Result PLT_Action::ProcessSoapResponse(std::string_view body) {
  // Takes the mutex itself, so it stays outside the locked block. Failures below that are not a
  // fault leave the code at 0.
  SetError(0, {});
  {
    // Values of an earlier answer must not pass for this one's.
    std::lock_guard lock(mutex_);
    // Inputs stay, so the action still shows what was asked.
    std::erase_if(arguments_,
                  [](const Argument& a) { return a.desc->GetDirection() == PLT_Direction::kOut; });
  }
  PltXmlDocument doc;
  if (doc.Parse(body, PltXmlLimits{kMaxSoapResponseBytes, 32, 20'000}) != NPT_SUCCESS)
    return NPT_FAILURE;
  pugi::xml_node envelope = doc.Root();
  if (!NPT_EqualsNoCase(PltXml::LocalName(envelope), "Envelope")) return NPT_FAILURE;
  const auto envelopeNs = PltXml::Namespace(envelope);
  // A missing namespace is an empty optional and compares unequal, so it is refused as well.
  if (envelopeNs != std::optional<std::string>(kSoapEnvelopeNamespace)) return NPT_FAILURE;
  const PltXmlNs soap = PltXmlNs::Exact(kSoapEnvelopeNamespace);
  pugi::xml_attribute style = PltXml::GetAttribute(envelope, "encodingStyle", soap);
  if (!style || std::string_view(style.value()) != kSoapEncodingNamespace) return NPT_FAILURE;

  pugi::xml_node soapBody = PltXml::GetChild(envelope, "Body", soap);
  if (!soapBody) return NPT_FAILURE;
  // Looked for before the answer element, which would otherwise be the Fault itself and fail the
  // name test with its error unread.
  if (pugi::xml_node fault = PltXml::GetChild(soapBody, "Fault", soap)) {
    // The result does not matter here: a fault is a failure even when its details cannot be read.
    ParseFault(fault);
    return NPT_FAILURE;
  }

  pugi::xml_node answer = PltXml::FirstElementChild(soapBody);
  const PLT_Service* service = desc_.GetService();
  if (!answer || !service ||
      !NPT_EqualsNoCase(PltXml::LocalName(answer), desc_.GetName() + "Response"))
    return NPT_FAILURE;
  if (PltXml::Namespace(answer) != std::optional<std::string>(service->GetServiceType()))
    return NPT_FAILURE;

  for (pugi::xml_node child = answer.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    std::string_view name = PltXml::LocalName(child);
    const PLT_ArgumentDesc* desc = desc_.GetArgumentDesc(name);
    // Some devices write argument names in another letter case.
    if (!desc)
      for (const auto& d : desc_.GetArgumentDescs())
        if (NPT_EqualsNoCase(d.GetName(), name)) {
          desc = &d;
          break;
        }
    // Unknown elements are skipped rather than failing the answer, and one named like an input
    // must not overwrite the value that was sent.
    if (!desc || desc->GetDirection() != PLT_Direction::kOut) continue;
    // Held for one store at a time and released before VerifyArguments locks again. If an element
    // is repeated, the last one wins.
    std::lock_guard lock(mutex_);
    StoreValue(*desc, PltXml::Text(child));
  }
  return VerifyArguments(false);
}

NPT_Result PLT_Action::ParseFault(pugi::xml_node fault) {
  pugi::xml_node detail = PltXml::GetChild(fault, "detail", PltXmlNs::None());
  if (!detail) return NPT_FAILURE;
  pugi::xml_node error = PltXml::GetChild(detail, "upnp_error", PltXmlNs::None());
  if (!error) error = PltXml::GetChild(detail, "UPnPError", PltXmlNs::Any());
  if (!error) return NPT_FAILURE;

  // Stays 501 when errorCode is absent or empty; "701" gives 701, and text that does not parse
  // gives 0.
  int code = 501;
  if (auto text = PltXml::ChildText(error, "errorCode", PltXmlNs::Any()); text && !text->empty()) {
    int32_t value = 0;
    code = NPT_ParseInteger32(*text, value) == NPT_SUCCESS ? value : 0;
  }
  SetError(code, PltXml::ChildText(error, "errorDescription", PltXmlNs::Any(), 1024).value_or(""));
  return NPT_SUCCESS;
}

}  // namespace kst::upnp
