// The panel controller behind the tray icon: opens and closes the floating
// panel, shows the one-item quit menu, places the panel under the icon (or at
// the top-right without a tray host), resizes it to the root view's fitted
// size, and stops a running session before the application quits.
// One per process, created on first use, GUI thread only.
#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <functional>
#include <memory>

#include "app/AppDelegate.h"
#include "platform/NotificationCenter.h"

class QQuickView;
class QVariantAnimation;

namespace kst::app {

class Navigator;

class AppController : public QObject {
  Q_OBJECT

 public:
  static AppController& shared();

  AppDelegate* appDelegate() const { return appDelegate_; }
  void setAppDelegate(AppDelegate* delegate) { appDelegate_ = delegate; }

  // The tray icon's action: a right click shows the quit menu, a left click
  // toggles the panel.
  void toggleWidget(bool rightClick = false);
  void showStatusMenu();
  void showWidget();
  void closeWidget();
  bool isWidgetShown() const;
  void positionPanel(bool animated);
  void resizePanelToFit();
  // Calls completion at once with an idle engine, otherwise once the engine
  // has stopped (on the main queue).
  void stopActivitiesWithCompletionBlock(std::function<void()> completion);

  QQuickView* widgetPanel() const { return widgetPanel_.get(); }
  Navigator* navigator() const { return navigator_; }
  // Whether the panel is the tray's frameless panel (else a normal window).
  bool isTrayPanel() const { return trayPanel_; }

  // Where the panel's top-left corner goes: centred under the icon, its top
  // on the icon's bottom edge, then clamped into the available screen (above
  // the icon when it would not fit below). No icon geometry: the top-right
  // corner, 8 px from the right edge.
  static QPoint panelTopLeft(const QRect& icon, const QSize& panel, const QRect& available);

  // Tests: replaces the engine's stop (completion: when it has stopped).
  using EngineStop = std::function<bool(std::function<void()> completion)>;
  void setEngineStop(EngineStop stop) { engineStop_ = std::move(stop); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  AppController();
  ~AppController() override;
  void createPanel();
  void presentPanel();
  // The panel's top-left corner for that size at the icon's current place.
  QPoint targetTopLeft(const QSize& size) const;
  void setHighlighted(bool highlighted);
  void updateMask();

  QPointer<AppDelegate> appDelegate_;
  std::unique_ptr<QQuickView> widgetPanel_;
  Navigator* navigator_ = nullptr;  // owned by the panel
  QVariantAnimation* animation_ = nullptr;
  bool trayPanel_ = false;
  EngineStop engineStop_;
  Subscription closeSubscription_;
};

}  // namespace kst::app
