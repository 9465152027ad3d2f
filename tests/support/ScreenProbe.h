// For tests of Qt Quick screens in this process: what the user would see.
//
// ScreenProbe finds an item by objectName or by the text it shows, gives its
// visible rectangle (clipped by its clipping ancestors and by the window),
// reads pixels off QQuickWindow::grabWindow and reads text off a grab with
// tesseract (run the test with QT_SCALE_FACTOR=2 so the glyphs are large
// enough to read).
//
// MainThreadWatchdog posts a probe to the GUI thread every 10 ms and records
// every probe that waited longer than the limit (250 ms), except while a
// Loader of the window builds a screen (up to that screen's first frame), the
// probe itself grabs or reads text, or the test runs a command on the main
// thread (Commands.h). Time spent drawing frames is not counted: it is the
// renderer's, whatever the machine's load. Nor is time the process was not
// run: the main thread's wait for a CPU, or a stall of the whole process or
// machine, which the watchdog's own ticker thread sees as a round ending over
// 50 ms late. GUI thread for both (the ticker only posts).
#pragma once

#include <QColor>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QRectF>
#include <QSet>
#include <QString>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/types.h>

#include "platform/Clock.h"

class QQuickItem;

namespace kst::test {

class ScreenProbe {
 public:
  explicit ScreenProbe(QQuickWindow& window) : window_(&window) {}

  // The first item (depth first) with that objectName; null when none. With
  // visibleOnly, items hidden themselves or by an ancestor are passed over.
  QQuickItem* item(const QString& objectName, bool visibleOnly = true) const;
  // The first visible item whose "text" property equals `text`.
  QQuickItem* itemWithText(const QString& text) const;
  // Every visible item with that objectName.
  std::vector<QQuickItem*> items(const QString& objectName) const;
  // In window coordinates; empty when the item or an ancestor is hidden or
  // nothing of it lies inside its clipping ancestors and the window.
  QRectF visibleRect(QQuickItem* item) const;
  // The visible items a layout places below `root` (the rows of a column, the
  // cells of a row) that overlap another such item neither holds nor is held
  // by, as "a / b" with each named by its objectName, else its type and text.
  std::vector<std::string> overlappingItems(QQuickItem* root) const;
  // Runs the GUI thread's events until the window has no layout pass (polish)
  // pending: until then an item may still sit where, and be as wide as, it was
  // before its layout changed. False when one is still pending after timeoutNs.
  bool waitForLayouts(int64_t timeoutNs = 10 * kNsPerSec) const;

  // The window as drawn now, in device pixels.
  QImage grab() const;
  // The pixel at a point in window coordinates, off `image` (a grab).
  QColor pixel(const QImage& image, QPointF point) const;
  // Text inside that window rectangle of a fresh grab, read by tesseract as
  // one line; empty when it reads nothing.
  QString readText(const QRectF& rect) const;
  // Text inside the item's visible rectangle, as above.
  QString readText(QQuickItem* item) const { return readText(visibleRect(item)); }
  // Whether tesseract and its English data are installed.
  static bool canReadText();

 private:
  QPointer<QQuickWindow> window_;
};

class MainThreadWatchdog : public QObject {
  Q_OBJECT
 public:
  explicit MainThreadWatchdog(QQuickWindow* window, int64_t probeMs = 10, int64_t limitMs = 250);
  ~MainThreadWatchdog() override;

  // Waits over the limit, in ms, seen so far (excused ones not counted).
  std::vector<int64_t> stalls() const;
  int64_t longestWaitMs() const { return longest_.load(); }
  int probes() const { return probes_.load(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private slots:
  void loaderBusy();
  void loaderDone();
  void frameShown();

 private:
  // What the ticker saw when it posted a probe.
  struct Sample {
    int64_t postedNs;
    uint64_t epoch;
    int64_t renderedNs;
    int64_t queuedNs;  // the main thread's run-queue wait so far
    int64_t notRunNs;  // the ticker's late rounds so far
  };
  // A ticker round this much later than asked counts as time the process was not run.
  static constexpr int64_t kStallNs = 50 * kNsPerMs;
  static int64_t lateness(int64_t lateNs);
  void probe(const Sample& sample);
  void hookLoaders();
  int64_t notRunNs(int64_t nowNs) const;

  QPointer<QQuickWindow> window_;
  const int64_t limitNs_;
  const pid_t mainTid_;  // the thread the watchdog was made on
  std::atomic<bool> running_{true};
  std::atomic<uint64_t> epoch_{0};    // bumped by every Loader build
  bool buildPending_ = false;         // a build waits for its first frame
  std::atomic<int64_t> renderNs_{0};  // time spent drawing frames so far
  int64_t frameStartNs_ = 0;
  std::atomic<int64_t> longest_{0};
  std::atomic<int> probes_{0};
  mutable std::mutex lateMutex_;
  int64_t lateNs_ = 0;      // the ticker's late rounds, summed
  int64_t roundDueNs_ = 0;  // when the ticker's current round should end
  pid_t tickerTid_ = 0;
  int64_t roundQueuedNs_ = 0;           // the ticker's run-queue wait when its round began
  std::atomic<int64_t> answeredNs_{0};  // when the last probe the GUI thread ran was posted
  std::atomic<int64_t> caughtUpNs_{0};  // when the GUI thread last ran a probe in good time
  int64_t stackAskedNs_ = 0;  // ticker only: when it last asked for the GUI thread's stack
  int64_t stackShownNs_ = 0;  // GUI thread only: the stack last kept
  // GUI thread only: the stacks of the long waits, told when the watchdog ends.
  struct Stack {
    int64_t intoMs;
    std::vector<void*> walked;  // by the frame pointers
    std::vector<void*> found;   // our code's return addresses on the stack
  };
  std::vector<Stack> stacks_;
  struct sigaction oldAction_ {};
  QSet<QObject*> hooked_;
  mutable std::mutex mutex_;
  std::vector<int64_t> stalls_;
  std::thread ticker_;
};

}  // namespace kst::test
