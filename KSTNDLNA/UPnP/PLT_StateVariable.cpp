/*
 * Keeps a variable's declaration and its current value, and checks text against the declaration.
 * Declare writes the fields that ValidateValue reads without a lock, so it must finish before
 * other threads use the object; GetValue and SetValue touch only the current value, under
 * valueMutex_.
 */
#include "KSTNDLNA/UPnP/PLT_StateVariable.h"

#include <algorithm>
#include <limits>

#include "KSTNDLNA/UPnP/PltReaders.h"

namespace kst::upnp {
namespace {

struct IntegerType {
  const char* name;
  int64_t min;
  int64_t max;
};

// The bounds are int64_t so that ui4's 4294967295 and i4's -2147483648 fit the same table.
constexpr IntegerType kIntegerTypes[] = {
    {"ui1", 0, 255},
    {"ui2", 0, 65535},
    {"ui4", 0, std::numeric_limits<uint32_t>::max()},
    {"i1", -128, 127},
    {"i2", -32768, 32767},
    {"i4", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()},
    {"int", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()},
};

}  // namespace

void PLT_StateVariable::Declare(std::string name, std::string dataType, std::string defaultValue,
                                bool sendEvents, std::vector<std::string> allowedValues,
                                std::optional<PLT_AllowedValueRange> range) {
  name_ = std::move(name);
  dataType_ = std::move(dataType);
  defaultValue_ = std::move(defaultValue);
  sendEvents_ = sendEvents;
  allowedValues_ = std::move(allowedValues);
  range_ = range;
  std::lock_guard lock(valueMutex_);
  // Copied from the member, because the parameter has already been moved from.
  value_ = defaultValue_;
}

NPT_Result PLT_StateVariable::ValidateValue(std::string_view value) const {
  for (const auto& type : kIntegerTypes) {
    if (!NPT_EqualsNoCase(dataType_, type.name)) continue;
    int64_t v = 0;
    if (NPT_ParseInteger64(value, v, false) != NPT_SUCCESS) return NPT_ERROR_INVALID_PARAMETERS;
    if (v < type.min || v > type.max) return NPT_ERROR_INVALID_PARAMETERS;
    // The declared range narrows the type's own: for ui1 with a range of 0 to 100, "300" fails the
    // type check above, "150" fails here and "50" passes.
    if (range_ && (v < range_->minValue || v > range_->maxValue))
      return NPT_ERROR_INVALID_PARAMETERS;
    return NPT_SUCCESS;
  }
  if (NPT_EqualsNoCase(dataType_, "boolean")) {
    for (const char* word : {"0", "1", "true", "false", "yes", "no"})
      if (NPT_EqualsNoCase(value, word)) return NPT_SUCCESS;
    return NPT_ERROR_INVALID_PARAMETERS;
  }
  // An empty list sets no limit, so the text falls through to success.
  if (NPT_EqualsNoCase(dataType_, "string") && !allowedValues_.empty()) {
    if (std::find(allowedValues_.begin(), allowedValues_.end(), value) == allowedValues_.end())
      return NPT_ERROR_INVALID_PARAMETERS;
  }
  return NPT_SUCCESS;
}

std::string PLT_StateVariable::GetValue() const {
  std::lock_guard lock(valueMutex_);
  return value_;
}

NPT_Result PLT_StateVariable::SetValue(std::string_view value) {
  std::lock_guard lock(valueMutex_);
  value_ = std::string(value);
  return NPT_SUCCESS;
}

}  // namespace kst::upnp
