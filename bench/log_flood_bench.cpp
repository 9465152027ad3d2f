// What the app writes about itself while a host floods the media proxy: 200
// loopback addresses (127.0.1.1 to 127.0.1.200) with 4 connections each send
// whole requests with a 15 KB header and reset at once (SO_LINGER 0), taking
// each place again as soon as it is done. The real logger writes its file in
// a temporary folder and echoes to stderr, which goes to a temporary file;
// syslog(3) is replaced in this program by a counter of what the logger hands
// it (the message and its newline; the stamp syslog adds is not counted), so
// nothing reaches the machine's syslog. At the end, while the flood goes on, a
// new host's request is made and its first lines are looked for in the file.
// Printed as "log_flood_bench: figure" lines. Arguments (optional): the
// attack's seconds (90), the number of addresses (200, at most 250), and
// "answered" to reset each connection once its answer begins (within 2 s)
// rather than at once: the proxy then reads every request it admits.
//
// Run by hand from the release build; never in CI.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "KSTNCommon/KSTNLogger.h"
#include "KSTNCommon/KSTNNetworking.h"
#include "KSTNDLNA/Server/KSTNProxyService.h"

namespace {

std::atomic<uint64_t> syslogBytes{0}, syslogLines{0};

void countSyslog(const char* format, va_list args) {
  const int n = std::vsnprintf(nullptr, 0, format, args);
  if (n >= 0) syslogBytes += static_cast<uint64_t>(n) + 1;
  ++syslogLines;
}

}  // namespace

// The logger's calls bind to these rather than to the C library's.
extern "C" void syslog(int, const char* format, ...) {
  va_list args;
  va_start(args, format);
  countSyslog(format, args);
  va_end(args);
}
extern "C" void __syslog_chk(int, int, const char* format, ...) {
  va_list args;
  va_start(args, format);
  countSyslog(format, args);
  va_end(args);
}

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kDefaultAddresses = 200;
constexpr int kPerAddress = 4;
// A connection not done in this time (the accept queue full) is reset and made again.
constexpr auto kSlotPatience = std::chrono::seconds(2);
constexpr double kBoundMBPerMin = 2.0;

int benchOut = -1;  // the original stderr, for this program's own complaints

void complain(const std::string& text) {
  const std::string line = "log_flood_bench: " + text + "\n";
  ssize_t ignored = ::write(benchOut, line.data(), line.size());
  (void)ignored;
}

uint64_t fileBytes(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::string readFrom(const fs::path& path, uint64_t offset) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

sockaddr_in loopback(uint32_t address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(address);
  return a;
}

void resetAndClose(int fd) {
  const linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

// Every attacking connection on one thread, non-blocking: connect, send the
// whole request, reset (at once, or once the answer begins), again.
class Flood {
 public:
  Flood(uint16_t port, std::string request, int addresses, bool awaitAnswer)
      : port_(port),
        request_(std::move(request)),
        awaitAnswer_(awaitAnswer),
        slots_(static_cast<size_t>(addresses) * kPerAddress) {
    thread_ = std::thread([this] { run(); });
  }
  ~Flood() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& s : slots_) {
      if (s.fd >= 0) resetAndClose(s.fd);
      s.fd = -1;
    }
  }
  uint64_t requests() const { return requests_; }
  uint64_t givenUp() const { return givenUp_; }

 private:
  struct Slot {
    int fd = -1;
    bool connecting = false;
    bool awaiting = false;  // the whole request sent, the answer awaited
    size_t sent = 0;
    Clock::time_point since;
  };

  void open(size_t i) {
    Slot& s = slots_[i];
    s = Slot{};
    s.since = Clock::now();
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const auto from =
        loopback(0x7f000101 + static_cast<uint32_t>(i / kPerAddress), 0);  // 127.0.1.1 on
    ::bind(s.fd, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    const auto to = loopback(INADDR_LOOPBACK, port_);
    const int r = ::connect(s.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    s.connecting = r != 0 && errno == EINPROGRESS;
    if (r != 0 && !s.connecting) done(i);
  }

  void done(size_t i) {
    resetAndClose(slots_[i].fd);
    slots_[i].fd = -1;
  }

  // Sends what the socket takes of the rest of the request.
  void sendMore(size_t i) {
    Slot& s = slots_[i];
    while (s.sent < request_.size()) {
      const ssize_t n = ::send(s.fd, request_.data() + s.sent, request_.size() - s.sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) return done(i);
      s.sent += static_cast<size_t>(n);
    }
    ++requests_;
    if (awaitAnswer_)
      s.awaiting = true;
    else
      done(i);
  }

  void run() {
    std::vector<pollfd> fds(slots_.size());
    while (!stop_) {
      for (size_t i = 0; i < slots_.size(); ++i)
        if (slots_[i].fd < 0) open(i);
      for (size_t i = 0; i < slots_.size(); ++i)
        fds[i] = {slots_[i].fd, static_cast<short>(slots_[i].awaiting ? POLLIN : POLLOUT), 0};
      ::poll(fds.data(), fds.size(), 50);
      const auto now = Clock::now();
      for (size_t i = 0; i < slots_.size(); ++i) {
        Slot& s = slots_[i];
        if (s.fd < 0) continue;
        if (!fds[i].revents) {
          if (now - s.since > kSlotPatience) {
            if (!s.awaiting) ++givenUp_;
            done(i);
          }
          continue;
        }
        if (s.awaiting) {
          done(i);
          continue;
        }
        if (s.connecting) {
          int error = 0;
          socklen_t len = sizeof error;
          ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &len);
          s.connecting = false;
          if (error) {
            done(i);
            continue;
          }
        }
        sendMore(i);
      }
    }
  }

  const uint16_t port_;
  const std::string request_;
  const bool awaitAnswer_;
  std::vector<Slot> slots_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> requests_{0}, givenUp_{0};
  std::thread thread_;
};

// A blocking request from `from`; whether an answer's first bytes came within 10 s.
bool askOnce(uint32_t from, uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto local = loopback(from, 0);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
  const auto to = loopback(INADDR_LOOPBACK, port);
  bool answered = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    pollfd p{fd, POLLIN, 0};
    char buffer[512];
    answered = ::poll(&p, 1, 10'000) == 1 && ::recv(fd, buffer, sizeof buffer, 0) > 0;
  }
  ::close(fd);
  return answered;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 90.0;
  const bool awaitAnswer = argc > 3 && std::string(argv[3]) == "answered";
  const int addresses = std::clamp(argc > 2 ? std::atoi(argv[2]) : kDefaultAddresses, 1, 250);
  benchOut = ::dup(STDERR_FILENO);
  char tmpl[] = "/tmp/log-flood-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path work = tmpl;
  // The logger's folders, and the echo's stderr, before the logger is made.
  for (const char* name :
       {"HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    const fs::path dir = work / name;
    fs::create_directories(dir);
    ::setenv(name, dir.c_str(), 1);
  }
  const fs::path errPath = work / "stderr.txt";
  const int err =
      ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (err < 0 || ::dup2(err, STDERR_FILENO) < 0) return 1;
  ::close(err);

  auto& logger = kst::KSTNLogger::instance();
  logger.prepare();  // as the app starts it: a file, and the echo to stderr
  const fs::path logPath = logger.currentLogURL();

  kst::KSTNNetworking::instance().setAddressOverride("127.0.0.1");
  kst::KSTNProxyService proxy;
  proxy.setPortRange(0, 1);
  proxy.setListenAddress("127.0.0.1");
  if (!proxy.start()) {
    complain("the proxy did not start");
    return 1;
  }
  const uint16_t port = proxy.portNumber();
  const std::string pad = "X-Pad: " + std::string(15'000, 'p') + "\r\n";
  const std::string request = "GET /x HTTP/1.1\r\nHost: tv\r\n" + pad + "\r\n";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  logger.flushQueue();

  const uint64_t log0 = fileBytes(logPath), err0 = fileBytes(errPath), sys0 = syslogBytes;
  const auto start = Clock::now();
  Flood flood(port, request, addresses, awaitAnswer);
  std::this_thread::sleep_until(start + std::chrono::duration<double>(seconds));
  logger.flushQueue();
  const uint64_t log1 = fileBytes(logPath), err1 = fileBytes(errPath), sys1 = syslogBytes;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const uint64_t requests = flood.requests();

  // The flood goes on: a host not seen before asks once.
  const std::string newcomer = "127.0.2.1";
  const uint64_t before = fileBytes(logPath);
  const std::string first = "GET /first-from-a-newcomer HTTP/1.1\r\nHost: tv\r\n" + pad + "\r\n";
  const bool answered = askOnce(0x7f000201, port, first);
  const auto asked = Clock::now();
  // Its connection, its head (cut or whole) and its 404, in the file.
  bool connected = false, head = false, invalid = false;
  while (!(connected && head && invalid) && Clock::now() - asked < std::chrono::seconds(5)) {
    const std::string text = readFrom(logPath, before);
    connected = text.find("new proxy connection from: " + newcomer + "\n") != std::string::npos;
    const size_t at = text.find("GET /first-from-a-newcomer HTTP/1.1");
    head = at != std::string::npos;
    invalid = head && text.find("Invalid URL. Sending 404 response.", at) != std::string::npos;
    if (!(connected && head && invalid)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const bool logged = connected && head && invalid;
  const double loggedMs = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
  flood.stop();
  proxy.stop();
  logger.flushQueue();

  const uint64_t logBytes = log1 - log0, errBytes = err1 - err0, sysBytes = sys1 - sys0;
  const double total = static_cast<double>(logBytes + errBytes + sysBytes);
  const double mbPerMin = total / 1e6 / (elapsed / 60.0);
  std::printf("log_flood_bench: attack %.1f s, %d addresses x %d connections, reset %s\n", elapsed,
              addresses, kPerAddress, awaitAnswer ? "once answered" : "at once");
  std::printf("log_flood_bench: requests %llu (%.0f/s), connections given up %llu\n",
              static_cast<unsigned long long>(requests), static_cast<double>(requests) / elapsed,
              static_cast<unsigned long long>(flood.givenUp()));
  std::printf("log_flood_bench: log %llu bytes (file %llu bytes at the end)\n",
              static_cast<unsigned long long>(logBytes),
              static_cast<unsigned long long>(fileBytes(logPath)));
  std::printf("log_flood_bench: stderr %llu bytes\n", static_cast<unsigned long long>(errBytes));
  std::printf("log_flood_bench: syslog %llu bytes (%llu lines in the whole run)\n",
              static_cast<unsigned long long>(sysBytes),
              static_cast<unsigned long long>(syslogLines.load()));
  std::printf("log_flood_bench: total MB/min %.3f (bound %.1f): %s\n", mbPerMin, kBoundMBPerMin,
              mbPerMin < kBoundMBPerMin ? "within" : "OVER");
  std::printf("log_flood_bench: new host answered: %s\n", answered ? "yes" : "no");
  if (logged)
    std::printf("log_flood_bench: new host logged at once: yes (%.0f ms after its answer)\n",
                loggedMs);
  else
    std::printf(
        "log_flood_bench: new host logged at once: no (after 5 s: connection %s, head %s, 404 "
        "%s)\n",
        connected ? "logged" : "missing", head ? "logged" : "missing",
        invalid ? "logged" : "missing");
  std::fflush(stdout);
  std::error_code ec;
  if (!std::getenv("LOG_FLOOD_BENCH_KEEP")) fs::remove_all(work, ec);
  return 0;
}
