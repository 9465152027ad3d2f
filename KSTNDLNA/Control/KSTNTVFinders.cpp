/*
 * Keeps the process's one set of TV finders behind a mutex, making the defaults on first request.
 * Callers get a shared pointer, so finders already handed out survive a later install().
 */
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

void KSTNTVFinders::reloadChromecastDevice() {
  ChromecastController::sharedInstance()->reloadChromecastDevice();
}

}  // namespace kst
