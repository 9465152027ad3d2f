// Our software updater: reads the update feed (app/feeds/Appcast.h) and tells
// its delegate each step of the update cycle, in the shape of the update
// frameworks' delegates. It only announces: the release page is where the
// user goes; the package manager installs.
//
// Checks: scheduled 60 s after start(), then 24 h after each scheduled check
// ends, on MainQueue timers (so the injected clock drives them); or asked for
// by the user, whose check ends in the `show` callback. One fetch at a time,
// off the main queue (HttpClient::performAsync). Main queue only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/feeds/Appcast.h"
#include "platform/Clock.h"
#include "platform/Executor.h"
#include "platform/HttpClient.h"
#include "platform/Result.h"

namespace kst::app {

class AppcastChecker;

class AppcastCheckerDelegate {
 public:
  enum class CheckKind { scheduled, userInitiated };
  enum class UserChoice : long { skip = 0, install = 1, dismiss = 2 };

  virtual ~AppcastCheckerDelegate() = default;
  // The feed's address as configured now (empty: updates off); quiet.
  virtual std::string currentFeedURL() = 0;
  // The feed's address, asked once before every fetch.
  virtual std::string feedURLString(AppcastChecker& checker) {
    (void)checker;
    return currentFeedURL();
  }
  // The fetch's outcome (ok: the feed was read).
  virtual void didFetchFeed(const std::string& url, bool ok) { (void)url, (void)ok; }
  virtual void didFinishLoadingAppcast(const feeds::Appcast& appcast) { (void)appcast; }
  virtual void didFindValidUpdate(const feeds::AppcastItem& item) { (void)item; }
  virtual void didNotFindUpdate(const std::optional<Error>& error) { (void)error; }
  virtual void userDidMakeChoice(UserChoice choice, const feeds::AppcastItem& item,
                                 CheckKind state) {
    (void)choice, (void)item, (void)state;
  }
  virtual void willScheduleUpdateCheckAfterDelay(double seconds) { (void)seconds; }
  virtual void willNotScheduleUpdateCheck() {}
  virtual void didAbortWithError(const Error& error) { (void)error; }
  virtual void didFinishUpdateCycle(CheckKind kind, const std::optional<Error>& error) {
    (void)kind, (void)error;
  }
  virtual bool supportsGentleScheduledUpdateReminders() { return false; }
  // Whether a scheduled check's find is shown by the checker's own interface.
  virtual bool standardUserDriverShouldHandleShowingScheduledUpdate(const feeds::AppcastItem& item,
                                                                    bool immediateFocus) {
    (void)item, (void)immediateFocus;
    return true;
  }
};

class AppcastChecker {
 public:
  static constexpr int64_t kFirstCheckDelayNs = 60 * kNsPerSec;
  static constexpr int64_t kCheckIntervalNs = 24 * 3600 * kNsPerSec;
  static constexpr int64_t kTimeoutMs = 60'000;
  static constexpr const char* kErrorDomain = "Updater";

  // What a user-initiated check ends in.
  struct Outcome {
    enum class Kind { update, upToDate, error };
    Kind kind = Kind::error;
    feeds::AppcastItem item;  // update
    std::string error;        // error
  };

  // delegate: outlives the checker. currentBuild: ours, as the feed's builds read.
  AppcastChecker(AppcastCheckerDelegate& delegate, std::string currentBuild);
  ~AppcastChecker();
  AppcastChecker(const AppcastChecker&) = delete;
  AppcastChecker& operator=(const AppcastChecker&) = delete;

  // Schedules the first check, when the feed's address is set and https.
  void start();
  // A check the user asked for; `show` gets its outcome on the main queue.
  void checkForUpdates(std::function<void(const Outcome&)> show);
  // The user's answer to a shown update.
  void userMadeChoice(AppcastCheckerDelegate::UserChoice choice, const feeds::AppcastItem& item);
  bool isChecking() const { return checking_; }
  // Whether the delegate names an https feed (updates on).
  bool hasUsableFeed();

 private:
  void check(AppcastCheckerDelegate::CheckKind kind);
  void finishCycle(AppcastCheckerDelegate::CheckKind kind, const std::optional<Error>& error,
                   const Outcome& outcome);
  void handle(AppcastCheckerDelegate::CheckKind kind, const std::string& url,
              Result<HttpResponse> result);
  void scheduleAfter(int64_t delayNs);
  static Error notHttps(const std::string& url);

  AppcastCheckerDelegate& delegate_;
  std::string currentBuild_;
  bool checking_ = false;
  std::function<void(const Outcome&)> show_;  // a user's check waiting for its outcome
  TimerHandle timer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kst::app
