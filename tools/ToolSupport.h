// What the headless tools share: private folders, stopping on SIGINT or
// SIGTERM, and running for a given time.
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/Clock.h"

namespace kst::tools {

inline volatile sig_atomic_t gStopRequested = 0;

// Without $XDG_RUNTIME_DIR, libpulse finds the user's sound server through the
// config folder ("pulse/<machine-id>-runtime"), where its cookie and client.conf
// live too. Pins all three, so moving the folders keeps the server the user hears.
inline void keepSoundServer() {
  namespace fs = std::filesystem;
  const char* config = getenv("XDG_CONFIG_HOME");
  const char* home = getenv("HOME");
  const fs::path pulse = config && *config ? fs::path(config) / "pulse"
                         : home && *home   ? fs::path(home) / ".config" / "pulse"
                                           : fs::path();
  if (pulse.empty()) return;
  std::error_code ec;
  if (!getenv("PULSE_SERVER") && !getenv("PULSE_RUNTIME_PATH") && !getenv("XDG_RUNTIME_DIR")) {
    std::string machineID;
    for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
      std::ifstream in(file);
      if (in >> machineID) break;
    }
    if (!machineID.empty()) {
      const fs::path runtime = fs::canonical(pulse / (machineID + "-runtime"), ec);
      if (!ec && fs::is_directory(runtime, ec)) setenv("PULSE_RUNTIME_PATH", runtime.c_str(), 1);
    }
  }
  if (!getenv("PULSE_COOKIE") && fs::is_regular_file(pulse / "cookie", ec))
    setenv("PULSE_COOKIE", (pulse / "cookie").c_str(), 1);
  if (!getenv("PULSE_CLIENTCONFIG") && fs::is_regular_file(pulse / "client.conf", ec))
    setenv("PULSE_CLIENTCONFIG", (pulse / "client.conf").c_str(), 1);
}

// A fresh folder under the temporary folder that the XDG variables point
// into, so the user's own settings and logs stay untouched; the user's sound
// server stays reachable. Empty when it cannot be made. The caller removes it
// at the end.
inline std::filesystem::path privateFolders(const std::string& prefix) {
  keepSoundServer();
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) return {};
  std::filesystem::path dir = tmpl;
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
    setenv(name, (dir / name).c_str(), 1);
  return dir;
}

// A positive number of seconds; none for anything else.
inline std::optional<double> parseSeconds(const char* text) {
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  if (*end != '\0' || !(seconds > 0)) return std::nullopt;
  return seconds;
}

// A finite number; none for anything else.
inline std::optional<double> parseNumber(const char* text) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(value)) return std::nullopt;
  return value;
}

// SIGINT and SIGTERM end the run early, still cleanly.
inline void stopOnSignals() {
  struct sigaction action {};
  action.sa_handler = [](int) { gStopRequested = 1; };
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// Returns once `seconds` have passed since `startNs` (never, for 0) or a stop signal came.
inline void runUntilStopped(double seconds, int64_t startNs = hostTimeNs()) {
  const int64_t end = startNs + static_cast<int64_t>(seconds * kNsPerSec);
  // A stop is noticed within 100 ms; waking more often costs an idle tool CPU for nothing.
  while (!gStopRequested && (seconds <= 0 || hostTimeNs() < end))
    std::this_thread::sleep_for(std::chrono::milliseconds(
        seconds <= 0 ? 100 : std::clamp<int64_t>((end - hostTimeNs()) / kNsPerMs, 1, 100)));
}

}  // namespace kst::tools
