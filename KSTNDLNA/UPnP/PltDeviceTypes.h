// The device types the control point looks at and the media controller
// accepts, by prefix: one list for both, so they never disagree.
#pragma once

#include <algorithm>
#include <iterator>
#include <string_view>

#include "KSTNCommon/KSTNStringUtils.h"

namespace kst::upnp {

inline constexpr std::string_view kMediaRendererTypePrefix =
    "urn:schemas-upnp-org:device:MediaRenderer:";
inline constexpr std::string_view kRokuPlayerTypePrefix = "urn:roku-com:device:player";
inline constexpr std::string_view kDialDeviceTypePrefix = "urn:dial-multiscreen-org:device:dial";
inline constexpr std::string_view kDialServiceTypePrefix = "urn:dial-multiscreen-org:service:dial";
inline constexpr std::string_view kTvDeviceTypePrefix = "urn:schemas-upnp-org:device:tvdevice";

// Taken as they are, without a look at their services, and never subscribed to.
inline constexpr std::string_view kDirectDeviceTypePrefixes[] = {
    kRokuPlayerTypePrefix,
    kDialDeviceTypePrefix,
    kDialServiceTypePrefix,
    kTvDeviceTypePrefix,
};

inline bool IsMediaRendererType(std::string_view type) {
  return hasPrefix(type, kMediaRendererTypePrefix);
}
inline bool IsDirectDeviceType(std::string_view type) {
  return std::any_of(std::begin(kDirectDeviceTypePrefixes), std::end(kDirectDeviceTypePrefixes),
                     [&](std::string_view prefix) { return hasPrefix(type, prefix); });
}
inline bool IsDialDeviceType(std::string_view type) {
  return hasPrefix(type, kDialDeviceTypePrefix) || hasPrefix(type, kDialServiceTypePrefix);
}
// What the control point keeps: renderers and the direct types.
inline bool IsRendererLikeDeviceType(std::string_view type) {
  return IsMediaRendererType(type) || IsDirectDeviceType(type);
}

}  // namespace kst::upnp
