/*
 * Drives one QQuickView from tray clicks, the close notification, the navigator's size requests
 * and window events. The first showWidget builds the view and fixes whether it is a frameless tray
 * panel or a normal window; later branches follow trayPanel_. For placement, targetTopLeft picks
 * the icon and screen, panelTopLeft does the arithmetic, and positionPanel jumps or animates
 * there. The delegate must be set before the first show, because createPanel asks it for the tray
 * icon.
 */
#include "app/AppController.h"

#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QPainterPath>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QRegion>
#include <QScreen>
#include <QVariantAnimation>
#include <algorithm>

#include "app/AppDelegate.h"
#include "app/Assets.h"
#include "app/MainScreen.h"
#include "app/Navigator.h"
#include "engine/MirroringEngine.h"
#include "platform/MainQueue.h"

namespace kst::app {
namespace {

constexpr QSize kInitialPanelSize(348, 422);
constexpr int kCornerRadius = 24;

}  // namespace

AppController& AppController::shared() {
  static AppController* controller = new AppController();  // lives for the process
  return *controller;
}

AppController::AppController() {
  closeSubscription_ = NotificationCenter::defaultCenter().observe(
      "AppController.CloseWidgetNotification", [this](const Notification&) { closeWidget(); });
}

AppController::~AppController() = default;

// Pure arithmetic in screen coordinates. With a 24x24 icon at (1800, 0), a 348x422 panel and an
// available area of 1920x1056 at (0, 24), centring gives x = 1638, which is clamped to 1920 - 348
// = 1572, and y = 24.
QPoint AppController::panelTopLeft(const QRect& icon, const QSize& panel, const QRect& available) {
  const int w = panel.width(), h = panel.height();
  if (!icon.isValid() || icon.isEmpty())
    return {available.x() + available.width() - w - 8, available.y()};
  int x = qRound(icon.x() + icon.width() * 0.5 - w * 0.5);
  int y = icon.y() + icon.height();
  // An icon at y = 1056 under an area ending there gives y = 1080, which cannot hold 422 more
  // pixels, so y becomes 1056 - 422 = 634.
  if (y + h > available.y() + available.height()) y = icon.y() - h;  // a tray at the bottom
  // The inner max keeps the upper bound from falling below the lower one, which std::clamp does
  // not allow. A panel larger than the screen is pinned to the left and top edges.
  x = std::clamp(x, available.x(), std::max(available.x(), available.x() + available.width() - w));
  y = std::clamp(y, available.y(), std::max(available.y(), available.y() + available.height() - h));
  return {x, y};
}

void AppController::toggleWidget(bool rightClick) {
  if (rightClick) {
    showStatusMenu();
    return;
  }
  if (isWidgetShown())
    closeWidget();
  else
    showWidget();
}

void AppController::showStatusMenu() {
  if (!appDelegate_ || !appDelegate_->statusItem()) return;
  auto* menu = new QMenu();
  // popup() returns at once and the menu has no parent, so it has to delete itself when it closes.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // The action can fire long after this method has returned, so it holds the delegate weakly.
  QPointer<AppDelegate> delegate = appDelegate_;
  menu->addAction(tr("Quit %1").arg(QString::fromStdString(AppDelegate::applicationName())),
                  QKeySequence(QStringLiteral("Ctrl+Q")), [delegate] {
                    if (delegate) delegate->quit();
                  });
  menu->popup(QCursor::pos());
}

void AppController::createPanel() {
  // Decided once, when the panel is built: a tray icon made later does not turn a normal window
  // into a tray panel.
  trayPanel_ = appDelegate_ && appDelegate_->statusItem();
  widgetPanel_ = std::make_unique<QQuickView>();
  QQuickView& view = *widgetPanel_;
  navigator_ = new Navigator(&view);
  QPointer<AppController> self(this);
  navigator_->setOnSizeChange([self] {
    if (self) self->resizePanelToFit();
  });
  // The context properties, image provider, translator and QML types have to be in place before
  // setSource, which loads the QML and evaluates its bindings.
  view.rootContext()->setContextProperty(QStringLiteral("navigator"), navigator_);
  Assets::exposeTo(*view.engine());
  Assets::installWording();
  registerQmlTypes();
  if (trayPanel_) {
    view.setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    view.setColor(Qt::transparent);
    // XEmbed trays dock the icon's window, and may move it, after the panel was
    // placed: Qt's icon window (a new one for each tray host) tells where it went.
    // A StatusNotifierItem host has none, and reports no place either.
    QCoreApplication::instance()->installEventFilter(this);
  } else {
    view.setFlags(Qt::Window);
    view.setColor(Assets::windowColor());
    view.setTitle(QString::fromStdString(AppDelegate::applicationName()));
    // Without a tray there is no other way back: closing the window quits.
    view.installEventFilter(this);
  }
  // The root item is stretched to the view, so its width and height only echo the window. That is
  // why resizePanelToFit reads the implicit size.
  view.setResizeMode(QQuickView::SizeRootObjectToView);
  view.resize(kInitialPanelSize);
  view.setSource(QUrl(QStringLiteral("qrc:/qml/WidgetView.qml")));
  updateMask();
}

// In tray mode this filter sits on the application and sees the events of every object on the GUI
// thread, so the cheap type test comes before the class name test.
bool AppController::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if ((type == QEvent::Move || type == QEvent::Resize || type == QEvent::Show) && trayPanel_ &&
      watched->inherits("QSystemTrayIconSys")) {
    if (isWidgetShown()) positionPanel(false);
    // The icon window still has to handle its own move, resize or show, so the event is passed on.
    return false;
  }
  if (type == QEvent::Close && widgetPanel_ && watched == widgetPanel_.get() && !trayPanel_ &&
      appDelegate_) {
    appDelegate_->quit();
    event->ignore();  // the quit sequence ends the application
    return true;
  }
  return QObject::eventFilter(watched, event);
}

void AppController::showWidget() {
  if (!widgetPanel_) createPanel();
  // Placed before it is shown, so that the panel does not appear at its old position and then
  // jump.
  positionPanel(false);
  presentPanel();
}

void AppController::presentPanel() {
  if (!widgetPanel_) return;
  // True whenever the panel comes back from hidden, not just the first time. A minimised window
  // still counts as visible, so restoring it does not call appeared().
  const bool firstShow = !widgetPanel_->isVisible();
  if (widgetPanel_->windowState() & Qt::WindowMinimized)
    widgetPanel_->setWindowStates(Qt::WindowNoState);
  widgetPanel_->show();
  widgetPanel_->raise();
  widgetPanel_->requestActivate();
  if (firstShow && navigator_) navigator_->appeared();
  QPointer<AppController> self(this);
  MainQueue::post([self] {
    if (self) self->setHighlighted(true);
  });
}

void AppController::closeWidget() {
  if (!widgetPanel_) return;
  // A hidden window could not be reached without a tray icon, so the normal window is minimised
  // and stays in the desktop's hands.
  if (trayPanel_)
    widgetPanel_->hide();
  else
    widgetPanel_->showMinimized();
  setHighlighted(false);
}

// Qt reports a minimised window as visible, so the state is tested too. Without that, toggleWidget
// would try to close a minimised window instead of restoring it.
bool AppController::isWidgetShown() const {
  return widgetPanel_ && widgetPanel_->isVisible() &&
         !(widgetPanel_->windowState() & Qt::WindowMinimized);
}

void AppController::setHighlighted(bool highlighted) {
  if (!appDelegate_ || !appDelegate_->statusItem()) return;
  // The tray has no highlight of its own: the active icon stands in for it.
  const QIcon icon = Assets::icon(highlighted ? "MenubarIcon-Active" : "MenubarIcon");
  if (!icon.isNull()) appDelegate_->statusItem()->setIcon(icon);
}

// An icon without usable geometry, or one whose centre lies on no screen, falls back to the
// primary screen. With no screen at all the panel keeps its position.
QPoint AppController::targetTopLeft(const QSize& size) const {
  QRect icon;
  if (trayPanel_ && appDelegate_ && appDelegate_->statusItem())
    icon = appDelegate_->statusItem()->geometry();
  QScreen* screen = nullptr;
  if (icon.isValid() && !icon.isEmpty()) screen = QGuiApplication::screenAt(icon.center());
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return widgetPanel_ ? widgetPanel_->position() : QPoint();
  return panelTopLeft(icon, size, screen->availableGeometry());
}

void AppController::positionPanel(bool animated) {
  if (!widgetPanel_) return;
  const QPoint target = targetTopLeft(widgetPanel_->size());
  // A running animation would go on writing its own positions over the new target, so it stops
  // before either branch.
  if (animation_) animation_->stop();
  if (animated && widgetPanel_->isVisible() && widgetPanel_->position() != target) {
    if (!animation_) {
      animation_ = new QVariantAnimation(this);
      animation_->setDuration(200);
      animation_->setEasingCurve(QEasingCurve::InOutQuad);
      QObject::connect(animation_, &QVariantAnimation::valueChanged, this,
                       [this](const QVariant& v) {
                         if (widgetPanel_) widgetPanel_->setPosition(v.toPoint());
                       });
    }
    // Starts from where the panel is now, so a move that interrupts another carries on from the
    // point reached.
    animation_->setStartValue(widgetPanel_->position());
    animation_->setEndValue(target);
    animation_->start();
  } else {
    widgetPanel_->setPosition(target);
  }
}

// The work is queued, so the navigator's callback returns before the size is read and the window
// changed. The panel may be gone by then, hence the checks inside.
void AppController::resizePanelToFit() {
  QPointer<AppController> self(this);
  MainQueue::post([self] {
    if (!self || !self->widgetPanel_) return;
    QQuickItem* root = self->widgetPanel_->rootObject();
    if (root) {
      // Rounded up so that fractional sizes are not cut off: 347.2 becomes 348. A root without an
      // implicit size yet leaves the window's size alone.
      const QSize fitted(qCeil(root->implicitWidth()), qCeil(root->implicitHeight()));
      if (fitted.width() > 0 && fitted.height() > 0) {
        // The edge facing the icon stays put: below a top tray the top does, above a
        // bottom tray the bottom does, so the card never grows over the icon. The
        // sideways re-centring is animated below.
        if (self->animation_) self->animation_->stop();
        // Computed for the new size, not the current one. Above a bottom icon at y = 1056, growing
        // from 422 to 500 moves the top from 634 to 556 in the same call that resizes.
        const QPoint target = self->targetTopLeft(fitted);
        self->widgetPanel_->setGeometry(
            QRect(QPoint(self->widgetPanel_->position().x(), target.y()), fitted));
        self->updateMask();
      }
    }
    self->positionPanel(true);
  });
}

// The mask is in window coordinates and does not follow the window's size, so it must be rebuilt
// after each resize.
void AppController::updateMask() {
  if (!widgetPanel_ || !trayPanel_) return;
  // Without a compositing manager the transparent corners would show black:
  // shape the window to the card instead.
  QPainterPath path;
  path.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(widgetPanel_->size())), kCornerRadius,
                      kCornerRadius);
  widgetPanel_->setMask(QRegion(path.toFillPolygon().toPolygon()));
}

void AppController::stopActivitiesWithCompletionBlock(std::function<void()> completion) {
  // A replacement stop returning true has taken over the completion; false means there was nothing
  // to wait for, and the completion runs below. It is passed as a copy so that it is still usable
  // there.
  if (engineStop_) {
    if (engineStop_(completion)) return;
  } else if (auto engine = MirroringEngine::sharedInstance(); engine && !engine->isIdleState()) {
    engine->stopMirroringWithCompletionBlock(std::move(completion));
    return;
  }
  completion();
}

}  // namespace kst::app
