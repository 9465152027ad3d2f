// What the streaming server asks of renderer control, the media items and the
// library's features. The library core installs the real answers; the
// defaults are those of a library with no registry, no media items and no
// optional TV families. Renderer capabilities come from the capability
// database itself.
//
// Called from the connections' threads: implementations are thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "KSTNModel/KSTNRendererDevice.h"

namespace kst {

class KSTNHTTPServerEnvironment {
 public:
  virtual ~KSTNHTTPServerEnvironment() = default;

  // The device of the current media renderer: the registry's selected device.
  virtual std::shared_ptr<KSTNRendererDevice> currentRendererDevice() {
    return KSTNRendererDevice::currentDevice();
  }
  // The registered renderer at this address.
  virtual std::shared_ptr<KSTNRendererDevice> rendererDeviceWithHost(const std::string& host) {
    (void)host;
    return nullptr;
  }

  // The media items' DLNA protocol-info fourth fields.
  virtual std::optional<std::string> dlnaExtensionsForFileAtPath(const std::string& path,
                                                                 const std::string& alias) {
    (void)path, (void)alias;
    return std::nullopt;
  }
  virtual std::optional<std::string> dlnaExtensionsForContentType(const std::string& contentType) {
    (void)contentType;
    return std::nullopt;
  }

  // The library's feature flags ROKU_SUPPORT and CHROMECAST_SUPPORT.
  virtual bool rokuSupport() { return false; }
  virtual bool chromecastSupport() { return false; }

  // The current renderer's alias, empty when none.
  std::string currentRendererAlias() {
    auto device = currentRendererDevice();
    return device ? device->alias().value_or("") : std::string();
  }
};

}  // namespace kst
