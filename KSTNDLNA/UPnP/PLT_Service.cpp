/*
 * Holds what is known of one service and fills its declarations from the service description.
 * SetSCPDXML parses the XML into local lists, state variables before actions because arguments
 * refer to them, and swaps the lists in only once everything has been accepted. Look-ups then
 * search those lists, state variables through an index by lower-case name. Declarations that get
 * replaced move to retired lists, so raw pointers handed out earlier stay valid as long as the
 * service. The memory count grows with each accepted description for the same reason.
 */
#include "KSTNDLNA/UPnP/PLT_Service.h"

#include "KSTNCommon/KSTNStringUtils.h"
#include "KSTNDLNA/UPnP/PLT_DeviceData.h"
#include "KSTNDLNA/UPnP/PltFootprint.h"
#include "KSTNDLNA/UPnP/PltReaders.h"

namespace kst::upnp {
namespace {

constexpr size_t kMaxTextBytes = 1024;

// Text made up of blanks alone comes back empty, which the callers below treat like a missing
// name.
std::string trimmed(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

// A missing element and one that is not an integer both give nullopt, so the caller can drop the
// range without failing the description.
std::optional<int64_t> readBound(pugi::xml_node range, std::string_view tag, const PltXmlNs& ns) {
  auto text = PltXml::ChildText(range, tag, ns, kMaxTextBytes);
  int64_t value = 0;
  if (!text || NPT_ParseInteger64(*text, value) != NPT_SUCCESS) return std::nullopt;
  return value;
}

}  // namespace

PLT_Service::PLT_Service(PLT_DeviceData* device, std::string type, std::string id)
    : device_(device), type_(std::move(type)), id_(std::move(id)) {}

PLT_Service::~PLT_Service() = default;

std::string PLT_Service::GetServiceName() const {
  // urn:<domain>:service:<name>:<version>
  std::string_view type = type_;
  // Skips three colons, then takes the text up to the fourth. For
  // "urn:schemas-upnp-org:service:AVTransport:1" start moves through 4, 21 and 29, and end is 40,
  // which gives "AVTransport". With fewer than three colons the whole type is returned; without a
  // fourth, all that follows the third.
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    auto colon = type.find(':', start);
    if (colon == std::string_view::npos) return type_;
    start = colon + 1;
  }
  auto end = type.find(':', start);
  return std::string(
      type.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

NPT_HttpUrl PLT_Service::GetAbsoluteSCPDURL() const {
  // A service without a device has no base to resolve against and gives a default-constructed URL;
  // the two methods below do the same.
  return device_ ? device_->NormalizeURL(scpdUrl_) : NPT_HttpUrl();
}
NPT_HttpUrl PLT_Service::GetAbsoluteControlURL() const {
  return device_ ? device_->NormalizeURL(controlUrl_) : NPT_HttpUrl();
}
NPT_HttpUrl PLT_Service::GetAbsoluteEventSubURL() const {
  return device_ ? device_->NormalizeURL(eventSubUrl_) : NPT_HttpUrl();
}

namespace {

// One <stateVariable> of a service description; none without a name.
std::unique_ptr<PLT_StateVariable> ReadStateVariable(pugi::xml_node v, const PltXmlNs& ns,
                                                     PLT_Service* service) {
  std::string name = trimmed(PltXml::ChildText(v, "name", ns, kMaxTextBytes).value_or(""));
  // The null makes SetSCPDXML reject the whole description, not just this variable.
  if (name.empty()) return nullptr;
  std::string dataType =
      trimmed(PltXml::ChildText(v, "dataType", ns, kMaxTextBytes).value_or("string"));
  std::string defaultValue = PltXml::ChildText(v, "defaultValue", ns, kMaxTextBytes).value_or("");
  // sendEvents defaults to "yes" in the device architecture.
  bool sendEvents = true;
  // Only "no" in any letter case turns events off; another value, such as "0", leaves them on. The
  // attribute is looked up without a namespace because unprefixed XML attributes do not take the
  // default one.
  if (pugi::xml_attribute a = PltXml::GetAttribute(v, "sendEvents", PltXmlNs::None()))
    sendEvents = !NPT_EqualsNoCase(trimmed(a.value()), "no");
  std::vector<std::string> allowed;
  if (pugi::xml_node list = PltXml::GetChild(v, "allowedValueList", ns)) {
    for (pugi::xml_node a = list.first_child(); a; a = a.next_sibling())
      if (PltXml::IsElement(a, "allowedValue", ns))
        allowed.push_back(PltXml::Text(a, kMaxTextBytes));
  }
  std::optional<PLT_AllowedValueRange> range;
  if (pugi::xml_node r = PltXml::GetChild(v, "allowedValueRange", ns)) {
    auto min = readBound(r, "minimum", ns);
    auto max = readBound(r, "maximum", ns);
    // A range needs both ends; with either missing or unreadable the variable is declared without
    // one. The step may be absent.
    if (min && max) range = PLT_AllowedValueRange{*min, *max, readBound(r, "step", ns)};
  }
  auto variable = std::make_unique<PLT_StateVariable>(service);
  variable->Declare(std::move(name), std::move(dataType), std::move(defaultValue), sendEvents,
                    std::move(allowed), range);
  return variable;
}

// Counts the object, its name, the argument array and the heap part of each argument name. The
// pointer to the object is not included: SetSCPDXML counts the array that holds it.
size_t Footprint(const PLT_ActionDesc& action) {
  size_t bytes = footprint::Block(sizeof(PLT_ActionDesc)) + footprint::Heap(action.GetName()) +
                 footprint::Heap(action.GetArgumentDescs());
  for (const auto& argument : action.GetArgumentDescs())
    bytes += footprint::Heap(argument.GetName());
  return bytes;
}

size_t Footprint(const PLT_StateVariable& variable) {
  size_t bytes = footprint::Block(sizeof(PLT_StateVariable)) + footprint::Heap(variable.GetName()) +
                 footprint::Heap(variable.GetDataType()) +
                 footprint::Heap(variable.GetDefaultValue()) +
                 footprint::Heap(variable.GetAllowedValues());
  for (const auto& value : variable.GetAllowedValues()) bytes += footprint::Heap(value);
  // Its entry in the look-up by lower-case name: a node with the key's copy,
  // and a bucket.
  return bytes +
         footprint::Block(sizeof(std::pair<const std::string, PLT_StateVariable*>) +
                          2 * sizeof(void*)) +
         footprint::Heap(variable.GetName()) + sizeof(void*);
}

}  // namespace

// Works on locals up to the last return that reports an error, and touches members only after it.
// Keep new checks above the point where actions_ is retired, or a refused description would leave
// the service half changed.
NPT_Result PLT_Service::SetSCPDXML(std::string_view xml, std::string* refusal) {
  PltXmlDocument doc;
  if (doc.Parse(xml, PltXmlLimits{kMaxScpdBytes, 32, 50'000}) != NPT_SUCCESS)
    return NPT_ERROR_INVALID_SYNTAX;
  pugi::xml_node root = doc.Root();
  if (PltXml::LocalName(root) != "scpd") return NPT_ERROR_INVALID_FORMAT;
  const PltXmlNs ns = PltXmlNs::SameAs(root);
  // Fills `refusal` when the caller passed one and returns the code, so each bound check below is
  // a single return.
  const auto beyond = [&](size_t bound, const char* what) {
    if (refusal) *refusal = "more than " + std::to_string(bound) + " " + what;
    return NPT_ERROR_OUT_OF_RANGE;
  };

  // State variables first: arguments point at them.
  std::vector<std::unique_ptr<PLT_StateVariable>> variables;
  // By exact name, the first declared of a name; the keys view the names
  // inside the variables, which stay where they are.
  std::unordered_map<std::string_view, PLT_StateVariable*> byName;
  if (pugi::xml_node table = PltXml::GetChild(root, "serviceStateTable", ns)) {
    for (pugi::xml_node v = table.first_child(); v; v = v.next_sibling()) {
      if (!PltXml::IsElement(v, "stateVariable", ns)) continue;
      // Checked before the element is read: 1024 variables are accepted and the next one refuses
      // the description.
      if (variables.size() == kMaxStateVariables)
        return beyond(kMaxStateVariables, "state variables");
      auto variable = ReadStateVariable(v, ns, this);
      if (!variable) return NPT_ERROR_INVALID_FORMAT;
      // Must come before the move below, which leaves `variable` null. The key views the name
      // inside the heap object, and moving the unique_ptr does not move that object. emplace
      // ignores a name already present, so the first declaration wins.
      byName.emplace(variable->GetName(), variable.get());
      variables.push_back(std::move(variable));
    }
  }
  // An unknown or empty related name gives null, and the argument is still accepted with no
  // variable attached.
  auto findVariable = [&](std::string_view name) -> PLT_StateVariable* {
    auto it = byName.find(name);
    return it == byName.end() ? nullptr : it->second;
  };

  std::vector<std::unique_ptr<PLT_ActionDesc>> actions;
  // Runs on across actions and is never reset, since the bound applies to the whole description.
  size_t arguments = 0;
  if (pugi::xml_node list = PltXml::GetChild(root, "actionList", ns)) {
    for (pugi::xml_node a = list.first_child(); a; a = a.next_sibling()) {
      if (!PltXml::IsElement(a, "action", ns)) continue;
      if (actions.size() == kMaxActions) return beyond(kMaxActions, "actions");
      std::string name = trimmed(PltXml::ChildText(a, "name", ns, kMaxTextBytes).value_or(""));
      if (name.empty()) return NPT_ERROR_INVALID_FORMAT;
      auto action = std::make_unique<PLT_ActionDesc>(std::move(name), this);
      if (pugi::xml_node args = PltXml::GetChild(a, "argumentList", ns)) {
        // Counts argument elements in document order from 0, with "in" and "out" sharing one
        // sequence; other child nodes do not use up a position.
        unsigned position = 0;
        for (pugi::xml_node g = args.first_child(); g; g = g.next_sibling()) {
          if (!PltXml::IsElement(g, "argument", ns)) continue;
          // The old count is compared before it is raised: the 2048th argument sees 2047 and
          // passes, the 2049th sees 2048 and is refused.
          if (arguments++ == kMaxArguments) return beyond(kMaxArguments, "arguments");
          std::string argName =
              trimmed(PltXml::ChildText(g, "name", ns, kMaxTextBytes).value_or(""));
          std::string direction =
              trimmed(PltXml::ChildText(g, "direction", ns, kMaxTextBytes).value_or(""));
          if (argName.empty()) return NPT_ERROR_INVALID_FORMAT;
          PLT_Direction dir;
          if (NPT_EqualsNoCase(direction, "in"))
            dir = PLT_Direction::kIn;
          else if (NPT_EqualsNoCase(direction, "out"))
            dir = PLT_Direction::kOut;
          else
            return NPT_ERROR_INVALID_FORMAT;
          std::string related =
              trimmed(PltXml::ChildText(g, "relatedStateVariable", ns, kMaxTextBytes).value_or(""));
          const bool retval = static_cast<bool>(PltXml::GetChild(g, "retval", ns));
          action->AddArgumentDesc(
              PLT_ArgumentDesc(std::move(argName), position++, dir, retval, findVariable(related)));
        }
      }
      actions.push_back(std::move(action));
    }
  }

  // Retiring has to precede the assignments below: assigning over the vectors first would destroy
  // the old declarations while others may still point at them.
  for (auto& a : actions_) retiredActions_.push_back(std::move(a));
  for (auto& v : variables_) retiredVariables_.push_back(std::move(v));
  actions_ = std::move(actions);
  variables_ = std::move(variables);
  // Rebuilt from variables_ after the swap, because the old entries point at retired variables.
  // Names that differ only in case, such as "Volume" and "VOLUME", share one key, and emplace
  // keeps the first.
  variablesByName_.clear();
  for (const auto& v : variables_) variablesByName_.emplace(toLowerASCII(v->GetName()), v.get());
  size_t bytes = footprint::Heap(actions_) + footprint::Heap(variables_);
  for (const auto& a : actions_) bytes += Footprint(*a);
  for (const auto& v : variables_) bytes += Footprint(*v);
  // Added, not assigned: the retired declarations still occupy memory.
  declarationsFootprint_ += bytes;
  return NPT_SUCCESS;
}

size_t PLT_Service::GetFootprint() const {
  return footprint::Block(sizeof(PLT_Service)) + footprint::Heap(type_) + footprint::Heap(id_) +
         footprint::Heap(scpdUrl_) + footprint::Heap(controlUrl_) + footprint::Heap(eventSubUrl_) +
         declarationsFootprint_.load();
}

// False as well while no description has been taken, since there are no variables to ask.
bool PLT_Service::IsSubscribable() const {
  for (const auto& v : variables_)
    if (v->IsSendingEvents()) return true;
  return false;
}

// Searches in document order, so the first action wins when a name is declared twice.
PLT_ActionDesc* PLT_Service::FindActionDesc(std::string_view name) const {
  for (const auto& a : actions_)
    if (a->GetName() == name) return a.get();
  return nullptr;
}

PLT_StateVariable* PLT_Service::FindStateVariable(std::string_view name) const {
  // Folds the name the same way as the keys built in SetSCPDXML; the two must stay alike or
  // look-ups miss.
  auto it = variablesByName_.find(toLowerASCII(name));
  return it == variablesByName_.end() ? nullptr : it->second;
}

// An unknown name returns NPT_FAILURE and leaves `value` untouched.
NPT_Result PLT_Service::GetStateVariableValue(std::string_view name, std::string& value) const {
  PLT_StateVariable* v = FindStateVariable(name);
  if (!v) return NPT_FAILURE;
  value = v->GetValue();
  return NPT_SUCCESS;
}

NPT_Result PLT_Service::SetStateVariable(std::string_view name, std::string_view value) {
  PLT_StateVariable* v = FindStateVariable(name);
  if (!v) return NPT_FAILURE;
  // The variable's own result is passed on, so a failure here can mean more than an unknown name.
  return v->SetValue(value);
}

// Anything else is false, the empty string included. Blanks are not trimmed here.
bool PLT_Service::IsTrue(std::string_view value) {
  return NPT_EqualsNoCase(value, "1") || NPT_EqualsNoCase(value, "true") ||
         NPT_EqualsNoCase(value, "yes");
}

}  // namespace kst::upnp
