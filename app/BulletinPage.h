// The bulletin screen's model: the page to show (https only), the 60 s load
// limit on the main queue's clock, and links that leave for the browser.
// GUI thread. The web view exists only when the build has Qt WebEngine and
// the program initialised it before its application object.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <cstdint>

#include "platform/Clock.h"
#include "platform/Executor.h"

namespace kst::app {

class BulletinPage : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString url READ url WRITE setUrl NOTIFY urlChanged)
  Q_PROPERTY(bool hasWebView READ hasWebView CONSTANT)

 public:
  static constexpr int64_t kLoadTimeoutNs = 60 * kNsPerSec;

  explicit BulletinPage(QObject* parent = nullptr);
  ~BulletinPage() override;

  // Before the QApplication: Qt WebEngine's own start, where the build has it.
  static void initializeWebEngine();
  static bool hasWebView();

  QString url() const { return url_; }
  void setUrl(const QString& url);

  // What the web view may load itself: https pages only.
  Q_INVOKABLE static bool mayLoad(const QUrl& url);
  // A link the user clicked, or a page's request for a new window: the browser.
  Q_INVOKABLE void openLink(const QUrl& url);
  // The web view started / ended a load; one that runs 60 s is stopped.
  Q_INVOKABLE void loadStarted();
  Q_INVOKABLE void loadEnded();

 signals:
  void urlChanged();
  void loadTimedOut();

 private:
  QString url_;
  TimerHandle loadTimer_;
};

}  // namespace kst::app
