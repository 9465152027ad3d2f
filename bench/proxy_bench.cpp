// Throughput, CPU and memory of the media proxy beside nginx's reverse proxy.
// nginx (run here in the foreground, with its own configuration in a
// temporary folder) serves a 1 GiB file from tmpfs on one port and proxies
// that server on another; curl reads the file through our proxy, through
// nginx's proxy and directly, five runs each, interleaved. Printed as "name value" lines:
//
//   proxy_mb_per_s_{ours,nginx,direct}   median MiB/s of the five runs
//   proxy_ratio                          ours / nginx
//   proxy_cpu_ms_per_gb_{ours,nginx}     CPU per GiB relayed: our process; nginx's
//                                        process less what it spends serving directly
//   proxy_peak_rss_mb                    our process's peak resident memory
//
// Run by hand from the release build; never in CI.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KSTNCommon/KSTNNetworking.h"
#include "KSTNDLNA/Server/KSTNProxyService.h"
#include "KSTNModel/KSTNRendererDevice.h"
#include "KSTNModel/MediaItems/KSTNMediaItem.h"
#include "ProcessStats.h"

// Runs one nginx process as both origin and reference proxy, and the proxy under test inside this
// process, so each side's CPU can be read apart from the other's. Everything is set up first: the
// file, nginx, then our proxy with a context whose token forms the URL. Each timed step takes a
// CPU reading, lets curl read the whole file while this thread waits, and takes a second reading.
// The differences add up across the runs, and speeds gather in one series per route. The servers
// stop before the figures are printed.
extern char** environ;

namespace {

using kst::bench::processCpuMs;

constexpr size_t kFileBytes = size_t{1} << 30;
constexpr int kRuns = 5;
constexpr double kMiB = 1024.0 * 1024.0;

// The port left at zero makes the kernel pick a free one on bind, and getsockname reads the choice
// back. The socket is closed on return, since nginx binds the number itself.
uint16_t freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A connect that succeeds shows that something is listening; no request is sent.
bool portOpen(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// User plus system time of all threads of this process, which includes the proxy's. RUSAGE_SELF
// leaves out children, so curl's own work is not charged to the proxy. For example, 1 s user and
// 500000 µs system give 1500 ms.
double selfCpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

// curl's download speed (bytes/s) and size for one read of `url`.
std::pair<double, double> curlRead(const std::string& url) {
  // The body goes to /dev/null, so the pipe carries just the two numbers. The single quotes keep
  // the shell from interpreting the URL.
  const std::string command =
      "curl -s -o /dev/null -w '%{speed_download} %{size_download}' '" + url + "'";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return {0, 0};
  double speed = 0, size = 0;
  // Unless both numbers parse, both become zero, so a partial result is never used.
  if (fscanf(p, "%lf %lf", &speed, &size) != 2) speed = size = 0;
  pclose(p);
  return {speed, size};
}

struct Series {
  std::vector<double> mibPerS;
  double bytes = 0;
  // Sorts in place, so the order of the runs is lost. Five values give index 2, the middle one; an
  // empty series gives 0.
  double median() {
    std::sort(mibPerS.begin(), mibPerS.end());
    return mibPerS.empty() ? 0 : mibPerS[mibPerS.size() / 2];
  }
};

void readOnce(const std::string& url, Series& s) {
  const auto [speed, size] = curlRead(url);
  // A wrong size is reported but does not end the benchmark; the run still enters the series.
  if (size != static_cast<double>(kFileBytes))
    std::fprintf(stderr, "proxy_bench: %s gave %.0f bytes\n", url.c_str(), size);
  s.mibPerS.push_back(speed / kMiB);
  s.bytes += size;
}

class BenchRenderer : public kst::KSTNRendererDevice {
 public:
  int32_t mrType() const override { return 1; }
};

}  // namespace

int main() {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/proxy-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path work = tmpl;
  // The file lives on tmpfs so that disk reads never limit a run.
  const fs::path data = fs::path("/dev/shm") / work.filename();
  // The folder reuses the unique name mkdtemp made, so parallel runs do not share a file.
  fs::create_directories(data);
  {
    std::ofstream out(data / "file.bin", std::ios::binary);
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) >> 3);
    for (size_t written = 0; written < kFileBytes; written += block.size()) {
      // Flips one byte at an offset equal to the block's number (the third block, written = 2 MiB,
      // changes byte 2). Earlier flips stay, so no two blocks of the file are equal.
      block[written / block.size() % block.size()] ^= 0x5a;
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }

  const uint16_t originPort = freePort(), nginxProxyPort = freePort();
  const fs::path conf = work / "nginx.conf";
  {
    std::ofstream c(conf);
    // With no daemon and no master process, the spawned pid is the process that serves, so CPU
    // readings and the final signal reach the right one. The temporary paths lie in the work
    // folder and go with it. A temp file size of 0 keeps proxied data off the disk.
    c << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
      << "pid " << (work / "nginx.pid").string() << ";\n"
      << "error_log " << (work / "error.log").string() << " warn;\n"
      << "events { worker_connections 64; }\n"
      << "http {\n  access_log off;\n  sendfile on;\n"
      << "  client_body_temp_path " << (work / "body").string() << ";\n"
      << "  proxy_temp_path " << (work / "proxy").string() << ";\n"
      << "  fastcgi_temp_path " << (work / "fastcgi").string() << ";\n"
      << "  uwsgi_temp_path " << (work / "uwsgi").string() << ";\n"
      << "  scgi_temp_path " << (work / "scgi").string() << ";\n"
      << "  server { listen 127.0.0.1:" << originPort << "; root " << data.string() << "; }\n"
      << "  server { listen 127.0.0.1:" << nginxProxyPort << ";\n"
      << "    location / { proxy_pass http://127.0.0.1:" << originPort << ";\n"
      << "      proxy_http_version 1.1; proxy_max_temp_file_size 0; } }\n}\n";
  }
  std::vector<std::string> args = {
      "nginx", "-e", (work / "error.log").string(), "-p", work.string(), "-c", conf.string()};
  // These pointers refer to the strings in args, which must stay unchanged until the spawn; the
  // null ends the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t nginx = -1;
  // posix_spawnp returns an error number directly instead of setting errno.
  if (posix_spawnp(&nginx, "nginx", nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "proxy_bench: cannot start nginx\n");
    return 1;
  }
  // Polls for up to about 5 s (500 tries, 10 ms apart) so that the first timed read does not meet
  // a closed port.
  for (int i = 0; i < 500 && !(portOpen(originPort) && portOpen(nginxProxyPort)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  kst::KSTNNetworking::instance().setAddressOverride("127.0.0.1");
  kst::KSTNProxyService proxy;
  proxy.setPortRange(0, 1);
  proxy.setListenAddress("127.0.0.1");
  // Built from originPort, like the media item's URL below, so the two name the same destination.
  proxy.setAllowedDestinations({"127.0.0.1:" + std::to_string(originPort)});
  if (!proxy.start()) return 1;
  auto item = kst::KSTNMediaItem::initWithUri(
      "http://127.0.0.1:" + std::to_string(originPort) + "/file.bin", "bench");
  auto context = proxy.createContextForMediaItem(item);
  auto renderer = std::make_shared<BenchRenderer>();
  renderer->setHost("127.0.0.1");
  context->setRequestingRendererDevice(renderer);
  const std::string ours =
      "http://127.0.0.1:" + std::to_string(proxy.portNumber()) + "/proxy/" + context->token();

  const std::string direct = "http://127.0.0.1:" + std::to_string(originPort) + "/file.bin";
  const std::string viaNginx = "http://127.0.0.1:" + std::to_string(nginxProxyPort) + "/file.bin";

  // Interleaved, so that a change in the machine's load falls on all three alike.
  Series d, n, o;
  double nginxDirectMs = 0, nginxProxyMs = 0, oursMs = 0;
  for (int run = 0; run < kRuns; ++run) {
    double before = processCpuMs(nginx);
    readOnce(direct, d);
    nginxDirectMs += processCpuMs(nginx) - before;
    // In this read the same nginx process both serves the file and relays it, which is why the
    // direct read's cost is subtracted later. Our proxy needs no such correction, as its origin
    // runs in another process.
    before = processCpuMs(nginx);
    readOnce(viaNginx, n);
    nginxProxyMs += processCpuMs(nginx) - before;
    before = selfCpuMs();
    readOnce(ours, o);
    oursMs += selfCpuMs() - before;
  }

  proxy.stop();
  // SIGQUIT asks nginx for a graceful shutdown; waitpid then reaps it, so its folders are removed
  // only once it has gone.
  kill(nginx, SIGQUIT);
  waitpid(nginx, nullptr, 0);
  fs::remove_all(data);
  fs::remove_all(work);

  // Five runs of 1 GiB give 5, the divisor for both CPU figures.
  const double gib = static_cast<double>(kFileBytes) * kRuns / (1024.0 * kMiB);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double oursSpeed = o.median(), nginxSpeed = n.median(), directSpeed = d.median();
  std::printf("proxy_mb_per_s_ours %.1f\n", oursSpeed);
  std::printf("proxy_mb_per_s_nginx %.1f\n", nginxSpeed);
  std::printf("proxy_mb_per_s_direct %.1f\n", directSpeed);
  std::printf("proxy_ratio %.3f\n", nginxSpeed > 0 ? oursSpeed / nginxSpeed : 0.0);
  std::printf("proxy_cpu_ms_per_gb_ours %.1f\n", oursMs / gib);
  // Clamped at zero because noise between runs could make the difference negative.
  std::printf("proxy_cpu_ms_per_gb_nginx %.1f\n",
              std::max(0.0, nginxProxyMs - nginxDirectMs) / gib);
  // Linux gives ru_maxrss in KiB, hence the division to MiB. It is the peak over the whole
  // process, setup included.
  std::printf("proxy_peak_rss_mb %.1f\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
