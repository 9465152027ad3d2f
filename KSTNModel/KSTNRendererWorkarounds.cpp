#include "KSTNModel/KSTNRendererWorkarounds.h"

#include <algorithm>

namespace kst {

// A linear search with exact comparison, so upper and lower case must match.
bool KSTNRendererWorkarounds::isWorkaroundEnabled(const std::string& name) const {
  return std::find(workarounds_.begin(), workarounds_.end(), name) != workarounds_.end();
}

}  // namespace kst
