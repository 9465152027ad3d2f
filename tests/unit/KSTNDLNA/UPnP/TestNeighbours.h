// A neighbour table of two machines with two loopback addresses each, for
// the admission tests' resolver: 127.0.0.10 and .11 are one machine, .20
// and .21 another.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kst::upnp::test {

inline const std::map<std::string, std::string, std::less<>> kTwoMachines = {
    {"127.0.0.10", "02:00:00:00:00:aa"},
    {"127.0.0.11", "02:00:00:00:00:aa"},
    {"127.0.0.20", "02:00:00:00:00:7e"},
    {"127.0.0.21", "02:00:00:00:00:7e"},
};

inline std::optional<std::string> twoMachinesNeighbour(std::string_view ip) {
  const auto it = kTwoMachines.find(ip);
  if (it == kTwoMachines.end()) return std::nullopt;
  return it->second;
}

}  // namespace kst::upnp::test
