// What the streaming server asks of the library, answered by the library:
// the feature flags from the core's feature object. The current renderer keeps the
// default until selection is built; the host lookup reads the registry.
#pragma once

#include "KSTNDLNA/Server/KSTNHTTPServerEnvironment.h"

namespace kst {

class KSTNLibraryServerEnvironment : public KSTNHTTPServerEnvironment {
 public:
  bool rokuSupport() override;
  bool chromecastSupport() override;
  // The device last added for that host, from the registry's host map.
  std::shared_ptr<KSTNRendererDevice> rendererDeviceWithHost(const std::string& host) override;
};

}  // namespace kst
