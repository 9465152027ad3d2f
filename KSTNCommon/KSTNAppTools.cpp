/*
 * Supplies geometry, time and encoding helpers along with a text description of the machine. The
 * description is assembled from /proc, uname, AppDelegate's system version and, when an X server
 * answers, its list of displays; a source that can't be read leaves "unknown" or drops its section
 * instead of failing the whole. The bundle name is the state kept here, one per process behind a
 * mutex, and applicationName() reads it through bundleName().
 */
#include "KSTNCommon/KSTNAppTools.h"

#include <sys/utsname.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include "KSTNCommon/AppDelegate.h"
#include "KSTNCommon/KSTNBase64.h"
#include "KSTNCommon/KSTNLog.h"
#include "platform/StringFormat.h"
#include "platform/x11/X11Displays.h"

namespace kst {

// Compares aspect ratios to find the limiting side, then derives the other from it. For example
// 1920 x 1080 in a 1280 x 1280 box at the origin is limited by width: 1280 x 720, placed at y =
// 280. Testing only the limiting side is enough, because when that side fits the box the other one
// does too.
KSTNRect fitAndCenterRect(bool allowUpscale, const KSTNRect& rect, const KSTNRect& box) {
  const double w = rect.width, h = rect.height;
  // Also keeps the divisions below away from zero heights.
  if (w <= 0 || h <= 0 || box.width <= 0 || box.height <= 0)
    return {box.x + box.width * 0.5, box.y + box.height * 0.5, 0, 0};
  double rw = w, rh = h;
  if (w / h >= box.width / box.height) {
    // At least as wide as the box: the width limits.
    if (allowUpscale || w > box.width) {
      rw = box.width;
      rh = box.width * h / w;
    }
  } else if (allowUpscale || h > box.height) {
    rw = w / h * box.height;
    rh = box.height;
  }
  return {box.x + (box.width - rw) * 0.5, box.y + (box.height - rh) * 0.5, rw, rh};
}

std::optional<std::string> base64EncodeBytes(const void* bytes, size_t length) {
  if (!bytes || length == 0) return std::nullopt;
  return KSTNBase64::encode(std::string_view(static_cast<const char*>(bytes), length));
}

uint64_t hostTimeToNanoseconds(uint64_t hostTime) { return hostTime; }

KSTNTimeValue hostTimeToTimeValue(uint64_t hostTime) {
  const uint64_t ns = hostTimeToNanoseconds(hostTime);
  // Rounds down to whole microseconds: 1,500,002,999 ns becomes 1 s and 500,002 µs.
  return {static_cast<int64_t>(ns / 1'000'000'000),
          static_cast<int32_t>((ns % 1'000'000'000) / 1000)};
}

KSTNTimeValue& timeValueAddMicroseconds(KSTNTimeValue& value, int64_t microseconds) {
  int64_t us = value.microseconds + microseconds;
  value.seconds += us / 1'000'000;
  us %= 1'000'000;
  // C++ remainders keep the sign of the dividend, so a negative one borrows a second. Adding
  // -500,000 to 5 s 200,000 µs leaves -300,000, which becomes 4 s 700,000 µs.
  if (us < 0) {
    us += 1'000'000;
    value.seconds -= 1;
  }
  value.microseconds = static_cast<int32_t>(us);
  return value;
}

int64_t timeValueDifferenceMicroseconds(const KSTNTimeValue& a, const KSTNTimeValue& b) {
  // Positive when a is the later time; the microsecond parts may differ either way without
  // normalising.
  return (a.seconds - b.seconds) * 1'000'000 + a.microseconds - b.microseconds;
}

namespace {

// Guards bundle, which is read and replaced only under this lock.
std::mutex bundleMutex;
std::optional<std::string> bundle;

std::string readSmallFile(const char* path) {
  std::ifstream in(path);
  std::string text;
  std::string line;
  // The line limit bounds the read; a file that can't be opened gives an empty text, in which
  // fieldOf finds nothing.
  for (int i = 0; i < 10'000 && std::getline(in, line); ++i) text += line + "\n";
  return text;
}

// The value of `key` in "key: value" or "KEY=value" lines.
std::optional<std::string> fieldOf(const std::string& text, const std::string& key,
                                   char separator) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Splits at the first separator only, so later ones stay part of the value.
    const size_t at = line.find(separator);
    if (at == std::string::npos) continue;
    std::string name = line.substr(0, at);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    // The first matching line wins; in /proc/cpuinfo, which repeats its fields for each processor,
    // that is the first processor's model name.
    if (name != key) continue;
    std::string value = line.substr(at + 1);
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return std::nullopt;
}

}  // namespace

void KSTNAppTools::log(const std::string& message) {
  KSTNLog(LogSender::forClass("KSTNAppTools"), message);
}

void KSTNAppTools::setBundleName(std::optional<std::string> name) {
  std::lock_guard lock(bundleMutex);
  bundle = std::move(name);
}

std::optional<std::string> KSTNAppTools::bundleName() {
  std::lock_guard lock(bundleMutex);
  // Returns a copy made under the lock, so the caller's value survives a later setBundleName.
  return bundle;
}

std::string KSTNAppTools::applicationName() {
  // One copy serves both the test and the result, so a concurrent setBundleName can't change the
  // name between them.
  const auto name = bundleName();
  return name && !name->empty() ? *name : "Kestrovia";
}

std::optional<std::string> KSTNAppTools::macOSVersion() { return AppDelegate::macOSVersion(); }

namespace {

// The X server's displays, from XRandR, when one answers: model names and
// sizes only (no serials).
std::string displaysSection() {
  const char* display = getenv("DISPLAY");
  // Without DISPLAY there is no X server to ask, and the section is left out.
  if (!display || !*display) return {};
  auto connection = x11::X11Connection::open();
  if (!connection) return {};
  const auto displays = x11::listDisplays(**connection);
  if (displays.empty()) return {};
  std::string out = "Graphics/Displays:\n\n    Displays:\n\n";
  // The primary display comes first; without one set, the first is the main one.
  for (const auto& d : displays) {
    out += "      " + d.name + ":\n\n";
    out += strprintf("        Resolution: %d x %d\n", d.width, d.height);
    if (d.widthMm > 0 && d.heightMm > 0)
      out += strprintf("        Physical Size: %d mm x %d mm\n", d.widthMm, d.heightMm);
    // Recognises the first entry by its address, so the loop variable must remain a reference; a
    // copy would make every display "No".
    out +=
        std::string("        Main Display: ") + (&d == &displays.front() ? "Yes" : "No") + "\n\n";
  }
  return out;
}

}  // namespace

std::optional<std::string> KSTNAppTools::systemProfileInfo() {
  // Read from the system's own files: no command runs.
  const std::string cpu = readSmallFile("/proc/cpuinfo");
  const std::string memory = readSmallFile("/proc/meminfo");
  size_t processors = 0;
  // Counts "processor" only at the start of a line, so the word inside a model name or another
  // field adds nothing.
  for (size_t at = cpu.find("processor"); at != std::string::npos;
       at = cpu.find("processor", at + 1))
    if (at == 0 || cpu[at - 1] == '\n') ++processors;
  utsname system{};
  uname(&system);
  std::string out = "Hardware:\n\n    Hardware Overview:\n\n";
  out += "      Processor Name: " + fieldOf(cpu, "model name", ':').value_or("unknown") + "\n";
  out += strprintf("      Number of Processors: %zu\n", processors);
  out += "      Memory: " + fieldOf(memory, "MemTotal", ':').value_or("unknown") + "\n";
  out += std::string("      Architecture: ") + system.machine + "\n\n";
  out += "Software:\n\n    System Software Overview:\n\n";
  out += "      System Version: " + macOSVersion().value_or("unknown") + "\n";
  out += std::string("      Kernel Version: ") + system.sysname + " " + system.release + "\n";
  // The displays section brings its own heading; an empty one adds neither heading nor blank line.
  if (const std::string displays = displaysSection(); !displays.empty()) out += "\n" + displays;
  return out;
}

std::optional<std::filesystem::path> KSTNAppTools::applicationSupportDirectory() {
  return AppDelegate::applicationSupportDirectory();
}

}  // namespace kst
