// The application's pictures and its brand colour, bundled as Qt resources
// under their catalogue names (":/assets/<name>.svg"). The phone apps' QR
// codes are PNG files drawn at build time among the bundled resources, where
// the build names their pages.
#pragma once

#include <QColor>
#include <QIcon>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

class QQmlEngine;

namespace kst::app {

class Assets : public QObject {
  Q_OBJECT
 public:
  // Every image asset of the catalogue, and the system symbols the panel draws.
  static const QStringList& imageNames();
  static const QStringList& symbolNames();
  // ":/assets/…" for a known name (a QR code: its bundled file), empty otherwise.
  static QString path(const QString& name);
  static QIcon icon(const QString& name);
  static QColor brandColor();
  // The panel's background when it is a normal window.
  static QColor windowColor();

  // As "assets" in QML: assets.url("tv").
  Q_INVOKABLE QUrl url(const QString& name) const;
  static void exposeTo(QQmlEngine& engine);
  // Installs the English wording for the application's texts (once).
  static void installWording();
};

}  // namespace kst::app
