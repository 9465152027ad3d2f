// soak_session [--minutes M]
//
// A long mirroring session (the mirror_session tool) of a private 1080p Xvfb
// whose picture changes every frame, with a tone on the sound driver, read by
// a TV client for M minutes (60 by default) while a second client joins and
// leaves again every minute. The session process's resident memory, open
// descriptors and threads are sampled every 30 s (each sample on standard
// error). Prints, as "name value" lines:
//
//   soak_minutes           how long the session was read
//   rss_slope_mb_per_hour  least-squares slope of RSS over the last 30 minutes
//                          (the second half of a shorter run)
//   fd_max, threads_max    the most seen after the first minute
//   rss_mb_start, rss_mb_end, fds_start, fds_end, threads_start, threads_end
//                          at minute 1 and at the end
//   second_reader_joins    joins of the second client that received the stream
//   null_packet_share      NULL packets in what the TV client received
//
// Run by hand from the release build; never in CI. The session's log goes to
// a folder named on standard error, with the session's process id (to attach
// a heap profiler to).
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
#include <memory>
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
  // Still receiving the stream (it came, and the connection has not ended).
  bool reading() const { return packets_ > 0 && !ended_; }

 private:
  void run(const std::string& url) {
    read(url);
    ended_ = true;
  }

  void read(const std::string& url) {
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

  std::atomic<bool> stop_{false}, ended_{false};
  std::atomic<uint64_t> packets_{0}, nulls_{0};
  std::thread thread_;
};

struct Sample {
  double seconds;
  double rssMb;
  long fds;
  long threads;
};

// Least-squares slope of RSS, in MB per hour; 0 with fewer than two samples.
double slopePerHour(const std::vector<Sample>& samples) {
  const double n = double(samples.size());
  if (samples.size() < 2) return 0;
  double st = 0, sr = 0;
  for (const Sample& s : samples) {
    st += s.seconds;
    sr += s.rssMb;
  }
  const double mt = st / n, mr = sr / n;
  double num = 0, den = 0;
  for (const Sample& s : samples) {
    num += (s.seconds - mt) * (s.rssMb - mr);
    den += (s.seconds - mt) * (s.seconds - mt);
  }
  return den > 0 ? num / den * 3600 : 0;
}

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
  pulse.playTone(kDriverSink);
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
  std::fprintf(stderr, "soak_session: session pid %d, log in %s\n", session.pid, gLogDir.c_str());
  const int64_t start = hostTimeNs();
  Reader reader(url);

  // One sample every 30 s, on the minute and the half minute; the second
  // client joins 35 s into each minute and leaves 20 s later, so no sample
  // counts its connection and what a join leaves behind shows as growth.
  constexpr int64_t kSampleNs = 30 * kNsPerSec;
  constexpr int64_t kMinuteNs = 60 * kNsPerSec;
  constexpr int64_t kStayNs = 20 * kNsPerSec;
  auto sample = [&](double seconds) {
    return Sample{seconds, double(session.status("VmRSS")) / 1024, session.descriptors(),
                  session.status("Threads")};
  };
  std::vector<Sample> samples;
  std::unique_ptr<Reader> second;
  int joins = 0, servedJoins = 0;
  int64_t nextSample = kSampleNs, nextJoin = 35 * kNsPerSec, leaveAt = -1;
  while (true) {
    const int64_t now = hostTimeNs() - start;
    if (second && now >= leaveAt) {
      ++joins;
      if (second->packets() > 0) ++servedJoins;
      second.reset();
    }
    if (now >= runNs) break;
    if (!second && now >= nextJoin && nextJoin + kStayNs <= runNs) {
      second = std::make_unique<Reader>(url);
      leaveAt = nextJoin + kStayNs;
      nextJoin += kMinuteNs;
    }
    if (now >= nextSample) {
      const Sample s = sample(double(now) / double(kNsPerSec));
      samples.push_back(s);
      std::fprintf(stderr, "soak_sample t=%.0f rss_mb=%.1f fds=%ld threads=%ld\n", s.seconds,
                   s.rssMb, s.fds, s.threads);
      nextSample += kSampleNs;
    }
    usleep(100'000);
  }
  // The last sample is the end.
  const double runSeconds = double(hostTimeNs() - start) / double(kNsPerSec);
  samples.push_back(sample(runSeconds));
  const uint64_t packets = reader.packets(), nulls = reader.nullPackets();
  const bool tvReading = reader.reading();
  session.finish();

  // After the first minute; the slope over the last 30 minutes (or half of a shorter run).
  std::vector<Sample> settled, tail;
  const double tailFrom = runSeconds - std::min(30.0 * 60, runSeconds / 2);
  for (const Sample& s : samples) {
    if (s.seconds >= 59) settled.push_back(s);
    if (s.seconds >= tailFrom - 1) tail.push_back(s);
  }
  if (settled.empty()) settled.push_back(samples.back());
  long fdMax = 0, threadsMax = 0;
  for (const Sample& s : settled) {
    fdMax = std::max(fdMax, s.fds);
    threadsMax = std::max(threadsMax, s.threads);
  }

  std::printf("soak_minutes %.1f\n", runSeconds / 60);
  std::printf("rss_slope_mb_per_hour %.2f\n", slopePerHour(tail));
  std::printf("fd_max %ld\n", fdMax);
  std::printf("threads_max %ld\n", threadsMax);
  std::printf("rss_mb_start %.1f\n", settled.front().rssMb);
  std::printf("rss_mb_end %.1f\n", samples.back().rssMb);
  std::printf("fds_start %ld\n", settled.front().fds);
  std::printf("fds_end %ld\n", samples.back().fds);
  std::printf("threads_start %ld\n", settled.front().threads);
  std::printf("threads_end %ld\n", samples.back().threads);
  std::printf("second_reader_joins %d\n", servedJoins);
  std::printf("null_packet_share %.5f\n", packets ? double(nulls) / double(packets) : 1.0);
  std::fprintf(stderr,
               "soak_session: TV client %s, %llu packets (%llu NULL); second client served in %d "
               "of %d joins; log in %s\n",
               tvReading ? "read to the end" : "LOST THE STREAM",
               static_cast<unsigned long long>(packets), static_cast<unsigned long long>(nulls),
               servedJoins, joins, gLogDir.c_str());
  return tvReading && servedJoins == joins ? 0 : 1;
}
