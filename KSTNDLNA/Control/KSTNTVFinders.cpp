#include "KSTNDLNA/Control/KSTNTVFinders.h"

#include <mutex>

#include "KSTNDLNA/Control/ChromecastController.h"

namespace kst {

namespace {
std::mutex gMutex;
std::shared_ptr<KSTNTVFinders> gFinders;
}  // namespace

std::shared_ptr<KSTNTVFinders> KSTNTVFinders::current() {
  std::lock_guard lock(gMutex);
  if (!gFinders) gFinders = std::make_shared<KSTNTVFinders>();
  return gFinders;
}

void KSTNTVFinders::install(std::shared_ptr<KSTNTVFinders> finders) {
  std::lock_guard lock(gMutex);
  gFinders = std::move(finders);
}

void KSTNTVFinders::chromecastStop() { ChromecastController::sharedInstance()->stop(); }

void KSTNTVFinders::chromecastPlayOnDevice(
    const DevicePtr& device, const std::string& url, const std::string& title,
    const std::shared_ptr<const KSTNPlaybackOptions>& options) {
  ChromecastController::sharedInstance()->playOnDevice(device, url, title, options);
}

void KSTNTVFinders::reloadChromecastDevice() {
  ChromecastController::sharedInstance()->reloadChromecastDevice();
}

void KSTNTVFinders::chromecastPause() { ChromecastController::sharedInstance()->pause(); }

void KSTNTVFinders::chromecastSeekToPosition(double seconds) {
  ChromecastController::sharedInstance()->seekToPosition(seconds);
}

void KSTNTVFinders::chromecastDisconnect(const DevicePtr& device) {
  if (std::dynamic_pointer_cast<ChromecastDevice>(device))
    ChromecastController::sharedInstance()->disconnect();
}

}  // namespace kst
