// The built program as a new user starts it (as scripts/run does: no
// KESTROVIA_RESOURCE_DIR, a fresh HOME with no XDG folder set but the login
// session's runtime folder, here a fresh one of its own), on a private X
// server with openbox and a tray and a private sound server (the speakers the
// default output, the virtual driver's sink beside them). For tests that run
// in the control side of a private network pair: the scripted TV stands on the
// renderer side. What the program does is read off its log (its standard
// error), the windows X shows and the sound server.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <QRect>
#include <QString>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/XWindows.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "support/Commands.h"
#include "support/DisplayServers.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"

namespace kst::test {

inline constexpr const char* kSpeakers = "kst.test.speakers";
inline constexpr const char* kDriverSink = "tv.kestrov.audiodriver_v2_3";

// Whether pred holds within `seconds`, checked every 200 ms.
inline bool within(double seconds, const std::function<bool()>& pred) {
  return waitUntil(pred, static_cast<int64_t>(seconds * kNsPerSec), 200 * kNsPerMs);
}

class ProgramDesktop {
 public:
  // QT_SCALE_FACTOR=2 draws the panel large enough for tesseract to read.
  explicit ProgramDesktop(bool scaled = false) : home_(freshDirectory("user")), scaled_(scaled) {
    std::filesystem::create_directories(runtime_);
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
    if (!x_.running() || !pulse_.running()) return;
    wm_ = startProcess({"openbox", "--sm-disable"}, (home_ / "openbox.log").string());
    // Now and then trayer stalls at its start: a new one is started then.
    for (int attempt = 0; attempt < 3 && !trayReady_; ++attempt) {
      if (tray_ > 0) StopProcess(tray_);
      tray_ = startProcess(
          {"trayer", "--edge", "top", "--align", "center", "--widthtype", "pixel", "--width", "100",
           "--height", "32", "--SetDockType", "true", "--SetPartialStrut", "true"},
          (home_ / "trayer.log").string());
      trayReady_ = waitUntil(trayerReady, 5 * kNsPerSec, 50 * kNsPerMs);
    }
  }
  ~ProgramDesktop() {
    if (program_ > 0) StopProcess(program_, 10'000);
    if (tray_ > 0) StopProcess(tray_);
    if (wm_ > 0) StopProcess(wm_);
  }
  ProgramDesktop(const ProgramDesktop&) = delete;
  ProgramDesktop& operator=(const ProgramDesktop&) = delete;

  bool ready() const { return x_.running() && pulse_.running() && trayReady_; }
  // The X server goes away, as when the user's session ends under the program.
  void stopDisplay() { x_.stop(); }
  const std::filesystem::path& home() const { return home_; }
  PulseServer& pulse() { return pulse_; }

  // The user's settings before the first start, as the program stores them.
  void writeSettings(const nlohmann::json& settings) const {
    const auto dir = home_ / ".config" / "kestrovia";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "settings.json") << settings.dump(2);
  }

  // Starts the program, behind `wrapper` (e.g. strace) when given. Only the
  // display, the sound server and the sanitizer's options come from here.
  void launch(const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> argv = wrapper;
    argv.insert(argv.end(), {"env", "-u", "KESTROVIA_RESOURCE_DIR", "-u", "XDG_CONFIG_HOME", "-u",
                             "XDG_DATA_HOME", "-u", "XDG_STATE_HOME", "-u", "XDG_CACHE_HOME", "-u",
                             "DBUS_SESSION_BUS_ADDRESS", "-u", "QT_SCALE_FACTOR",
                             "HOME=" + home_.string(), "XDG_RUNTIME_DIR=" + runtime_.string()});
    if (scaled_) argv.push_back("QT_SCALE_FACTOR=2");
    argv.push_back(KST_APP_PATH);
    program_ =
        startProcess(argv, log_.string(), {"LSAN_OPTIONS=suppressions=" KST_LSAN_SUPPRESSIONS});
    wrapped_ = !wrapper.empty();
  }
  // The program's own process: the wrapper's child, when there is one.
  pid_t pid() const {
    if (!wrapped_ || program_ <= 0) return program_;
    std::ifstream children("/proc/" + std::to_string(program_) + "/task/" +
                           std::to_string(program_) + "/children");
    pid_t child = -1;
    children >> child;
    return child;
  }
  // Its exit status (128 + the signal when one ended it) once it ends within
  // `seconds`; none otherwise. A wrapper that traces ends as the program did.
  std::optional<int> waitExit(double seconds) {
    std::optional<int> result;
    int status = 0;
    within(seconds, [&] {
      if (waitpid(program_, &status, WNOHANG) != program_) return false;
      result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    });
    if (result) program_ = -1;
    return result;
  }

  std::string log() const { return paths::readFile(log_).value_or(""); }
  bool logged(const std::string& line) const { return log().find(line) != std::string::npos; }
  bool waitLogged(const std::string& line, double seconds) const {
    return within(seconds, [&] { return logged(line); });
  }

  // The program's windows as X shows them: its panel (the large one) and its tray icon.
  static std::optional<QRect> panel() {
    for (const QRect& r : visibleWindows("--class kestrovia"))
      if (r.width() > 64 && r.height() > 64) return r;
    return std::nullopt;
  }
  static std::optional<QRect> trayIcon() {
    for (const QRect& r : visibleWindows("--class kestrovia"))
      if (r.width() > 0 && r.width() <= 64 && r.height() > 0 && r.height() <= 64) return r;
    return std::nullopt;
  }
  static void click(QPoint at, int button = 1) {
    runCommand({"xdotool", "mousemove", std::to_string(at.x()), std::to_string(at.y()), "click",
                std::to_string(button)});
  }
  static void key(const std::string& name) { runCommand({"xdotool", "key", name}); }
  static void type(const std::string& text) {
    runCommand({"xdotool", "type", "--delay", "20", text});
  }

  // Whether the newest refresh of the panel's list found a TV: the log line is
  // written on the GUI thread after the panel took the list.
  bool tvListed() const {
    static const std::string kRefreshed = " supported devices available after the list refresh";
    const std::string text = log();
    const size_t at = text.rfind(kRefreshed);
    if (at == std::string::npos) return false;
    size_t digits = at;
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(text[digits - 1]))) --digits;
    return digits < at && text.substr(digits, at - digits) != "0";
  }

  // Return on the panel (its default action) until the line is logged: the
  // panel shows once the program is up, and Return starts mirroring once a TV
  // is chosen. Not while the list is empty: Return is "Scan Again" then, and
  // its reload, run late on a loaded machine, drops a TV listed meanwhile.
  bool pressReturnUntil(const std::string& line, double seconds) {
    return within(seconds, [&] {
      const auto shown = panel();
      if (!shown || !tvListed()) return logged(line);
      runCommand({"xdotool", "mousemove", std::to_string(shown->center().x()),
                  std::to_string(shown->top() + 4), "key", "Return"});
      return within(3, [&] { return logged(line); });
    });
  }

  // The panel shown (a click on the tray icon when it is not).
  bool showPanel(double seconds) {
    return within(seconds, [&] {
      if (panel()) return true;
      if (auto icon = trayIcon()) click(icon->center());
      return within(3, [] { return panel().has_value(); });
    });
  }

  // The tray icon's menu (right click: the window that shows then), then its
  // one item: "Quit".
  bool quitFromTheTrayMenu() {
    const auto icon = trayIcon();
    if (!icon) return false;
    const std::vector<QRect> before = visibleWindows("--class kestrovia");
    click(icon->center(), 3);
    std::optional<QRect> menu;
    if (!within(10, [&] {
          for (const QRect& r : visibleWindows("--class kestrovia"))
            if (std::find(before.begin(), before.end(), r) == before.end() && r.width() > 40)
              menu = r;
          return menu.has_value();
        }))
      return false;
    click(menu->center());
    return true;
  }

  // Where tesseract reads `word` in that part of the screen now (the centre of its box).
  std::optional<QPoint> findWord(const std::string& word, const QRect& area) const {
    const auto shot = home_ / "screen.png";
    runCommand({"import", "-window", "root", "-crop",
                std::to_string(area.width()) + "x" + std::to_string(area.height()) + "+" +
                    std::to_string(area.x()) + "+" + std::to_string(area.y()),
                shot.string()},
               Stderr::kDiscard);
    // One thread: on a busy machine tesseract's own threads only slow it down.
    const auto tsv = runShell("OMP_THREAD_LIMIT=1 tesseract " + shellQuote(shot.string()) +
                              " stdout -l eng tsv 2>/dev/null");
    std::istringstream lines(tsv.output);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> fields;
      std::istringstream columns(line);
      for (std::string f; std::getline(columns, f, '\t');) fields.push_back(f);
      // level page block paragraph line word left top width height confidence text
      if (fields.size() == 12 && fields[11] == word)
        return area.topLeft() + QPoint(std::stoi(fields[6]) + std::stoi(fields[8]) / 2,
                                       std::stoi(fields[7]) + std::stoi(fields[9]) / 2);
    }
    return std::nullopt;
  }

 private:
  std::filesystem::path home_;
  std::filesystem::path log_ = home_ / "program.log";
  std::filesystem::path runtime_ = freshDirectory("runtime");
  bool scaled_;
  XvfbServer x_{1920, 1200, 96, true};
  PulseServer pulse_{{{kSpeakers, "Speakers"}, {kDriverSink, "Kestrovia Audio"}}};
  pid_t wm_ = -1, tray_ = -1, program_ = -1;
  bool trayReady_ = false;
  bool wrapped_ = false;
};

}  // namespace kst::test
