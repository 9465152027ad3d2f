// soak_session [--minutes M]
//
// A long mirroring session (the mirror_session tool) of a private 1080p Xvfb
// whose picture changes every frame, with a tone on the sound driver, read by
// one client for M minutes (60 by default). Prints, as "name value" lines, the
// session process's resident memory, open descriptors and threads when the
// run is settled (at minute 5, or half-way through a shorter run) and at the
// end, and the share of NULL packets in what the client received:
//
//   rss_mb_start, rss_mb_end, fds_start, fds_end, threads_start, threads_end,
//   null_packet_share
//
// Run by hand from the release build; never in CI. The session's log goes to
// a folder named on standard error.
#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ProcessStats.h"
#include "platform/Clock.h"
#include "support/DisplayServers.h"

namespace {

using kst::hostTimeNs;
using kst::kNsPerSec;
using kst::bench::Child;
using kst::bench::sessionURL;

constexpr const char* kDriverSink = "tv.kestrov.audiodriver_v2_3";

const std::string gLogDir = [] {
  std::string tmpl = "/tmp/soak-session-XXXXXX";
  return mkdtemp(tmpl.data()) ? tmpl : std::string("/tmp");
}();

// A picture that changes every frame, so the stream carries real data.
class Animator {
 public:
  explicit Animator(const std::string& name)
      : thread_([this, name] {
          Display* display = XOpenDisplay(name.c_str());
          if (!display) return;
          const Window root = DefaultRootWindow(display);
          for (unsigned long c = 0; !stop_; c += 0x030507) {
            XSetWindowBackground(display, root, c & 0xFFFFFF);
            XClearWindow(display, root);
            XSync(display, False);
            usleep(33'000);
          }
          XCloseDisplay(display);
        }) {}
  ~Animator() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Reads the live stream as a TV would, counting its packets and NULL packets.
class Reader {
 public:
  explicit Reader(const std::string& url) : thread_([this, url] { run(url); }) {}
  ~Reader() {
    stop_ = true;
    thread_.join();
  }
  uint64_t packets() const { return packets_; }
  uint64_t nullPackets() const { return nulls_; }

 private:
  void run(const std::string& url) {
    // "http://host:port/path"
    const size_t hostAt = url.find("://") + 3;
    const size_t portAt = url.find(':', hostAt);
    const size_t pathAt = url.find('/', portAt);
    const std::string host = url.substr(hostAt, portAt - hostAt);
    const int port = std::atoi(url.substr(portAt + 1, pathAt - portAt - 1).c_str());
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return;
    }
    const std::string request =
        "GET " + url.substr(pathAt) + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
      close(fd);
      return;
    }
    std::string pending;
    bool inBody = false;
    char buffer[65536];
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
      if (!inBody) {
        const size_t end = pending.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        pending.erase(0, end + 4);
        inBody = true;
      }
      size_t at = 0;
      for (; at + 188 <= pending.size(); at += 188) {
        ++packets_;
        // PID 0x1FFF
        if ((uint8_t(pending[at + 1]) & 0x1F) == 0x1F && uint8_t(pending[at + 2]) == 0xFF) ++nulls_;
      }
      pending.erase(0, at);
    }
    close(fd);
  }

  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> packets_{0}, nulls_{0};
  std::thread thread_;
};

int usage() {
  std::fprintf(stderr, "usage: soak_session [--minutes M]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  double minutes = 60;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--minutes") == 0 && i + 1 < argc) {
      char* end = nullptr;
      minutes = std::strtod(argv[++i], &end);
      if (*end != '\0' || !(minutes > 0)) return usage();
    } else {
      return usage();
    }
  }
  kst::test::XvfbServer xvfb(1920, 1080, 96);
  kst::test::PulseServer pulse(
      {{"kst.soak.speakers", "Speakers"}, {kDriverSink, "Kestrovia Audio"}});
  if (!xvfb.running() || !pulse.running()) {
    std::fprintf(stderr, "soak_session: cannot start Xvfb or PulseAudio\n");
    return 1;
  }
  pulse.pactl({"load-module", "module-sine", std::string("sink=") + kDriverSink, "frequency=440"});
  Animator animator(xvfb.name());

  const int64_t runNs = static_cast<int64_t>(minutes * 60 * kNsPerSec);
  Child session = Child::spawn({KST_MIRROR_SESSION_PATH, "--display", xvfb.name(), "--seconds",
                                std::to_string(static_cast<int>(minutes * 60) + 60)},
                               gLogDir + "/mirror_session.log");
  if (session.pid <= 0) return 1;
  const std::string url = sessionURL(session);
  if (url.empty()) {
    std::fprintf(stderr, "soak_session: no stream (log in %s)\n", gLogDir.c_str());
    session.finish();
    return 1;
  }
  const int64_t start = hostTimeNs();
  Reader reader(url);

  // Settled: minute 5, or half-way through a shorter run.
  const int64_t settledNs = std::min<int64_t>(5 * 60 * kNsPerSec, runNs / 2);
  auto sleepUntil = [&](int64_t at) {
    while (hostTimeNs() < start + at) usleep(200'000);
  };
  sleepUntil(settledNs);
  const long rssStart = session.status("VmRSS"), threadsStart = session.status("Threads");
  const long fdsStart = session.descriptors();
  const uint64_t packetsStart = reader.packets(), nullsStart = reader.nullPackets();
  sleepUntil(runNs);
  const long rssEnd = session.status("VmRSS"), threadsEnd = session.status("Threads");
  const long fdsEnd = session.descriptors();
  const uint64_t packets = reader.packets(), nulls = reader.nullPackets();
  session.finish();

  std::printf("rss_mb_start %.1f\n", double(rssStart) / 1024);
  std::printf("rss_mb_end %.1f\n", double(rssEnd) / 1024);
  std::printf("fds_start %ld\n", fdsStart);
  std::printf("fds_end %ld\n", fdsEnd);
  std::printf("threads_start %ld\n", threadsStart);
  std::printf("threads_end %ld\n", threadsEnd);
  std::printf("null_packet_share %.5f\n", packets ? double(nulls) / double(packets) : 1.0);
  std::fprintf(stderr, "soak_session: %llu packets (%llu after settling, %llu NULL); log in %s\n",
               static_cast<unsigned long long>(packets),
               static_cast<unsigned long long>(packets - packetsStart),
               static_cast<unsigned long long>(nulls - nullsStart), gLogDir.c_str());
  return 0;
}
