/*
 * Answers the update checker's callbacks, mostly by writing a log line that carries the callback's
 * name and its details. Two of them do more: feedURLString hands out the feed address from the
 * settings, and didFindValidUpdate raises the application delegate's update flag. The class keeps
 * no state of its own, so the callbacks depend on no earlier call.
 */
#include "app/SoftwareUpdateDelegate.h"

#include "KSTNCommon/AppDelegate.h"
#include "KSTNCommon/BundleInfo.h"
#include "KSTNCommon/KSTNLog.h"
#include "app/AppController.h"
#include "app/AppDelegate.h"
#include "platform/Settings.h"
#include "platform/StringFormat.h"

namespace kst::app {
namespace {

std::string inQuotes(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

void SoftwareUpdateDelegate::log(const std::string& callback, const std::string& tail) {
  KSTNLog(this, "Updater " + callback + tail);
}

std::string SoftwareUpdateDelegate::describe(const feeds::AppcastItem& item) {
  return "<AppcastItem " + item.displayVersion + " (" + item.build + ") " + item.link + ">";
}

std::string SoftwareUpdateDelegate::describe(const Error& error) { return error.describe(); }

// Read from the settings at each call, so a changed address is seen without building a new
// delegate.
std::string SoftwareUpdateDelegate::currentFeedURL() {
  return Settings::standard().getString(kFeedURLKey);
}

// Same address as currentFeedURL, but logged on the way out. An empty one returns early and leaves
// no trace in the log.
std::string SoftwareUpdateDelegate::feedURLString(AppcastChecker&) {
  std::string url = currentFeedURL();
  if (url.empty()) return url;
  KSTNLog(this, "Set the app cast URL: " + inQuotes(url));
  log("feedURLStringForUpdater:", " returns the feed URL: " + inQuotes(url));
  return url;
}

// The verdict is the caller's: this only turns ok into one of two log lines and does not look at
// the address itself.
void SoftwareUpdateDelegate::didFetchFeed(const std::string& url, bool ok) {
  if (ok)
    KSTNLog(this, "Verified HTTPS app cast URL: " + inQuotes(url));
  else
    KSTNLog(this, "WARNING:  Cannot retrieve the app cast file with HTTPS: " + inQuotes(url));
}

void SoftwareUpdateDelegate::didFinishLoadingAppcast(const feeds::Appcast& appcast) {
  log("updater:didFinishLoadingAppcast:",
      ":  appcast = <Appcast items = " + std::to_string(appcast.items.size()) +
          ", skipped = " + std::to_string(appcast.skippedItems) + ">");
}

std::string SoftwareUpdateDelegate::updateDescription(const feeds::AppcastItem& item) {
  std::string text = kst::AppDelegate::applicationName() + " " + BundleInfo::kShortVersion + " (" +
                     BundleInfo::kVersion + ")";
  const std::string system = kst::AppDelegate::macOSVersion();
  // Without a system text its separator goes too, so the line never shows an empty column between
  // the application and the update version.
  if (!system.empty()) text += "  |  " + system;
  text += "  |  update version = " + item.displayVersion + " (" + item.build + ")";
  return text;
}

void SoftwareUpdateDelegate::didFindValidUpdate(const feeds::AppcastItem& item) {
  log("updater:didFindValidUpdate:", ":  " + updateDescription(item));
  // The delegate can be null, in which case the find is logged but no flag is raised.
  if (AppDelegate* delegate = AppController::shared().appDelegate())
    delegate->setIsUpdateAvailable(true);
}

void SoftwareUpdateDelegate::didNotFindUpdate(const std::optional<Error>& error) {
  if (error)
    log("updaterDidNotFindUpdate:error:", " :  ERROR:  " + describe(*error));
  else
    log("updaterDidNotFindUpdate:", " :  ERROR");
}

// The choice is logged as its number, cast to long to match %ld. The string behind c_str() lives
// until the whole call ends, so passing it straight from describe is fine.
void SoftwareUpdateDelegate::userDidMakeChoice(UserChoice choice, const feeds::AppcastItem& item,
                                               CheckKind state) {
  log("updater:userDidMakeChoice:forUpdate:state:",
      strprintf(":  choice = %ld, updateItem = %s, state = %s", static_cast<long>(choice),
                describe(item).c_str(),
                state == CheckKind::userInitiated ? "<userInitiated>" : "<scheduled>"));
}

void SoftwareUpdateDelegate::willScheduleUpdateCheckAfterDelay(double seconds) {
  log("updater:willScheduleUpdateCheckAfterDelay:", strprintf(" : delay = %.2f sec", seconds));
}

void SoftwareUpdateDelegate::willNotScheduleUpdateCheck() {
  log("updaterWillNotScheduleUpdateCheck:", "");
}

void SoftwareUpdateDelegate::didAbortWithError(const Error& error) {
  log("updater:didAbortWithError:", " :  ERROR:  " + describe(error));
}

// Both outcomes carry the ERROR label; a cycle that ended without an error reads "ERROR:  (null)",
// so look at the text after the label when reading logs.
void SoftwareUpdateDelegate::didFinishUpdateCycle(CheckKind, const std::optional<Error>& error) {
  log("updater:didFinishUpdateCycleForUpdateCheck:error:",
      " :  ERROR:  " + (error ? describe(*error) : std::string("(null)")));
}

}  // namespace kst::app
