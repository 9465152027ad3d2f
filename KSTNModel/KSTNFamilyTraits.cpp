/*
 * Answers how a TV family is to be treated, from a constant table searched by alias. The lookup by
 * alias falls back to a row of defaults, and the driver choice builds on it, combining the row
 * with the renderer type. Whether a family is proxied is decided apart from the table, by looking
 * for marks inside the alias. Nothing here changes at run time, so no locking is needed.
 */
#include "KSTNModel/KSTNFamilyTraits.h"

#include <array>

#include "KSTNCommon/KSTNStringUtils.h"
#include "KSTNModel/KSTNPlayerPresentation.h"

namespace kst::family {

namespace {

using namespace aliases;  // NOLINT(google-build-using-namespace): the table reads as names

// Designated fields only where a row differs from the defaults.
constexpr std::array kRows = {
    Traits{.alias = kCast, .brandPage = "chromecast", .restartsPlayer = true, .castReceiver = true},
    Traits{.alias = kCastGoogle,
           .brandPage = "chromecast",
           .restartsPlayer = true,
           .castReceiver = true},
    Traits{.alias = kSonyTV,
           .brandPage = "sony",
           .twin = true,
           .restartsPlayer = true,
           .freshStreamPerConnection = true},
    Traits{.alias = kPhilipsTV, .brandPage = "philips", .seeks = false, .twin = true},
    Traits{.alias = kFireTV,
           .brandPage = "fire-tv",
           .restartsPlayer = true,
           .setURIThenPlay = true,
           .ownHLSPlayer = true},
    Traits{.alias = kFireTVFling, .brandPage = "fire-tv"},
    Traits{.alias = kFireTVDial, .brandPage = "fire-tv"},
    Traits{
        .alias = kFireTVOON, .brandPage = "fire-tv", .driver = keys::kFireTV, .liveAtOnce = true},
    Traits{.alias = kPanasonicTV,
           .brandPage = "panasonic",
           .twin = true,
           .freshStreamPerConnection = true},
    Traits{.alias = kLGDLNATV,
           .brandPage = "lg",
           .containers = Containers::kLG,
           .restartsPlayer = true,
           .freshStreamPerConnection = true},
    Traits{.alias = kLGTVNative,
           .brandPage = "lg",
           .driver = keys::kLG,
           .containers = Containers::kLG,
           .restartsPlayer = true,
           .liveAtOnce = true},
    Traits{.alias = kOONCMAFLG, .brandPage = "lg"},
    Traits{.alias = kOONTSLG, .brandPage = "lg"},
    Traits{.alias = kRoku, .brandPage = "roku", .restartsPlayer = true},
    Traits{.alias = kRokuManual, .brandPage = "roku"},
    Traits{.alias = kOONRoku, .brandPage = "roku"},
    Traits{.alias = kArcelik, .brandPage = "arcelik", .twin = true},
    Traits{.alias = kToshibaTV,
           .brandPage = "toshiba",
           .pausing = Pausing::kWhenStopped,
           .seekBar = false,
           .seeks = false,
           .twin = true},
    Traits{.alias = kTCLTV,
           .brandPage = "tcl",
           .pausing = Pausing::kNever,
           .seekBar = false,
           .seeks = false,
           .stopsByRemote = true,
           .twin = true},
    Traits{.alias = kHisenseTV, .brandPage = "hisense", .twin = true, .restartsPlayer = true},
    Traits{.alias = kSharpTV, .brandPage = "sharp", .twin = true},
    Traits{.alias = kAndroidTV,
           .brandPage = "android-tv",
           .restartsPlayer = true,
           .setURIThenPlay = true},
    Traits{.alias = kSamsungTV, .containers = Containers::kSamsung},
    Traits{.alias = kSamsungTVNative, .driver = keys::kSamsung, .containers = Containers::kSamsung},
    Traits{.alias = kSamsungTVNativeManual,
           .driver = keys::kSamsung,
           .containers = Containers::kSamsung},
};

// Has static storage like the rows, so the references handed out stay valid for the life of the
// process.
constexpr Traits kDefaults{};

// Parts of an alias (any case) that mark a family the server proxies.
constexpr std::array<std::string_view, 8> kProxiedFamilyMarks = {
    "SAMSUNG", "PANASONICTV", kIPIMediaRenderer, kSharpTV, kToshibaTV, kTCLTV, "SONYTV", kLGDLNATV};

}  // namespace

// The match is exact and case-sensitive, unlike needsProxyByName; an alias that merely contains a
// row's alias gets the defaults.
const Traits& of(std::string_view alias) {
  for (const auto& row : kRows)
    if (row.alias == alias) return row;
  return kDefaults;
}

// A missing alias is treated like an unknown one, so callers need not test for it.
const Traits& of(const std::optional<std::string>& alias) {
  return alias ? of(std::string_view(*alias)) : kDefaults;
}

// The order of the tests is the rule: Cast type, then the row's own driver, then the renderer
// type. A relay device with alias kFireTVOON therefore gets "firetv" and not "relay".
std::string_view driverKey(const std::optional<std::string>& alias, int32_t mrType) {
  // A Cast receiver is the Cast driver's whatever its alias.
  if (mrType == KSTNMediaRendererTypeCast) return keys::kCast;
  // A row may exist and still name no driver, as kFireTVDial's does; such an alias falls through
  // to the type, and as a receiver app it ends at the Samsung key.
  if (const auto key = of(alias).driver; !key.empty()) return key;
  switch (mrType) {
    case KSTNMediaRendererTypeRelay:
      return keys::kRelay;
    case KSTNMediaRendererTypeRoku:
      return keys::kRoku;
    // A receiver-app TV of no row of its own (a DIAL face) goes where Samsung's does.
    case KSTNMediaRendererTypeReceiverApp:
      return keys::kSamsung;
    // The empty key is a valid answer that callers must expect: no special driver applies.
    default:
      return {};
  }
}

// The span views the static table, so it may be kept, and its order is that of the rows.
std::span<const Traits> all() { return kRows; }

// The marks are a list of their own: adding a row to the table does not make its family proxied,
// and an alias without a row can still match here.
bool needsProxyByName(std::string_view alias) {
  for (const auto mark : kProxiedFamilyMarks)
    if (containsString(alias, mark, false)) return true;
  return false;
}

}  // namespace kst::family
