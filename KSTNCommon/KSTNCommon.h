// Class-method utilities of the casting library.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kst {

class KSTNCommon {
 public:
  // True when the variable is set to exactly "1" or "YES".
  static bool EnvironmentVariableEnabled(const char* name);
  // By the lower-cased path's suffix; "application/octet-stream" otherwise.
  static std::string GetMIMETypeForFileAtPath(std::string_view path);
  // HTTP date: "EEE, dd MMM y HH:mm:ss 'GMT'" in GMT, English names.
  static std::string dateAsString(std::chrono::system_clock::time_point date);
  // Logs "prefix\ntext"; bytes that are not UTF-8 print as "(null)".
  static void logDataContents(std::string_view data, std::string_view prefix);
  // Forwards an alert to the host's delegate.
  static void showAlertWithType(int type, const std::string& title, const std::string& message);

  static std::string GetFormattedTimeInterval(double seconds);
  static double GetTimeIntervalFromFormattedString(std::string_view text);
  static std::string DurationString(uint64_t seconds, int format = 0,
                                    std::string_view prefix = "Duration: ");
  static std::string BitsBytesToHumanReadable(int64_t amount, std::string_view unit);

  // The bundled resource "<name>.html" as text; none when missing.
  static std::optional<std::string> htmlStringForTemplateWithName(const std::string& name);
  // The "base" template with its one "%@" replaced by content.
  static std::string htmlWithContent(std::string_view content);

  static std::string GetDeviceIdentifier();
  static std::string GetDeviceName();
  static std::string GetShortDeviceName() { return "iPad"; }

  static std::filesystem::path GetAppDocumentsDirectory();
  static const std::filesystem::path& documentsDirectoryPath();
};

// Percent-encodes for a URL query: letters, digits and - . _ ~ ! $ & ' ( ) * + , ; = : @ / ? stay.
std::string KSTNURLQueryEncode(std::string_view s);

}  // namespace kst
