/*
 * Returns fixed receiver identifiers as string literals; no getter looks at the matching support
 * switch, so an identifier is answered even for a receiver family that Features.h reports as off.
 */
#include "engine/Features.h"

namespace kst {

// Identifiers of the receiver apps this system is deployed with.
std::string Features::rokuAppID() const { return "718204"; }
std::string Features::CCAppID() const { return "5C3F1A7E"; }
std::string Features::LGNativeID() const { return "com.kestrovia.receiver"; }
std::string Features::SamsungNativeID() const { return "KstRcv0417.KestroviaReceiver"; }
std::string Features::SamsungNativeIDWAS() const { return "3202411029931"; }
std::string Features::FireTVDialID() const { return "com.kestrovia.receiver"; }
std::string Features::FireTVFlingPackageName() const { return "com.kestrovia.firetv.receiver"; }
std::string Features::FireTVFlingASIN() const { return "B0KSTRV001"; }

}  // namespace kst
