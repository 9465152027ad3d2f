// The bulletin check: at most one page a day from the maker's bulletin feed
// (the setting "bulletinFeedURL", https only; empty: off), shown in the panel.
// GUI thread: checkForBulletin and the switch to the page; the download and
// the rules run off it (HttpClient's worker pool). One check runs at a time.
#pragma once

#include <QObject>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kst::app {

class BulletinChecker {
 public:
  static constexpr const char* kFeedURLKey = "bulletinFeedURL";
  static constexpr const char* kLastShownKey = "lastShownBulletinDate";  // Unix seconds
  static constexpr const char* kAlreadyShownKey = "alreadyShownBulletins";
  static constexpr int64_t kTimeoutMs = 60'000;

  // What the rules read of the system; tests give their own.
  struct Inputs {
    std::function<int64_t()> nowMs;  // Unix time
    std::string timeZone;            // IANA name
    std::vector<std::string> languages;
    std::string systemVersion;  // as AppDelegate::macOSVersion gives it
    std::optional<std::string> bundleIdentifier;
  };
  static Inputs systemInputs();
  static void setInputsForTesting(std::optional<Inputs> inputs);

  // screen: the navigator. stillIdle: asked on the GUI thread just before the
  // page would show (the engine idle and no file playing); without it, the
  // page shows only while the navigator still shows the main screen.
  static void checkForBulletin(QObject* screen, std::function<bool()> stillIdle = nullptr);
  static bool isChecking();

  // The feed URL with its cache-defeating "nocache" parameter (whole seconds
  // since 2001-01-01 UTC), any query it has kept; none for a non-https URL.
  static std::optional<std::string> requestURL(const std::string& feedURL, int64_t nowMs);
  // Records the showing: the date, and a one-time bulletin's identifier.
  static void markBulletinShown(const nlohmann::json& bulletin, int64_t nowMs);
};

}  // namespace kst::app
