// Alias resolution: which renderer family a discovered device belongs to.
#include <algorithm>
#include <cctype>

#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNStringUtils.h"
#include "KSTNModel/KSTNRendererAliases.h"
#include "KSTNModel/KSTNRendererCapabilitiesManager.h"
#include "platform/StringFormat.h"

namespace kst {
namespace {

using String = std::optional<std::string>;

// The home pages and web address that these makers' renderers report in their descriptions.
constexpr const char* kHisenseURL = "http://www.hisense.com";
constexpr const char* kTCLURL = "http://www.tcl.com";
constexpr const char* kAccessURL = "http://www.access-company.com/";
constexpr const char* kAwoxURL = "http://www.awox.com";
constexpr const char* kMStarHost = "www.mstarsemi.com";
// Differs from kLGModelURL by the missing final slash. Both are compared exactly, each with its
// own field, so merging the two would stop one of the LG checks from matching.
constexpr const char* kLGManufacturerURL = "http://www.lge.com";
constexpr const char* kLGModelURL = "http://www.lge.com/";
constexpr const char* kSonyURL = "http://www.sony.net/";

// The aliases of the system's own Fire TV receivers, which keep their own.
constexpr std::string_view kOwnFireTVAliases[] = {aliases::kFireTV,   "FireTVTL", "FireTVKS",
                                                  "FireTVBR",         "FireTVCN", "FireTVFX",
                                                  aliases::kFireTVOON};

// A missing field equals nothing and contains nothing.
bool eq(const String& s, std::string_view v) { return s && *s == v; }
bool hasIgnoringCase(const String& s, std::string_view needle) {
  return s && containsString(*s, needle, false);
}
bool startsWith(const String& s, std::string_view prefix) { return s && hasPrefix(*s, prefix); }

// A missing field becomes an empty string, so callers can search the result without testing for
// none first. The cast to unsigned char is needed because std::toupper is undefined for negative
// char values.
std::string upperASCII(const String& s) {
  std::string out = s.value_or("");
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Supplies the model name that _aliasForRendererDevice hands to the pattern tables, replacing the
// reported one where other fields identify the maker better. Here the first match returns, unlike
// the fixed alias rules, where a later match wins. With no match the reported name comes back
// unchanged, possibly none.
std::optional<std::string> KSTNRendererCapabilitiesManager::modelNameForRendererDevice(
    const KSTNRendererDevice& device) const {
  const String modelDescription = device.modelDescription(), modelURL = device.modelURL(),
               manufacturer = device.manufacturer(), friendlyName = device.friendlyName();
  String modelName = device.modelName();  // not const: the last return moves it
  if (hasIgnoringCase(modelDescription, "PHILIPS") || hasIgnoringCase(modelURL, "PHILIPS") ||
      hasIgnoringCase(manufacturer, "PHILIPS"))
    return "NMR";
  if (hasIgnoringCase(modelDescription, "PANASONIC") || hasIgnoringCase(modelURL, "PANASONIC") ||
      hasIgnoringCase(manufacturer, "PANASONIC") || hasIgnoringCase(friendlyName, "PANASONIC"))
    return "Panasonic VIErA";
  // The comparison is exact, so a manufacturer of "ACCESS CO., LTD." does not match here.
  if (eq(modelName, "-") && eq(manufacturer, "ACCESS CO.")) return "Panasonic VIErA";
  if (eq(modelName, "SmartTV") && eq(modelURL, kMStarHost)) return "Panasonic VIErA";
  const std::string upperName = upperASCII(friendlyName);
  if (upperName.find("TPVISION") != std::string::npos) return "NMR";
  // Philips model numbers such as "55PUS7805/12" in the name.
  if (friendlyName && firstRegexMatchingString({"[0-9]{2}[A-Z]{3}[0-9]{4}/[0-9]{2}"}, upperName))
    return "NMR";
  if ((!modelName || modelName->empty()) &&
      (hasIgnoringCase(friendlyName, "PHILIPS TV") || hasIgnoringCase(friendlyName, "TV PHILIPS")))
    return "NMR";
  // Stands before the general PHILIPS test, so a name that starts with SHARPTV and also contains
  // PHILIPS still gets the AQUOS model.
  if (startsWith(modelName, "NFLC SDK") && startsWith(friendlyName, "SHARPTV"))
    return "AQUOS LC-99Z";
  if (upperName.find("PHILIPS") != std::string::npos) return "NMR";
  return modelName;
}

// Works in stages: an alias already valid is kept, then the fixed rules run, then the pattern
// tables, then loose maker checks. Matches of the fixed rules are written to the device, while
// answers of the last two stages are only returned, so the caller must store them.
std::optional<std::string> KSTNRendererCapabilitiesManager::_aliasForRendererDevice(
    KSTNRendererDevice& device) {
  String alias = device.alias();
  const auto valid = validAliasses();
  // An alias outside validAliasses() does not stop here: it goes through the rules below, which
  // may replace it.
  if (alias && std::find(valid.begin(), valid.end(), *alias) != valid.end()) return alias;

  const String manufacturer = device.manufacturer(), manufacturerURL = device.manufacturerURL(),
               modelName = device.modelName(), modelNumber = device.modelNumber(),
               modelURL = device.modelURL(), modelDescription = device.modelDescription(),
               friendlyName = device.friendlyName();
  // Every fixed rule is evaluated; each match stores its alias at once, so a later one wins.
  auto assign = [&](std::string_view a) {
    // The local copy and the device must change together, since later rules test the local alias
    // to decide whether they apply.
    alias = std::string(a);
    device.setAlias(alias);
  };

  // Applies when there is no alias or one outside kOwnFireTVAliases; the listed Fire TV aliases
  // are left alone.
  if (eq(manufacturer, "Kestrovia BV") &&
      !(alias && std::find(std::begin(kOwnFireTVAliases), std::end(kOwnFireTVAliases), *alias) !=
                     std::end(kOwnFireTVAliases)))
    assign(aliases::kAndroidTV);
  if (eq(alias, aliases::kCast) && eq(manufacturer, "Google Inc.")) assign(aliases::kCastGoogle);
  // Some of these names are generic, so the maker rules must stay below to override them. A device
  // with friendly name "Smart TV" and manufacturer "TCL" is first stored as Hisense and then as
  // TCL.
  if (eq(modelName, "HisenseRenderer") || eq(manufacturer, "Hisense") ||
      eq(manufacturerURL, kHisenseURL) || eq(modelURL, kHisenseURL) || eq(modelName, "Renderer") ||
      eq(friendlyName, "Smart TV") || eq(modelName, "TVRenderer") ||
      (eq(friendlyName, "Living Room TV") && eq(modelName, "") && eq(modelNumber, "") &&
       eq(manufacturer, "")))
    assign(aliases::kHisenseTV);
  if (eq(modelName, "TCL Media Renderer") || eq(manufacturer, "TCL") ||
      eq(manufacturerURL, kTCLURL) || eq(modelURL, kTCLURL) ||
      (eq(modelName, "NFLC SDK v1.5") && eq(manufacturer, "ACCESS CO., LTD.")) ||
      eq(manufacturer, "Novatek"))
    assign(aliases::kTCLTV);
  // The ACCESS fields count only when all five agree, while a Toshiba name or manufacturer is
  // enough by itself.
  if ((eq(manufacturer, "ACCESS CO., LTD.") && eq(manufacturerURL, kAccessURL) &&
       eq(modelURL, kAccessURL) && eq(modelDescription, "IPI Media Renderer") &&
       eq(modelName, "-")) ||
      hasIgnoringCase(friendlyName, "TOSHIBA") || hasIgnoringCase(modelName, "Toshiba") ||
      eq(manufacturer, "TOSHIBA"))
    assign(aliases::kToshibaTV);
  // A mediaCTRL device with PHILIPS in its friendly name is left out here, so that
  // modelNameForRendererDevice can turn it into "NMR" if no other rule matches.
  if (upperASCII(friendlyName).find("PHILIPS") == std::string::npos && eq(modelName, "mediaCTRL") &&
      eq(modelURL, kAwoxURL))
    assign(aliases::kArcelik);
  if (eq(manufacturerURL, kMStarHost) && eq(modelURL, kMStarHost)) assign(aliases::kSharpTV);
  // A device already marked kLGTVNative keeps that alias, although its LG fields would match.
  if ((eq(manufacturerURL, kLGManufacturerURL) || eq(modelURL, kLGModelURL) ||
       eq(manufacturer, "LG Electronics")) &&
      !eq(alias, aliases::kLGTVNative))
    assign(aliases::kLGDLNATV);
  if (eq(manufacturerURL, kSonyURL) || eq(manufacturer, "Sony Corporation"))
    assign(aliases::kSonyTV);
  // This rule and the next are guesses from weak evidence, so they run only while no alias is set.
  if (!alias && eq(manufacturer, "Smart TV") && eq(modelDescription, "Smart TV") &&
      eq(modelName, "Smart TV"))
    assign(aliases::kPhilipsTV);
  if (!alias && hasIgnoringCase(friendlyName, "OLED")) {
    // Looks after the first "OLED" in upper case only; other spellings match nothing here.
    const size_t at = friendlyName->find("OLED");
    // Skips the four letters of "OLED" and needs a slash somewhere after them. In "55OLED806/12"
    // the match is at 2, the search starts at 6 and finds the slash at 9; "TV/OLED" has none after
    // it and fails.
    if (at != std::string::npos && friendlyName->find('/', at + 4) != std::string::npos)
      assign(aliases::kPhilipsTV);
  }
  // Also returns an alias the device came with that is not in validAliasses(), if no rule replaced
  // it.
  if (alias) return alias;

  // The pattern tables only answer; isMediaRendererSupported stores.
  if (const String model = modelNameForRendererDevice(device)) {
    // The model may be the substitute name, but the manufacturer is passed as reported.
    if (auto fromPatterns = aliasFromPatterns(*model, manufacturer)) return fromPatterns;
  }

  // Last resort when the patterns gave no answer. These checks look for a maker's name anywhere in
  // the field, so they are looser than the exact rules above.
  if (hasIgnoringCase(manufacturer, "Panasonic") || hasIgnoringCase(friendlyName, "Panasonic"))
    return std::string(aliases::kPanasonicTV);
  if (hasIgnoringCase(manufacturer, "SAMSUNGTV")) return std::string(aliases::kSamsungTV);
  if (hasIgnoringCase(manufacturer, "Sony")) return std::string(aliases::kSonyTV);
  if (eq(modelDescription, "IPI Media Renderer")) return std::string(aliases::kIPIMediaRenderer);
  return std::nullopt;
}

// Not a pure query: a matching fixed rule changes the device's alias. The result is not checked
// against supportedAliases().
std::optional<std::string> KSTNRendererCapabilitiesManager::resolvedAlias(
    KSTNRendererDevice& device) {
  return _aliasForRendererDevice(device);
}

// Resolves the alias, stores it whichever stage found it, and then applies the supportedAliases()
// filter. The alias stays on the device even when the answer is false.
bool KSTNRendererCapabilitiesManager::isMediaRendererSupported(KSTNRendererDevice& device) {
  const String alias = _aliasForRendererDevice(device);
  device.setAlias(alias);
  KSTNLog(this, "isMediaRendererSupported alias returned : \"" + device.alias().value_or("(null)") +
                    "\" ");
  if (!alias) return false;
  const auto filter = supportedAliases();
  // An empty filter accepts every device that has an alias.
  return filter.empty() || std::find(filter.begin(), filter.end(), *alias) != filter.end();
}

void KSTNRendererCapabilitiesManager::reportUnsupportedMediaRenderer(
    const KSTNRendererDevice& device) {
  auto s = [](const String& v) { return v.value_or("(null)"); };
  // The temporary strings behind the c_str() pointers live until the end of this full statement,
  // so they outlast the strprintf call.
  const std::string line = strprintf(
      "Ignoring unsupported Media Renderer (friendly name = %s, model name = %s, model number = "
      "%s, manufacturer = "
      "%s, model URL = %s)",
      s(device.friendlyName()).c_str(), s(device.modelName()).c_str(),
      s(device.modelNumber()).c_str(), s(device.manufacturer()).c_str(),
      s(device.modelURL()).c_str());
  KSTNLogRemote(LogSender::forClass("KSTNRendererCapabilitiesManager"), line, false,
                "UNSUPPORTED_DEVICE");
}

}  // namespace kst
