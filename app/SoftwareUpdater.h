// The updater as the panel sees it: the scheduled checks, the user's check and
// the in-panel dialog that shows its outcome (the update with its notes as
// plain text, "up to date", or the error). GUI thread; owned by AppDelegate.
#pragma once

#include <QObject>
#include <QString>
#include <memory>

#include "app/AppcastChecker.h"
#include "app/SoftwareUpdateDelegate.h"

namespace kst::app {

class SoftwareUpdater : public QObject {
  Q_OBJECT
  // "" (none), "checking", "update", "upToDate" or "error".
  Q_PROPERTY(QString dialog READ dialog NOTIFY dialogChanged)
  Q_PROPERTY(QString dialogMessage READ dialogMessage NOTIFY dialogChanged)

 public:
  explicit SoftwareUpdater(QObject* parent = nullptr);
  ~SoftwareUpdater() override;

  // Schedules the checks (nothing when the feed's address is empty or not https).
  void start();
  bool isEnabled();

  QString dialog() const { return dialog_; }
  QString dialogMessage() const;
  Q_INVOKABLE void checkForUpdates();
  Q_INVOKABLE void openReleasePage();
  Q_INVOKABLE void later();
  Q_INVOKABLE void closeDialog();

  AppcastChecker& checker() { return *checker_; }

 signals:
  void dialogChanged();

 private:
  void setDialog(const QString& dialog);

  SoftwareUpdateDelegate delegate_;
  std::unique_ptr<AppcastChecker> checker_;
  QString dialog_;
  feeds::AppcastItem item_;
  QString error_;
};

}  // namespace kst::app
