// CPU and memory of polling a renderer: gmediarender, in a private network
// namespace pair, is selected by library_host (release build) and polled at
// the video interval (0.1 s: a stand-in playback waits for its effect, as a
// playback task does); beside it in the same run curl sends the same two
// SOAP requests (GetTransportInfo, GetPositionInfo) as often, from one
// config file over one kept-alive connection. Printed as "name value" lines:
//
//   poll_cpu_ms_ours     our process's CPU per completed poll (from the first minute on)
//   poll_cpu_ms_curl     curl's CPU per pair of requests over the same window
//   poll_cpu_ratio       ours / curl
//   poll_rss_growth_kb   our resident memory at the end less at one minute
//
// poll_bench [--seconds S]   (600 by default; the sample point is min(60, S/4))
// Needs root, ip, gmediarender, ffmpeg and curl. Run by hand from the release
// build; never in CI.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProcessStats.h"
#include "support/Commands.h"
#include "support/PrivateNetwork.h"

namespace {

namespace fs = std::filesystem;
using kst::bench::processCpuMs;
using kst::bench::readFile;
using kst::bench::residentKb;
using kst::test::PrivateNetwork;

// The last "polls N" line of library_host's output.
long pollsSoFar(const fs::path& out) {
  const std::string text = readFile(out);
  const size_t at = text.rfind("\npolls ");
  return at == std::string::npos ? 0 : std::stol(text.substr(at + 7));
}

long linesOf(const fs::path& out) {
  const std::string text = readFile(out);
  return static_cast<long>(std::count(text.begin(), text.end(), '\n'));
}

bool waitFor(const std::function<bool()>& pred, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

std::string soapBody(const std::string& action) {
  return "<?xml version=\\\"1.0\\\"?><s:Envelope "
         "xmlns:s=\\\"http://schemas.xmlsoap.org/soap/envelope/\\\" "
         "s:encodingStyle=\\\"http://schemas.xmlsoap.org/soap/encoding/\\\"><s:Body><u:" +
         action + " xmlns:u=\\\"urn:schemas-upnp-org:service:AVTransport:1\\\"><InstanceID>0" +
         "</InstanceID></u:" + action + "></s:Body></s:Envelope>";
}

struct Sample {
  double cpuOurs, cpuCurl;
  long polls, requests, rssKb;
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = 600;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--seconds" && i + 1 < argc)
      seconds = std::max(20, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: poll_bench [--seconds S]\n");
      return 2;
    }
  }
  const int sampleAt = std::min(60, seconds / 4);
  if (getuid() != 0) {
    std::fprintf(stderr, "poll_bench: needs root for its network namespaces\n");
    return 1;
  }
  auto network = PrivateNetwork::create(kst::test::Topology::kVethPair, "pollbench");
  if (!network) {
    std::fprintf(stderr, "poll_bench: %s\n", PrivateNetwork::lastError().c_str());
    return 1;
  }
  const std::string control = network->controlNamespace();
  auto inControl = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", control});
    return argv;
  };
  kst::test::runCommand(inControl({"sysctl", "-qw", "net.ipv6.conf.en0.disable_ipv6=1"}));
  network->run({"sysctl", "-qw", "net.ipv6.conf.rn0.disable_ipv6=1"});

  char tmpl[] = "/tmp/kst-poll-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const fs::path media = dir / "tone.wav";
  kst::test::runCommand({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                         "sine=frequency=440:duration=" + std::to_string(seconds + 120),
                         media.string()});
  network->spawn(
      {"gmediarender", "-I", "rn0", "-p", "49494", "-u",
       "9b0c7a4e-1d2f-4e3a-8b5c-" + std::to_string(100000 + getpid() % 100000), "-f", "Smart TV",
       "--gstout-videopipe", "fakesink sync=true", "--gstout-audiopipe", "fakesink sync=true"},
      (dir / "gmediarender.txt").string());

  const fs::path hostOut = dir / "host.txt";
  const pid_t host = kst::test::startProcess(
      inControl({KST_LIBRARY_HOST_PATH, "--interface", "en0", "--select", "Smart TV", "--play",
                 "file://" + media.string(), "--seconds", std::to_string(seconds + 60)}),
      hostOut.string());
  if (!waitFor([&] { return pollsSoFar(hostOut) >= 10; }, 60)) {
    std::fprintf(stderr, "poll_bench: no polls\n%s", readFile(hostOut).c_str());
    return 1;
  }

  // curl: the same two requests, 20 a second (a poll every 0.1 s), one line written per request (to
  // stderr, which is not buffered).
  const std::string description =
      kst::test::runCommand(inControl({"curl", "-s", "http://10.77.0.2:49494/description.xml"}))
          .output;
  const size_t avt = description.find("AVTransport:1");
  const size_t open = description.find("<controlURL>", avt);
  const size_t close = description.find("</controlURL>", open);
  if (avt == std::string::npos || open == std::string::npos || close == std::string::npos) return 1;
  std::string path = description.substr(open + 12, close - open - 12);
  if (path.front() != '/') path = "/" + path;
  {
    std::ofstream config(dir / "curl.conf");
    for (long i = 0; i < 20L * (seconds + 30); ++i) {
      const std::string action = i % 2 ? "GetPositionInfo" : "GetTransportInfo";
      if (i) config << "next\n";
      config << "url = \"http://10.77.0.2:49494" << path << "\"\n"
             << "header = \"SOAPACTION: \\\"urn:schemas-upnp-org:service:AVTransport:1#" << action
             << "\\\"\"\nheader = \"Content-Type: text/xml; charset=\\\"utf-8\\\"\"\n"
             << "data = \"" << soapBody(action) << "\"\noutput = \"/dev/null\"\n"
             << "write-out = \"%{stderr}x\\n\"\nsilent\n";
    }
  }
  const fs::path curlOut = dir / "curl.txt";
  const pid_t curl = kst::test::startProcess(
      inControl({"curl", "--rate", "20/s", "--config", (dir / "curl.conf").string()}),
      curlOut.string());

  auto sample = [&] {
    return Sample{processCpuMs(host), processCpuMs(curl), pollsSoFar(hostOut), linesOf(curlOut),
                  residentKb(host)};
  };
  std::this_thread::sleep_for(std::chrono::seconds(sampleAt));
  const Sample first = sample();
  std::this_thread::sleep_for(std::chrono::seconds(seconds - sampleAt));
  const Sample last = sample();

  kst::test::StopProcess(curl, 2000);
  kst::test::StopProcess(host, 10'000);
  network.reset();
  const double polls = static_cast<double>(last.polls - first.polls);
  const double pairs = static_cast<double>(last.requests - first.requests) / 2.0;
  if (polls <= 0 || pairs <= 0 || first.cpuOurs <= 0 || last.cpuCurl <= 0) {
    std::fprintf(stderr, "poll_bench: nothing measured (polls %.0f, curl pairs %.0f)\n%s\n", polls,
                 pairs, readFile(curlOut).substr(0, 2000).c_str());
    return 1;
  }
  const double ours = (last.cpuOurs - first.cpuOurs) / polls;
  const double theirs = (last.cpuCurl - first.cpuCurl) / pairs;
  std::printf("poll_seconds %d\n", seconds);
  std::printf("poll_count_ours %.0f\n", polls);
  std::printf("poll_count_curl %.0f\n", pairs);
  std::printf("poll_cpu_ms_ours %.4f\n", ours);
  std::printf("poll_cpu_ms_curl %.4f\n", theirs);
  std::printf("poll_cpu_ratio %.2f\n", theirs > 0 ? ours / theirs : 0.0);
  std::printf("poll_rss_growth_kb %ld\n", last.rssKb - first.rssKb);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
