// The icons of the windows the source menu lists, served to QML as
// "image://windowicon/<window number>". The model publishes them at each
// refresh of the window list; the provider only reads what was published.
#pragma once

#include <QImage>
#include <QQuickImageProvider>
#include <QString>
#include <cstdint>
#include <map>

#include "platform/x11/X11Windows.h"

namespace kst::app {

class WindowIconProvider : public QQuickImageProvider {
 public:
  static constexpr int kSide = 16;  // what a menu row shows
  static constexpr const char* kProviderId = "windowicon";

  WindowIconProvider();
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

  // Replaces every served icon.
  static void publish(std::map<int64_t, QImage> icons);
  static QString url(int64_t windowNumber);
  // The icon drawn, scaled from its full size, into a new transparent 16 × 16 image.
  static QImage menuIcon(const x11::WindowIcon& icon);
};

}  // namespace kst::app
