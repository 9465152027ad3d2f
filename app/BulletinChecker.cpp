/*
 * Decides whether the feed may be fetched now, downloads it off the GUI thread, lets the feed
 * rules choose, and shows the chosen page through the navigator. checkForBulletin drives it all:
 * the daily date and the address are tested before the request starts, and the list of shown
 * identifiers is read once the body has arrived. After the request, each way out goes through
 * finish, which clears the shared checking flag on the main queue. The date and identifier are
 * written only when a page is put on screen, so a failed or unwanted check does not use up the
 * day.
 */
#include "app/BulletinChecker.h"

#include <QLocale>
#include <QTimeZone>
#include <atomic>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "KSTNCommon/AppDelegate.h"
#include "KSTNCommon/BundleInfo.h"
#include "app/AppLog.h"
#include "app/Navigator.h"
#include "app/feeds/BulletinFeed.h"
#include "platform/HttpClient.h"
#include "platform/MainQueue.h"
#include "platform/Settings.h"

namespace kst::app {
namespace {

using feeds::BulletinDecision;

constexpr int64_t kDayMs = 86'400'000;
constexpr int64_t k2001Ms = 978'307'200'000;  // 2001-01-01 00:00:00 UTC in Unix ms

// Held in a function so that it is built at first use; while it has a value, systemInputs returns
// that and reads nothing of the system.
std::optional<BulletinChecker::Inputs>& testInputs() {
  static std::optional<BulletinChecker::Inputs> inputs;
  return inputs;
}

std::atomic<bool> checking = false;  // set on the GUI thread, cleared through the main queue

std::vector<std::string> alreadyShown() {
  std::vector<std::string> list;
  auto stored = Settings::standard().object(BulletinChecker::kAlreadyShownKey);
  if (!stored || !stored->is_array()) return list;
  for (const auto& v : *stored) {
    // One entry of another type discards the whole list, so markBulletinShown then stores a list
    // with just the new identifier.
    if (!v.is_string()) return {};  // not a list of strings: reads as empty
    list.push_back(v.get<std::string>());
  }
  return list;
}

// The flag is cleared before the callback runs, and both happen in one main-queue task, so the
// page switch stays on the GUI thread.
void finish(std::function<void()> then = nullptr) {
  MainQueue::post([then = std::move(then)] {
    checking = false;
    if (then) then();
  });
}

}  // namespace

BulletinChecker::Inputs BulletinChecker::systemInputs() {
  if (testInputs()) return *testInputs();
  Inputs in;
  in.nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
  in.timeZone = QTimeZone::systemTimeZoneId().toStdString();
  for (const QString& language : QLocale::system().uiLanguages())
    in.languages.push_back(language.toStdString());
  in.systemVersion = AppDelegate::macOSVersion();
  if (*BundleInfo::kIdentifier) in.bundleIdentifier = BundleInfo::kIdentifier;
  return in;
}

void BulletinChecker::setInputsForTesting(std::optional<Inputs> inputs) {
  testInputs() = std::move(inputs);
}

bool BulletinChecker::isChecking() { return checking; }

std::optional<std::string> BulletinChecker::requestURL(const std::string& feedURL, int64_t nowMs) {
  auto parsed = boost::urls::parse_absolute_uri(feedURL);
  if (!parsed || parsed->scheme_id() != boost::urls::scheme::https || parsed->host().empty())
    return std::nullopt;
  boost::urls::url url(*parsed);
  // Example: nowMs 978,307,201,999 is 1,999 ms past the start of 2001 and gives nocache=1.
  const int64_t since2001Ms = nowMs - k2001Ms;
  // Truncated toward zero, as a count of whole seconds.
  url.params().append({"nocache", std::to_string(since2001Ms / 1000)});
  return std::string(url.buffer());
}

void BulletinChecker::markBulletinShown(const nlohmann::json& bulletin, int64_t nowMs) {
  auto& settings = Settings::standard();
  // Stored as seconds with a fraction: 1,700,000,000,500 ms becomes 1700000000.5, and the daily
  // gate multiplies by 1000 again. The date is set for each bulletin, the identifier only for one
  // with show_once true.
  settings.set(kLastShownKey, double(nowMs) / 1000.0);
  const auto id = bulletin.find("bulletinID");
  const auto once = bulletin.find("show_once");
  if (id == bulletin.end() || !id->is_string() || once == bulletin.end() || !once->is_boolean() ||
      !once->get<bool>())
    return;
  auto list = alreadyShown();
  list.push_back(id->get<std::string>());
  settings.set(kAlreadyShownKey, list);
}

void BulletinChecker::checkForBulletin(QObject* screen, std::function<bool()> stillIdle) {
  if (checking) return;  // two quick appearances fetch once
  const Inputs in = systemInputs();
  const int64_t now = in.nowMs();
  // The daily gate: a date less than a day old (or in the future) stops the check.
  if (auto last = Settings::standard().object(kLastShownKey); last && last->is_number()) {
    const auto lastMs = int64_t(last->get<double>() * 1000.0);
    // Shown 23 hours ago, the difference is -82,800,000, which is greater than -86,400,000, so the
    // check stops; at exactly 24 hours the two are equal and the check goes on. A future date
    // gives a positive difference.
    if (lastMs - now > -kDayMs) return;
  }
  const std::string feedURL = Settings::standard().getString(kFeedURLKey);
  if (feedURL.empty()) return;  // off
  auto url = requestURL(feedURL, now);
  if (!url) {
    static std::string refused;  // said once per address
    if (refused != feedURL) {
      refused = feedURL;
      appLog(QStringLiteral("BulletinChecker ERROR: The bulletin feed address is not https, it is "
                            "never fetched: \"%1\"")
                 .arg(QString::fromStdString(feedURL)));
    }
    return;
  }
  // Set only after the early returns above, since nothing but finish clears it.
  checking = true;
  HttpRequest request;
  request.url = *url;
  request.timeoutMs = kTimeoutMs;
  request.maxResponseBytes = feeds::kMaxBulletinFeedBytes;
  request.headers = {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}};
  feeds::BulletinContext context;
  context.nowMs = now;
  context.timeZone = in.timeZone;
  context.languages = in.languages;
  context.osVersion = feeds::osVersionTriple(in.systemVersion);
  context.bundleIdentifier = in.bundleIdentifier;
  // The screen may be destroyed during the download; the guarded pointer then reads null and the
  // page switch is dropped.
  QPointer<QObject> guard(screen);
  HttpClient::performAsync(
      std::move(request), [context = std::move(context), guard,
                           stillIdle = std::move(stillIdle)](Result<HttpResponse> result) mutable {
        if (!result) {
          appLog(QStringLiteral("BulletinChecker ERROR: Failed to download the bulletin file: ") +
                 QString::fromStdString(result.error().message));
          finish();
          return;
        }
        context.alreadyShownBulletins = alreadyShown();
        BulletinDecision decision = feeds::chooseBulletin(result->body, context);
        if (decision.outcome == BulletinDecision::Outcome::parseFailed)
          appLog(QStringLiteral("BulletinChecker ERROR: Failed to parse the JSON bulletin"));
        if (decision.outcome != BulletinDecision::Outcome::show) {
          finish();
          return;
        }
        finish([guard, stillIdle = std::move(stillIdle), decision = std::move(decision)] {
          // Shown only where nothing else has the user's attention; else nothing
          // is recorded and a later appearance tries again.
          auto* navigator = qobject_cast<Navigator*>(guard.data());
          if (!navigator || navigator->screenName() != QLatin1String("main")) return;
          if (stillIdle && !stillIdle()) return;
          navigator->setScreen(WidgetView::Screen{WidgetView::Screen::Kind::bulletin,
                                                  QString::fromStdString(decision.url)});
          // The clock is read again, so the day counts from the showing and not from the start of
          // the download.
          markBulletinShown(decision.bulletin, systemInputs().nowMs());
        });
      });
}

}  // namespace kst::app
