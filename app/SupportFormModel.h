// The support and diagnostics form: the e-mail (kept in "diagnosticUserEmail"
// at each edit), the description, validation with the focus it moves, the
// diagnostic report and its upload through KSTNLogger. One per Support.qml
// instance, so a new visit starts with an empty form and only the e-mail.
//
// GUI thread. The report is composed on a worker (the system profile runs a
// command) while the spinner shows; the upload's completion comes back through
// a guarded post, so a form that was closed meanwhile never hears of it.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <string>

#include "app/InfoScreens.h"

namespace kst::app {

class SupportFormModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY emailChanged)
  Q_PROPERTY(QString issueDescription READ issueDescription WRITE setIssueDescription NOTIFY
                 issueDescriptionChanged)
  Q_PROPERTY(QString feedbackMessage READ feedbackMessage NOTIFY feedbackChanged)
  Q_PROPERTY(bool feedbackIsError READ feedbackIsError NOTIFY feedbackChanged)
  Q_PROPERTY(bool isSubmitting READ isSubmitting NOTIFY isSubmittingChanged)
  Q_PROPERTY(bool isSubmitted READ isSubmitted NOTIFY isSubmittedChanged)
  Q_PROPERTY(int focusedField READ focusedField WRITE setFocusedField NOTIFY focusedFieldChanged)
  Q_PROPERTY(QString contactHint READ contactHint CONSTANT)
  Q_PROPERTY(bool hasSupportPage READ hasSupportPage CONSTANT)

 public:
  enum Field { NoField = -1, EmailField = 0, DescriptionField = 1 };
  Q_ENUM(Field)
  static constexpr const char* kEmailKey = "diagnosticUserEmail";

  explicit SupportFormModel(QObject* parent = nullptr);

  const QString& email() const { return email_; }
  void setEmail(const QString& email);
  const QString& issueDescription() const { return issueDescription_; }
  void setIssueDescription(const QString& text);
  const QString& feedbackMessage() const { return feedbackMessage_; }
  bool feedbackIsError() const { return feedbackIsError_; }
  bool isSubmitting() const { return isSubmitting_; }
  bool isSubmitted() const { return isSubmitted_; }
  int focusedField() const { return focusedField_; }
  void setFocusedField(int field);
  // How to reach support: the chat page and the address the build names
  // (WebLinks), either or both; empty without either.
  static QString contactHint();
  // A support chat page to open ("Contact support on Facebook").
  static bool hasSupportPage();

  // Every appearance: the description when an e-mail is known, else the e-mail.
  Q_INVOKABLE void appeared();
  // Validates (e-mail first), then composes and uploads.
  Q_INVOKABLE void submit();
  // The maker's support page, through the URL opener (http and https only).
  Q_INVOKABLE void openSupportPage();
  // The upload's outcome; GUI thread.
  void submissionDidFinish(bool success);

  // The plain-text report: labels end in a colon and two blanks; no
  // operating-system line without one; no line feed at the end.
  static QString diagnosticReport(const BundleValues& bundle,
                                  const std::optional<QString>& operatingSystem,
                                  const QString& email, const QString& description,
                                  const std::optional<QString>& systemProfile);

  // Where the report's operating-system text and system profile come from
  // (AppDelegate::macOSVersion, KSTNAppTools::systemProfileInfo); tests
  // replace them. Called on a worker.
  using TextSource = std::function<std::optional<std::string>()>;
  static void setSourcesForTesting(TextSource operatingSystem, TextSource systemProfile);

 signals:
  void emailChanged();
  void issueDescriptionChanged();
  void feedbackChanged();
  void isSubmittingChanged();
  void isSubmittedChanged();
  void focusedFieldChanged();

 private:
  void setFeedback(const QString& message, bool isError);
  void setIsSubmitting(bool value);

  QString email_;
  QString issueDescription_;
  QString feedbackMessage_;
  bool feedbackIsError_ = false;
  bool isSubmitting_ = false;
  bool isSubmitted_ = false;
  int focusedField_ = NoField;
};

}  // namespace kst::app
