#include "app/AppLog.h"

#include <QDesktopServices>
#include <QUrl>

#include "KSTNCommon/KSTNAppTools.h"
#include "KSTNCommon/KSTNTools.h"

namespace kst::app {

void appLog(const QString& message) { KSTNAppTools::log(message.toStdString()); }

void openURL(const QString& text) { KSTNTools::openURL(text.toStdString()); }

void installURLOpener() {
  KSTNTools::setURLOpener([](const std::string& text) {
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    // Web pages only: no file, script or custom-scheme handlers from a link.
    if (!url.isValid() || (url.scheme() != "http" && url.scheme() != "https") ||
        url.host().isEmpty())
      return false;
    return QDesktopServices::openUrl(url);
  });
}

}  // namespace kst::app
