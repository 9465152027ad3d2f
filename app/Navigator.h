// The panel root view's state: the current screen (WidgetView::Screen), the
// values the placeholder screens show, and the application menu's actions.
// Lives on the GUI thread; the engine and the façade announce their changes on
// any thread, so their observers post to this object's thread first.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <optional>

#include "app/WidgetView.h"
#include "platform/Observable.h"

namespace kst::app {

class Navigator : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString screen READ screenName NOTIFY screenChanged)
  Q_PROPERTY(QString screenURL READ screenURL NOTIFY screenChanged)
  Q_PROPERTY(int screenWidth READ screenWidth NOTIFY screenChanged)
  Q_PROPERTY(int screenHeight READ screenHeight NOTIFY screenChanged)
  Q_PROPERTY(bool isUpdateCheckAllowed READ isUpdateCheckAllowed NOTIFY updateCheckAllowedChanged)
  Q_PROPERTY(QObject* updater READ updater CONSTANT)
  Q_PROPERTY(bool hasUpdateFeed READ hasUpdateFeed NOTIFY screenChanged)
  Q_PROPERTY(bool hasSupportPage READ hasSupportPage NOTIFY screenChanged)
  Q_PROPERTY(bool hasIOSApp READ hasIOSApp NOTIFY screenChanged)
  Q_PROPERTY(bool hasAndroidApp READ hasAndroidApp NOTIFY screenChanged)
  Q_PROPERTY(int engineState READ engineState NOTIFY engineStateChanged)
  Q_PROPERTY(int deviceCount READ deviceCount NOTIFY deviceCountChanged)
  Q_PROPERTY(QString applicationName READ applicationName CONSTANT)
  Q_PROPERTY(QString version READ version CONSTANT)
  Q_PROPERTY(QString build READ build CONSTANT)

 public:
  explicit Navigator(QObject* parent = nullptr);
  ~Navigator() override;

  // Called after every change of the screen (the panel controller resizes).
  void setOnSizeChange(std::function<void()> callback) { onSizeChange_ = std::move(callback); }

  const std::optional<WidgetView::Screen>& screenValue() const { return screen_; }
  void setScreen(const std::optional<WidgetView::Screen>& screen);

  QString screenName() const { return screen_ ? screen_->name() : QString(); }
  QString screenURL() const { return screen_ ? screen_->url : QString(); }
  int screenWidth() const { return WidgetView::preferredPanelSize(screen_).width(); }
  int screenHeight() const { return WidgetView::preferredPanelSize(screen_).height(); }
  bool isUpdateCheckAllowed() const;
  // The application delegate's updater (its dialog); none before the launch made it.
  QObject* updater() const;
  // Whether updates are on (an https feed is set); "Check for updates" needs it too.
  bool hasUpdateFeed() const;
  // The menu's entries that lead to a page: shown only where the build names
  // the page (the support chat page; a phone app's code among the resources).
  bool hasSupportPage() const;
  bool hasIOSApp() const;
  bool hasAndroidApp() const;
  int engineState() const { return engineState_; }
  int deviceCount() const { return deviceCount_; }
  QString applicationName() const;
  QString version() const;
  QString build() const;

  // Writes the binding: an unknown name is ignored.
  Q_INVOKABLE void show(const QString& name, const QString& url = {});
  // Every appearance of the root view: refresh the audio-driver list off the
  // GUI thread, then show the main screen.
  Q_INVOKABLE void appeared();
  // The main screen's first construction starts the casting library.
  Q_INVOKABLE void mainScreenCreated();
  Q_INVOKABLE void closePanel();
  Q_INVOKABLE void checkForUpdates();
  Q_INVOKABLE void requestSupport();
  Q_INVOKABLE void quit();
  // The engine state as a word for the main screen.
  Q_INVOKABLE QString engineStateText(int state) const;

 signals:
  void screenChanged();
  void updateCheckAllowedChanged();
  void engineStateChanged();
  void deviceCountChanged();

 private:
  void refreshUpdateCheckAllowed();

  std::optional<WidgetView::Screen> screen_;
  std::function<void()> onSizeChange_;
  int engineState_ = 1;
  int transportState_ = 0;
  int deviceCount_ = 0;
  bool updateCheckAllowed_ = true;
  Subscription engineSubscription_, transportSubscription_, deviceCountSubscription_,
      showScreenSubscription_;
};

}  // namespace kst::app
