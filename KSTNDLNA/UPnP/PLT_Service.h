// One service of a UPnP device: its type, id and URLs from the device
// description, and the actions and state variables of its service
// description (SCPD). Our own implementation of the UPnP library's service.
//
// Owned by its PLT_DeviceData. The SCPD is parsed once, on the thread that
// fetched it, before the device is announced; afterwards the declarations are
// read-only and only state-variable values change (under their own locks).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "KSTNDLNA/UPnP/NPT_HttpUrl.h"
#include "KSTNDLNA/UPnP/PLT_ActionDesc.h"
#include "KSTNDLNA/UPnP/PLT_StateVariable.h"
#include "KSTNDLNA/UPnP/PltResult.h"
#include "KSTNDLNA/UPnP/PltXml.h"

namespace kst::upnp {

class PLT_DeviceData;

class PLT_Service {
 public:
  static constexpr std::string_view kScpdNamespace = "urn:schemas-upnp-org:service-1-0";
  // SCPD bodies larger than this are refused before parsing.
  static constexpr size_t kMaxScpdBytes = 1u << 20;
  // Bounds on what one SCPD declares, far above what renderers do
  // (gmediarender and rygel: at most 21 actions, 64 arguments and 34 state
  // variables in a service): parsed, a declaration takes a few times its
  // bytes, and a description within the byte and node bounds could still
  // declare tens of thousands.
  static constexpr size_t kMaxActions = 256;
  static constexpr size_t kMaxArguments = 2048;  // of all its actions together
  static constexpr size_t kMaxStateVariables = 1024;

  PLT_Service(PLT_DeviceData* device, std::string type, std::string id);
  ~PLT_Service();
  PLT_Service(const PLT_Service&) = delete;
  PLT_Service& operator=(const PLT_Service&) = delete;

  PLT_DeviceData* GetDevice() const { return device_; }
  const std::string& GetServiceType() const { return type_; }
  // The media controller forces found services to version 1.
  void SetServiceType(std::string type) { type_ = std::move(type); }
  const std::string& GetServiceID() const { return id_; }
  // The last part of the service type ("AVTransport" of "urn:…:AVTransport:1").
  std::string GetServiceName() const;

  // As written in the description (relative or absolute).
  const std::string& GetSCPDURL() const { return scpdUrl_; }
  const std::string& GetControlURL() const { return controlUrl_; }
  const std::string& GetEventSubURL() const { return eventSubUrl_; }
  void SetSCPDURL(std::string url) { scpdUrl_ = std::move(url); }
  void SetControlURL(std::string url) { controlUrl_ = std::move(url); }
  void SetEventSubURL(std::string url) { eventSubUrl_ = std::move(url); }
  // The URL made absolute against the device's URL base.
  NPT_HttpUrl GetAbsoluteSCPDURL() const;
  NPT_HttpUrl GetAbsoluteControlURL() const;
  NPT_HttpUrl GetAbsoluteEventSubURL() const;

  // Parses a service description: root "scpd" in kScpdNamespace, the
  // actions with their arguments (name, direction, position, related state
  // variable, retval) and the state variables (data type, default value,
  // allowed value list and range, sendEvents). On failure the service keeps
  // what it had. NPT_ERROR_INVALID_SYNTAX for XML that does not parse or
  // breaks a limit, NPT_ERROR_INVALID_FORMAT for a malformed description,
  // NPT_ERROR_OUT_OF_RANGE beyond one of the bounds above, which `refusal`
  // then names. Declarations replaced by a later description stay alive
  // with the service, so actions created from them never dangle.
  NPT_Result SetSCPDXML(std::string_view xml, std::string* refusal = nullptr);
  bool IsDescribed() const { return !actions_.empty(); }
  // True when at least one state variable sends events.
  bool IsSubscribable() const;

  const std::vector<std::unique_ptr<PLT_ActionDesc>>& GetActionDescs() const { return actions_; }
  const std::vector<std::unique_ptr<PLT_StateVariable>>& GetStateVariables() const {
    return variables_;
  }
  // By exact name; null when absent.
  PLT_ActionDesc* FindActionDesc(std::string_view name) const;
  // By name, ignoring case (event property names vary in case); null when absent.
  PLT_StateVariable* FindStateVariable(std::string_view name) const;
  NPT_Result GetStateVariableValue(std::string_view name, std::string& value) const;
  NPT_Result SetStateVariable(std::string_view name, std::string_view value);

  // "1", "true" or "yes" in any letter case.
  static bool IsTrue(std::string_view value);

  // What the service holds once parsed, in bytes: itself, its URLs and every
  // declaration it keeps (those a later description replaced too).
  size_t GetFootprint() const;

 private:
  PLT_DeviceData* device_;
  std::string type_;
  std::string id_;
  std::string scpdUrl_;
  std::string controlUrl_;
  std::string eventSubUrl_;
  std::vector<std::unique_ptr<PLT_ActionDesc>> actions_;
  std::vector<std::unique_ptr<PLT_StateVariable>> variables_;
  // variables_ by lower-case name, the first declared of a name.
  std::unordered_map<std::string, PLT_StateVariable*> variablesByName_;
  std::vector<std::unique_ptr<PLT_ActionDesc>> retiredActions_;
  std::vector<std::unique_ptr<PLT_StateVariable>> retiredVariables_;
  // Of the declarations above, counted when a description is taken.
  std::atomic<size_t> declarationsFootprint_{0};
};

}  // namespace kst::upnp
