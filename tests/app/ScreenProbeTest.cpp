// The screen tests' own tools on an offscreen window: the visible rectangle
// of an item and the GUI-thread watchdog.
#include "support/ScreenProbe.h"

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickView>
#include <algorithm>
#include <fstream>
#include <thread>

#include "app/AppTestSupport.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"

namespace kst::test {
namespace {

void spin(int ms) {
  waitUntil(
      [] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return false;
      },
      ms * kNsPerMs, kNsPerMs);
}

class ScreenProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testApplication();
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    const auto file = freshDirectory("probe") / "Scene.qml";
    std::ofstream(file) << R"(import QtQuick
Item {
    width: 200; height: 100
    Item {
        objectName: "clipper"; clip: true
        x: 10; y: 10; width: 50; height: 50
        Rectangle { objectName: "inner"; x: 30; y: 20; width: 40; height: 40 }
    }
    Rectangle { objectName: "outside"; x: 180; y: 80; width: 40; height: 40 }
    Item { visible: false; Rectangle { objectName: "hidden"; width: 10; height: 10 } }
    Text { objectName: "label"; x: 100; text: "Kestrovia" }
})";
    view_ = std::make_unique<QQuickView>();
    view_->setSource(QUrl::fromLocalFile(QString::fromStdString(file.string())));
    view_->show();
    spin(50);
  }
  std::unique_ptr<QQuickView> view_;  // made once the application exists
};

TEST_F(ScreenProbeTest, VisibleRectanglesAreClippedByAncestorsAndTheWindow) {
  ScreenProbe probe(*view_);
  EXPECT_EQ(probe.visibleRect(probe.item("inner")), QRectF(40, 30, 20, 30));
  EXPECT_EQ(probe.visibleRect(probe.item("outside")), QRectF(180, 80, 20, 20));
  EXPECT_EQ(probe.item("hidden"), nullptr);
  ASSERT_NE(probe.item("hidden", false), nullptr);
  EXPECT_TRUE(probe.visibleRect(probe.item("hidden", false)).isEmpty());
  EXPECT_EQ(probe.itemWithText("Kestrovia"), probe.item("label"));
}

TEST_F(ScreenProbeTest, TheWatchdogReportsABlockedGuiThread) {
  MainThreadWatchdog watchdog(view_.get());
  spin(100);
  EXPECT_TRUE(watchdog.stalls().empty());
  EXPECT_GT(watchdog.probes(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the GUI thread blocked
  spin(100);
  const auto stalls = watchdog.stalls();
  ASSERT_FALSE(stalls.empty());
  EXPECT_GE(*std::max_element(stalls.begin(), stalls.end()), 350);
  EXPECT_GE(watchdog.longestWaitMs(), 350);
}

}  // namespace
}  // namespace kst::test
