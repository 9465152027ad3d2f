// The information screens' models: the About box, the TV-detection help and
// the two companion phone-app screens. Each QML screen makes its own when it
// is built, so the texts (the year included) are computed afresh on every
// visit. GUI thread only.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

namespace kst::app {

// What the information screens read of the application's bundle; a key that
// is missing counts as the empty text. Tests replace it.
struct BundleValues {
  QString name;          // AppDelegate::applicationName
  QString shortVersion;  // CFBundleShortVersionString
  QString version;       // CFBundleVersion
  QString buildID;       // VUDBuildID

  // The values set for testing, else the build's.
  static BundleValues current();
  static void setForTesting(std::optional<BundleValues> values);
};

class About : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString appName READ appName CONSTANT)
  Q_PROPERTY(QString versionString READ versionString CONSTANT)
  Q_PROPERTY(QString copyrightString READ copyrightString CONSTANT)

 public:
  static constexpr const char* kCopyrightHolder = "Kestrovia";

  explicit About(QObject* parent = nullptr);

  const QString& appName() const { return appName_; }
  const QString& versionString() const { return versionString_; }
  const QString& copyrightString() const { return copyrightString_; }

  // "Version 2.4 (310)", looked up before it is filled.
  static QString makeVersionString(const BundleValues& bundle);
  // Two lines: the notice with the year and the holder, then the reservation.
  static QString makeCopyrightString(int year);

  // Clears the clipboard, then puts "<name>, <version line>" on it as plain text.
  Q_INVOKABLE void copyVersionInfo() const;

  // The wall clock whose year the notice shows (local time); tests set one.
  static void setWallClockForTesting(std::function<QDateTime()> clock);

 private:
  QString appName_, versionString_, copyrightString_;
};

class TVDetectionHelp : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString helpText READ helpText CONSTANT)
  Q_PROPERTY(bool hasHelpText READ hasHelpText CONSTANT)

 public:
  static constexpr const char* kResourceName = "DeviceDetectionHelp";
  // A help text is a page or two; anything larger is not ours.
  static constexpr qint64 kMaxHelpBytes = 1 << 20;

  explicit TVDetectionHelp(QObject* parent = nullptr);

  QString helpText() const { return helpText_.value_or(QString()); }
  bool hasHelpText() const { return helpText_.has_value(); }

  // The bundled "DeviceDetectionHelp.txt" as strict UTF-8 within the cap;
  // none (and one log line) when it is missing or cannot be read.
  static std::optional<QString> loadHelpText();

  // Drops the known TVs and starts a new search in the background.
  Q_INVOKABLE void scanAgain();

 private:
  std::optional<QString> helpText_;
};

// AndroidVersion and IOSVersion: one model, told apart by `android`.
class PhoneAppScreen : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool android READ android WRITE setAndroid NOTIFY androidChanged)
  Q_PROPERTY(QString title READ title NOTIFY androidChanged)
  Q_PROPERTY(QString instruction READ instruction NOTIFY androidChanged)
  Q_PROPERTY(QString qrCodeImageName READ qrCodeImageName NOTIFY androidChanged)

 public:
  explicit PhoneAppScreen(QObject* parent = nullptr) : QObject(parent) {}

  bool android() const { return android_; }
  void setAndroid(bool android);
  QString title() const { return android_ ? makeAndroidTitle() : makeIOSTitle(); }
  QString instruction() const;
  QString qrCodeImageName() const {
    return android_ ? QStringLiteral("AndroidAppQRCode") : QStringLiteral("IOSAppQRCode");
  }

  static QString makeAndroidTitle();
  static QString makeIOSTitle();

 signals:
  void androidChanged();

 private:
  bool android_ = false;
};

// Registers About, TVDetectionHelp, PhoneAppScreen and SupportFormModel in
// "Kestrovia" 1.0 (called by registerQmlTypes).
void registerInfoScreenTypes();

}  // namespace kst::app
