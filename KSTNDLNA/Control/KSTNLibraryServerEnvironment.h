// What the streaming server asks of the library, answered by the library:
// the feature flags from the core's feature object. Renderer lookups keep the
// defaults until the registry answers them.
#pragma once

#include "KSTNDLNA/Server/KSTNHTTPServerEnvironment.h"

namespace kst {

class KSTNLibraryServerEnvironment : public KSTNHTTPServerEnvironment {
 public:
  bool rokuSupport() override;
  bool chromecastSupport() override;
};

}  // namespace kst
