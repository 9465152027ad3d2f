// The renderer registry the service manager owns. Not filled yet: it holds
// no devices and its operations only log their call.
//
// Main queue.
#pragma once

#include <memory>

namespace kst {

class KSTNMediaController;

class KSTNMediaControllerWrapper {
 public:
  // The service manager's registry.
  static KSTNMediaControllerWrapper& defaultWrapper();

  explicit KSTNMediaControllerWrapper(std::shared_ptr<KSTNMediaController> mediaController);
  KSTNMediaControllerWrapper(const KSTNMediaControllerWrapper&) = delete;
  KSTNMediaControllerWrapper& operator=(const KSTNMediaControllerWrapper&) = delete;

  // Drops the UPnP renderers and, with reload, searches again.
  void removePlatinumRendererDevicesAndReload(bool reload);

 private:
  std::shared_ptr<KSTNMediaController> mediaController_;
};

}  // namespace kst
