#include "app/AppLog.h"

#include <QDesktopServices>
#include <QUrl>

#include "KSTNCommon/KSTNLog.h"

namespace kst::app {

// Stands in for KSTNAppTools::log and KSTNTools::openURL until the shared
// utilities are on this branch.
void appLog(const QString& message) {
  KSTNLog(LogSender::forClass("KSTNAppTools"), message.toStdString());
}

void openURL(const QString& text) {
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || (url.scheme() != "http" && url.scheme() != "https") ||
      url.host().isEmpty()) {
    appLog("ERROR: Failed to convert string to URL: " + text);
    return;
  }
  if (!QDesktopServices::openUrl(url)) appLog("ERROR: Failed to open the URL: " + url.toString());
}

void installURLOpener() {}

}  // namespace kst::app
