// mirror_session --display :N --seconds S [--address A] [--cmaf]
//
// Mirrors an X display and the PulseAudio sound to a test TV at address A
// (127.0.0.1 by default), prints "mirror_url <URL>" ("spiegel_url <URL>" with
// --cmaf) once the stream is served, serves every client that pulls until S
// seconds have passed (or SIGINT/SIGTERM came), then stops the session. A
// measuring tool: its settings live in a private folder removed at the end.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "engine/MirroringEngine.h"
#include "platform/Clock.h"
#include "tools/session/MirrorSession.h"

namespace {

volatile sig_atomic_t gInterrupted = 0;

int usage() {
  std::fprintf(stderr, "usage: mirror_session --display :N --seconds S [--address A] [--cmaf]\n");
  return 2;
}

// The user's own settings stay untouched; the sound server is found as before.
std::filesystem::path privateFolders() {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / "kst-mirror-session-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return {};
  std::filesystem::path dir = tmpl;
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
    setenv(name, (dir / name).c_str(), 1);
  if (!getenv("KESTROVIA_RESOURCE_DIR"))
    setenv("KESTROVIA_RESOURCE_DIR", KST_BUILD_RESOURCE_DIR, 1);
  return dir;
}

}  // namespace

int main(int argc, char** argv) {
  std::string display;
  double seconds = -1;
  kst::MirrorSession::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--display" && hasValue) {
      display = argv[++i];
    } else if (arg == "--seconds" && hasValue) {
      char* end = nullptr;
      seconds = std::strtod(argv[++i], &end);
      if (*end != '\0') return usage();
    } else if (arg == "--address" && hasValue) {
      options.address = argv[++i];
    } else if (arg == "--cmaf") {
      options.cmaf = true;
    } else {
      return usage();
    }
  }
  if (display.empty() || !(seconds > 0)) return usage();
  setenv("DISPLAY", display.c_str(), 1);
  const auto folders = privateFolders();
  if (folders.empty()) {
    std::perror("mirror_session: private folder");
    return 1;
  }

  // An interrupt ends the session early, still cleanly.
  struct sigaction action {};
  action.sa_handler = [](int) { gInterrupted = 1; };
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  const char* label = options.cmaf ? "spiegel_url" : "mirror_url";
  options.onServing = [label](const std::string& url) {
    std::printf("%s %s\n", label, url.c_str());
    std::fflush(stdout);
  };
  int status = 0;
  {
    kst::MirrorSession session(options);
    const int64_t start = kst::hostTimeNs();
    if (auto r = session.start(); !r) {
      std::fprintf(stderr, "mirror_session: %s\n", r.error().describe().c_str());
      status = 1;
    } else {
      const int64_t end = start + static_cast<int64_t>(seconds * kst::kNsPerSec);
      while (kst::hostTimeNs() < end && !gInterrupted)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      session.stop();
      // The engine's own stop steps: at most 6 s, then 4 s for some TVs.
      if (!session.waitUntilIdle(12 * kst::kNsPerSec)) {
        std::fprintf(stderr, "mirror_session: the session did not stop\n");
        status = 1;
      }
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(folders, ec);
  return status;
}
