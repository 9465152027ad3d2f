// Static helpers of the application's screens: e-mail validation, opening
// URLs through the host, JSON string arrays and the system profile.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kst {

class KSTNTools {
 public:
  static constexpr const char* kTermsOfUseURLKey = "KSTNTermsOfUseURL";
  static constexpr const char* kPrivacyPolicyURLKey = "KSTNPrivacyPolicyURL";

  // The host's bundle name when it has one (an empty name stays empty), else "Kestrovia".
  static std::string applicationName();
  // A JSON array of strings; none (and a line on standard output) otherwise.
  static std::optional<std::vector<std::string>> decodeJSONStringArray(const std::string& text);
  // "^.+@([A-Za-z0-9-]+\.)+[A-Za-z]{2}[A-Za-z]*$" over the whole string, in ICU.
  static bool isValidEmail(const std::string& text);
  // Hands the URL to the host's opener; failures print a line on standard output.
  static void openURL(const std::string& text);
  static void openTermsOfUse();
  static void openPrivacyPolicy();
  // Empty when the profile cannot be read.
  static std::string systemProfileInfo();

  // The host's way of opening a URL (the desktop's browser); true when it did.
  using URLOpener = std::function<bool(const std::string& url)>;
  static void setURLOpener(URLOpener opener);
};

}  // namespace kst
