/*
 * Holds the state of the support form and sends its diagnostic report. submit validates on the GUI
 * thread, marks the form busy and passes copies of the fields to a worker, which gathers the
 * system texts, composes the report and gives it to the logger for upload. The outcome is queued
 * back to submissionDidFinish, which frees the form for another try or locks it as submitted. The
 * setters signal only real changes, so bindings are not woken for nothing.
 */
#include "app/SupportFormModel.h"

#include <QCoreApplication>
#include <QPointer>
#include <mutex>

#include "KSTNCommon/AppDelegate.h"
#include "KSTNCommon/KSTNAppTools.h"
#include "KSTNCommon/KSTNLogger.h"
#include "KSTNCommon/KSTNTools.h"
#include "KSTNCommon/WebLinks.h"
#include "app/AppLog.h"
#include "platform/MainQueue.h"
#include "platform/Settings.h"

namespace kst::app {
namespace {

// The sources can be replaced on one thread while submit reads them on another, and a
// std::function must not be copied during an assignment.
std::mutex sourcesMutex;
SupportFormModel::TextSource operatingSystemSource;  // guarded by sourcesMutex
SupportFormModel::TextSource systemProfileSource;    // guarded by sourcesMutex

// A missing source and a source without text both give nullopt, which diagnosticReport takes as
// "leave this out". An empty string is still a value and keeps its line.
std::optional<QString> fromSource(const SupportFormModel::TextSource& source) {
  if (!source) return std::nullopt;
  const auto text = source();
  if (!text) return std::nullopt;
  return QString::fromStdString(*text);
}

}  // namespace

SupportFormModel::SupportFormModel(QObject* parent)
    : QObject(parent), email_(QString::fromStdString(Settings::standard().getString(kEmailKey))) {}

void SupportFormModel::setEmail(const QString& email) {
  if (email_ == email) return;
  email_ = email;
  // Every edit is kept at once, so the address survives a crash or a restart.
  Settings::standard().set(kEmailKey, email_.toStdString());
  emit emailChanged();
}

void SupportFormModel::setIssueDescription(const QString& text) {
  if (issueDescription_ == text) return;
  issueDescription_ = text;
  emit issueDescriptionChanged();
}

void SupportFormModel::setFocusedField(int field) {
  if (focusedField_ == field) return;
  focusedField_ = field;
  emit focusedFieldChanged();
}

// The page decides the wording and the address is added when there is one. Page only names
// Facebook, address only names the e-mail, both names the two, and neither gives an empty string.
QString SupportFormModel::contactHint() {
  const QString address = QString::fromStdString(WebLinks::current().supportAddress);
  if (!hasSupportPage())
    return address.isEmpty()
               ? QString()
               : tr("If you wish to contact support, please e-mail to %1").arg(address);
  if (address.isEmpty())
    return tr("If you wish to contact support, please send a message on Facebook");
  return tr("If you wish to contact support, please send a message on Facebook or e-mail to %1")
      .arg(address);
}

bool SupportFormModel::hasSupportPage() {
  return !kst::AppDelegate::applicationFacebookPageLink().empty();
}

void SupportFormModel::appeared() {
  setFocusedField(email_.isEmpty() ? EmailField : DescriptionField);
}

void SupportFormModel::setFeedback(const QString& message, bool isError) {
  // Text and flag share one signal, so both are compared: the same words turning from error to
  // notice must still be announced.
  if (feedbackMessage_ == message && feedbackIsError_ == isError) return;
  feedbackMessage_ = message;
  feedbackIsError_ = isError;
  emit feedbackChanged();
}

void SupportFormModel::setIsSubmitting(bool value) {
  if (isSubmitting_ == value) return;
  isSubmitting_ = value;
  emit isSubmittingChanged();
}

void SupportFormModel::submit() {
  // Stops a double click from sending twice. isSubmitted_ is never reset, so one form sends at
  // most one successful report; a failed one may be sent again.
  if (isSubmitting_ || isSubmitted_) return;
  // Tested as typed: a trailing blank makes the address invalid.
  if (!KSTNTools::isValidEmail(email_.toStdString())) {
    //: DiagnosticView
    setFeedback(tr("Please enter a valid e-mail address. This enables us to identify your "
                   "submission and answer by e-mail if necessary."),
                true);
    setFocusedField(EmailField);
    return;
  }
  // Blanks count as a description.
  if (issueDescription_.isEmpty()) {
    //: DiagnosticView
    setFeedback(tr("Please explain what issue you need our assistance with."), true);
    setFocusedField(DescriptionField);
    return;
  }
  // This copy names nowhere to send to: saying so beats advice about the internet.
  if (!KSTNLogger::uploadAddressIsSet()) {
    //: DiagnosticView
    setFeedback(tr("Sorry, your diagnostic information cannot be sent: sending is not set up in "
                   "this copy of the application."),
                true);
    return;
  }
  // Set only after every check has passed. A return after this point without submissionDidFinish
  // would leave the form busy for good.
  setIsSubmitting(true);
  // Clears the old message but keeps its error flag, so only the text changes while the upload
  // runs.
  setFeedback(QString(), feedbackIsError_);

  // Copied under the lock and called later without it, so a slow source never blocks
  // setSourcesForTesting, and a replacement made meanwhile does not touch this submission.
  TextSource operatingSystem, systemProfile;
  {
    std::lock_guard lock(sourcesMutex);
    operatingSystem = operatingSystemSource;
    systemProfile = systemProfileSource;
  }
  // An unset source falls back to the real one.
  if (!operatingSystem) operatingSystem = [] { return kst::AppDelegate::macOSVersion(); };
  if (!systemProfile) systemProfile = [] { return KSTNAppTools::systemProfileInfo(); };

  // The worker gets the fields by value and must not follow this pointer: the form belongs to the
  // GUI thread and may be edited or destroyed while the report is composed.
  QPointer<SupportFormModel> guard(this);
  // The system profile runs a command that can take seconds: never on the GUI thread.
  WorkerPool::post([guard, bundle = BundleValues::current(), email = email_,
                    description = issueDescription_, operatingSystem, systemProfile] {
    const QString report = diagnosticReport(bundle, fromSource(operatingSystem), email, description,
                                            fromSource(systemProfile));
    // Sent even when the form was closed meanwhile: leaving does not cancel.
    KSTNLogger::instance().sendLogFile(report.toStdString(), email.toStdString(),
                                       [guard](bool success) {
                                         // Queued through the application object, which outlives
                                         // the form. The guard is then tested on the GUI thread,
                                         // where the form is also destroyed, so it cannot vanish
                                         // between the test and the call.
                                         QMetaObject::invokeMethod(
                                             QCoreApplication::instance(),
                                             [guard, success] {
                                               if (guard) guard->submissionDidFinish(success);
                                             },
                                             Qt::QueuedConnection);
                                       });
  });
}

// The busy flag is dropped for either outcome. Success also sets isSubmitted_, which makes submit
// return at once from then on; failure leaves the fields as they are for another try.
void SupportFormModel::submissionDidFinish(bool success) {
  setIsSubmitting(false);
  if (success) {
    //: DiagnosticView
    const QString title = tr("Your diagnostic information has been submitted");
    //: DiagnosticView
    const QString body = tr("We will analyze it and reply as soon as possible to the e-mail "
                            "address %1\n\nIf this e-mail is incorrect, we will not be able to "
                            "reply! Please submit again in that case.")
                             .arg(email_);
    setFeedback(title + QStringLiteral("\n\n") + body, false);
    isSubmitted_ = true;
    emit isSubmittedChanged();
  } else {
    //: DiagnosticView
    const QString title = tr("Sorry, something went wrong!");
    //: DiagnosticView
    const QString body =
        tr("Sorry, your diagnostic information did not reach us! Please try "
           "resending the diagnostic information.\n\nIf you are not connected to "
           "the internet, please connect to the internet and try again.");
    setFeedback(title + QLatin1Char('\n') + body, true);
  }
}

void SupportFormModel::openSupportPage() {
  const std::string link = kst::AppDelegate::applicationFacebookPageLink();
  if (!link.empty()) openURL(QString::fromStdString(link));
}

// Uses nothing but its arguments, so the worker can call it without a form. For name "App", short
// version "1.2" and version "34" it starts with "Product:  App" and "Version:  1.2 (34)", each on
// its own line.
QString SupportFormModel::diagnosticReport(const BundleValues& bundle,
                                           const std::optional<QString>& operatingSystem,
                                           const QString& email, const QString& description,
                                           const std::optional<QString>& systemProfile) {
  QString report;
  report += QStringLiteral("Product:  ") + bundle.name + QLatin1Char('\n');
  report += QStringLiteral("Version:  ") + bundle.shortVersion + QStringLiteral(" (") +
            bundle.version + QStringLiteral(")\n");
  report += QStringLiteral("Build ID:  ") + bundle.buildID + QLatin1Char('\n');
  if (operatingSystem)
    report += QStringLiteral("Operating system:  ") + *operatingSystem + QLatin1Char('\n');
  report += QStringLiteral("User e-mail:  ") + email + QLatin1Char('\n');
  report += QStringLiteral("\n***** User description: *****\n");
  report += description;
  report += QStringLiteral("\n\n***** System Information: *****\n");
  // Without a profile the heading above still stands, with nothing after it.
  if (systemProfile) report += *systemProfile;
  return report;
}

// Passing an empty function brings the real source back, as submit fills in the default for it. A
// submission that has already copied its sources is not affected.
void SupportFormModel::setSourcesForTesting(TextSource operatingSystem, TextSource systemProfile) {
  std::lock_guard lock(sourcesMutex);
  operatingSystemSource = std::move(operatingSystem);
  systemProfileSource = std::move(systemProfile);
}

}  // namespace kst::app
