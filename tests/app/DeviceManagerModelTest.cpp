// The device-list model over a device manager and the façade, with TV records
// made here. The Qt executor runs on a manual clock, so the Samsung waits are
// checked to the tenth of a second without waiting.
#include "app/DeviceManagerModel.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QThread>
#include <atomic>
#include <thread>

#include "KSTNDLNA/Control/Kestrovia_DevicesAndMedia.h"
#include "app/AppTestSupport.h"
#include "app/QtExecutor.h"
#include "engine/DMRManager.h"
#include "platform/MainQueue.h"
#include "support/WaitUntil.h"

namespace kst::app {
namespace {

using Facade = Kestrovia_DevicesAndMedia;

// Runs a function for a signal given as a QMetaMethod.
class SignalProbe : public QObject {
  Q_OBJECT
 public:
  // The parent owns the probe, so it lives as long as the object it is given to.
  SignalProbe(QObject* parent, std::function<void()> fn) : QObject(parent), fn_(std::move(fn)) {}
  static QMetaMethod slotMethod() {
    // QObject::connect takes a signal found at run time as a QMetaMethod only together with a slot
    // in the same form. The lookup goes by text, so renaming fire() must change it here too.
    // Q_OBJECT in a .cpp file is also why the .moc file is included at the end.
    return staticMetaObject.method(staticMetaObject.indexOfSlot("fire()"));
  }
 public slots:
  void fire() { fn_(); }

 private:
  std::function<void()> fn_;
};

// A record whose renderer type the test chooses (the base record answers 1).
struct TestDevice : KSTNRendererDevice {
  int32_t type = KSTNMediaRendererTypeDLNA;
  int32_t mrType() const override { return type; }
};

// An empty alias becomes a missing one, while name and uuid are passed on as given, so that tests
// can tell "" from none.
std::shared_ptr<TestDevice> device(std::optional<std::string> name, std::optional<std::string> uuid,
                                   std::string alias = "SamsungTV",
                                   int32_t type = KSTNMediaRendererTypeDLNA,
                                   std::optional<std::string> productCap = std::nullopt) {
  auto d = std::make_shared<TestDevice>();
  d->setFriendlyName(std::move(name));
  d->setUuid(std::move(uuid));
  d->setAlias(alias.empty() ? std::nullopt : std::optional<std::string>(alias));
  d->type = type;
  d->setProductCap(std::move(productCap));
  return d;
}

class DeviceManagerModelTest : public ::testing::Test {
 protected:
  // The executor is installed before the manager and the model are made, so whatever these post to
  // the main queue runs on the manual clock. The façade is one object for the whole process, so
  // its transport state is set back here and again in TearDown.
  void SetUp() override {
    test::testApplication();
    executor_ = std::make_shared<QtExecutor>(clock_);
    MainQueue::install(executor_);
    facade().transportState.set(KSTNDeviceTransportStateStopped);
    manager_ = std::make_unique<DMRManager>(std::weak_ptr<MirroringEngine>{}, false);
    model_ = std::make_unique<DeviceManagerModel>(*manager_, &facade());
  }
  // The reverse of SetUp: the model goes first because it was built on a reference to the manager.
  // The pump then runs what is still posted while the manager and the queue exist.
  void TearDown() override {
    model_.reset();
    pump();
    manager_.reset();
    facade().transportState.set(KSTNDeviceTransportStateStopped);
    MainQueue::reset();
  }
  static Facade& facade() { return Facade::sharedInstance(); }
  static void pump() {
    // Two passes: work that a handler posts during the first is delivered in the second.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
  // Moves the manual clock and then handles events, so a timer that has come due has fired on
  // return. No real time passes.
  void seconds(double s) {
    clock_.advance(static_cast<int64_t>(s * kNsPerSec));
    pump();
  }
  // Writes the state even when it is unchanged, which some tests depend on, and lets the model
  // handle it before returning.
  void transport(int32_t state) {
    facade().transportState.set(state);
    pump();
  }

  // Declared before executor_, which is built on it, and therefore destroyed after it.
  ManualClock clock_;
  std::shared_ptr<QtExecutor> executor_;
  std::unique_ptr<DMRManager> manager_;
  std::unique_ptr<DeviceManagerModel> model_;
};

TEST_F(DeviceManagerModelTest, DisplayNamesTellTwinsApart) {
  // Twins share a name after clean-up but differ in uuid. A Cast receiver and a DLNA renderer are
  // told apart by kind; the other pairs get the last four characters of their uuid, so
  // "uuid-aaaa1234" gives "Den (1234)". Unnamed TVs all stay "Unknown Device", with no suffix,
  // although their uuids differ.
  const struct {
    const char* what;
    std::vector<std::shared_ptr<TestDevice>> supported, other;
    std::vector<QString> names;  // supported, then other
  } cases[] = {
      {"a Cast receiver and a DLNA renderer of one name",
       {device("Den", "uuid-c1", "CAST", KSTNMediaRendererTypeCast)},
       {device("Den", "uuid-d1", "HisenseTV")},
       {"Den (Google Cast)", "Den (DLNA)"}},
      {"two DLNA renderers: their own uuid's last four",
       {device("Den", "uuid-aaaa1234"), device("Den", "uuid-bbbb5678")},
       {},
       {"Den (1234)", "Den (5678)"}},
      {"a short uuid whole, none as empty brackets",
       {device("Den", "abc"), device("Den", std::nullopt)},
       {},
       {"Den (abc)", "Den ()"}},
      {"a Roku player and a receiver-app TV",
       {device("Den", "roku-0001", "ROKU", KSTNMediaRendererTypeRoku),
        device("Den", "app-0002", "SamsungTVNative", KSTNMediaRendererTypeReceiverApp)},
       {},
       {"Den (0001)", "Den (0002)"}},
      {"two records of one TV keep the plain name",
       {device("Den", "same"), device("Den", "same")},
       {},
       {"Den", "Den"}},
      {"line feeds go, empty names are unknown",
       {device("Living\nRoom", "u1"), device("", "u2"), device("\n", "u3"),
        device(std::nullopt, "u4")},
       {},
       {"LivingRoom", "Unknown Device", "Unknown Device", "Unknown Device"}},
      {"a name equal after the line feeds went is a twin",
       {device("De\nn", "x-0001"), device("Den", "x-0002")},
       {},
       {"Den (0001)", "Den (0002)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both lists are filled before a name is asked for, because twins are sought across them: the
    // first case has one TV in each. A change made on the main thread is visible at once, so no
    // pump is needed.
    manager_->supportedDevices.set({c.supported.begin(), c.supported.end()});
    manager_->otherSupportedAliasDevices.set({c.other.begin(), c.other.end()});
    std::vector<QString> names;
    for (const auto* list : {&model_->supportedDevices(), &model_->otherDevices()})
      for (const auto& d : *list) names.push_back(model_->deviceDisplayName(*d));
    EXPECT_EQ(names, c.names);
    // The rows the picker shows carry the same names.
    auto* rows = model_->supportedDevicesModel();
    // An ASSERT, because the loop below uses the row number as an index into the expected names.
    ASSERT_EQ(rows->count(), static_cast<int>(c.supported.size()));
    for (int i = 0; i < rows->count(); ++i)
      EXPECT_EQ(rows->data(rows->index(i), DeviceListModel::DisplayNameRole).toString(),
                c.names[static_cast<size_t>(i)]);
  }
}

TEST_F(DeviceManagerModelTest, IconsFollowAliasThenType) {
  // The alias comes first: "LGTVNative" gets the receiver icon although its type is DLNA. Among
  // Cast devices, "ANDROIDTV" has an icon of its own. What matches nothing, a missing alias
  // included, ends as "tv".
  const struct {
    std::string alias;
    int32_t type;
    const char* icon;
  } cases[] = {
      {"SamsungTVNative", KSTNMediaRendererTypeReceiverApp, "baseline_receiver"},
      {"LGTVNative", KSTNMediaRendererTypeDLNA, "baseline_receiver"},
      {"CAST", KSTNMediaRendererTypeCast, "Cast"},
      {"ANDROIDTV", KSTNMediaRendererTypeCast, "Android"},
      {"SamsungTV", KSTNMediaRendererTypeDLNA, "tv"},
      {"native", KSTNMediaRendererTypeDLNA, "tv"},  // the tests are case-sensitive
      {"", KSTNMediaRendererTypeDLNA, "tv"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DeviceManagerModel::deviceIconName(*device("TV", "u", c.alias, c.type)), c.icon)
        << c.alias;
}

TEST_F(DeviceManagerModelTest, CheckmarkFollowsTheCurrentTVsUuid) {
  // The stray record is never put in a list, so it can become the current TV without having a row.
  auto a = device("A", "uuid-a"), b = device("B", "uuid-b"), stray = device("C", "uuid-c");
  manager_->supportedDevices.set({a, b});
  // Reads the marks through the model's role, as a view would, and afresh on each call.
  auto checks = [&] {
    std::vector<bool> marks;
    auto* rows = model_->supportedDevicesModel();
    for (int i = 0; i < rows->count(); ++i)
      marks.push_back(rows->data(rows->index(i), DeviceListModel::IsCurrentRole).toBool());
    return marks;
  };
  EXPECT_EQ(checks(), (std::vector<bool>{false, false}));
  QSignalSpy current(model_.get(), &DeviceManagerModel::currentDeviceChanged);
  manager_->setCurrentDevice(b);
  // One change gives one signal, delivered within the call as the write came from the main thread.
  EXPECT_EQ(current.count(), 1);
  EXPECT_EQ(checks(), (std::vector<bool>{false, true}));
  EXPECT_EQ(model_->currentDeviceDisplayName(), "B");
  manager_->setCurrentDevice(stray);  // a current TV that is not listed
  EXPECT_EQ(checks(), (std::vector<bool>{false, false}));
  manager_->setCurrentDevice(nullptr);
  EXPECT_FALSE(model_->hasCurrentDevice());
  EXPECT_EQ(checks(), (std::vector<bool>{false, false}));
}

TEST_F(DeviceManagerModelTest, SamsungTransitioningAlertWaitsByProductYear) {
  const struct {
    std::optional<std::string> productCap;
    double waitSec;
  } cases[] = {
      {"Y2013,UHD_SCREEN", 24.5}, {"Y2015", 7.0}, {"Y2017", 7.0},
      {"Y2013,Y2017", 7.0},       {"Y2019", 4.0}, {std::nullopt, 4.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.productCap.value_or("(none)"));
    // The row before ended with its alert raised and the transitioning flag set, and only an
    // invalidation or a change of state clears them.
    model_->invalidateConnectionMessageTimer();
    transport(KSTNDeviceTransportStateStopped);
    manager_->setCurrentDevice(device("TV", "u", "SamsungTV", 1, c.productCap));
    transport(KSTNDeviceTransportStateTransitioning);
    EXPECT_TRUE(model_->isInTransitioningState());
    // Checks both sides of the limit: for Y2013 there is no alert at 24.4 s and there is one at
    // 24.5 s.
    seconds(c.waitSec - 0.1);
    EXPECT_FALSE(model_->showSamsungTransitioningAlert());
    seconds(0.1);
    EXPECT_TRUE(model_->showSamsungTransitioningAlert());
    EXPECT_TRUE(model_->isInTransitioningState());  // until the next invalidation
  }
}

// The wait is 4 s here, as the record has no product year. The second report at 3 s moves the end
// from 4 s to 7 s: still quiet at 6.9 s, raised at 7 s. Writing the same state again must
// therefore reach the model.
TEST_F(DeviceManagerModelTest, AnotherTransitioningReportRestartsTheWait) {
  manager_->setCurrentDevice(device("TV", "u", "SamsungTV"));
  transport(KSTNDeviceTransportStateTransitioning);
  seconds(3);
  transport(KSTNDeviceTransportStateTransitioning);
  seconds(3.9);
  EXPECT_FALSE(model_->showSamsungTransitioningAlert());
  seconds(0.1);
  EXPECT_TRUE(model_->showSamsungTransitioningAlert());
}

TEST_F(DeviceManagerModelTest, PlayingOrStoppedClearsOnlyWhenTheStateChanged) {
  manager_->setCurrentDevice(device("TV", "u", "SamsungTV"));
  for (int32_t end : {KSTNDeviceTransportStatePlaying, KSTNDeviceTransportStateStopped}) {
    SCOPED_TRACE(end);
    transport(KSTNDeviceTransportStateTransitioning);
    // Exactly the wait for a record without a product year, so the alert is up when the end state
    // arrives.
    seconds(4);
    ASSERT_TRUE(model_->showSamsungTransitioningAlert());
    // This call is what sets samsungTransitioningContinueClicked, so the reset below has something
    // to clear.
    model_->showTransitioningAlertIfNeeded();
    EXPECT_TRUE(model_->samsungTransitioningContinueClicked());
    transport(end);  // differs from the last state handled: back to quiet
    EXPECT_FALSE(model_->showSamsungTransitioningAlert());
    EXPECT_FALSE(model_->samsungTransitioningContinueClicked());
    EXPECT_FALSE(model_->isInTransitioningState());
    EXPECT_FALSE(model_->isConnectingMessageTimerLive());
    // The same state again is no change: an alert raised meanwhile stays.
    model_->setShowSamsungTransitioningAlert(true);
    transport(end);
    EXPECT_TRUE(model_->showSamsungTransitioningAlert());
    // Taken down so that the next round starts quiet.
    model_->setShowSamsungTransitioningAlert(false);
  }
  // A cancelled wait never fires.
  transport(KSTNDeviceTransportStateTransitioning);
  transport(KSTNDeviceTransportStatePlaying);
  // 30 s is longer than the longest wait, 24.5 s, so a timer left running would have fired.
  seconds(30);
  EXPECT_FALSE(model_->showSamsungTransitioningAlert());
}

TEST_F(DeviceManagerModelTest, NoAlertForOtherAliasesOrWithoutACurrentTV) {
  // "SamsungTVNative" contains "SamsungTV" and still gets no alert: the alias must match as a
  // whole.
  for (const char* alias : {"SamsungTVNative", "LGDLNATV", ""}) {
    SCOPED_TRACE(alias);
    manager_->setCurrentDevice(device("TV", "u", alias));
    transport(KSTNDeviceTransportStateTransitioning);
    seconds(30);
    EXPECT_FALSE(model_->isInTransitioningState());
    EXPECT_FALSE(model_->showSamsungTransitioningAlert());
    // Back to Stopped, so that the next alias again sees a change into Transitioning.
    transport(KSTNDeviceTransportStateStopped);
  }
  // The TV went away while the wait ran: its expiry raises nothing.
  manager_->setCurrentDevice(device("TV", "u", "SamsungTV"));
  transport(KSTNDeviceTransportStateTransitioning);
  // The wait has already started for this TV and goes on without it. At its end the current TV is
  // looked at again, so no alert is raised, but the transitioning flag stays set.
  manager_->setCurrentDevice(nullptr);
  seconds(5);
  EXPECT_FALSE(model_->showSamsungTransitioningAlert());
  EXPECT_TRUE(model_->isInTransitioningState());
}

TEST_F(DeviceManagerModelTest, WrongPinRaisesTheAlertAndEndsTheObservation) {
  auto tv = device("TV", "u", "LGTVNative");
  manager_->setCurrentDevice(tv);
  // Stands for a PIN the user has entered; only the wrong-PIN report may take the flag back.
  model_->setHasSentPin(true);
  model_->observeConnectionPermission();
  ASSERT_EQ(model_->observedDevice(), tv);
  // Still waiting, or refused: the observation stays and nothing is raised.
  for (int32_t state :
       {KSTNConnectionPermissionStateNotAllowed, KSTNConnectionPermissionStateDenied}) {
    // Written from another thread and joined, so the value is set before the pump brings the
    // report to the main thread.
    std::thread([&] { tv->setConnectionPermissionState(state); }).join();
    pump();
    EXPECT_EQ(model_->observedDevice(), tv) << state;
    EXPECT_TRUE(model_->hasSentPin());
    EXPECT_FALSE(model_->showInvalidPinAlert());
  }
  QSignalSpy alert(model_.get(), &DeviceManagerModel::showInvalidPinAlertChanged);
  std::thread([&] {
    tv->setConnectionPermissionState(KSTNConnectionPermissionStateWrongPin);
  }).join();
  pump();
  EXPECT_TRUE(model_->showInvalidPinAlert());
  EXPECT_FALSE(model_->hasSentPin());
  EXPECT_EQ(model_->observedDevice(), nullptr);
  // No observer is left: a further report raises nothing.
  model_->setShowInvalidPinAlert(false);
  // The record already holds this value; writing it again would notify an observer that was still
  // registered.
  tv->setConnectionPermissionState(KSTNConnectionPermissionStateWrongPin);
  pump();
  EXPECT_FALSE(model_->showInvalidPinAlert());
  // One signal for the raise and one for taking it down by hand; the report after that added none.
  EXPECT_EQ(alert.count(), 2);

  // Allowed also ends the observation, without an alert.
  model_->observeConnectionPermission();
  tv->setConnectionPermissionState(KSTNConnectionPermissionStateAllowed);
  pump();
  EXPECT_EQ(model_->observedDevice(), nullptr);
  EXPECT_FALSE(model_->showInvalidPinAlert());
}

TEST_F(DeviceManagerModelTest, ObservingTheSameTVTwiceRegistersOnce) {
  auto tv = device("TV", "u", "LGTVNative");
  manager_->setCurrentDevice(tv);
  model_->observeConnectionPermission();
  // A second registration would deliver the report twice and bring the count below to four.
  model_->observeConnectionPermission();
  // Each raise is taken down at once, so a second registration would raise it again.
  QObject::connect(model_.get(), &DeviceManagerModel::showInvalidPinAlertChanged, [&] {
    // Taking the alert down emits the same signal again from within this handler; the test for a
    // raised alert ends the recursion there.
    if (model_->showInvalidPinAlert()) model_->setShowInvalidPinAlert(false);
  });
  QSignalSpy alert(model_.get(), &DeviceManagerModel::showInvalidPinAlertChanged);
  tv->setConnectionPermissionState(KSTNConnectionPermissionStateWrongPin);
  pump();
  EXPECT_EQ(alert.count(), 2);  // raised once, taken down once
  // Without a current TV nothing is observed; a vanished TV is not kept.
  manager_->setCurrentDevice(nullptr);
  model_->observeConnectionPermission();
  EXPECT_EQ(model_->observedDevice(), nullptr);
  auto brief = device("Brief", "b", "LGTVNative");
  manager_->setCurrentDevice(brief);
  model_->observeConnectionPermission();
  manager_->setCurrentDevice(nullptr);
  // Once the manager lets go and the local pointer is reset, the record can only expire if the
  // observation holds no owning reference to it.
  std::weak_ptr<KSTNRendererDevice> gone = brief;
  brief.reset();
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(model_->observedDevice(), nullptr);
}

TEST_F(DeviceManagerModelTest, EveryNotifyComesOnTheMainThreadWhateverThreadWrites) {
  QThread* main = QThread::currentThread();
  std::map<std::string, int> fired;
  std::atomic<int> offMain{0};
  auto probe = [&](QObject* sender, const QMetaMethod& signal, const std::string& name) {
    // Entered with 0 at once, so a signal that never fires still has a row and fails the count at
    // the end.
    fired[name] = 0;
    QObject::connect(sender, signal,
                     new SignalProbe(model_.get(),
                                     [&, name, main] {
                                       ++fired[name];
                                       if (QThread::currentThread() != main) ++offMain;
                                     }),
                     SignalProbe::slotMethod());
  };
  const auto& meta = DeviceManagerModel::staticMetaObject;
  // Starting at propertyOffset() leaves out QObject's own properties. A property added to the
  // model later is picked up by itself, and the steps below must then make its signal fire as
  // well.
  for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i)
    if (meta.property(i).hasNotifySignal())
      probe(model_.get(), meta.property(i).notifySignal(),
            meta.property(i).notifySignal().name().toStdString());
  // Found by their text signature: after a rename indexOfSignal() gives -1 and there is nothing to
  // connect.
  for (const char* list : {"supportedDevicesChanged()", "otherDevicesChanged()"})
    probe(model_.get(), meta.method(meta.indexOfSignal(list)), list);
  const auto& rows = DeviceListModel::staticMetaObject;
  // Both lists use the same model class, so the suffix keeps their counts apart under separate
  // names.
  for (auto* m : {model_->supportedDevicesModel(), model_->otherDevicesModel()})
    for (const char* signal : {"countChanged()", "modelReset()"})
      probe(m, rows.method(rows.indexOfSignal(signal)),
            std::string(signal) + (m == model_->supportedDevicesModel() ? " supported" : " other"));
  // Y2019 means a wait of 4 s, which the clock is moved by further down.
  auto tv = device("Samsung", "s-1", "SamsungTV", 1, "Y2019");
  auto other = device("Hisense", "h-1", "HisenseTV");
  std::vector<std::thread> writers;
  writers.emplace_back([&] { manager_->supportedDevices.set({tv}); });
  writers.emplace_back([&] { manager_->otherSupportedAliasDevices.set({other}); });
  // Both lists are complete before a current TV is chosen; the order of the two writers is left
  // open.
  for (auto& w : writers) w.join();
  writers.clear();
  std::thread([&] { manager_->setCurrentDevice(tv); }).join();
  // The write came from another thread, so the model learns of it only through the event loop.
  ASSERT_TRUE(test::waitUntil([&] {
    pump();
    return model_->currentDevice() == tv;
  }));
  model_->setHasSentPin(true);
  model_->observeConnectionPermission();
  std::thread([&] { facade().transportState.set(KSTNDeviceTransportStateTransitioning); }).join();
  std::thread([&] {
    tv->setConnectionPermissionState(KSTNConnectionPermissionStateWrongPin);
  }).join();
  // Both reports must have arrived before the clock moves: the wait starts when the model handles
  // Transitioning, not when the thread writes it.
  ASSERT_TRUE(test::waitUntil([&] {
    pump();
    return model_->isInTransitioningState() && model_->showInvalidPinAlert();
  }));
  seconds(4);
  // Needed for its signal: nothing else in this run sets the continue flag.
  model_->showTransitioningAlertIfNeeded();
  pump();
  // The change to Playing ends the transition and clears the flags raised above.
  std::thread([&] { facade().transportState.set(KSTNDeviceTransportStatePlaying); }).join();
  ASSERT_TRUE(test::waitUntil([&] {
    pump();
    return !model_->isInTransitioningState();
  }));
  // Each signal must have fired at least once, so a property the steps above never change is
  // reported by name.
  for (const auto& [name, count] : fired) EXPECT_GT(count, 0) << name;
  EXPECT_EQ(offMain.load(), 0);
}

}  // namespace
}  // namespace kst::app

#include "DeviceManagerModelTest.moc"
