// Memory and CPU of the library under a flood of dense devices from one
// machine: in private namespaces (PrivateNetwork's kHostileLan), library_host
// (release build) runs on the control side's bridge with gmediarender as the
// user's TV selected and playing a tone; one hostile namespace with 20
// addresses lists 16 dense devices at each (60 services, 1 MiB of the
// smallest declarations in all) and announces them every second
// (tests/support/hostile_devices.py), far past the devices' budget. Printed
// as "name value" lines:
//
//   flood_rss_before_mb      library_host's resident memory before the flood
//   flood_rss_peak_mb        its peak while the flood runs
//   flood_rss_after_mb       one minute (--after) after the flood stopped
//   flood_cpu_cores_before   its CPU before the flood (cores)
//   flood_cpu_cores_steady   over the flood's second half, once every device
//                            was asked for (devices past the budget announcing)
//   flood_descriptions       descriptions the hostile machine was asked for
//   flood_scpds              service descriptions it was asked for
//   flood_tv_listed          1 when the TV was still listed at the end
//
// discovery_flood_bench [--seconds S] [--after S]   (130 and 60 by default)
// Needs root, ip, python3, gmediarender and ffmpeg. Run by hand from the
// release build; never in CI.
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
#include "support/HostileNetwork.h"
#include "support/PrivateNetwork.h"

namespace {

namespace fs = std::filesystem;
using kst::bench::processCpuMs;
using kst::bench::readFile;
using kst::bench::residentKb;
using kst::bench::secondsNow;
using kst::test::PrivateNetwork;

bool waitFor(const std::function<bool()>& pred, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 130;
  int after = 60;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc)
      seconds = std::max(30, std::atoi(argv[++i]));
    else if (arg == "--after" && i + 1 < argc)
      after = std::max(0, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: discovery_flood_bench [--seconds S] [--after S]\n");
      return 2;
    }
  }
  if (getuid() != 0) {
    std::fprintf(stderr, "discovery_flood_bench: needs root for its network namespaces\n");
    return 1;
  }
  auto network = PrivateNetwork::create(kst::test::Topology::kHostileLan, "floodbench");
  if (!network) {
    std::fprintf(stderr, "discovery_flood_bench: %s\n", PrivateNetwork::lastError().c_str());
    return 1;
  }
  constexpr int kAddresses = 20;
  if (!kst::test::AddHostileAddresses(kAddresses, network->hostileNamespace())) {
    std::fprintf(stderr, "discovery_flood_bench: cannot add the hostile addresses\n");
    return 1;
  }
  const std::string control = network->controlNamespace();
  auto inControl = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", control});
    return argv;
  };

  char tmpl[] = "/tmp/kst-flood-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const fs::path media = dir / "tone.wav";
  kst::test::runCommand({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                         "sine=frequency=440:duration=" + std::to_string(seconds + after + 180),
                         media.string()});
  const std::string uuid = "9b0c7a4e-1d2f-4e3a-8b5c-" + std::to_string(100000 + getpid() % 100000);
  network->spawn(
      {"gmediarender", "-I", "rn0", "-p", "49494", "-u", uuid, "-f", "Smart TV",
       "--gstout-videopipe", "fakesink sync=true", "--gstout-audiopipe", "fakesink sync=true"},
      (dir / "gmediarender.txt").string());

  const fs::path hostOut = dir / "host.txt";
  const pid_t host = kst::test::startProcess(
      inControl({KST_LIBRARY_HOST_PATH, "--interface", kst::test::kControlInterface, "--list",
                 "--select", "Smart TV", "--play", "file://" + media.string(), "--seconds",
                 std::to_string(seconds + after + 120)}),
      hostOut.string());
  if (!waitFor(
          [&] {
            return readFile(hostOut).find("notification KestroviaPlaybackStarted") !=
                   std::string::npos;
          },
          60)) {
    std::fprintf(stderr, "discovery_flood_bench: the TV did not play\n%s",
                 readFile(hostOut).c_str());
    return 1;
  }
  // A quiet baseline.
  double cpu0 = processCpuMs(host), t0 = secondsNow();
  std::this_thread::sleep_for(std::chrono::seconds(20));
  const double coresBefore = (processCpuMs(host) - cpu0) / 1000.0 / (secondsNow() - t0);
  const long rssBefore = residentKb(host);

  long peak = rssBefore;
  double cpuSteady = 0, tSteady = 0;
  size_t descriptions = 0, scpds = 0;
  {
    kst::test::HostileDevices hostile(
        kst::test::ScriptedDevices{.addresses = kst::test::HostileAddresses(kAddresses),
                                   .ns = network->hostileNamespace(),
                                   .devices = 16,
                                   .services = 60,
                                   .variables = 240,
                                   .announceSec = 1});
    if (!hostile.ok()) {
      std::fprintf(stderr, "discovery_flood_bench: the hostile devices did not start\n%s",
                   hostile.log().c_str());
      return 1;
    }
    const double start = secondsNow();
    bool steady = false;
    while (secondsNow() - start < seconds) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      peak = std::max(peak, residentKb(host));
      if (!steady && secondsNow() - start >= seconds / 2.0) {
        steady = true;
        cpuSteady = processCpuMs(host);
        tSteady = secondsNow();
      }
    }
    cpuSteady = (processCpuMs(host) - cpuSteady) / 1000.0 / (secondsNow() - tSteady);
    const auto counts = hostile.counts();
    descriptions = counts.descriptionsInAll();
    scpds = counts.scpds;
  }
  const bool listed = kst::bench::hostListsDevice(hostOut, uuid);
  std::this_thread::sleep_for(std::chrono::seconds(after));
  const long rssAfter = residentKb(host);

  kst::test::StopProcess(host, 10'000);
  network.reset();
  std::printf("flood_seconds %d\n", seconds);
  std::printf("flood_rss_before_mb %ld\n", rssBefore / 1024);
  std::printf("flood_rss_peak_mb %ld\n", peak / 1024);
  std::printf("flood_rss_after_mb %ld\n", rssAfter / 1024);
  std::printf("flood_cpu_cores_before %.3f\n", coresBefore);
  std::printf("flood_cpu_cores_steady %.3f\n", cpuSteady);
  std::printf("flood_descriptions %zu\n", descriptions);
  std::printf("flood_scpds %zu\n", scpds);
  std::printf("flood_tv_listed %d\n", listed ? 1 : 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
