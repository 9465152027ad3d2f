// What happens between "Start Mirroring" and the engine's start: the TV's
// road (Samsung connection check, Samsung receiver-app launch, receiver-app
// check with the pairing PIN, or at once) and its steps.
//
// One per mirror screen, made and used on the GUI (main) thread. Driver
// completions may arrive on any thread: there they only log and ask the TV,
// then post to the main queue behind a weak_ptr, so a sequence that went with
// its screen is never reached. Its waits are MainQueue::postAfter handles,
// cancelled when the sequence goes: what they set belongs to a screen no
// longer shown.
#pragma once

#include <QString>
#include <memory>

#include "KSTNModel/KSTNRendererDevice.h"
#include "platform/Executor.h"
#include "platform/Observable.h"

namespace kst {
class DMRManager;
}

namespace kst::app {

class DeviceManagerModel;
class MirroringEngineModel;

class MirrorStartSequence : public std::enable_shared_from_this<MirrorStartSequence> {
 public:
  using DevicePtr = std::shared_ptr<KSTNRendererDevice>;

  // The screen values the sequence reads and writes (the mirror screen and,
  // through its bindings, the main screen). Outlives the sequence.
  class View {
   public:
    virtual ~View() = default;
    virtual DeviceManagerModel* devices() const = 0;
    virtual MirroringEngineModel* engineModel() const = 0;
    virtual void setIsShowingAllowConnectionAlert(bool value) = 0;
    virtual void setShowInstallNativePlayer(bool value) = 0;
    virtual void setShowRokuLimitedInstructions(bool value) = 0;
    virtual void setIsWaitingForMirroringStart(bool value) = 0;
    virtual QString pinInput() const = 0;
    virtual void setPinInput(const QString& value) = 0;
    virtual void setDidTapPinConnect(bool value) = 0;
    virtual void setShowingPinAlert(bool value) = 0;
  };

  // Which way a TV goes to the engine's start.
  enum class Road {
    kSamsungConnectionCheck,  // the TV has not allowed this computer yet
    kSamsungLaunch,           // 2015/2016 Samsung TV: launch the receiver app first
    kReceiverAppCheck,        // installed, ready, launch; the PIN while pairing
    kAtOnce,
  };
  static Road roadFor(const DevicePtr& device, const DMRManager& manager);

  static constexpr int64_t kAllowConnectionAlertDelayNs = 2'000'000'000;
  static constexpr int64_t kReceiverAppRecheckDelayNs = 1'500'000'000;

  static std::shared_ptr<MirrorStartSequence> create(View& view);
  ~MirrorStartSequence();
  MirrorStartSequence(const MirrorStartSequence&) = delete;
  MirrorStartSequence& operator=(const MirrorStartSequence&) = delete;

  void prepareDeviceAndStartMirroring(const DevicePtr& device);
  // "Continue" of the allow-connection alert.
  void continueFromAllowConnectionAlert();
  void launchSamsungReceiverApp(const DevicePtr& device);
  void finishReceiverAppCheck(const DevicePtr& device, bool installed);
  // The pairing-PIN alert's "Connect" and "Cancel".
  void submitPin();
  void resetPinPairing();

  // A connection check has been sent and not yet answered.
  bool isConnectionCheckPending() const { return connectionCheckPending_; }
  bool isAllowConnectionWaitLive() const {
    return allowConnectionWait_.valid() && !allowConnectionWait_.cancelled();
  }
  // The 1.5 s second look at a launched receiver app is under way.
  bool isReceiverAppRecheckLive() const {
    return receiverAppRecheck_.valid() && !receiverAppRecheck_.cancelled();
  }

 private:
  explicit MirrorStartSequence(View& view) : view_(view) {}
  using Weak = std::weak_ptr<MirrorStartSequence>;

  // Completions, on the thread they arrive on.
  static void continueAfterConnectionCheck(const Weak& weak, const DevicePtr& device,
                                           bool installed);
  static void checkSamsungReceiverAppConnected(const Weak& weak, const DevicePtr& device);
  static void handleReceiverAppInstalled(const Weak& weak, const DMRManager& manager,
                                         const DevicePtr& device, bool installed);
  static void handleReceiverAppLaunched(const Weak& weak, const DevicePtr& device, bool launched);
  // Runs fn on the main queue when the sequence is still there.
  static void onMain(const Weak& weak, std::function<void(MirrorStartSequence&)> fn);

  void scheduleAllowConnectionAlert(const DevicePtr& device);
  void receiverAppConnected(const DevicePtr& device);
  void handOver(const DevicePtr& device);

  View& view_;
  bool connectionCheckPending_ = false;
  TimerHandle allowConnectionWait_;
  TimerHandle receiverAppRecheck_;
  Subscription unauthorizedSubscription_;
};

}  // namespace kst::app
