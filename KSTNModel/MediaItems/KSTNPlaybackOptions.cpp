/*
 * Supplies the neutral options record, allocating a fresh immutable one on each call.
 */
#include "KSTNModel/MediaItems/KSTNPlaybackOptions.h"

namespace kst {

std::shared_ptr<const KSTNPlaybackOptions> KSTNPlaybackOptions::defaultOptions() {
  const std::optional<std::string> none;
  return std::make_shared<const KSTNPlaybackOptions>(false, false, false, none, none);
}

}  // namespace kst
