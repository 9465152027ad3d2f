/*
 * Gathers independent helpers: formatting times, sizes and dates, choosing MIME types, filling
 * HTML templates, naming the device and passing alerts to the host. The one piece of changing
 * state is the delegate, held weakly behind a mutex, so the host keeps ownership and must register
 * it before alerts can arrive. The rest work from their arguments or from the environment, the
 * bundle and the system. The documents path and the device name table are built once, on first
 * use.
 */
#include "KSTNCommon/KSTNCommon.h"

#include <sys/utsname.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNResourceManager.h"
#include "KSTNCommon/KSTNStringUtils.h"
#include "KSTNCommon/KestroviaDelegate.h"
#include "platform/Paths.h"
#include "platform/StringFormat.h"

namespace kst {
namespace {

// Guards gDelegate, because one weak_ptr object may not be assigned and locked by two threads at
// the same time.
std::mutex gDelegateMutex;
std::weak_ptr<KestroviaDelegate> gDelegate;

}  // namespace

// Hands out a strong reference, so the delegate stays alive while the caller uses it even if the
// host lets go meanwhile. Null when none was set or it is already gone. The mutex is released on
// return, so a delegate may call setLibraryDelegate from a callback without deadlock.
std::shared_ptr<KestroviaDelegate> libraryDelegate() {
  std::lock_guard lock(gDelegateMutex);
  return gDelegate.lock();
}

void setLibraryDelegate(std::weak_ptr<KestroviaDelegate> delegate) {
  std::lock_guard lock(gDelegateMutex);
  gDelegate = std::move(delegate);
}

bool KSTNCommon::EnvironmentVariableEnabled(const char* name) {
  const char* v = std::getenv(name);
  return v && (std::strcmp(v, "1") == 0 || std::strcmp(v, "YES") == 0);
}

std::string KSTNCommon::GetMIMETypeForFileAtPath(std::string_view path) {
  // Suffixes include the dot and the first match wins: "Clip.MP4" gives "video/mp4", while
  // "clipmp4" falls through to the default.
  static const std::pair<const char*, const char*> kTable[] = {
      {".jpg", "image/jpeg"},      {".png", "image/png"}, {".mp3", "audio/mpeg"},
      {".m4a", "audio/mp4a-latm"}, {".m4v", "video/mp4"}, {".mp4", "video/mp4"},
      {".mov", "video/quicktime"}, {".avi", "video/avi"}, {".mkv", "video/x-matroska"},
      {".wmv", "video/x-ms-wmv"},
  };
  const std::string lower = toLowerASCII(path);
  for (const auto& [suffix, type] : kTable)
    if (hasSuffix(lower, suffix)) return type;
  return "application/octet-stream";
}

std::string KSTNCommon::dateAsString(std::chrono::system_clock::time_point date) {
  // Spelled out here because strftime would take the names from the process locale, and an HTTP
  // date must be English.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t t = std::chrono::system_clock::to_time_t(date);
  tm g{};
  gmtime_r(&t, &g);
  return strprintf("%s, %02d %s %d %02d:%02d:%02d GMT", kDays[g.tm_wday], g.tm_mday,
                   kMonths[g.tm_mon], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
}

void KSTNCommon::logDataContents(std::string_view data, std::string_view prefix) {
  KSTNLog(
      LogSender::forClass("KSTNCommon"),
      std::string(prefix) + "\n" + (isValidUTF8(data) ? std::string(data) : std::string("(null)")));
}

void KSTNCommon::showAlertWithType(int type, const std::string& title, const std::string& message) {
  auto delegate = libraryDelegate();
  if (!delegate) return;
  // Only an answer of true ends the matter here. No answer at all goes on to alertFromSDK just as
  // false does.
  if (auto shown = delegate->showSDKAlertForType(type)) {
    if (*shown) return;
    // Answered NO: the host wants the alert text as well.
  }
  delegate->alertFromSDK(title, message, type);
}

// The sign is kept apart because x is the magnitude, cut to whole seconds: -75.9 gives "-1:15".
// Larger units appear only when reached: 3661 gives "1:01:01" and 90061 gives "1d 1:01:01".
std::string KSTNCommon::GetFormattedTimeInterval(double seconds) {
  const char* sign = seconds < 0 ? "-" : "";
  const int64_t x = static_cast<int64_t>(std::fabs(seconds));
  const int s = static_cast<int>(x % 60), m = static_cast<int>(x / 60 % 60),
            h = static_cast<int>(x / 3600 % 24);
  if (x < 60) return strprintf("%s0:%.2d", sign, s);
  if (x < 3600) return strprintf("%s%d:%.2d", sign, static_cast<int>(x / 60), s);
  if (x < 86400) return strprintf("%s%d:%.2d:%.2d", sign, static_cast<int>(x / 3600), m, s);
  return strprintf("%s%dd %d:%.2d:%.2d", sign, static_cast<int>(x / 86400), h, m, s);
}

// Colons become blanks so that one sscanf reads the three fields: "1:02:03" gives 3723. With fewer
// than three numbers the result is 0, which a caller cannot tell from a zero time.
double KSTNCommon::GetTimeIntervalFromFormattedString(std::string_view text) {
  std::string t(text);
  for (char& c : t)
    if (c == ':') c = ' ';
  int h = 0, m = 0, s = 0;
  if (std::sscanf(t.c_str(), "%d %d %d", &h, &m, &s) != 3) return 0;
  return h * 3600.0 + m * 60.0 + s;
}

std::string KSTNCommon::DurationString(uint64_t seconds, int format, std::string_view prefix) {
  const unsigned long h = seconds / 3600, m = seconds % 3600 / 60, s = seconds % 60;
  // Format 0 is clock style and ignores the prefix: 3725 gives "1:02:05". Other formats spell the
  // units out and leave out leading zero units: 125 gives the prefix and "2 min. 5 sec.".
  if (format == 0)
    return h > 0 ? strprintf("%lu:%.2lu:%.2lu", h, m, s) : strprintf("%lu:%.2lu", m, s);
  const std::string p(prefix);
  if (h > 0) return strprintf("%s%lu h. %lu min. %lu sec.", p.c_str(), h, m, s);
  if (m > 0) return strprintf("%s%lu min. %lu sec.", p.c_str(), m, s);
  return strprintf("%s%lu sec.", p.c_str(), s);
}

std::string KSTNCommon::BitsBytesToHumanReadable(int64_t amount, std::string_view unit) {
  static constexpr const char* kPrefixes[] = {"", "K", "M", "G", "T", "P", "E", "Z", "Y"};
  double v = static_cast<double>(amount);
  int i = 0;
  // 1536 with unit "B" is divided once and gives "1.50KB". The bound of 8 keeps i inside
  // kPrefixes. Negative amounts fail the test at once and print unscaled.
  while (v >= 1024 && i < 8) {
    v /= 1024;
    ++i;
  }
  return strprintf("%.2f%s%s", v, kPrefixes[i], std::string(unit).c_str());
}

std::optional<std::string> KSTNCommon::htmlStringForTemplateWithName(const std::string& name) {
  auto path = KSTNResourceManager::requiredBundledResource(name, "html");
  if (!path) return std::nullopt;
  return paths::readFile(*path);
}

// When the template is missing, the bare placeholder stands in for it, so the result is the
// content alone. The search is over before the content goes in, so a "%@" inside the content is
// left as it is.
std::string KSTNCommon::htmlWithContent(std::string_view content) {
  // The placeholder is replaced, never used as a format: content may hold "%".
  std::string base = htmlStringForTemplateWithName("base").value_or("%@");
  if (auto at = base.find("%@"); at != std::string::npos) base.replace(at, 2, content);
  return base;
}

std::string KSTNCommon::GetDeviceIdentifier() {
  // Zeroed first, so a failing uname leaves an empty string rather than stray bytes.
  utsname u{};
  uname(&u);
  return u.machine;
}

std::string KSTNCommon::GetDeviceName() {
  static const std::map<std::string, std::string> kNames = {
      {"iPhone1,1", "iPhone"},
      {"iPhone1,2", "iPhone 3G"},
      {"iPhone2,1", "iPhone 3GS"},
      {"iPhone3,1", "iPhone 4"},
      {"iPhone4,1", "iPhone 4s"},
      {"iPad1,1", "iPad"},
      {"iPad2,1", "iPad 2"},
      {"iPad2,2", "iPad 2"},
      {"iPad3,1", "iPad"},
      {"iPad3,2", "iPad"},
      {"iPad3,3", "iPad"},
      {"iPod1,1", "iPod Touch (1st generation)"},
      {"iPod2,1", "iPod Touch (2nd generation)"},
      {"iPod3,1", "iPod Touch (3rd generation)"},
      {"iPod4,1", "iPod Touch (4th generation)"},
      {"i386", "iPhone Simulator"},
  };
  const std::string id = GetDeviceIdentifier();
  // A model not in the table is reported by its raw identifier.
  auto it = kNames.find(id);
  return it == kNames.end() ? id : it->second;
}

std::filesystem::path KSTNCommon::GetAppDocumentsDirectory() { return paths::documentsDirectory(); }

// Resolved on the first call and kept, whereas GetAppDocumentsDirectory asks again each time.
const std::filesystem::path& KSTNCommon::documentsDirectoryPath() {
  static const std::filesystem::path cached = paths::documentsDirectory();
  return cached;
}

// "&", "=" and "+" stay, so separators in a query already put together keep their meaning.
std::string KSTNURLQueryEncode(std::string_view s) {
  return percentEncodeKeeping(s, "-._~!$&'()*+,;=:@/?");
}

}  // namespace kst
