/*
 * Drives the in-panel update dialog as a small state machine whose state is the string dialog_.
 * checkForUpdates enters "checking", the checker's answer moves it to "update", "upToDate" or
 * "error", and the user's reply clears it. dialogMessage builds its text from that state together
 * with item_ or error_.
 */
#include "app/SoftwareUpdater.h"

#include <QPointer>

#include "KSTNCommon/AppDelegate.h"
#include "KSTNCommon/BundleInfo.h"
#include "app/AppLog.h"

namespace kst::app {

// The checker is given delegate_, which the header declares first, so the delegate is built before
// the checker and destroyed after it.
SoftwareUpdater::SoftwareUpdater(QObject* parent)
    : QObject(parent),
      checker_(std::make_unique<AppcastChecker>(delegate_, BundleInfo::kVersion)) {}

SoftwareUpdater::~SoftwareUpdater() = default;

void SoftwareUpdater::start() { checker_->start(); }

bool SoftwareUpdater::isEnabled() { return checker_->hasUsableFeed(); }

// Both properties notify through this one signal, so item_ or error_ must be set before the call;
// otherwise the panel would read the old message.
void SoftwareUpdater::setDialog(const QString& dialog) {
  dialog_ = dialog;
  emit dialogChanged();
}

QString SoftwareUpdater::dialogMessage() const {
  const QString name = QString::fromStdString(kst::AppDelegate::applicationName());
  const QString ours = QStringLiteral("%1 (%2)").arg(QString::fromLatin1(BundleInfo::kShortVersion),
                                                     QString::fromLatin1(BundleInfo::kVersion));
  if (dialog_ == QLatin1String("checking")) return tr("Checking for updates\u2026");
  // Passing both values to one arg call replaces them in a single pass, so a percent sign in the
  // name is not taken for a place marker.
  if (dialog_ == QLatin1String("upToDate")) return tr("%1 %2 is up to date.").arg(name, ours);
  if (dialog_ == QLatin1String("error")) return tr("The update check failed: %1").arg(error_);
  if (dialog_ == QLatin1String("update")) {
    const QString theirs = QStringLiteral("%1 (%2)").arg(
        QString::fromStdString(item_.displayVersion), QString::fromStdString(item_.build));
    QString text = tr("%1 %2 is available. You have %3.").arg(name, theirs, ours);
    if (!item_.description.empty()) text += "\n\n" + QString::fromStdString(item_.description);
    return text;
  }
  return {};
}

void SoftwareUpdater::checkForUpdates() {
  setDialog(QStringLiteral("checking"));
  QPointer<SoftwareUpdater> self(this);
  checker_->checkForUpdates([self](const AppcastChecker::Outcome& outcome) {
    // Closing the dialog does not stop the check; its answer is dropped here because the state is
    // no longer "checking".
    if (!self || self->dialog_ != QLatin1String("checking")) return;  // cancelled meanwhile
    switch (outcome.kind) {
      case AppcastChecker::Outcome::Kind::update:
        self->item_ = outcome.item;
        self->setDialog(QStringLiteral("update"));
        break;
      case AppcastChecker::Outcome::Kind::upToDate:
        self->setDialog(QStringLiteral("upToDate"));
        break;
      case AppcastChecker::Outcome::Kind::error:
        self->error_ = QString::fromStdString(outcome.error);
        self->setDialog(QStringLiteral("error"));
        break;
    }
  });
}

void SoftwareUpdater::openReleasePage() {
  // item_ holds the offered update only in this state; in the others it may be empty or left from
  // an earlier check.
  if (dialog_ != QLatin1String("update")) return;
  checker_->userMadeChoice(AppcastCheckerDelegate::UserChoice::install, item_);
  openURL(QString::fromStdString(item_.link));
  setDialog({});
}

// Unlike closeDialog, this reports the dismissal to the checker, but only when an update was on
// show.
void SoftwareUpdater::later() {
  if (dialog_ == QLatin1String("update"))
    checker_->userMadeChoice(AppcastCheckerDelegate::UserChoice::dismiss, item_);
  setDialog({});
}

void SoftwareUpdater::closeDialog() { setDialog({}); }

}  // namespace kst::app
