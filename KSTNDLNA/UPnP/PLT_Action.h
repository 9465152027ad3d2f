// One invocation of a UPnP action: its argument values, the SOAP request it
// sends and the reading of the SOAP answer or fault. Our own implementation of
// the UPnP library's action.
//
// Shared (std::shared_ptr) between the caller, the invoke task and the
// listeners; they hand it on one after another, and a mutex guards the
// argument store and the error for the rare overlap.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "KSTNDLNA/UPnP/PLT_ActionDesc.h"
#include "KSTNDLNA/UPnP/PLT_HttpClientTask.h"
#include "KSTNDLNA/UPnP/PltResult.h"

namespace pugi {
class xml_node;
}

namespace kst::upnp {

class PLT_DeviceData;

class PLT_Action {
 public:
  static constexpr std::string_view kSoapEnvelopeNamespace =
      "http://schemas.xmlsoap.org/soap/envelope/";
  static constexpr std::string_view kSoapEncodingNamespace =
      "http://schemas.xmlsoap.org/soap/encoding/";
  // text/xml; charset="utf-8" (the quotes belong to the value).
  static constexpr std::string_view kSoapContentType = "text/xml; charset=\"utf-8\"";
  // Answers larger than this are refused before parsing.
  static constexpr size_t kMaxSoapResponseBytes = 1u << 20;

  // `rootDevice` keeps the description (and so `desc`) alive.
  PLT_Action(PLT_ActionDesc& desc, std::shared_ptr<PLT_DeviceData> rootDevice);

  PLT_ActionDesc& GetActionDesc() const { return desc_; }
  const std::shared_ptr<PLT_DeviceData>& GetRootDevice() const { return root_; }

  // Stores a value, replacing an earlier one. NPT_ERROR_INVALID_PARAMETERS for
  // a name the description does not declare, and for an input value that its
  // related state variable refuses (PLT_StateVariable::ValidateValue).
  // Output values are taken as they come: a TV's own wording must not lose
  // the whole answer.
  NPT_Result SetArgumentValue(std::string_view name, std::string_view value);
  // NPT_ERROR_NO_SUCH_ITEM when no value is stored under that name.
  NPT_Result GetArgumentValue(std::string_view name, std::string& value) const;
  // Lenient decimal readers (PltReaders.h); NPT_ERROR_INVALID_SYNTAX /
  // NPT_ERROR_OUT_OF_RANGE for an unreadable value.
  NPT_Result GetArgumentValue(std::string_view name, uint32_t& value) const;
  NPT_Result GetArgumentValue(std::string_view name, int32_t& value) const;
  // PLT_Service::IsTrue.
  NPT_Result GetArgumentValue(std::string_view name, bool& value) const;
  // (name, value) of the stored arguments of one direction, in SCPD order.
  std::vector<std::pair<std::string, std::string>> GetArguments(PLT_Direction direction) const;

  // Inputs: every declared input without a value takes its related state
  // variable's default value (empty when none); always succeeds.
  // Outputs: every declared output must have a value; NPT_ERROR_INVALID_PARAMETERS
  // when one is missing.
  NPT_Result VerifyArguments(bool input);

  // The UPnP error of a SOAP fault (0 when none) and its description.
  int GetErrorCode() const;
  std::string GetErrorDescription() const;
  void SetError(int code, std::string description);

  // "\"<service type>#<action name>\"", quotes included.
  std::string GetSoapActionHeader() const;
  // The SOAP envelope with the action element in the service-type namespace
  // and every input argument in SCPD order (after VerifyArguments(true)),
  // values XML-escaped.
  NPT_Result FormatSoapRequest(std::string& body);
  // POST to the control URL made absolute against the device's URL base,
  // "SOAPAction" and Content-Type kSoapContentType, the SOAP body.
  NPT_Result FormatControlRequest(NPT_HttpRequest& request);

  // Reads an answer body whatever its HTTP status: resets the error and the
  // output values, checks the envelope ("Envelope" in any letter case, in the
  // SOAP 1.1 envelope namespace, with encodingStyle in that namespace equal to
  // the SOAP 1.1 encoding namespace), the "Body", then either a "Fault"
  // (ParseFault; the outcome is NPT_FAILURE) or the answer element (<action
  // name>Response in any letter case, in the service-type namespace); stores
  // each child's text as an output value and returns VerifyArguments(false).
  // Every other mismatch gives NPT_FAILURE.
  NPT_Result ProcessSoapResponse(std::string_view body);
  // Fills the error from a SOAP Fault element: "detail" (no namespace), then
  // "upnp_error" (no namespace) or "UPnPError" (any), then "errorCode" (any;
  // 501 when absent, leniently read, 0 when unreadable) and
  // "errorDescription" (any). NPT_FAILURE when detail or the error element
  // is missing (the error then stays 0).
  NPT_Result ParseFault(pugi::xml_node fault);

 private:
  struct Argument {
    const PLT_ArgumentDesc* desc;
    std::string value;
  };
  Argument* FindArgument(std::string_view name);
  const Argument* FindArgument(std::string_view name) const;
  NPT_Result StoreValue(const PLT_ArgumentDesc& desc, std::string_view value);

  PLT_ActionDesc& desc_;
  std::shared_ptr<PLT_DeviceData> root_;
  mutable std::mutex mutex_;
  std::vector<Argument> arguments_;  // kept in SCPD order
  int errorCode_ = 0;
  std::string errorDescription_;
};

}  // namespace kst::upnp
