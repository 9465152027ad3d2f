#include "KSTNDLNA/Control/Kestrovia.h"

#include <mutex>

#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNLogger.h"

namespace kst {
namespace {

std::mutex gMutex;
std::shared_ptr<FeatureProtocol> gFeatures;
bool gStarted = false;
std::atomic<bool> gExtension{false};
std::atomic<int> gStatus{0};

}  // namespace

void Kestrovia::startWithDelegate(std::weak_ptr<KestroviaDelegate> delegate,
                                  std::shared_ptr<FeatureProtocol> features) {
  {
    std::lock_guard lock(gMutex);
    if (gStarted) {
      KSTNLog(nullptr, "WARNING: the casting library is started already");
      return;
    }
    gStarted = true;
    gFeatures = std::move(features);
  }
  KSTNLogger::instance().prepare();
  gStatus = kStatusStarting;
  setLibraryDelegate(std::move(delegate));
  gStatus = kStatusRunning;
}

std::shared_ptr<KestroviaDelegate> Kestrovia::delegate() { return libraryDelegate(); }

std::shared_ptr<FeatureProtocol> Kestrovia::features() {
  std::lock_guard lock(gMutex);
  return gFeatures;
}

void Kestrovia::setExtension(bool extension) { gExtension = extension; }
bool Kestrovia::isExtension() { return gExtension; }
int Kestrovia::status() { return gStatus; }

}  // namespace kst
