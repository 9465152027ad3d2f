// What the DIDL-Lite builder asks of the renderer controller that will send
// the metadata. The controller lives above this library (renderer control), so
// it answers this interface rather than the model linking upwards.
#pragma once

#include <optional>
#include <string>

namespace kst {

class KSTNMediaRendererInfo {
 public:
  virtual ~KSTNMediaRendererInfo() = default;
  // Whether the capability database enables the workaround for this renderer.
  virtual bool isWorkaroundEnabled(const std::string& workaround) const = 0;
  // The alias of the controller's renderer device; none when it has none.
  virtual std::optional<std::string> rendererAlias() const = 0;
};

}  // namespace kst
