/*
 * Fills the models behind the About box, the TV-detection help and the phone-app screens, and
 * registers them for QML. The application name and version come from BundleValues::current(),
 * which prefers a test override to the build's constants. Both overrides, bundle values and clock,
 * share one mutex, and About reads them in its constructor, so a test must set them before it
 * makes the object. The help text is also loaded once, at construction, and a failed load leaves
 * it unset after one log line.
 */
#include "app/InfoScreens.h"

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QStringDecoder>
#include <QtQml>
#include <mutex>

#include "KSTNCommon/AppDelegate.h"
#include "KSTNCommon/BundleInfo.h"
#include "KSTNCommon/KSTNResourceManager.h"
#include "KSTNDLNA/Control/Kestrovia.h"
#include "app/AppLog.h"
#include "app/SupportFormModel.h"
#include "platform/Paths.h"

namespace kst::app {
namespace {

std::mutex overrideMutex;
std::optional<BundleValues> bundleOverride;    // guarded by overrideMutex
std::function<QDateTime()> wallClockOverride;  // guarded by overrideMutex

// The clock is copied under the lock and called after it is released. A clock that itself sets an
// override would otherwise deadlock, since std::mutex is not recursive.
int currentYear() {
  std::function<QDateTime()> clock;
  {
    std::lock_guard lock(overrideMutex);
    clock = wallClockOverride;
  }
  return (clock ? clock() : QDateTime::currentDateTime()).date().year();
}

}  // namespace

BundleValues BundleValues::current() {
  {
    std::lock_guard lock(overrideMutex);
    if (bundleOverride) return *bundleOverride;
  }
  return {QString::fromStdString(kst::AppDelegate::applicationName()),
          QString::fromUtf8(BundleInfo::kShortVersion), QString::fromUtf8(BundleInfo::kVersion),
          QString::fromUtf8(BundleInfo::kBuildID)};
}

// Passing nullopt removes the override, and current() goes back to the build's values.
void BundleValues::setForTesting(std::optional<BundleValues> values) {
  std::lock_guard lock(overrideMutex);
  bundleOverride = std::move(values);
}

About::About(QObject* parent) : QObject(parent) {
  const BundleValues bundle = BundleValues::current();
  appName_ = bundle.name;
  versionString_ = makeVersionString(bundle);
  copyrightString_ = makeCopyrightString(currentYear());
}

QString About::makeVersionString(const BundleValues& bundle) {
  // The two-argument arg() fills both places in one pass, so a "%2" inside shortVersion would stay
  // as it is.
  return tr("Version %1 (%2)").arg(bundle.shortVersion, bundle.version);
}

QString About::makeCopyrightString(int year) {
  return tr("Copyright © %1 %2.").arg(QString::number(year), QString::fromUtf8(kCopyrightHolder)) +
         QLatin1Char('\n') + tr("All rights reserved.");
}

void About::copyVersionInfo() const {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard) return;
  clipboard->clear();
  clipboard->setText(appName_ + QStringLiteral(", ") + versionString_);
}

void About::setWallClockForTesting(std::function<QDateTime()> clock) {
  std::lock_guard lock(overrideMutex);
  wallClockOverride = std::move(clock);
}

TVDetectionHelp::TVDetectionHelp(QObject* parent) : QObject(parent), helpText_(loadHelpText()) {}

std::optional<QString> TVDetectionHelp::loadHelpText() {
  const QString line = QStringLiteral(
      "TVDetectionHelp.TVDetectionHelp ERROR :  Failed to read the bundled file "
      "\"DeviceDetectionHelp.txt\"");
  const auto path = KSTNResourceManager::requiredBundledResource(kResourceName, "txt");
  if (!path) {
    appLog(line);
    return std::nullopt;
  }
  QFile file(QString::fromStdString(path->string()));
  QString error;
  QByteArray bytes;
  if (!file.open(QIODevice::ReadOnly)) {
    error = file.errorString();
  } else {
    // Asking for one byte more than the cap reveals an oversized file without reading it whole:
    // 1048576 bytes pass, while any larger file yields 1048577 and is refused.
    bytes = file.read(kMaxHelpBytes + 1);
    if (file.error() != QFileDevice::NoError)
      error = file.errorString();
    else if (bytes.size() > kMaxHelpBytes)
      error = QStringLiteral("the file is larger than 1 MiB");
  }
  if (error.isEmpty()) {
    // QString::fromUtf8 would repair bad bytes silently: a strict decoder tells.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    // decode() returns a lazy object, and the conversion to QString does the work, so hasError()
    // must be asked after this line. Being stateless, the decoder also counts a sequence cut off
    // at the end as an error. An empty file decodes to an empty text, which still counts as having
    // help text.
    QString text = decoder.decode(bytes);
    if (!decoder.hasError()) return text;
    error = QStringLiteral("the file is not valid UTF-8 text");
  }
  appLog(line + QStringLiteral(" with error: ") + error);
  return std::nullopt;
}

void TVDetectionHelp::scanAgain() { Kestrovia::reloadDevices(); }

void PhoneAppScreen::setAndroid(bool android) {
  // An unchanged value emits nothing. A real change needs one signal, because title, instruction
  // and image name all notify through androidChanged.
  if (android_ == android) return;
  android_ = android;
  emit androidChanged();
}

QString PhoneAppScreen::makeAndroidTitle() {
  return tr("Download %1 for your Android phone or tablet").arg(BundleValues::current().name);
}

QString PhoneAppScreen::makeIOSTitle() {
  return tr("Download %1 for your iPhone or iPad").arg(BundleValues::current().name);
}

QString PhoneAppScreen::instruction() const {
  return android_ ? tr("Scan this QR Code on your Android")
                  : tr("Scan this QR Code with your iPhone camera");
}

void registerInfoScreenTypes() {
  qmlRegisterType<About>("Kestrovia", 1, 0, "About");
  qmlRegisterType<TVDetectionHelp>("Kestrovia", 1, 0, "TVDetectionHelp");
  qmlRegisterType<PhoneAppScreen>("Kestrovia", 1, 0, "PhoneAppScreen");
  qmlRegisterType<SupportFormModel>("Kestrovia", 1, 0, "SupportFormModel");
}

}  // namespace kst::app
