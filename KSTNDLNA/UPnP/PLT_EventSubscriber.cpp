/*
 * Turns a granted time-out into an absolute expiry time and builds the path on which a service's
 * events are called back.
 */
#include "KSTNDLNA/UPnP/PLT_EventSubscriber.h"

#include "KSTNCommon/KSTNStringUtils.h"
#include "platform/Clock.h"

namespace kst::upnp {

PLT_EventSubscriber::PLT_EventSubscriber(PLT_DeviceDataReference root, PLT_Service* service,
                                         std::string sid, int64_t timeoutSec, int64_t nowNs)
    : root_(std::move(root)), service_(service), sid_(std::move(sid)) {
  SetTimeout(timeoutSec, nowNs);
}

void PLT_EventSubscriber::SetTimeout(int64_t timeoutSec, int64_t nowNs) {
  // With nowNs at 5 s, a time-out of -1 gives an expiry at 305 s, while 0 expires at nowNs itself.
  if (timeoutSec < 0) timeoutSec = kInfiniteTimeoutSec;
  expiryNs_ = nowNs + timeoutSec * kNsPerSec;
}

std::string PLT_EventSubscriber::CallbackPath(const PLT_Service& service) {
  const std::string uuid = service.GetDevice() ? service.GetDevice()->GetUUID() : std::string();
  return "/" + percentEncodePathSegment(uuid) + "/" +
         percentEncodePathSegment(service.GetServiceID());
}

}  // namespace kst::upnp
