// mirror_session --display :N --seconds S [--address A] [--cmaf]
// mirror_session --display :N --seconds S --interface IF --renderer NAME [--capabilities FILE]
//
// Mirrors an X display and the PulseAudio sound to a test TV at address A
// (127.0.0.1 by default), prints "mirror_url <URL>" ("spiegel_url <URL>" with
// --cmaf) once the stream is served, serves every client that pulls until S
// seconds have passed (or SIGINT/SIGTERM came), then stops the session. A
// measuring tool: its settings live in a private folder removed at the end.
//
// With --renderer the casting library itself runs on the interface IF: it
// finds the renderer of that friendly name and its renderer control plays
// the stream there; the library starts with the capability list FILE when
// given (e.g. a test renderer mapped to a TV's alias). It prints
//
//   renderer_found uuid=U alias=A
//   supported_list supported|other   (the device manager's list that holds it)
//   mirror_url <URL>                 (once the TV has been given the stream)
//   transport_state N                (the façade's, on each change)
//   engine_state N                   (on each change)
//   track_position S                 (the façade's, in whole seconds, on each change)
//
// Both forms print "engine_error N" for each error the engine reports.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "KSTNCommon/KSTNStringUtils.h"
#include "engine/MirroringEngine.h"
#include "platform/Clock.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "tools/ToolSupport.h"
#include "tools/session/MirrorSession.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: mirror_session --display :N --seconds S [--address A] [--cmaf]\n"
               "       mirror_session --display :N --seconds S --interface IF --renderer NAME "
               "[--capabilities FILE]\n");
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
    } else if (arg == "--renderer" && hasValue) {
      options.renderer = argv[++i];
    } else if (arg == "--interface" && hasValue) {
      options.interface = argv[++i];
    } else if (arg == "--capabilities" && hasValue) {
      auto list = kst::paths::readFile(argv[++i]);
      if (!list || list->empty()) {
        std::fprintf(stderr, "mirror_session: cannot read the capability list %s\n", argv[i]);
        return 2;
      }
      options.capabilities = std::move(*list);
    } else {
      return usage();
    }
  }
  if (display.empty() || !(seconds > 0)) return usage();
  if (options.renderer.empty() != options.interface.empty() ||
      (!options.renderer.empty() && options.cmaf) ||
      (options.renderer.empty() && !options.capabilities.empty()))
    return usage();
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
  options.onRendererFound = [](const std::string& uuid, const std::string& alias,
                               const std::string& list) {
    std::printf("renderer_found uuid=%s alias=%s\nsupported_list %s\n",
                kst::escapeControlCharacters(uuid).c_str(),
                kst::escapeControlCharacters(alias).c_str(), list.c_str());
    std::fflush(stdout);
  };
  options.onTransportState = [](int state) {
    std::printf("transport_state %d\n", state);
    std::fflush(stdout);
  };
  options.onEngineState = [](int state) {
    std::printf("engine_state %d\n", state);
    std::fflush(stdout);
  };
  options.onTrackPosition = [](int64_t seconds) {
    std::printf("track_position %lld\n", static_cast<long long>(seconds));
    std::fflush(stdout);
  };
  auto errors = kst::NotificationCenter::defaultCenter().observe(
      kst::MirroringEngine::kErrorNotification, [](const kst::Notification& n) {
        const int* code = n.info<int>(kst::MirroringEngine::kErrorCodeKey);
        std::printf("engine_error %d\n", code ? *code : 0);
        std::fflush(stdout);
      });
  int status = 0;
  {
    kst::MirrorSession session(options);
    const int64_t start = kst::hostTimeNs();
    if (auto r = session.start(); !r) {
      std::fprintf(stderr, "mirror_session: %s\n", r.error().describe().c_str());
      status = 1;
    } else {
      // With the library the time counts from the start of the stream, not of the search.
      kst::tools::runUntilStopped(seconds, options.renderer.empty() ? start : kst::hostTimeNs());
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
