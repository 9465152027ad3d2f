/*
 * Maps asset names to files and hands them out as icons or URLs to C++ and QML. path() is the
 * single lookup: it accepts listed names and returns an empty string for others, which icon() and
 * url() turn into a null icon or an empty URL. exposeTo() and installWording() prepare an engine
 * and the application's texts, and should run before QML is loaded.
 */
#include "app/Assets.h"

#include <QCoreApplication>
#include <QFile>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTranslator>

#include "app/WindowIconProvider.h"
#include "platform/Paths.h"

namespace kst::app {

// A new image has to be listed here or in symbolNames(), or path() will not find it even when its
// file is bundled.
const QStringList& Assets::imageNames() {
  static const QStringList names = {
      "About Box",
      "content_copy",
      "MenubarIcon",
      "baseline_receiver",
      "Android",
      "Cast",
      "tv",
      "info-blue",
      "AndroidAppQRCode",
      "IOSAppQRCode",
      "ArrowUp",
      "Failure",
      "MenubarIcon-Active",
      "box-incoming",
      "button-pause",
      "button-play",
      "button-stop",
      "monitor",
      "window-app",
      // Named by the receiver-app instruction pages only.
      "installinBrowserIcon",
      "rokuInstructionImage1",
      "rokuInstructionImage2",
      "rokuInstructionImage3",
  };
  return names;
}

const QStringList& Assets::symbolNames() {
  static const QStringList names = {
      "info.circle", "ellipsis.circle",      "xmark.circle", "chevron.down",
      "checkmark",   "arrow.clockwise",      "play.fill",    "pause.fill",
      "stop.fill",   "square.and.arrow.down"};
  return names;
}

QString Assets::path(const QString& name) {
  // The two QR codes are PNG files on disk, unlike the other assets, which are SVGs in the Qt
  // resources.
  if (name == QLatin1String("AndroidAppQRCode") || name == QLatin1String("IOSAppQRCode")) {
    const auto code = paths::resourcePath(name.toStdString(), "png");
    return code ? QString::fromStdString(code->string()) : QString();
  }
  if (imageNames().contains(name) || symbolNames().contains(name))
    return QStringLiteral(":/assets/%1.svg").arg(name);
  return {};
}

QIcon Assets::icon(const QString& name) {
  const QString file = path(name);
  // A QIcon made from a missing file is not null, so the file is checked first. Callers rely on
  // isNull() to keep their current icon.
  if (file.isEmpty() || !QFile::exists(file)) return {};
  return QIcon(file);
}

// Kept equal to Theme.qml's BrandColor.
QColor Assets::brandColor() { return QColor(0x2f, 0x6b, 0xff); }
QColor Assets::windowColor() { return QColor(0xf2, 0xf2, 0xf5); }

QUrl Assets::url(const QString& name) const {
  const QString file = path(name);
  if (file.isEmpty()) return QUrl();
  // Qt's file classes take ":/assets/tv.svg" but QML needs "qrc:/assets/tv.svg"; a path on disk
  // becomes a file URL.
  return file.startsWith(QLatin1Char(':')) ? QUrl(QStringLiteral("qrc") + file)
                                           : QUrl::fromLocalFile(file);
}

void Assets::exposeTo(QQmlEngine& engine) {
  engine.rootContext()->setContextProperty(QStringLiteral("assets"), new Assets());
  // The engine takes ownership of the image provider.
  engine.addImageProvider(QLatin1String(WindowIconProvider::kProviderId), new WindowIconProvider);
}

void Assets::installWording() {
  // Runs once per process and needs the application object to exist. A failed load is not tried
  // again, and the texts stay as written in the source.
  static QTranslator* wording = [] {
    auto* translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(QStringLiteral(":/i18n/kestrovia_en.qm")) ||
        !QCoreApplication::installTranslator(translator))
      return static_cast<QTranslator*>(nullptr);
    return translator;
  }();
  (void)wording;
}

}  // namespace kst::app
