// The root view on a private X server in a network namespace of its own, the
// main queue on a ManualClock, a loopback HTTPS server the code under test
// trusts through the test's CA, and the desktop's browser replaced by a
// recorder: what the update and bulletin tests share.
#pragma once

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <mutex>

#include "KSTNCommon/KSTNLogger.h"
#include "app/AppController.h"
#include "app/AppDelegate.h"
#include "app/AppLog.h"
#include "app/AppTestSupport.h"
#include "app/Assets.h"
#include "app/MainScreen.h"
#include "app/Navigator.h"
#include "app/PanelView.h"
#include "app/QtExecutor.h"
#include "app/UrlRecorder.h"
#include "engine/DMRManager.h"
#include "platform/HttpClient.h"
#include "platform/MainQueue.h"
#include "platform/Paths.h"
#include "platform/Settings.h"
#include "support/Commands.h"
#include "support/DisplayServers.h"
#include "support/LoopbackHttpServer.h"
#include "support/ScreenProbe.h"
#include "support/WaitUntil.h"

namespace kst::app {

// A feed server whose answer the test changes as it goes.
class FeedServer {
 public:
  FeedServer()
      : server_(
            [this](const test::RecordedRequest&) {
              std::lock_guard lock(mutex_);
              return answer_;
            },
            {.tls = &test::TestCertificates::loopback()}) {}
  void answer(test::CannedResponse response) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(response);
  }
  void serve(std::string body) { answer(test::CannedResponse{200, {}, std::move(body)}); }
  std::string url(const std::string& path) const { return server_.baseURL() + path; }
  size_t requestCount() const { return server_.requests().size(); }
  std::vector<test::RecordedRequest> requests() const { return server_.requests(); }

 private:
  std::mutex mutex_;
  test::CannedResponse answer_{404};
  test::LoopbackHttpServer server_;
};

class FeedPanelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::runShell("ip link set lo up 2>/dev/null");
    x_ = new test::XvfbServer(1280, 1024, 96, true);
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("QT_QUICK_BACKEND", "software");
    test::testApplication();
    KSTNLogger::instance().prepare();
    installURLOpener();
  }
  static void TearDownTestSuite() {
    delete x_;
    x_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(x_ && x_->running()) << "Xvfb did not start";
    executor_ = std::make_shared<QtExecutor>(clock_);
    MainQueue::install(executor_);
    const auto& certificates = test::TestCertificates::loopback();
    ASSERT_FALSE(certificates.caFile.empty());
    HttpClient::setTestCertificateAuthorities(certificates.caFile);
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser_, "open");
    for (const char* key :
         {"appcastURL", "bulletinFeedURL", "lastShownBulletinDate", "alreadyShownBulletins"})
      Settings::standard().remove(key);
    delegate_ = std::make_unique<AppDelegate>();
    AppController::shared().setAppDelegate(delegate_.get());
    // The casting library starts the log afresh when it starts (with the main
    // screen): start it first, so the lines a test reads stay in one file.
    DMRManager::sharedInstance();
    ASSERT_TRUE(spinUntil([] { return logText().find("SDK starting") != std::string::npos; }));
  }
  void TearDown() override {
    view_.reset();
    spin(50);
    AppController::shared().setAppDelegate(nullptr);
    delegate_.reset();
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    HttpClient::setTestCertificateAuthorities({});
    MainQueue::reset();
  }

  // The root view with the main screen, as the panel shows it.
  void showPanel() {
    view_ = std::make_unique<QQuickView>();
    navigator_ = loadPanelView(*view_);
    ASSERT_EQ(view_->status(), QQuickView::Ready);
    view_->show();
    navigator_->appeared();
    // Read at once, not waited for: the main screen's own bulletin check may
    // replace it with the page in the very next turn of the event loop.
    ASSERT_EQ(navigator_->screenName(), "main");
    QQuickItem* root = view_->rootObject();
    view_->resize(qCeil(root->implicitWidth()), qCeil(root->implicitHeight()));
    probe().waitForLayouts();
  }
  static bool spinUntil(const std::function<bool()>& pred, int ms = 10'000) {
    return test::waitUntil(
        [&] {
          QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
          return pred();
        },
        ms * kNsPerMs, 5 * kNsPerMs);
  }
  static void spin(int ms) {
    spinUntil([] { return false; }, ms);
  }
  // Virtual time moves on; the main queue runs what fell due.
  void advanceSeconds(int64_t s) {
    clock_.advance(s * kNsPerSec);
    spin(20);
  }
  test::ScreenProbe probe() const { return test::ScreenProbe(*view_); }
  void click(const QString& objectName) {
    QQuickItem* item = probe().item(objectName);
    ASSERT_NE(item, nullptr) << objectName.toStdString();
    QTest::mouseClick(view_.get(), Qt::LeftButton, Qt::NoModifier,
                      probe().visibleRect(item).center().toPoint());
    spin(50);
  }
  // The application menu's "Check for updates".
  bool checkForUpdatesEnabled() const {
    auto* menu = qvariant_cast<QObject*>(view_->rootObject()->property("appMenu"));
    QQuickItem* entry = nullptr;
    if (!menu ||
        !QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, entry),
                                   Q_ARG(int, 0)) ||
        !entry)
      return false;
    EXPECT_EQ(entry->property("text").toString(), "Check for updates");
    return entry->isEnabled();
  }
  static std::string logText() {
    KSTNLogger::instance().flushQueue();
    return paths::readFile(KSTNLogger::instance().currentLogURL()).value_or("");
  }
  // What was logged since `from` (a logText().size()).
  static std::string loggedSince(size_t from) { return logText().substr(from); }

  static test::XvfbServer* x_;
  ManualClock clock_;
  std::shared_ptr<QtExecutor> executor_;
  test::UrlRecorder browser_;
  std::unique_ptr<AppDelegate> delegate_;
  std::unique_ptr<QQuickView> view_;
  Navigator* navigator_ = nullptr;
};

inline test::XvfbServer* FeedPanelTest::x_ = nullptr;

}  // namespace kst::app
