// What the streaming server asks of renderer control, the capability database
// and the library's features. The library core installs the real answers; the
// defaults describe a library with no renderer selected and no database.
//
// Called from the connections' threads: implementations are thread-safe.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace kst {

class KSTNHTTPServerEnvironment {
 public:
  // The renderer facts the server needs.
  struct Renderer {
    std::string alias;
    int mrType = 0;
    std::string host;
  };

  virtual ~KSTNHTTPServerEnvironment() = default;

  // The device of the current media renderer; none when nothing is selected.
  virtual std::optional<Renderer> currentRenderer() { return std::nullopt; }
  // The registered renderer at this address.
  virtual std::optional<Renderer> rendererDeviceWithHost(const std::string& host) {
    (void)host;
    return std::nullopt;
  }

  // Capability database questions of the file route.
  virtual std::string mappedPath(const std::string& uri, const Renderer* renderer) {
    (void)renderer;
    return uri;
  }
  virtual std::string mappedContentType(const std::string& mimeType, const Renderer* renderer) {
    (void)renderer;
    return mimeType;
  }
  virtual bool isWorkaroundEnabled(const std::string& name, const Renderer* renderer) {
    (void)name, (void)renderer;
    return false;
  }
  // A forced (content type, content features) pair for this renderer.
  virtual std::optional<std::pair<std::string, std::string>> forcedContentType(
      const std::string& contentType, const Renderer* renderer) {
    (void)contentType, (void)renderer;
    return std::nullopt;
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
    auto r = currentRenderer();
    return r ? r->alias : std::string();
  }
};

}  // namespace kst
