/*
 * Takes a chosen TV through the checks it needs until MirroringEngineModel can start the session.
 * prepareDeviceAndStartMirroring asks roadFor for the way and starts its first step; the Samsung
 * steps call it again when they succeed, so the device is questioned afresh on the next pass.
 * Driver completions are static functions that hold the sequence weakly and come back through
 * onMain before touching members or the view. Two cancellable waits decide when the
 * allow-connection alert appears.
 */
#include "app/MirrorStartSequence.h"

#include "KSTNDLNA/Control/KSTNTaskManager.h"
#include "KSTNModel/KSTNRendererAliases.h"
#include "app/AppLog.h"
#include "app/DeviceManagerModel.h"
#include "app/MirroringEngineModel.h"
#include "engine/DMRManager.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"

namespace kst::app {
namespace {

QString text(const std::optional<std::string>& value) {
  return QString::fromStdString(value.value_or(""));
}

// An optional without a value equals neither alias, so a device with no alias is not taken for a
// Samsung TV.
bool isSamsungReceiverAppAlias(const std::optional<std::string>& alias) {
  return alias == aliases::kSamsungTV || alias == aliases::kSamsungTVNative;
}

// The 2015 and 2016 Samsung TVs start their receiver app on request; the tag is case-sensitive.
bool launchesReceiverApp(const KSTNRendererDevice& device) {
  // A missing productCap becomes an empty string, which matches neither year.
  const std::string cap = device.productCap().value_or("");
  return device.alias() == aliases::kSamsungTVNative &&
         (cap.find("Y2015") != std::string::npos || cap.find("Y2016") != std::string::npos);
}

}  // namespace

// The first matching test wins, so the order is part of the rule. A 2016 Samsung TV that is not
// connected gets the connection check; once connected, with its app not connected, it gets the
// launch; after that the native player test decides.
MirrorStartSequence::Road MirrorStartSequence::roadFor(const DevicePtr& device,
                                                       const DMRManager& manager) {
  // A device that does not answer a question does not ask for that step.
  if (isSamsungReceiverAppAlias(device->alias()) && device->isConnected() == false)
    return Road::kSamsungConnectionCheck;
  if (launchesReceiverApp(*device) && device->isNativeAppConnected() == false)
    return Road::kSamsungLaunch;
  if (manager.doesNativePlayerExistForDevice(device)) return Road::kReceiverAppCheck;
  return Road::kAtOnce;
}

// The weak reference for the subscription can exist only once a shared_ptr owns the sequence, so
// subscribing happens here and not in the constructor.
std::shared_ptr<MirrorStartSequence> MirrorStartSequence::create(View& view) {
  std::shared_ptr<MirrorStartSequence> sequence(new MirrorStartSequence(view));
  // A refusal ends the attempt, and its alert says why: no allow alert follows it.
  Weak weak = sequence;
  sequence->unauthorizedSubscription_ = NotificationCenter::defaultCenter().observe(
      KSTNTaskManager::kUnauthorizedNotification, [weak](const Notification& n) {
        const int* code = n.info<int>("ErrorCode");
        auto self = weak.lock();
        // Only code 401 ends the attempt; a notification with another code, or with none, changes
        // nothing.
        if (!self || !code || *code != 401) return;
        self->allowConnectionWait_.cancel();
        self->receiverAppRecheck_.cancel();
        self->view_.setIsWaitingForMirroringStart(false);
      });
  return sequence;
}

MirrorStartSequence::~MirrorStartSequence() {
  allowConnectionWait_.cancel();
  receiverAppRecheck_.cancel();
}

// The weak reference is locked when the posted task runs, not when it is posted, and the lock
// keeps the sequence alive until fn returns.
void MirrorStartSequence::onMain(const Weak& weak, std::function<void(MirrorStartSequence&)> fn) {
  MainQueue::post([weak, fn = std::move(fn)] {
    if (auto self = weak.lock()) {
      fn(*self);
    } else {
      appLog("Mirror screen is gone; the TV's answer changes nothing");
    }
  });
}

// Both the entry and the point that finished Samsung steps return to. With no device model or no
// TV it does nothing.
void MirrorStartSequence::prepareDeviceAndStartMirroring(const DevicePtr& device) {
  DeviceManagerModel* devices = view_.devices();
  if (!devices || !device) return;
  DMRManager& manager = devices->manager();
  switch (roadFor(device, manager)) {
    case Road::kSamsungConnectionCheck: {
      appLog("SamsungTV device.productCap is " + text(device->productCap()));
      // Scheduled before the pending test, so a repeated start gets a fresh 2 s wait for the alert
      // even though no second request is sent.
      scheduleAllowConnectionAlert(device);
      // The TV shows its own prompt for each request: never two at once.
      if (connectionCheckPending_) {
        appLog("SamsungTV connection check already pending, waiting for its answer");
        return;
      }
      // Cleared on the main queue when the answer arrives, also when the TV itself is gone by
      // then. Left set, it would make every later connection check return above.
      connectionCheckPending_ = true;
      Weak weak = weak_from_this();
      // The TV keeps this completion until it answers: held weakly, a TV
      // dropped meanwhile is not kept alive by its own completion.
      std::weak_ptr<KSTNRendererDevice> tv = device;
      manager.isNativePlayerInstalledOnDevice(device, [weak, tv](bool installed) {
        if (auto d = tv.lock()) return continueAfterConnectionCheck(weak, d, installed);
        onMain(weak, [](MirrorStartSequence& self) { self.connectionCheckPending_ = false; });
      });
      return;
    }
    case Road::kSamsungLaunch:
      launchSamsungReceiverApp(device);
      return;
    case Road::kReceiverAppCheck: {
      Weak weak = weak_from_this();
      // The completion carries a bare pointer, so the manager must outlive any check still under
      // way.
      DMRManager* m = &manager;
      std::weak_ptr<KSTNRendererDevice> tv = device;  // as above
      manager.isNativePlayerInstalledOnDevice(device, [weak, m, tv](bool installed) {
        if (auto d = tv.lock()) handleReceiverAppInstalled(weak, *m, d, installed);
      });
      // Pairing runs beside the check just sent, and it is the manager's current device that is
      // asked, not the parameter. The field and the tap flag are reset before the alert is shown,
      // so it opens empty.
      auto current = manager.currentDevice();
      if (current && current->isConnecting().value_or(false)) {
        devices->observeConnectionPermission();
        view_.setPinInput({});
        view_.setDidTapPinConnect(false);
        view_.setShowingPinAlert(true);
      }
      return;
    }
    case Road::kAtOnce:
      // No PIN is asked for on this road, so a mark left by an earlier attempt is cleared before
      // the start.
      devices->setHasSentPin(false);
      handOver(device);
      return;
  }
}

void MirrorStartSequence::scheduleAllowConnectionAlert(const DevicePtr& device) {
  // "Continue" replaces the wait instead of stacking a second one.
  allowConnectionWait_.cancel();
  Weak weak = weak_from_this();
  allowConnectionWait_ = MainQueue::postAfter(kAllowConnectionAlertDelayNs, [weak, device] {
    auto self = weak.lock();
    // The alert needs a clear "not connected" after the 2 s: a TV that has connected meanwhile, or
    // that gives no answer, does not raise it.
    if (!self || device->isConnected() != false) return;
    self->view_.setIsShowingAllowConnectionAlert(true);
  });
}

// Starts over with the manager's current device, which need not be the TV the alert was raised
// for.
void MirrorStartSequence::continueFromAllowConnectionAlert() {
  view_.setIsShowingAllowConnectionAlert(false);
  DeviceManagerModel* devices = view_.devices();
  if (!devices) return;
  if (auto device = devices->manager().currentDevice()) prepareDeviceAndStartMirroring(device);
}

// The installed answer is only logged; what happens next depends on whether the TV now reports
// itself connected, and no answer counts as no. The device is read here, on the completion's
// thread, and only the results travel to the main queue.
void MirrorStartSequence::continueAfterConnectionCheck(const Weak& weak, const DevicePtr& device,
                                                       bool installed) {
  appLog(QString("SamsungTV Native player is [") + (installed ? "Installed" : "Not installed") +
         "]");
  const bool connected = device->isConnected().value_or(false);
  bool launch = false;
  if (connected) {
    appLog("SamsungTV Native player is alias [" + text(device->alias()) + "] productCap [" +
           text(device->productCap()) + "]");
    launch = launchesReceiverApp(*device);
    if (launch) appLog("SamsungTV Native player launchNativePlayerIfRequiredOnDevice called");
  }
  onMain(weak, [device, connected, launch](MirrorStartSequence& self) {
    // Cleared before going on: if the TV needs another connection check,
    // prepareDeviceAndStartMirroring would otherwise take this finished one for pending.
    self.connectionCheckPending_ = false;
    // Refused or unanswered: a refusal reaches the main screen as a notification.
    if (!connected) return;
    // A 2015 or 2016 TV goes straight to the launch, without roadFor's test of whether the app is
    // already connected.
    if (launch) {
      self.launchSamsungReceiverApp(device);
    } else {
      self.prepareDeviceAndStartMirroring(device);
    }
  });
}

// The launch's own result is ignored: checkSamsungReceiverAppConnected asks the TV whether the app
// is connected.
void MirrorStartSequence::launchSamsungReceiverApp(const DevicePtr& device) {
  DeviceManagerModel* devices = view_.devices();
  if (!devices) return;
  Weak weak = weak_from_this();
  devices->manager().launchNativePlayerIfRequiredOnDevice(
      device, [weak, device](bool) { checkSamsungReceiverAppConnected(weak, device); });
}

// Looks twice at most. An app that connects 1 s after the first look is missed there but found by
// the second at 1.5 s, and the start goes on; if it is still not connected then, the alert is
// shown and no further look is scheduled.
void MirrorStartSequence::checkSamsungReceiverAppConnected(const Weak& weak,
                                                           const DevicePtr& device) {
  const bool connected = device->isNativeAppConnected().value_or(false);
  onMain(weak, [device, connected](MirrorStartSequence& self) {
    if (connected) return self.receiverAppConnected(device);
    Weak again = self.weak_from_this();
    // Two launches in a row leave one recheck, the later one.
    self.receiverAppRecheck_.cancel();
    self.receiverAppRecheck_ = MainQueue::postAfter(kReceiverAppRecheckDelayNs, [again, device] {
      auto s = again.lock();
      if (!s) return;
      if (device->isNativeAppConnected().value_or(false)) {
        s->receiverAppConnected(device);
      } else {
        s->view_.setIsShowingAllowConnectionAlert(true);
      }
    });
  });
}

// With the app reported as connected, roadFor passes over the launch, so this second pass does not
// loop back into it.
void MirrorStartSequence::receiverAppConnected(const DevicePtr& device) {
  view_.setIsShowingAllowConnectionAlert(false);
  prepareDeviceAndStartMirroring(device);
}

// Asks in steps: not installed goes to finishReceiverAppCheck with false, installed and ready goes
// there with true, and installed but not ready launches the app first. The questions are chained
// on the completions' threads; only the outcome is posted.
void MirrorStartSequence::handleReceiverAppInstalled(const Weak& weak, const DMRManager& manager,
                                                     const DevicePtr& device, bool installed) {
  if (!installed) {
    onMain(weak,
           [device](MirrorStartSequence& self) { self.finishReceiverAppCheck(device, false); });
    return;
  }
  const DMRManager* m = &manager;
  manager.isNativePlayerReadyOnDevice(device, [weak, m, device](bool ready) {
    if (!ready) {
      appLog("Native player is installed but not ready, launch it");
      m->launchNativePlayerIfRequiredOnDevice(device, [weak, device](bool launched) {
        handleReceiverAppLaunched(weak, device, launched);
      });
      return;
    }
    onMain(weak,
           [device](MirrorStartSequence& self) { self.finishReceiverAppCheck(device, true); });
  });
}

// A successful launch goes straight to handOver without asking again whether the player is ready.
void MirrorStartSequence::handleReceiverAppLaunched(const Weak& weak, const DevicePtr& device,
                                                    bool launched) {
  if (!launched) {
    appLog("ERROR: Native player is still not ready after launching it");
    // The attempt ends: the start button comes back.
    onMain(weak,
           [](MirrorStartSequence& self) { self.view_.setIsWaitingForMirroringStart(false); });
    return;
  }
  appLog("Native player has launched, start mirroring");
  onMain(weak, [device](MirrorStartSequence& self) { self.handOver(device); });
}

// Public because it also settles the outcome for a missing app. A denied permission or a wrong PIN
// ends the attempt with no install prompt, since installing the app would not cure either.
void MirrorStartSequence::finishReceiverAppCheck(const DevicePtr& device, bool installed) {
  view_.setIsShowingAllowConnectionAlert(false);
  if (installed) return handOver(device);
  const int32_t state = device->connectionPermissionState();
  if (state == KSTNConnectionPermissionStateDenied ||
      state == KSTNConnectionPermissionStateWrongPin) {
    view_.setIsWaitingForMirroringStart(false);
    return;
  }
  DeviceManagerModel* devices = view_.devices();
  // Without a device model the limited-access question cannot be asked, and a Roku gets the
  // general install prompt.
  if (device->alias() == aliases::kRoku && devices &&
      devices->manager().isRokuWithLimitedAccess(device)) {
    view_.setShowRokuLimitedInstructions(true);
  } else {
    view_.setShowInstallNativePlayer(true);
  }
}

// The last step of each road that succeeds. The sound checks and the engine's start happen in the
// model; without one, nothing starts.
void MirrorStartSequence::handOver(const DevicePtr& device) {
  if (MirroringEngineModel* model = view_.engineModel()) model->startMirroringToDevice(device);
}

// The PIN is copied and the view's field emptied before anything can return. An empty PIN, or no
// device model, is treated like "Cancel", which also takes back the tap flag set here.
void MirrorStartSequence::submitPin() {
  view_.setDidTapPinConnect(true);
  const QString pin = view_.pinInput();
  view_.setPinInput({});
  DeviceManagerModel* devices = view_.devices();
  if (pin.isEmpty() || !devices) return resetPinPairing();
  devices->setHasSentPin(true);
  // The PIN itself stays out of the log: the support form uploads it.
  appLog("SendPinToDevice pairingPin: (withheld)");
  // The outcome arrives through connectionPermissionState; nothing waits on this.
  devices->manager().sendPinToDevice(
      devices->manager().currentDevice(), pin.toStdString(),
      [](bool sent) { appLog(QString("SendPinToDevice status: ") + (sent ? "true" : "false")); });
}

// Undoes what the receiver-app road and submitPin set up, and ends the attempt by clearing the
// waiting flag. The view is reset even when there is no device model.
void MirrorStartSequence::resetPinPairing() {
  view_.setPinInput({});
  view_.setDidTapPinConnect(false);
  view_.setIsWaitingForMirroringStart(false);
  if (DeviceManagerModel* devices = view_.devices()) {
    devices->setHasSentPin(false);
    devices->stopObservingConnectionPermission();
  }
}

}  // namespace kst::app
