#include "KSTNModel/KSTNRendererResponseTimeouts.h"

#include <cstdlib>

#include "KSTNModel/KSTNRendererUPnPActions.h"

namespace kst {
namespace {

// The integer value of a number or of a text that starts with one; 0 otherwise.
int64_t integerValue(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) return std::strtoll(v.get_ref<const std::string&>().c_str(), nullptr, 10);
  return 0;
}

}  // namespace

KSTNRendererResponseTimeouts::KSTNRendererResponseTimeouts(const nlohmann::json& timeouts) {
  timeouts_[0] = KSTNRendererUPnPActions::defaultTimeoutForAction(ActionUnknown);
  for (int32_t action = KSTNRendererUPnPActions::kFirstAction;
       action <= KSTNRendererUPnPActions::kLastAction; ++action) {
    int64_t seconds = 0;
    if (timeouts.is_object()) {
      auto it = timeouts.find(*KSTNRendererUPnPActions::nameForAction(action));
      if (it != timeouts.end()) seconds = integerValue(*it);
    }
    // A negative time-out from a downloaded list would fail every action at once: keep the default.
    timeouts_[static_cast<size_t>(action) + 1] =
        seconds > 0 ? static_cast<double>(seconds)
                    : KSTNRendererUPnPActions::defaultTimeoutForAction(action);
  }
}

double KSTNRendererResponseTimeouts::timeoutForAction(int32_t action) const {
  if (action < KSTNRendererUPnPActions::kFirstAction ||
      action > KSTNRendererUPnPActions::kLastAction)
    return KSTNRendererUPnPActions::defaultTimeoutForAction(action);
  return timeouts_[static_cast<size_t>(action) + 1];
}

}  // namespace kst
