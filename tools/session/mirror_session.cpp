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
#include "tools/ToolSupport.h"
#include "tools/session/MirrorSession.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: mirror_session --display :N --seconds S [--address A] [--cmaf]\n");
  return 2;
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
      auto parsed = kst::tools::parseSeconds(argv[++i]);
      if (!parsed) return usage();
      seconds = *parsed;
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
  // The sound server is found as before.
  const auto folders = kst::tools::privateFolders("kst-mirror-session");
  if (folders.empty()) {
    std::perror("mirror_session: private folder");
    return 1;
  }

  kst::tools::stopOnSignals();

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
      kst::tools::runUntilStopped(seconds, start);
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
