// One state variable of a UPnP service, as its service description (SCPD)
// declares it, with the current value that events set. Our own implementation
// of the UPnP library's state variable.
//
// Declared once while the SCPD is parsed (on the thread that fetched it);
// afterwards only the current value changes, under the variable's own lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KSTNDLNA/UPnP/PltResult.h"

namespace kst::upnp {

class PLT_Service;

struct PLT_AllowedValueRange {
  int64_t minValue = 0;
  int64_t maxValue = 0;
  std::optional<int64_t> step;
};

class PLT_StateVariable {
 public:
  explicit PLT_StateVariable(PLT_Service* service) : service_(service) {}

  PLT_Service* GetService() const { return service_; }
  const std::string& GetName() const { return name_; }
  const std::string& GetDataType() const { return dataType_; }
  const std::string& GetDefaultValue() const { return defaultValue_; }
  const std::vector<std::string>& GetAllowedValues() const { return allowedValues_; }
  const std::optional<PLT_AllowedValueRange>& GetAllowedValueRange() const { return range_; }
  bool IsSendingEvents() const { return sendEvents_; }

  // Checks a value against the declaration: integer types (ui1, ui2, ui4,
  // i1, i2, i4, int) must read as a number of that type inside the allowed
  // range; "boolean" must be 0/1/true/false/yes/no; a string with an allowed
  // value list must be one of the list (exact). Other types take any text.
  // NPT_ERROR_INVALID_PARAMETERS when refused.
  NPT_Result ValidateValue(std::string_view value) const;

  // The current value (the default value until an event sets one).
  std::string GetValue() const;
  // Stores a value reported by the device (events). Taken as it comes: a
  // TV's own wording must not hide its state; always succeeds.
  NPT_Result SetValue(std::string_view value);

  // Filled by the SCPD parser.
  void Declare(std::string name, std::string dataType, std::string defaultValue, bool sendEvents,
               std::vector<std::string> allowedValues, std::optional<PLT_AllowedValueRange> range);

 private:
  PLT_Service* service_;
  std::string name_;
  std::string dataType_;
  std::string defaultValue_;
  bool sendEvents_ = false;
  std::vector<std::string> allowedValues_;
  std::optional<PLT_AllowedValueRange> range_;
  mutable std::mutex valueMutex_;
  std::string value_;
};

}  // namespace kst::upnp
