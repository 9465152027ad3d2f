#include "KSTNDLNA/UPnP/PLT_EventSubscriber.h"

#include "platform/Clock.h"

namespace kst::upnp {
namespace {

std::string EncodePathSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == ':';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

PLT_EventSubscriber::PLT_EventSubscriber(PLT_DeviceDataReference root, PLT_Service* service,
                                         std::string sid, int64_t timeoutSec, int64_t nowNs)
    : root_(std::move(root)), service_(service), sid_(std::move(sid)) {
  SetTimeout(timeoutSec, nowNs);
}

void PLT_EventSubscriber::SetTimeout(int64_t timeoutSec, int64_t nowNs) {
  if (timeoutSec < 0) timeoutSec = kInfiniteTimeoutSec;
  expiryNs_ = nowNs + timeoutSec * kNsPerSec;
}

std::string PLT_EventSubscriber::CallbackPath(const PLT_Service& service) {
  const std::string uuid = service.GetDevice() ? service.GetDevice()->GetUUID() : std::string();
  return "/" + EncodePathSegment(uuid) + "/" + EncodePathSegment(service.GetServiceID());
}

}  // namespace kst::upnp
