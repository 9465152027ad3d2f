// The workarounds one renderer family needs, by name. Immutable once built.
#pragma once

#include <string>
#include <vector>

namespace kst {

class KSTNRendererWorkarounds {
 public:
  explicit KSTNRendererWorkarounds(std::vector<std::string> workarounds)
      : workarounds_(std::move(workarounds)) {}

  // Whether the list holds exactly that name.
  bool isWorkaroundEnabled(const std::string& name) const;
  const std::vector<std::string>& workarounds() const { return workarounds_; }

 private:
  std::vector<std::string> workarounds_;
};

}  // namespace kst
