// The updater's delegate: supplies the feed's address (the setting
// "appcastURL"; empty: updates off), logs each step of the update cycle and
// raises AppDelegate's isUpdateAvailable when a newer build is announced.
// Main queue only; one per process, kept by the application delegate.
#pragma once

#include <string>

#include "app/AppcastChecker.h"

namespace kst::app {

class SoftwareUpdateDelegate : public AppcastCheckerDelegate {
 public:
  static constexpr const char* kFeedURLKey = "appcastURL";

  std::string currentFeedURL() override;
  std::string feedURLString(AppcastChecker& checker) override;
  void didFetchFeed(const std::string& url, bool ok) override;
  void didFinishLoadingAppcast(const feeds::Appcast& appcast) override;
  void didFindValidUpdate(const feeds::AppcastItem& item) override;
  void didNotFindUpdate(const std::optional<Error>& error) override;
  void userDidMakeChoice(UserChoice choice, const feeds::AppcastItem& item,
                         CheckKind state) override;
  void willScheduleUpdateCheckAfterDelay(double seconds) override;
  void willNotScheduleUpdateCheck() override;
  void didAbortWithError(const Error& error) override;
  void didFinishUpdateCycle(CheckKind kind, const std::optional<Error>& error) override;
  bool supportsGentleScheduledUpdateReminders() override { return true; }
  // Scheduled finds are announced through isUpdateAvailable, not shown.
  bool standardUserDriverShouldHandleShowingScheduledUpdate(const feeds::AppcastItem&,
                                                            bool) override {
    return false;
  }

  // "<name> <version> (<build>)  |  <system>  |  update version = <display> (<build>)"
  static std::string updateDescription(const feeds::AppcastItem& item);
  static std::string describe(const feeds::AppcastItem& item);
  static std::string describe(const Error& error);

 private:
  void log(const std::string& callback, const std::string& tail);
};

}  // namespace kst::app
