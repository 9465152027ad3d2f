// The screen tests' own tools on an offscreen window: the visible rectangle
// of an item and the GUI-thread watchdog.
#include "support/ScreenProbe.h"

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickView>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "app/AppTestSupport.h"
#include "support/Commands.h"
#include "support/StderrCapture.h"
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
  const struct { int blockedMs, reportedAtLeastMs; } cases[] = {{300, 260}, {400, 350}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blockedMs);
    StderrCapture log;
    {
      MainThreadWatchdog watchdog(view_.get());
      spin(100);
      EXPECT_TRUE(watchdog.stalls().empty());
      EXPECT_GT(watchdog.probes(), 0);
      // The GUI thread blocked.
      std::this_thread::sleep_for(std::chrono::milliseconds(c.blockedMs));
      spin(100);
      const auto stalls = watchdog.stalls();
      ASSERT_FALSE(stalls.empty());
      EXPECT_GE(*std::max_element(stalls.begin(), stalls.end()), c.reportedAtLeastMs);
      EXPECT_GE(watchdog.longestWaitMs(), c.reportedAtLeastMs);
    }
    // When it ends, the watchdog says where the GUI thread was: in this test's sleep, once.
    EXPECT_EQ(log.count("MainThreadWatchdog: the GUI thread"), 1u) << log.text();
    EXPECT_GE(log.count("TheWatchdogReportsABlockedGuiThread_Test::TestBody"), 1u) << log.text();
  }
}

#if defined(__x86_64__)
// Sleeps for *time with the frame pointer on `framePointer`, as code built
// without frame pointers may leave it (libavutil did, in a red zone). A
// signal cuts the sleep short: it sleeps on for the rest.
extern "C" void kstSleepWithFramePointer(void* framePointer, timespec* time);
asm(R"(
  .text
  .globl kstSleepWithFramePointer
  .type kstSleepWithFramePointer, @function
kstSleepWithFramePointer:
  push %rbp
  push %rbx
  mov %rdi, %rbp
  mov %rsi, %rbx
1:
  mov $35, %eax
  mov %rbx, %rdi
  mov %rbx, %rsi
  syscall
  cmp $-4, %rax
  je 1b
  pop %rbx
  pop %rbp
  ret
  .size kstSleepWithFramePointer, .-kstSleepWithFramePointer
)");

// The GUI thread blocked where the frame pointer names a stack slot no
// variable holds: its stack is still taken, and the call that led there is
// found among the return addresses on the stack.
TEST_F(ScreenProbeTest, AFramePointerOnAnUnusedStackSlotIsWalkedSafely) {
  StderrCapture log;
  {
    MainThreadWatchdog watchdog(view_.get());
    spin(100);
    char local[8] = {};
    timespec blocked{0, 400 * kNsPerMs};
    // Just past the array: under ASan, its red zone.
    kstSleepWithFramePointer(local + sizeof local, &blocked);
    spin(100);
    EXPECT_FALSE(watchdog.stalls().empty());
  }
  EXPECT_EQ(log.count("MainThreadWatchdog: the GUI thread"), 1u) << log.text();
  EXPECT_GE(log.count("kstSleepWithFramePointer"), 1u) << log.text();
  EXPECT_EQ(log.count("our code's return addresses on the stack:"), 1u) << log.text();
  EXPECT_GE(log.count("AFramePointerOnAnUnusedStackSlotIsWalkedSafely_Test::TestBody"), 1u)
      << log.text();
}
#endif

// A thread that answers again, but more slowly than probes come, is still in
// the same long wait: its stack is taken once, not again while it works
// through the probes queued behind the block (each probe here takes 15 ms,
// and one comes every 10).
TEST_F(ScreenProbeTest, AThreadSlowlyWorkingThroughItsQueueIsStillInTheSameWait) {
  struct SlowProbes : QObject {
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::MetaCall)
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
      return false;
    }
  } slow;
  StderrCapture log;
  {
    MainThreadWatchdog watchdog(view_.get());
    spin(100);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    watchdog.installEventFilter(&slow);
    spin(500);
    watchdog.removeEventFilter(&slow);
    spin(500);
    EXPECT_FALSE(watchdog.stalls().empty());
  }
  EXPECT_EQ(log.count("MainThreadWatchdog: the GUI thread"), 1u) << log.text();
}

// The test's own command on the GUI thread (a pactl, an xdotool) is not the
// program's wait.
TEST_F(ScreenProbeTest, TheTestsOwnCommandsAreNoWait) {
  MainThreadWatchdog watchdog(view_.get());
  spin(100);
  ASSERT_EQ(runCommand({"sleep", "0.4"}).status, 0);
  spin(100);
  EXPECT_EQ(watchdog.stalls(), std::vector<int64_t>{});
}

// A machine too busy to run the process at all is no wait of the GUI thread:
// while the GUI thread runs its queue, another process stops this one for
// 400 ms (SIGSTOP, then SIGCONT). The GUI thread's own waits stay well under
// the limit. The other process is made before the watchdog starts, and the
// GUI thread never waits for it, so only the stop is in what is measured.
TEST_F(ScreenProbeTest, TheWatchdogLeavesOutTimeTheProcessWasNotRun) {
  int go[2], done[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe2(done, O_NONBLOCK), 0);
  const pid_t self = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {  // async-signal-safe calls only
    char c = 0;
    if (::read(go[0], &c, 1) != 1) ::_exit(2);
    const bool stopped = ::kill(self, SIGSTOP) == 0;
    const timespec pause{0, 400 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
    const bool continued = ::kill(self, SIGCONT) == 0;
    ::_exit(stopped && continued && ::write(done[1], "x", 1) == 1 ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  ::close(go[0]);
  ::close(done[1]);

  MainThreadWatchdog watchdog(view_.get());
  spin(100);
  const int64_t start = hostTimeNs();
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  char c = 0;
  EXPECT_TRUE(waitUntil(
      [&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return ::read(done[0], &c, 1) == 1;
      },
      60 * kNsPerSec, kNsPerMs));
  EXPECT_GE(hostTimeNs() - start, 400 * kNsPerMs);
  spin(100);
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  ::close(go[1]);
  ::close(done[0]);
  EXPECT_TRUE(watchdog.stalls().empty());
  EXPECT_LT(watchdog.longestWaitMs(), 250);
  EXPECT_GT(watchdog.probes(), 10);
}

}  // namespace
}  // namespace kst::test
