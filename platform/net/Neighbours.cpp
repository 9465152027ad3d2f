#include "platform/net/Neighbours.h"

namespace kst::net {

std::optional<std::string> linkLayerAddressOf(std::string_view ipv4) {
  (void)ipv4;
  return std::nullopt;
}

}  // namespace kst::net
