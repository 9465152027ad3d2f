/*
 * Answers the streaming server's Roku and Chromecast questions from the library's feature object,
 * fetched at each call; without that object both are off.
 */
#include "KSTNDLNA/Control/KSTNLibraryServerEnvironment.h"

#include "KSTNDLNA/Control/KestroviaPrivate.h"

namespace kst {

bool KSTNLibraryServerEnvironment::rokuSupport() {
  auto features = KestroviaPrivate::sharedInstance().features();
  return features && features->ROKU_SUPPORT();
}

bool KSTNLibraryServerEnvironment::chromecastSupport() {
  auto features = KestroviaPrivate::sharedInstance().features();
  return features && features->CHROMECAST_SUPPORT();
}

}  // namespace kst
