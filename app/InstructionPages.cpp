// The main screen's receiver-app installation page and Roku access pages.
#include <QPointer>
#include <algorithm>
#include <vector>

#include "KSTNCommon/WebLinks.h"
#include "KSTNModel/KSTNRendererAliases.h"
#include "app/AppLog.h"
#include "app/MainScreen.h"
#include "app/MirroringEngineModel.h"
#include "engine/DMRManager.h"
#include "platform/MainQueue.h"

namespace kst::app {

// Chooses the texts by the device's alias, with the general text as the last case, which a null
// device also gets. Both installPage() and installPageAppeared() ask here, so the text shown and
// the request sent to the TV follow the same decision.
MainScreen::InstallPage MainScreen::installPageFor(
    const std::shared_ptr<KSTNRendererDevice>& device, const DMRManager* manager) {
  const std::string alias = device ? device->alias().value_or("") : std::string();
  // The alias test must stay first: a null device has an empty alias, so the && stops before the
  // device is dereferenced, as long as kSamsungTV is not empty.
  const bool samsung2018 = alias == aliases::kSamsungTV &&
                           device->productCap().value_or("").find("Y2018") != std::string::npos;
  InstallPage page;
  page.title = tr("Please install our player app \"Kestrovia\" on your TV.");
  if (alias == aliases::kRoku) {
    page.title = tr("Please add the channel \"Pemberlo\" on your Roku device.");
    page.body =
        tr("The installation page should be shown now on the TV.\nPlease complete the "
           "installation using your remote control, then continue.\n\nOr, you can "
           "install it directly via your Roku account.");
    // Only a build that names the channel's store page offers it.
    page.installInBrowser = !WebLinks::current().rokuChannelPage.empty();
  } else if (alias == aliases::kFireTVDial || alias == aliases::kFireTV) {
    page.title = tr("Install the Kestrovia Receiver App on your FireTV device");
    page.body =
        tr("1. On your Fire TV device, search for \"kestrovia\".\n\n2. Select the "
           "\"Kestrovia Mirroring Receiver\" App and click on \"Download\".\n\n3. After "
           "installation, click on \"Open\".\n\n4. Wait for a few seconds.");
  } else if (samsung2018) {
    page.body =
        tr("1. On your Samsung TV's Apps Store, search for \"Kestrovia\".\n\n2. Select the "
           "\"Kestrovia\" App and click on \"Install\".\n\n3. After the installation is "
           "complete, run the app on your TV.\n\n4. Click \"Continue\" below.");
  } else {
    page.body =
        tr("The installation page should be shown now on the TV.\nPlease complete the "
           "installation using your remote control, then continue.");
  }
  // The rest needs the manager's verdict on the device, so without one both flags keep their
  // defaults. With a manager, "Skip" is offered when there is no device, or when the device
  // requires neither the native player nor a connection.
  if (!manager) return page;
  // Without the app or a connection such TVs cannot play at all: no "Skip".
  page.skip = !device || (!manager->isNativePlayerRequiredForDevice(device) &&
                          !manager->isConnectionRequiredForDevice(device));
  // A 2018 Samsung TV opens no store page on request; its text sends the user there.
  page.requestsInstallation = device && !samsung2018;
  return page;
}

// Hands QML the visible parts of the page. requestsInstallation is left out because
// installPageAppeared() is what acts on it.
QVariantMap MainScreen::installPage() const {
  const auto page = installPageFor(deviceManager_ ? deviceManager_->currentDevice() : nullptr,
                                   deviceManager_ ? &deviceManager_->manager() : nullptr);
  return {{"title", page.title},
          {"body", page.body},
          {"skip", page.skip},
          {"installInBrowser", page.installInBrowser}};
}

void MainScreen::installPageAppeared() {
  if (!deviceManager_) return;
  const auto& device = deviceManager_->currentDevice();
  // requestsInstallation is false for a null device, so the request always carries a real one.
  if (installPageFor(device, &deviceManager_->manager()).requestsInstallation)
    deviceManager_->manager().requestNativePlayerInstallationOnDevice(device);
}

// Marks the page as opened for a file, which skipInstallation() reads to decide whether mirroring
// starts. The mark survives the setter, which clears it just when given false.
void MainScreen::showInstallPageForPlayFile() {
  setShowInstallNativePlayer(true);
  installPageForPlayFile_ = true;
}

void MainScreen::skipInstallation() {
  if (!deviceManager_) return;
  DMRManager& manager = deviceManager_->manager();
  auto device = manager.currentDevice();
  if (!device) return;
  // Must be read before setShowInstallNativePlayer(false) below, which clears the flag. Read
  // afterwards, it would be false each time and a skip during file playback would start mirroring.
  const bool forPlayFile = installPageForPlayFile_;
  // The TV is driven without the receiver app from now on.
  manager.disableNativePlayerOnDevice(device);
  setShowInstallNativePlayer(false);
  if (forPlayFile) return;  // the file is played again by the user, not mirrored
  // The model is null when an engine was set without a model of its own; the page then closes and
  // nothing starts.
  if (MirroringEngineModel* model = mirroringEngineModel()) model->startMirroringToDevice(device);
}

void MainScreen::openChannelStorePage() {
  const std::string page = WebLinks::current().rokuChannelPage;
  if (!page.empty()) openURL(QString::fromStdString(page));
}

// ---- Roku limited-access pages ----

const MainScreen::RokuStep (&MainScreen::rokuAccessSteps())[kRokuPageCount] {
  // QT_TR_NOOP marks the texts for translation but keeps the source strings. rokuStep() translates
  // them on each call, so the table can be built once and still follow a change of language.
  static const RokuStep steps[kRokuPageCount] = {
      {QT_TR_NOOP("Open Settings"),
       {QT_TR_NOOP("Press Home on your Roku remote."), "Home"},
       {QT_TR_NOOP("Then, Go to Settings > System."), "Settings > System."}},
      {QT_TR_NOOP("Navigation"),
       {QT_TR_NOOP("Navigate to Advanced System Settings."), "Advanced System Settings."},
       {QT_TR_NOOP("Then to Control by Mobile Apps."), "Control by Mobile Apps."}},
      {QT_TR_NOOP("Enable Access"),
       {QT_TR_NOOP("Set Network Access to Enabled."), "Enabled."},
       {QT_TR_NOOP("Select \u2018Yes, allow\u2019 Enabled access"), "\u2018Yes, allow\u2019"}},
  };
  return steps;
}

// Turns a plain line into rich text with the given words in bold. For "Press Home on your Roku
// remote." and "Home", the span is 6 to 10: "Press " is copied, "Home" is made bold, and the rest
// follows. A word the line lacks is passed over.
QString MainScreen::styledLine(const QString& line, const QStringList& boldWords) {
  // Spans of the words' first occurrences in the line as written, so a word
  // never matches inside the escapes; a span overlapping an earlier one is dropped.
  std::vector<std::pair<qsizetype, qsizetype>> spans;
  for (const QString& word : boldWords) {
    if (word.isEmpty()) continue;
    const qsizetype at = line.indexOf(word);
    if (at < 0) continue;
    const qsizetype end = at + word.size();
    // Spans are half-open, so 6 to 10 and 10 to 12 touch without overlapping and both are kept.
    const bool overlaps = std::any_of(
        spans.begin(), spans.end(), [&](const auto& s) { return at < s.second && s.first < end; });
    if (!overlaps) spans.emplace_back(at, end);
  }
  // Words may come in any order, but the copy below moves forward through the line once, so the
  // spans must be sorted by position.
  std::sort(spans.begin(), spans.end());
  QString out;
  qsizetype from = 0;
  for (const auto& [at, end] : spans) {
    // Each piece is escaped by itself, after the positions were found. Escaping the whole line
    // first would lengthen it and shift every span behind an escaped character.
    out += line.mid(from, at - from).toHtmlEscaped();
    out += "<b>" + line.mid(at, end - at).toHtmlEscaped() + "</b>";
    from = end;
  }
  return out + line.mid(from).toHtmlEscaped();
}

QVariantMap MainScreen::rokuStep(int page) const {
  // Any page number gives a valid step: -1 becomes 0, and a number past the end becomes the last
  // page. Pages count from 0 while the step text and image names count from 1, so page 1 uses
  // rokuInstructionImage2.
  const int p = std::clamp(page, 0, kRokuPageCount - 1);
  const RokuStep& step = rokuAccessSteps()[p];
  const auto styled = [](const RokuLine& l) { return styledLine(tr(l.text), {tr(l.bold)}); };
  return {{"step", tr("STEP %1/%2").arg(p + 1).arg(kRokuPageCount)},
          {"title", tr(step.title)},
          {"first", styled(step.first)},
          {"second", styled(step.second)},
          {"image", QString("rokuInstructionImage%1").arg(p + 1)}};
}

// Stores the page unchecked; the previous and next handlers keep within the range themselves, and
// rokuStep() clamps what it is given.
void MainScreen::setRokuCurrentPage(int page) {
  if (page == rokuCurrentPage_) return;
  rokuCurrentPage_ = page;
  emit rokuCurrentPageChanged();
}

void MainScreen::rokuPagesAppeared() { setRokuCurrentPage(0); }

void MainScreen::showPreviousRokuPage() {
  if (rokuCurrentPage_ > 0) setRokuCurrentPage(rokuCurrentPage_ - 1);
}

// On the last page "next" means finish, which closes the pages and goes on to check for the
// receiver app.
void MainScreen::showNextRokuPage() {
  if (rokuCurrentPage_ + 1 < kRokuPageCount) {
    setRokuCurrentPage(rokuCurrentPage_ + 1);
  } else {
    finishRokuAccessPages();
  }
}

void MainScreen::cancelRokuAccessPages() {
  setShowRokuLimitedInstructions(false);
  setRokuCurrentPage(0);
}

void MainScreen::finishRokuAccessPages() {
  // The pages are hidden before the number goes back to 0, so the return to the first step comes
  // after the flag has changed.
  setShowRokuLimitedInstructions(false);
  setRokuCurrentPage(0);
  if (!deviceManager_) return;
  DMRManager& manager = deviceManager_->manager();
  auto device = manager.currentDevice();
  if (!device) return;
  // The answer may come on any thread; the page flag changes on ours.
  QPointer<MainScreen> self(this);
  // The inner lambda tests self, since the screen may be destroyed between the answer and its turn
  // on the main queue. The page is opened without the play-file mark, unlike in
  // showInstallPageForPlayFile().
  manager.isNativePlayerInstalledOnDevice(device, [self](bool installed) {
    MainQueue::post([self, installed] {
      if (self && !installed) self->setShowInstallNativePlayer(true);
    });
  });
}

}  // namespace kst::app
