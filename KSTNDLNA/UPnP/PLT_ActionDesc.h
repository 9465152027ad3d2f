// An action of a UPnP service and its arguments, as the service description
// (SCPD) declares them. Our own implementation of the UPnP library's action
// and argument descriptions. Immutable once the SCPD is parsed.
#pragma once

#include <string>
#include <vector>

namespace kst::upnp {

class PLT_Service;
class PLT_StateVariable;

enum class PLT_Direction { kIn, kOut };

class PLT_ArgumentDesc {
 public:
  PLT_ArgumentDesc(std::string name, unsigned position, PLT_Direction direction, bool isReturnValue,
                   PLT_StateVariable* relatedStateVariable)
      : name_(std::move(name)),
        position_(position),
        direction_(direction),
        isReturnValue_(isReturnValue),
        related_(relatedStateVariable) {}

  const std::string& GetName() const { return name_; }
  // 0-based place in the SCPD's argument list.
  unsigned GetPosition() const { return position_; }
  PLT_Direction GetDirection() const { return direction_; }
  bool HasReturnValue() const { return isReturnValue_; }
  // The related state variable; null when the SCPD names none that exists.
  PLT_StateVariable* GetStateVariable() const { return related_; }

 private:
  std::string name_;
  unsigned position_;
  PLT_Direction direction_;
  bool isReturnValue_;
  PLT_StateVariable* related_;
};

class PLT_ActionDesc {
 public:
  PLT_ActionDesc(std::string name, PLT_Service* service)
      : name_(std::move(name)), service_(service) {}

  const std::string& GetName() const { return name_; }
  PLT_Service* GetService() const { return service_; }
  // In SCPD order.
  const std::vector<PLT_ArgumentDesc>& GetArgumentDescs() const { return arguments_; }
  // By exact name; null when absent.
  const PLT_ArgumentDesc* GetArgumentDesc(std::string_view name) const;

  void AddArgumentDesc(PLT_ArgumentDesc argument) { arguments_.push_back(std::move(argument)); }

 private:
  std::string name_;
  PLT_Service* service_;
  std::vector<PLT_ArgumentDesc> arguments_;
};

}  // namespace kst::upnp
