// The renderer families' aliases, as the capability list and alias resolution
// name them, and the groups of them that the engine and the server treat
// alike. Code compares an alias against these, never against a literal: a new
// TV family adds its alias here, then its row in KSTNFamilyTraits, its rows in
// the capability list, VideoSettings' alias rules and DMRManager's codec rules.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace kst::aliases {

inline constexpr std::string_view kSamsungTV = "SamsungTV";
inline constexpr std::string_view kSamsungTVNative = "SamsungTVNative";
inline constexpr std::string_view kSamsungTVNativeManual = "SamsungTVNative_Manual";
inline constexpr std::string_view kOONSamsung = "OONSamsung";
inline constexpr std::string_view kLGDLNATV = "LGDLNATV";
inline constexpr std::string_view kLGTVNative = "LGTVNative";
inline constexpr std::string_view kOONCMAFLG = "OONCMAFLG";
inline constexpr std::string_view kOONTSLG = "OONTSLG";
inline constexpr std::string_view kOONTS = "OONTS";
inline constexpr std::string_view kOONRoku = "OONRoku";
inline constexpr std::string_view kSonyTV = "SonyTV";
inline constexpr std::string_view kPhilipsTV = "PhilipsTV";
inline constexpr std::string_view kPanasonicTV = "PanasonicTV";
inline constexpr std::string_view kAndroidTV = "ANDROIDTV";
inline constexpr std::string_view kHisenseTV = "HisenseTV";
inline constexpr std::string_view kTCLTV = "TCLTV";
inline constexpr std::string_view kSharpTV = "SharpTV";
inline constexpr std::string_view kToshibaTV = "ToshibaTV";
inline constexpr std::string_view kArcelik = "ARCELIK";
inline constexpr std::string_view kIPIMediaRenderer = "IPIMediaRenderer";
inline constexpr std::string_view kRoku = "ROKU";
inline constexpr std::string_view kRokuManual = "ROKU_Manual";
inline constexpr std::string_view kFireTV = "FireTV";
inline constexpr std::string_view kFireTVOON = "FireTVOON";
inline constexpr std::string_view kFireTVFling = "FireTVFling";
inline constexpr std::string_view kFireTVDial = "FIRETVDIAL";
inline constexpr std::string_view kDial = "DIAL";
inline constexpr std::string_view kCast = "CAST";
inline constexpr std::string_view kCastGoogle = "CASTGoogle";

inline bool isOneOf(std::string_view alias, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names)
    if (alias == name) return true;
  return false;
}
inline bool isOneOf(const std::string& alias, std::initializer_list<std::string_view> names) {
  return isOneOf(std::string_view(alias), names);
}
// No alias is one of none.
inline bool isOneOf(const std::optional<std::string>& alias,
                    std::initializer_list<std::string_view> names) {
  return alias && isOneOf(std::string_view(*alias), names);
}

// Samsung's own TV app (Tizen), found or entered by hand, and its relay form.
inline bool isSamsungNative(std::string_view alias) {
  return isOneOf(alias, {kSamsungTVNative, kSamsungTVNativeManual, kOONSamsung});
}
// Samsung TVs of either kind, without the relay.
inline bool isSamsungTV(std::string_view alias) {
  return isOneOf(alias, {kSamsungTV, kSamsungTVNative, kSamsungTVNativeManual});
}
// LG's own TV app taking CMAF, and its relay form.
inline bool isLGCMAF(std::string_view alias) { return isOneOf(alias, {kLGTVNative, kOONCMAFLG}); }

}  // namespace kst::aliases
