/*
 * Runs update checks as a cycle: a timer or the user starts check(), the fetch runs off the main
 * queue, handle() judges the answer back on it, and finishCycle() reports the end and books the
 * next scheduled check. checking_ allows one fetch at a time, and show_ holds the callback of a
 * waiting user. Callbacks that may outlive the checker test alive_ before touching it.
 */
#include "app/AppcastChecker.h"

#include <boost/url/parse.hpp>

#include "platform/MainQueue.h"

namespace kst::app {
namespace {

using Kind = AppcastCheckerDelegate::CheckKind;

// Needs an absolute URI with a host. An empty string fails to parse, and so does an address with a
// #fragment, which this grammar excludes.
bool isHttps(const std::string& text) {
  auto url = boost::urls::parse_absolute_uri(text);
  return url && url->scheme_id() == boost::urls::scheme::https && !url->host().empty();
}

Error updaterError(int code, std::string message) {
  return Error{AppcastChecker::kErrorDomain, code, std::move(message)};
}

}  // namespace

AppcastChecker::AppcastChecker(AppcastCheckerDelegate& delegate, std::string currentBuild)
    : delegate_(delegate), currentBuild_(std::move(currentBuild)) {}

// A fetch already under way is not cancelled; its callback finds the alive flag gone and drops the
// result.
AppcastChecker::~AppcastChecker() {
  *alive_ = false;
  timer_.cancel();
}

bool AppcastChecker::hasUsableFeed() { return isHttps(delegate_.currentFeedURL()); }

Error AppcastChecker::notHttps(const std::string& url) {
  // Anyone on the way could announce an update, and its link, over plain HTTP.
  return updaterError(2, "The update feed's address is not https: \"" + url + "\"");
}

void AppcastChecker::start() {
  if (!hasUsableFeed()) {
    const std::string url = delegate_.currentFeedURL();
    // An empty address means updates are off, which is not reported as an error; an address that
    // is set but not https is.
    if (!url.empty()) delegate_.didAbortWithError(notHttps(url));
    delegate_.willNotScheduleUpdateCheck();
    return;
  }
  scheduleAfter(kFirstCheckDelayNs);
}

void AppcastChecker::scheduleAfter(int64_t delayNs) {
  // Cancelling first keeps at most one check pending. The delegate is told the delay in seconds,
  // so the first check is announced as 60.
  timer_.cancel();
  delegate_.willScheduleUpdateCheckAfterDelay(double(delayNs) / double(kNsPerSec));
  timer_ = MainQueue::postAfter(delayNs, [this, alive = std::weak_ptr<bool>(alive_)] {
    if (auto live = alive.lock(); live && *live) check(Kind::scheduled);
  });
}

void AppcastChecker::checkForUpdates(std::function<void(const Outcome&)> show) {
  // One callback is held at a time, so a second request made before the outcome replaces the first
  // one's callback.
  show_ = std::move(show);
  // A scheduled check under way answers the user too.
  if (!checking_) check(Kind::userInitiated);
}

void AppcastChecker::check(Kind kind) {
  if (checking_) return;
  // The address is read afresh for each check and captured with the request, so didFetchFeed names
  // the address really fetched even if the setting changes meanwhile.
  const std::string url = delegate_.feedURLString(*this);
  if (url.empty()) {
    finishCycle(kind, updaterError(1, "Updates are off: no update feed is set."),
                Outcome{Outcome::Kind::error, {}, "Updates are off: no update feed is set."});
    return;
  }
  if (!isHttps(url)) {
    const Error error = notHttps(url);
    delegate_.didAbortWithError(error);
    finishCycle(kind, error, Outcome{Outcome::Kind::error, {}, error.message});
    return;
  }
  checking_ = true;
  HttpRequest request;
  request.url = url;
  request.timeoutMs = kTimeoutMs;
  request.maxResponseBytes = feeds::kMaxAppcastBytes;
  HttpClient::performAsync(
      std::move(request),
      [this, kind, url, alive = std::weak_ptr<bool>(alive_)](Result<HttpResponse> result) {
        // The fetch completes off the main queue, while the checker's state and its delegate
        // belong to it. The alive flag is therefore tested after the hop, just before use.
        MainQueue::post([this, kind, url, alive, result = std::move(result)]() mutable {
          if (auto live = alive.lock(); live && *live) handle(kind, url, std::move(result));
        });
      });
}

void AppcastChecker::handle(Kind kind, const std::string& url, Result<HttpResponse> result) {
  std::optional<Error> failure;
  if (!result)
    failure = result.error();
  else if (!result->isSuccess())
    failure = updaterError(3, "The update feed answered HTTP " + std::to_string(result->status));
  // Reported for success and failure alike, before the body is parsed: an unreadable feed still
  // counts as fetched and fails afterwards with code 4.
  delegate_.didFetchFeed(url, !failure);
  if (failure) {
    delegate_.didAbortWithError(*failure);
    finishCycle(kind, failure, Outcome{Outcome::Kind::error, {}, failure->message});
    return;
  }
  auto appcast = feeds::parseAppcast(result->body);
  if (!appcast) {
    const Error error =
        updaterError(4, "The update feed cannot be read: " + appcast.error().message);
    delegate_.didAbortWithError(error);
    finishCycle(kind, error, Outcome{Outcome::Kind::error, {}, error.message});
    return;
  }
  delegate_.didFinishLoadingAppcast(*appcast);
  if (auto best = feeds::bestUpdate(*appcast, currentBuild_)) {
    delegate_.didFindValidUpdate(*best);
    // When a user has joined a scheduled check, show_ is set and the result goes to that callback
    // instead of the scheduled reminder.
    if (kind == Kind::scheduled && !show_)
      delegate_.standardUserDriverShouldHandleShowingScheduledUpdate(*best, false);
    finishCycle(kind, std::nullopt, Outcome{Outcome::Kind::update, *best, {}});
    return;
  }
  // An empty feed carries no error, while a feed with nothing newer passes code 5 as the reason.
  // Both end the cycle without an error, as up to date.
  if (appcast->items.empty()) {
    delegate_.didNotFindUpdate(std::nullopt);
  } else {
    delegate_.didNotFindUpdate(updaterError(
        5, "No update: the newest build in the feed is not newer than " + currentBuild_));
  }
  finishCycle(kind, std::nullopt, Outcome{Outcome::Kind::upToDate, {}, {}});
}

void AppcastChecker::finishCycle(Kind kind, const std::optional<Error>& error,
                                 const Outcome& outcome) {
  // Cleared before anyone is told, so that the delegate or the callback can start another check
  // from inside its call.
  checking_ = false;
  delegate_.didFinishUpdateCycle(kind, error);
  if (auto show = std::move(show_)) {
    // A moved-from std::function has no specified content, so it is reset. Doing so before the
    // call keeps a new callback that show() may register.
    show_ = nullptr;
    show(outcome);
  }
  if (kind == Kind::scheduled) {
    // The address is asked for again, since it may have been removed or changed during the check.
    if (hasUsableFeed())
      scheduleAfter(kCheckIntervalNs);
    else
      delegate_.willNotScheduleUpdateCheck();
  }
}

void AppcastChecker::userMadeChoice(AppcastCheckerDelegate::UserChoice choice,
                                    const feeds::AppcastItem& item) {
  delegate_.userDidMakeChoice(choice, item, Kind::userInitiated);
}

}  // namespace kst::app
