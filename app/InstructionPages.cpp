// The main screen's receiver-app installation page and Roku access pages.
#include "KSTNModel/KSTNRendererAliases.h"
#include "app/AppLog.h"
#include "app/MainScreen.h"
#include "app/MirroringEngineModel.h"
#include "engine/DMRManager.h"

namespace kst::app {

MainScreen::InstallPage MainScreen::installPageFor(
    const std::shared_ptr<KSTNRendererDevice>& device, const DMRManager* manager) {
  const std::string alias = device ? device->alias().value_or("") : std::string();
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
    page.installInBrowser = true;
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
  if (!manager) return page;
  // Without the app or a connection such TVs cannot play at all: no "Skip".
  page.skip = !device || (!manager->isNativePlayerRequiredForDevice(device) &&
                          !manager->isConnectionRequiredForDevice(device));
  // A 2018 Samsung TV opens no store page on request; its text sends the user there.
  page.requestsInstallation = device && !samsung2018;
  return page;
}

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
  if (installPageFor(device, &deviceManager_->manager()).requestsInstallation)
    deviceManager_->manager().requestNativePlayerInstallationOnDevice(device);
}

void MainScreen::showInstallPageForPlayFile() {
  setShowInstallNativePlayer(true);
  installPageForPlayFile_ = true;
}

void MainScreen::skipInstallation() {
  if (!deviceManager_) return;
  DMRManager& manager = deviceManager_->manager();
  auto device = manager.currentDevice();
  if (!device) return;
  const bool forPlayFile = installPageForPlayFile_;
  // The TV is driven without the receiver app from now on.
  manager.disableNativePlayerOnDevice(device);
  setShowInstallNativePlayer(false);
  if (forPlayFile) return;  // the file is played again by the user, not mirrored
  if (MirroringEngineModel* model = mirroringEngineModel()) model->startMirroringToDevice(device);
}

void MainScreen::openChannelStorePage() { openURL(QString::fromLatin1(kRokuChannelStoreURL)); }

}  // namespace kst::app
