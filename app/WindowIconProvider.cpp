/*
 * Keeps one process-wide map of window icons, which publish replaces whole and requestImage reads
 * by window number, both under the same mutex. url builds the address whose number requestImage
 * parses back, and menuIcon prepares a small image from a window's raw pixels.
 */
#include "app/WindowIconProvider.h"

#include <QPainter>
#include <mutex>

namespace kst::app {
namespace {

std::mutex iconsMutex;
std::map<int64_t, QImage>& icons() {
  static std::map<int64_t, QImage> published;
  return published;
}

}  // namespace

WindowIconProvider::WindowIconProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

QImage WindowIconProvider::requestImage(const QString& id, QSize* size, const QSize&) {
  bool ok = false;
  // Text before the first slash is what counts, so "42/7" looks up window 42; text that is no
  // number leaves the image null, as an unknown window does.
  const int64_t number = id.section('/', 0, 0).toLongLong(&ok);
  QImage image;
  if (ok) {
    std::lock_guard lock(iconsMutex);
    auto found = icons().find(number);
    if (found != icons().end()) image = found->second;
  }
  if (size) *size = image.size();
  return image;
}

void WindowIconProvider::publish(std::map<int64_t, QImage> published) {
  std::lock_guard lock(iconsMutex);
  icons() = std::move(published);
}

QString WindowIconProvider::url(int64_t windowNumber) {
  return QStringLiteral("image://%1/%2").arg(QLatin1String(kProviderId)).arg(windowNumber);
}

// The QImage over icon.argb borrows the pixels without copying them, so they must stay alive until
// the drawing ends; the returned image owns its own.
QImage WindowIconProvider::menuIcon(const x11::WindowIcon& icon) {
  // Straight (not premultiplied) ARGB, as _NET_WM_ICON holds it.
  const QImage full(reinterpret_cast<const uchar*>(icon.argb.data()), icon.width, icon.height,
                    icon.width * 4, QImage::Format_ARGB32);
  QImage scaled(kSide, kSide, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds uninitialised pixels, and SourceOver would blend the icon with them.
  scaled.fill(Qt::transparent);
  QPainter painter(&scaled);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
  painter.drawImage(QRect(0, 0, kSide, kSide), full);
  painter.end();
  return scaled;
}

}  // namespace kst::app
