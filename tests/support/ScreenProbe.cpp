#include "support/ScreenProbe.h"

#include <QtQuickTest/quicktest.h>
#include <QCoreApplication>
#include <QDebug>
#include <QEvent>
#include <QMetaObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTime>
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include <cxxabi.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include "platform/Clock.h"
#include "support/Commands.h"
#include "support/Sanitizers.h"
#include "support/WaitUntil.h"

#if KST_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

namespace kst::test {
namespace {

bool shown(const QQuickItem* item) {
  for (const QQuickItem* i = item; i; i = i->parentItem())
    if (!i->isVisible() || i->opacity() <= 0) return false;
  return true;
}

// Bumped around the probe's own blocking work (grabs, tesseract) on the GUI
// thread: the watchdog excuses waits that overlap it.
std::atomic<uint64_t> gProbeWork{0};

// The probe's own work and the test's own work on the main thread.
uint64_t ownWork() { return gProbeWork.load() + mainThreadOwnWork(); }

struct ProbeWork {
  ProbeWork() { ++gProbeWork; }
  ~ProbeWork() { ++gProbeWork; }
};

// The GUI thread's stack, taken by a signal while a probe waits long: a
// reported stall says where the thread was. The handler walks the frame
// pointers within the thread's stack only (no unwinder, no lock): frames of
// libraries built without them are skipped, ours are all there. Such a
// library may leave any stack address in the frame pointer, a sanitizer's
// red zone too: the walk reads the stack raw, unchecked. Where the chain ends
// in such a library (libc's memset, the sanitizer's runtime), the words on the
// stack that point into this program's code tell which of our calls led
// there; a few may be stale.
constexpr int kStackSignal = 7;  // above SIGRTMIN
constexpr int kStackDepth = 40;
constexpr int kScanDepth = 24;
constexpr size_t kScanWords = 16384;  // 128 KiB of stack
constexpr size_t kShortWalk = 2;      // frames: a walk this short stopped in a library
void* gStack[kStackDepth + kScanDepth];
std::atomic<int> gStackDepth{0};
std::atomic<int> gScanDepth{0};
std::atomic<int64_t> gStackTakenNs{0};
char* gStackLow = nullptr;
char* gStackHigh = nullptr;
uintptr_t gCodeLow = 0;  // this program's code
uintptr_t gCodeHigh = 0;

void findOwnCode() {
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void*) {
        // The first object is the program itself.
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& h = info->dlpi_phdr[i];
          if (h.p_type != PT_LOAD || !(h.p_flags & PF_X)) continue;
          gCodeLow = info->dlpi_addr + h.p_vaddr;
          gCodeHigh = gCodeLow + h.p_memsz;
        }
        return 1;
      },
      nullptr);
}

__attribute__((no_sanitize("address", "undefined"))) void takeStack(int, siginfo_t*,
                                                                    void* context) {
#if defined(__x86_64__)
  const auto& regs = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  int n = 0;
  gStack[n++] = reinterpret_cast<void*>(regs[REG_RIP]);
  auto* fp = reinterpret_cast<void**>(regs[REG_RBP]);
  while (n < kStackDepth && reinterpret_cast<uintptr_t>(fp) % alignof(void*) == 0 &&
         reinterpret_cast<char*>(fp) >= gStackLow &&
         reinterpret_cast<char*>(fp + 2) <= gStackHigh && fp[1]) {
    gStack[n++] = fp[1];
    auto* next = static_cast<void**>(fp[0]);
    if (next <= fp) break;
    fp = next;
  }
  gStackDepth = n;
  int found = 0;
  auto* sp = reinterpret_cast<uintptr_t*>(regs[REG_RSP]);
  for (size_t i = 0; i < kScanWords && found < kScanDepth; ++i, ++sp) {
    if (reinterpret_cast<char*>(sp + 1) > gStackHigh || reinterpret_cast<char*>(sp) < gStackLow)
      break;
    if (*sp >= gCodeLow && *sp < gCodeHigh) gStack[n + found++] = reinterpret_cast<void*>(*sp);
  }
  gScanDepth = found;
  gStackTakenNs = hostTimeNs();
#else
  (void)context;
#endif
}

#if !KST_ASAN
// Without the sanitizer's symbolizer: the function around an address, from the
// symbol table of the file it was loaded from. The full table, which an
// unstripped program keeps, names its local functions too (a test's body is
// one); backtrace_symbols() sees only what a program exports.
struct FunctionSymbol {
  uintptr_t start = 0;  // where it runs
  uintptr_t end = 0;
  std::string name;  // as linked
};

struct LoadedFile {
  std::string path;
  std::string shown;
  uintptr_t bias = 0;
};

bool fileHolding(uintptr_t pc, LoadedFile* file) {
  struct Search {
    uintptr_t pc;
    LoadedFile* file;
  } search{pc, file};
  return dl_iterate_phdr(
             [](dl_phdr_info* info, size_t, void* data) {
               auto* s = static_cast<Search*>(data);
               for (int i = 0; i < info->dlpi_phnum; ++i) {
                 const auto& h = info->dlpi_phdr[i];
                 const uintptr_t low = info->dlpi_addr + h.p_vaddr;
                 if (h.p_type != PT_LOAD || s->pc < low || s->pc - low >= h.p_memsz) continue;
                 // The program itself comes without a name.
                 const bool program = !info->dlpi_name || !*info->dlpi_name;
                 s->file->path = program ? "/proc/self/exe" : info->dlpi_name;
                 s->file->shown = program ? program_invocation_short_name : info->dlpi_name;
                 s->file->bias = info->dlpi_addr;
                 return 1;
               }
               return 0;
             },
             &search) != 0;
}

std::vector<FunctionSymbol> readFunctions(const LoadedFile& file) {
  std::vector<FunctionSymbol> functions;
  const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return functions;
  struct stat st {};
  void* map = ::fstat(fd, &st) == 0 && st.st_size > 0
                  ? ::mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0)
                  : MAP_FAILED;
  ::close(fd);
  if (map == MAP_FAILED) return functions;
  const auto* bytes = static_cast<const char*>(map);
  const auto size = static_cast<size_t>(st.st_size);
  const auto within = [size](size_t offset, size_t length) {
    return offset <= size && length <= size - offset;
  };
  const auto* header = static_cast<const ElfW(Ehdr)*>(map);
  if (within(0, sizeof *header) && std::memcmp(header->e_ident, ELFMAG, SELFMAG) == 0 &&
      header->e_shentsize == sizeof(ElfW(Shdr)) &&
      within(header->e_shoff, size_t{header->e_shnum} * sizeof(ElfW(Shdr)))) {
    const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(bytes + header->e_shoff);
    // The full table where the file kept it, else the exported one.
    for (const ElfW(Word) type : {SHT_SYMTAB, SHT_DYNSYM}) {
      for (size_t i = 0; i < header->e_shnum; ++i) {
        const auto& table = sections[i];
        if (table.sh_type != type || table.sh_link >= header->e_shnum) continue;
        const auto& names = sections[table.sh_link];
        if (!within(table.sh_offset, table.sh_size) || !within(names.sh_offset, names.sh_size))
          continue;
        const auto* symbols = reinterpret_cast<const ElfW(Sym)*>(bytes + table.sh_offset);
        for (size_t k = 0; k < table.sh_size / sizeof(ElfW(Sym)); ++k) {
          const auto& s = symbols[k];
          if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_value == 0 || s.st_size == 0 ||
              s.st_name >= names.sh_size)
            continue;
          const char* name = bytes + names.sh_offset + s.st_name;
          functions.push_back({file.bias + s.st_value, file.bias + s.st_value + s.st_size,
                               std::string(name, strnlen(name, names.sh_size - s.st_name))});
        }
      }
      if (!functions.empty()) break;
    }
  }
  ::munmap(map, size);
  std::sort(functions.begin(), functions.end(),
            [](const FunctionSymbol& a, const FunctionSymbol& b) { return a.start < b.start; });
  return functions;
}

std::string hex(uintptr_t value) {
  char text[2 + 2 * sizeof value + 1];
  std::snprintf(text, sizeof text, "0x%" PRIxPTR, value);
  return text;
}
#endif

// "in <function> ..." where the function is known.
std::string symbolized(void* pc) {
#if KST_ASAN
  char text[512];
  __sanitizer_symbolize_pc(pc, "%F %S", text, sizeof text);
  return text;
#else
  const auto address = reinterpret_cast<uintptr_t>(pc);
  LoadedFile file;
  if (!fileHolding(address, &file)) return "?? " + hex(address);
  // GUI thread only (the watchdog's report); a file's table is read once.
  static std::map<std::string, std::vector<FunctionSymbol>> tables;
  auto [table, added] = tables.try_emplace(file.path);
  if (added) table->second = readFunctions(file);
  const auto& functions = table->second;
  const std::string where = "(" + file.shown + "+" + hex(address - file.bias) + ")";
  auto next = std::upper_bound(functions.begin(), functions.end(), address,
                               [](uintptr_t a, const FunctionSymbol& f) { return a < f.start; });
  if (next == functions.begin() || address >= std::prev(next)->end) return "?? " + where;
  const FunctionSymbol& function = *std::prev(next);
  int status = -1;
  char* demangled = abi::__cxa_demangle(function.name.c_str(), nullptr, nullptr, &status);
  const std::string name = status == 0 && demangled ? demangled : function.name;
  std::free(demangled);
  return "in " + name + "+" + hex(address - function.start) + " " + where;
#endif
}

// Whether the symbolizer knew the function at that address.
bool namesAFunction(const std::string& symbolized) { return symbolized.rfind("in ", 0) == 0; }

void walk(QQuickItem* item, const std::function<bool(QQuickItem*)>& visit) {
  if (!item || !visit(item)) return;
  for (QQuickItem* child : item->childItems()) walk(child, visit);
}

}  // namespace

QQuickItem* ScreenProbe::item(const QString& objectName, bool visibleOnly) const {
  if (!window_) return nullptr;
  QQuickItem* found = nullptr;
  walk(window_->contentItem(), [&](QQuickItem* i) {
    if (found) return false;
    if (i->objectName() == objectName && (!visibleOnly || shown(i))) found = i;
    return !found;
  });
  return found;
}

std::vector<QQuickItem*> ScreenProbe::items(const QString& objectName) const {
  std::vector<QQuickItem*> found;
  if (!window_) return found;
  walk(window_->contentItem(), [&](QQuickItem* i) {
    if (i->objectName() == objectName && shown(i)) found.push_back(i);
    return true;
  });
  return found;
}

QQuickItem* ScreenProbe::itemWithText(const QString& text) const {
  if (!window_) return nullptr;
  QQuickItem* found = nullptr;
  walk(window_->contentItem(), [&](QQuickItem* i) {
    if (found) return false;
    const QVariant value = i->property("text");
    if (value.isValid() && value.toString() == text && shown(i)) found = i;
    return !found;
  });
  return found;
}

QRectF ScreenProbe::visibleRect(QQuickItem* item) const {
  if (!item || !window_ || !shown(item)) return {};
  QRectF rect = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  for (QQuickItem* a = item->parentItem(); a; a = a->parentItem())
    if (a->clip()) rect &= a->mapRectToScene(QRectF(0, 0, a->width(), a->height()));
  rect &= QRectF(0, 0, window_->width(), window_->height());
  return rect.isValid() ? rect : QRectF();
}

std::vector<std::string> ScreenProbe::overlappingItems(QQuickItem* root) const {
  std::vector<std::pair<QQuickItem*, QRectF>> placed;
  walk(root, [&](QQuickItem* i) {
    if (!shown(i)) return false;
    QQuickItem* parent = i->parentItem();
    if (i != root && parent && parent->inherits("QQuickLayout")) {
      const QRectF rect = visibleRect(i);
      if (!rect.isEmpty()) placed.emplace_back(i, rect);
    }
    return true;
  });
  auto holds = [](QQuickItem* outer, QQuickItem* inner) {
    for (QQuickItem* i = inner; i; i = i->parentItem())
      if (i == outer) return true;
    return false;
  };
  auto name = [](QQuickItem* i) {
    if (!i->objectName().isEmpty()) return i->objectName();
    const QVariant text = i->property("text");
    return QString::fromLatin1(i->metaObject()->className()) +
           (text.isValid() ? " \"" + text.toString() + "\"" : QString());
  };
  std::vector<std::string> found;
  for (size_t a = 0; a < placed.size(); ++a)
    for (size_t b = a + 1; b < placed.size(); ++b) {
      auto [ia, ra] = placed[a];
      auto [ib, rb] = placed[b];
      if (holds(ia, ib) || holds(ib, ia) || !ra.intersects(rb)) continue;
      found.push_back((name(ia) + " / " + name(ib)).toStdString());
    }
  return found;
}

bool ScreenProbe::waitForLayouts(int64_t timeoutNs) const {
  return waitUntil(
      [this] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return !window_ || !QQuickTest::qIsPolishScheduled(window_.data());
      },
      timeoutNs, kNsPerMs);
}

QImage ScreenProbe::grab() const {
  ProbeWork work;
  return window_ ? window_->grabWindow() : QImage();
}

QColor ScreenProbe::pixel(const QImage& image, QPointF point) const {
  const qreal ratio = window_ ? window_->devicePixelRatio() : 1.0;
  const QPoint at = (point * ratio).toPoint();
  if (!image.rect().contains(at)) return {};
  return image.pixelColor(at);
}

bool ScreenProbe::canReadText() {
  return runShell("tesseract --list-langs 2>&1 | grep -qx eng").status == 0;
}

QString ScreenProbe::readText(const QRectF& rect) const {
  if (rect.isEmpty()) return {};
  ProbeWork work;
  const qreal ratio = window_ ? window_->devicePixelRatio() : 1.0;
  const QRect pixels = QRectF(rect.topLeft() * ratio, rect.size() * ratio).toAlignedRect();
  const QImage crop = grab().copy(pixels);
  QTemporaryDir dir;
  const QString file = dir.filePath(QStringLiteral("text.png"));
  if (crop.isNull() || !crop.save(file)) return {};
  // --psm 7: the crop is one line of text. One thread: tesseract's own threads
  // spin on a busy machine (tests run in parallel) and only slow it down.
  const auto result = runCommand({"env", "OMP_THREAD_LIMIT=1", "tesseract", file.toStdString(),
                                  "stdout", "--psm", "7", "-l", "eng"},
                                 Stderr::kDiscard);
  return QString::fromStdString(result.output).trimmed();
}

// ---- watchdog ----

namespace {

// How long a thread has waited for a CPU while runnable, in ns (0 where the
// kernel keeps no scheduler statistics).
int64_t runQueueWaitNs(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  int64_t onCpu = 0, waiting = 0;
  return in >> onCpu >> waiting ? waiting : 0;
}

}  // namespace

MainThreadWatchdog::MainThreadWatchdog(QQuickWindow* window, int64_t probeMs, int64_t limitMs)
    : window_(window),
      limitNs_(limitMs * kNsPerMs),
      mainTid_(gettid()),
      roundDueNs_(hostTimeNs() + probeMs * kNsPerMs) {
  hookLoaders();
  if (gCodeHigh == 0) findOwnCode();
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* low = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attr, &low, &size);
    gStackLow = static_cast<char*>(low);
    gStackHigh = gStackLow + size;
    pthread_attr_destroy(&attr);
  }
  struct sigaction action {};
  action.sa_sigaction = takeStack;
  action.sa_flags = SA_RESTART | SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGRTMIN + kStackSignal, &action, &oldAction_);
  if (window_) {
    connect(window_, &QQuickWindow::frameSwapped, this, &MainThreadWatchdog::frameShown,
            Qt::DirectConnection);
    // Laying out and drawing a frame (from the window's update request to the
    // frame's end) is the renderer's time, not the queue's: it is not counted.
    window_->installEventFilter(this);
    connect(
        window_, &QQuickWindow::afterFrameEnd, this,
        [this] {
          if (frameStartNs_ > 0) renderNs_ += hostTimeNs() - frameStartNs_;
          frameStartNs_ = 0;
        },
        Qt::DirectConnection);
  }
  ticker_ = std::thread([this, probeMs] {
    {
      std::lock_guard lock(lateMutex_);
      tickerTid_ = gettid();
      roundQueuedNs_ = runQueueWaitNs(tickerTid_);
    }
    while (running_.load()) {
      const int64_t posted = hostTimeNs();
      const int64_t queued = runQueueWaitNs(tickerTid_);
      {
        // This thread asks for nothing but the CPU: a round that ends far later
        // than asked, beyond what it waited for a CPU, means the process was
        // not run at all meanwhile (stopped, or the machine paused).
        std::lock_guard lock(lateMutex_);
        lateNs_ += lateness(posted - roundDueNs_ - (queued - roundQueuedNs_));
        roundDueNs_ = posted + probeMs * kNsPerMs;
        roundQueuedNs_ = queued;
      }
      const Sample sample{posted, epoch_.load() + ownWork(), renderNs_.load(),
                          runQueueWaitNs(mainTid_), notRunNs(posted)};
      QMetaObject::invokeMethod(
          this, [this, sample] { probe(sample); }, Qt::QueuedConnection);
      // Once per long wait, the GUI thread's stack as it is now; a new wait
      // only once the thread has caught up, not while it works through the
      // probes queued behind the last one.
      const int64_t answered = answeredNs_.load();
      if (caughtUpNs_.load() > stackAskedNs_ && posted - answered > limitNs_ / 2) {
        stackAskedNs_ = posted;
        tgkill(getpid(), mainTid_, SIGRTMIN + kStackSignal);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(probeMs));
    }
  });
}

MainThreadWatchdog::~MainThreadWatchdog() {
  running_ = false;
  if (ticker_.joinable()) ticker_.join();
  sigaction(SIGRTMIN + kStackSignal, &oldAction_, nullptr);
  for (const auto& [intoMs, pcs, found] : stacks_) {
    QString where;
    for (size_t i = 0; i < pcs.size(); ++i)
      where += QStringLiteral("\n  #%1 %2").arg(i).arg(QString::fromStdString(symbolized(pcs[i])));
    // Only where the walk stopped short or went astray: a whole chain needs no guesses.
    const bool astray = pcs.size() <= kShortWalk ||
                        std::any_of(pcs.begin(), pcs.end(),
                                    [](void* pc) { return !namesAFunction(symbolized(pc)); });
    QString guesses;
    for (void* pc : astray ? found : std::vector<void*>{}) {
      const std::string name = symbolized(pc);
      if (namesAFunction(name))
        guesses += QStringLiteral("\n    %1").arg(QString::fromStdString(name));
    }
    if (!guesses.isEmpty())
      where += QStringLiteral("\n  our code's return addresses on the stack:") + guesses;
    qWarning("MainThreadWatchdog: the GUI thread %lld ms into a long wait:%s",
             static_cast<long long>(intoMs), qPrintable(where));
  }
  // Probes still queued find this object gone: Qt drops them with it.
}

int64_t MainThreadWatchdog::lateness(int64_t lateNs) {
  // A few ms late is the scheduler's ordinary delay, not a stall.
  return lateNs > kStallNs ? lateNs : 0;
}

int64_t MainThreadWatchdog::notRunNs(int64_t nowNs) const {
  std::lock_guard lock(lateMutex_);
  const int64_t queued = tickerTid_ > 0 ? runQueueWaitNs(tickerTid_) : roundQueuedNs_;
  // With a round still overdue.
  return lateNs_ + lateness(nowNs - roundDueNs_ - (queued - roundQueuedNs_));
}

void MainThreadWatchdog::probe(const Sample& sample) {
  ++probes_;
  const int64_t now = hostTimeNs();
  answeredNs_ = sample.postedNs;
  if (now - sample.postedNs <= limitNs_ / 2) caughtUpNs_ = now;
  // A busy machine that kept the main thread off the CPU (its wait in the run
  // queue), or that did not run the process at all (the ticker's late rounds
  // less its own wait for a CPU), is not the thread's own wait: only blocking
  // and work on it count. A stopped thread waits in no run queue, so the two
  // do not overlap.
  const int64_t notRun =
      (runQueueWaitNs(mainTid_) - sample.queuedNs) + (notRunNs(now) - sample.notRunNs);
  const int64_t waited = now - sample.postedNs - (renderNs_.load() - sample.renderedNs) - notRun;
  // A Loader that built a screen meanwhile, or the probe's own work, excuses the wait.
  const bool excused = sample.epoch != epoch_.load() + ownWork();
  if (!excused) {
    const int64_t waitedMs = waited / kNsPerMs;
    int64_t longest = longest_.load();
    while (waitedMs > longest && !longest_.compare_exchange_weak(longest, waitedMs)) {
    }
    if (waited > limitNs_) {
      qWarning("MainThreadWatchdog: a probe waited %lld ms (until %s)",
               static_cast<long long>(waitedMs),
               qPrintable(QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz"))));
      // The stack once per long wait, not again for each probe queued behind
      // it; told when the watchdog ends (symbolizing here would block the GUI thread).
      const int64_t taken = gStackTakenNs.load();
      if (taken > sample.postedNs && taken < now && taken != stackShownNs_) {
        stackShownNs_ = taken;
        const int walked = gStackDepth.load();
        stacks_.push_back(
            {(taken - sample.postedNs) / kNsPerMs, std::vector<void*>(gStack, gStack + walked),
             std::vector<void*>(gStack + walked, gStack + walked + gScanDepth.load())});
      }
      std::lock_guard lock(mutex_);
      stalls_.push_back(waitedMs);
    }
  }
  if (probes_ % 10 == 0) hookLoaders();  // screens bring Loaders of their own
}

void MainThreadWatchdog::hookLoaders() {
  if (!window_) return;
  walk(window_->contentItem(), [this](QQuickItem* i) {
    if (i->inherits("QQuickLoader") && !hooked_.contains(i)) {
      hooked_.insert(i);
      connect(i, SIGNAL(sourceChanged()), this, SLOT(loaderBusy()));
      connect(i, SIGNAL(sourceComponentChanged()), this, SLOT(loaderBusy()));
      connect(i, SIGNAL(loaded()), this, SLOT(loaderDone()));
      connect(i, &QObject::destroyed, this, [this, i] { hooked_.remove(i); });
    }
    return true;
  });
}

bool MainThreadWatchdog::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::UpdateRequest) frameStartNs_ = hostTimeNs();
  return QObject::eventFilter(watched, event);
}

void MainThreadWatchdog::loaderBusy() {
  ++epoch_;
  buildPending_ = true;
}

void MainThreadWatchdog::loaderDone() {
  ++epoch_;
  buildPending_ = true;
}

void MainThreadWatchdog::frameShown() {
  // A new screen is built once its first frame is on screen.
  if (!buildPending_) return;
  buildPending_ = false;
  ++epoch_;
}

std::vector<int64_t> MainThreadWatchdog::stalls() const {
  std::lock_guard lock(mutex_);
  return stalls_;
}

}  // namespace kst::test
