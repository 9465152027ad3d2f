/*
 * Holds the address for the web view and the timer that limits a load. An address that mayLoad
 * refuses is stored as an empty one. loadEnded has to follow a finished load, or loadTimedOut is
 * still emitted 60 s after its start.
 */
#include "app/BulletinPage.h"

#include <QPointer>

#include "app/AppLog.h"
#include "platform/MainQueue.h"

#ifdef KST_WITH_WEBENGINE
#include <QtWebEngineQuick/qtwebenginequickglobal.h>
#endif

namespace kst::app {
namespace {

bool webEngineStarted = false;

}  // namespace

BulletinPage::BulletinPage(QObject* parent) : QObject(parent) {}

BulletinPage::~BulletinPage() { loadTimer_.cancel(); }

void BulletinPage::initializeWebEngine() {
#ifdef KST_WITH_WEBENGINE
  QtWebEngineQuick::initialize();
  webEngineStarted = true;
#endif
}

bool BulletinPage::hasWebView() { return webEngineStarted; }

void BulletinPage::setUrl(const QString& url) {
  const QString page = mayLoad(QUrl(url, QUrl::StrictMode)) ? url : QString();
  // A refused address also clears a page set before; setting the same page again emits nothing.
  if (page == url_) return;
  url_ = page;
  emit urlChanged();
}

bool BulletinPage::mayLoad(const QUrl& url) {
  return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

void BulletinPage::openLink(const QUrl& url) {
  if (!url.isValid() || url.isEmpty()) return;
  const QString text = url.toString(QUrl::FullyEncoded);
  appLog(QStringLiteral("BulletinView: Open bulletin link ") + text);
  openURL(text);  // http and https only; anything else is logged and dropped
}

void BulletinPage::loadStarted() {
  // A new start replaces the running limit, so the 60 s count from the latest start.
  loadTimer_.cancel();
  QPointer<BulletinPage> self(this);
  loadTimer_ = MainQueue::postAfter(kLoadTimeoutNs, [self] {
    if (self) emit self->loadTimedOut();
  });
}

void BulletinPage::loadEnded() { loadTimer_.cancel(); }

}  // namespace kst::app
