/*
 * Each operation writes one log line and returns without keeping any state, so calls may be
 * repeated or come in any order, and a stop needs no earlier start.
 */
#include "KSTNDLNA/UPnP/KSTNUPnPServiceWrapper.h"

#include "KSTNCommon/KSTNLog.h"

namespace kst {

KSTNUPnPServiceWrapper::KSTNUPnPServiceWrapper() = default;

void KSTNUPnPServiceWrapper::start() { KSTNLog(this, "start: no discovery yet"); }
void KSTNUPnPServiceWrapper::stop() { KSTNLog(this, "stop"); }
void KSTNUPnPServiceWrapper::searchForRenderers() {
  KSTNLog(this, "searchForRenderers: no discovery yet");
}
void KSTNUPnPServiceWrapper::stopLookingForRenderers() { KSTNLog(this, "stopLookingForRenderers"); }
void KSTNUPnPServiceWrapper::lookForKnownDevices() {
  KSTNLog(this, "lookForKnownDevices: no discovery yet");
}

}  // namespace kst
