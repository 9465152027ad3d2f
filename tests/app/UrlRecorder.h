// Stands in for the desktop's browser: records what QDesktopServices would open.
#pragma once

#include <QObject>
#include <QStringList>
#include <QUrl>

namespace kst::test {

class UrlRecorder : public QObject {
  Q_OBJECT
 public:
  QStringList opened;
  Q_INVOKABLE void open(const QUrl& url) { opened << url.toString(); }
};

}  // namespace kst::test
