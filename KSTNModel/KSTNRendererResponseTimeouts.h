// One renderer family's UPnP response time-outs. Immutable once built.
#pragma once

#include <array>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace kst {

class KSTNRendererResponseTimeouts {
 public:
  // Action name -> whole seconds (a number or numeric text); a missing entry
  // or one that is not positive keeps the action's default.
  explicit KSTNRendererResponseTimeouts(const nlohmann::json& timeouts);

  // Seconds; codes outside the table answer their default.
  double timeoutForAction(int32_t action) const;

 private:
  // Index 0 is ActionUnknown, then the codes 0 to 13.
  std::array<double, 15> timeouts_{};
};

}  // namespace kst
