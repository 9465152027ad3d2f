// The panel's root view with what the app gives it, for screen tests.
#pragma once

#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickView>

#include "app/Assets.h"
#include "app/MainScreen.h"
#include "app/Navigator.h"

namespace kst::app {

// Loads WidgetView.qml into `view` as AppController::createPanel does; the
// navigator belongs to the view.
inline Navigator* loadPanelView(QQuickView& view) {
  auto* navigator = new Navigator(&view);
  view.rootContext()->setContextProperty(QStringLiteral("navigator"), navigator);
  Assets::exposeTo(*view.engine());
  registerQmlTypes();
  view.setResizeMode(QQuickView::SizeRootObjectToView);
  view.setSource(QUrl(QStringLiteral("qrc:/qml/WidgetView.qml")));
  return navigator;
}

}  // namespace kst::app
