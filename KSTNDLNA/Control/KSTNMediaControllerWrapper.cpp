#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"

#include "KSTNCommon/KSTNLog.h"
#include "KSTNDLNA/Control/KSTNServiceManager.h"

namespace kst {

KSTNMediaControllerWrapper& KSTNMediaControllerWrapper::defaultWrapper() {
  return KSTNServiceManager::defaultManager().mediaControllerWrapper();
}

KSTNMediaControllerWrapper::KSTNMediaControllerWrapper(
    std::shared_ptr<KSTNMediaController> mediaController)
    : mediaController_(std::move(mediaController)) {}

void KSTNMediaControllerWrapper::removePlatinumRendererDevicesAndReload(bool reload) {
  KSTNLog(this, std::string("removePlatinumRendererDevicesAndReload: ") + (reload ? "YES" : "NO") +
                    ", no renderers yet");
}

}  // namespace kst
