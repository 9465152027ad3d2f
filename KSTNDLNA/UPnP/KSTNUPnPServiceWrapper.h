// The UPnP discovery service the service manager owns. Discovery is not
// built yet: every operation only logs its call, and there is no media
// controller.
//
// Main queue.
#pragma once

#include <memory>

namespace kst {

class KSTNMediaController;

class KSTNUPnPServiceWrapper {
 public:
  KSTNUPnPServiceWrapper();
  KSTNUPnPServiceWrapper(const KSTNUPnPServiceWrapper&) = delete;
  KSTNUPnPServiceWrapper& operator=(const KSTNUPnPServiceWrapper&) = delete;

  void start();
  void stop();
  void searchForRenderers();
  void stopLookingForRenderers();
  void lookForKnownDevices();
  std::shared_ptr<KSTNMediaController> mediaController() const { return nullptr; }
};

}  // namespace kst
