/*
 * Implements the screens' helpers: validating input, decoding string arrays and handing URLs to a
 * replaceable opener. The terms and privacy functions read their address from the settings and go
 * through openURL, which checks the syntax before calling the opener. The opener is shared state
 * behind a mutex, and until one is set openURL only prints an error.
 */
#include "KSTNCommon/KSTNTools.h"

#include <unicode/regex.h>

#include <boost/url/parse.hpp>
#include <cstdio>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "KSTNCommon/KSTNAppTools.h"
#include "platform/Settings.h"

namespace kst {

namespace {

std::mutex openerMutex;
KSTNTools::URLOpener opener;

void printLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Flushed at once so the line appears promptly even when standard output is a pipe.
  std::fflush(stdout);
}

}  // namespace

std::string KSTNTools::applicationName() {
  const auto name = KSTNAppTools::bundleName();
  return name ? *name : "Kestrovia";
}

std::optional<std::vector<std::string>> KSTNTools::decodeJSONStringArray(const std::string& text) {
  // Syntax errors, a non-array and a non-string element all end at the one message below. A single
  // bad element discards the whole result, while "[]" succeeds with an empty list.
  std::string problem;
  try {
    const auto json = nlohmann::json::parse(text);
    if (!json.is_array()) {
      problem = "not an array";
    } else {
      std::vector<std::string> out;
      for (const auto& v : json) {
        if (!v.is_string()) {
          problem = "an element is not a string";
          break;
        }
        out.push_back(v.get<std::string>());
      }
      if (problem.empty()) return out;
    }
  } catch (const nlohmann::json::exception& e) {
    problem = e.what();
  }
  printLine("Failed to decode the JSON array string: \"" + text + "\"  with ERROR: " + problem);
  return std::nullopt;
}

bool KSTNTools::isValidEmail(const std::string& text) {
  static const char* kPattern = "^.+@([A-Za-z0-9-]+\\.)+[A-Za-z]{2}[A-Za-z]*$";
  UErrorCode status = U_ZERO_ERROR;
  icu::RegexMatcher matcher(icu::UnicodeString(kPattern), 0, status);
  if (U_FAILURE(status)) return false;
  // Outside text: a bounded match, whatever the input does to the backtracking.
  matcher.setTimeLimit(100, status);
  // Kept in a named variable because the matcher refers to the string without copying it.
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
  matcher.reset(input);
  const bool matched = matcher.matches(status);
  return U_SUCCESS(status) && matched;
}

void KSTNTools::setURLOpener(URLOpener newOpener) {
  std::lock_guard lock(openerMutex);
  opener = std::move(newOpener);
}

void KSTNTools::openURL(const std::string& text) {
  // The grammar requires a scheme, so "example.com" alone is refused.
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    printLine("ERROR: Failed to convert string to URL: " + text);
    return;
  }
  URLOpener open;
  {
    std::lock_guard lock(openerMutex);
    // The copy lets the opener run without the lock, so it may call setURLOpener itself without
    // deadlocking.
    open = opener;
  }
  if (!open || !open(std::string(parsed->buffer())))
    printLine("ERROR: Failed to open the URL: " + std::string(parsed->buffer()));
}

void KSTNTools::openTermsOfUse() { openURL(Settings::standard().getString(kTermsOfUseURLKey)); }

void KSTNTools::openPrivacyPolicy() {
  openURL(Settings::standard().getString(kPrivacyPolicyURLKey));
}

std::string KSTNTools::systemProfileInfo() {
  return KSTNAppTools::systemProfileInfo().value_or("");
}

}  // namespace kst
