// Shared by the streaming server's tests: a server on an ephemeral loopback
// port, a renderer environment the test sets, real clients (curl, ffmpeg and a
// raw socket), and stream sources that serve real bytes made with ffmpeg.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KSTNCommon/KSTNNetworking.h"
#include "KSTNCommon/KestroviaDelegate.h"
#include "KSTNDLNA/Server/KSTNHLSClient.h"
#include "KSTNDLNA/Server/KSTNHTTPResponse.h"
#include "KSTNDLNA/Server/KSTNHTTPServer.h"
#include "KSTNDLNA/Server/KSTNHTTPServerEnvironment.h"
#include "KSTNDLNA/Server/KSTNProxyService.h"
#include "KSTNModel/KSTNRendererCapabilitiesManager.h"
#include "platform/Paths.h"
#include "support/Commands.h"
#include "support/TestEnvironment.h"

namespace kst::test {

inline std::string readFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A header block with the value of its "Date" field replaced by "*".
inline std::string blankDate(std::string head) {
  const size_t date = head.find("Date: ");
  if (date != std::string::npos) head.replace(date + 6, head.find("\r\n", date) - date - 6, "*");
  return head;
}

// A renderer of the family type a test needs (the family drivers' records
// answer their own type).
class TestRendererDevice : public KSTNRendererDevice {
 public:
  explicit TestRendererDevice(int32_t type) : type_(type) {}
  int32_t mrType() const override { return type_; }

 private:
  const int32_t type_;
};

// The current renderer a test chooses; the registry finds it by its host.
class TestServerEnvironment : public KSTNHTTPServerEnvironment {
 public:
  void setRenderer(std::shared_ptr<KSTNRendererDevice> device) {
    std::lock_guard lock(mutex_);
    device_ = std::move(device);
  }
  void setAlias(const std::string& alias, int mrType = 1, const std::string& host = "127.0.0.1") {
    auto device = std::make_shared<TestRendererDevice>(mrType);
    device->setAlias(alias);
    device->setHost(host);
    setRenderer(std::move(device));
  }
  void setRokuSupport(bool on) { roku_ = on; }
  void setChromecastSupport(bool on) { chromecast_ = on; }

  std::shared_ptr<KSTNRendererDevice> currentRendererDevice() override {
    std::lock_guard lock(mutex_);
    return device_;
  }
  std::shared_ptr<KSTNRendererDevice> rendererDeviceWithHost(const std::string& host) override {
    std::lock_guard lock(mutex_);
    return device_ && device_->host() == host ? device_ : nullptr;
  }
  bool rokuSupport() override { return roku_; }
  bool chromecastSupport() override { return chromecast_; }

 private:
  std::mutex mutex_;
  std::shared_ptr<KSTNRendererDevice> device_;
  std::atomic<bool> roku_{false}, chromecast_{false};
};

// A blocking client socket on loopback, for what curl cannot do (closing
// mid-request, reading part of an endless body).
class RawClient {
 public:
  // `receiveBuffer`: a small window, so a client that does not read stalls the server soon.
  explicit RawClient(uint16_t port, const char* from = "127.0.0.1", int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { close(); }
  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads until `count` bytes, the end of the stream or `timeoutMs` without data.
  std::string read(size_t count, int timeoutMs = 5000) {
    std::string out;
    char buffer[65536];
    while (out.size() < count) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) break;
      const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, count - out.size()), 0);
      if (n <= 0) {
        eof_ = true;
        break;
      }
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }
  // The response head, through the blank line.
  std::string readHead() {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      std::string c = read(1);
      if (c.empty()) break;
      head += c;
    }
    return head;
  }
  bool eof() const { return eof_; }
  // Closes with a reset: whatever the server still has to read or write fails.
  void reset() {
    const linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close();
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
};

// Each host keeps `perHost` connections open that send nothing, opening
// another as soon as one is closed (refused, evicted or timed out), until
// `closures` of them have been closed. Answers the time it took, in ns.
inline int64_t churnConnections(uint16_t port, const std::vector<std::string>& hosts,
                                size_t perHost, uint64_t closures) {
  std::atomic<uint64_t> closed{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (const auto& host : hosts)
    threads.emplace_back([&, host] {
      std::vector<std::unique_ptr<RawClient>> open;
      while (closed < closures) {
        while (open.size() < perHost)
          open.push_back(std::make_unique<RawClient>(port, host.c_str()));
        for (auto& c : open) c->read(1, 0);
        const size_t before = open.size();
        std::erase_if(open, [](const auto& c) { return c->eof(); });
        closed += before - open.size();
        // Nothing closed this round: a little time for the server.
        if (open.size() == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  for (auto& t : threads) t.join();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              start)
      .count();
}

// URLs name 127.0.0.1 and the built-in capability list is loaded, without its
// download (once per process).
inline bool useLoopbackAndBuiltInCapabilities() {
  KSTNNetworking::instance().setAddressOverride("127.0.0.1");
  static const bool loaded =
      KSTNRendererCapabilitiesManager::defaultManager().setDevicesListFromData(
          KSTNRendererCapabilitiesManager::standardCapabilities());
  return loaded;
}

// The media proxy on an ephemeral port of 127.0.0.1, allowed to fetch from
// the test's origin there (a loopback destination it refuses otherwise).
inline bool startLoopbackProxy(KSTNProxyService& proxy, uint16_t originPort) {
  proxy.setPortRange(0, 1);
  proxy.setListenAddress("127.0.0.1");
  proxy.setAllowedDestinations({"127.0.0.1:" + std::to_string(originPort)});
  return proxy.start();
}

// A server on an ephemeral port whose URLs name 127.0.0.1.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(useLoopbackAndBuiltInCapabilities());
    environment_ = std::make_shared<TestServerEnvironment>();
    server_ = std::make_unique<KSTNHTTPServer>(environment_);
    server_->setPortRange(0, 1);
    configureServer(*server_);
    ASSERT_TRUE(server_->start().ok());
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
  }
  void TearDown() override {
    server_->stop();
    setLibraryDelegate({});
    KSTNHLSClient::sharedClient().closeContextWithID("");
    KSTNNetworking::instance().setAddressOverride(std::nullopt);
  }
  // Before the server starts.
  virtual void configureServer(KSTNHTTPServer& server) { (void)server; }
  // curl's answer: the header block and the body, as sent.
  CommandResult curl(const std::string& args) { return runShell("curl -s " + args + " 2>&1"); }

  std::shared_ptr<TestServerEnvironment> environment_;
  std::unique_ptr<KSTNHTTPServer> server_;
  std::string base_;
};

// A transport stream made once per test process with ffmpeg: 8 s of H.264 and AAC.
inline const std::string& sampleTransportStream() {
  static const std::string bytes = [] {
    const auto file = freshDirectory("ts") / "sample.ts";
    runShell(
        "ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440 "
        "-t 8 "
        "-c:v libx264 -preset ultrafast -g 25 -c:a aac -f mpegts " +
        shellQuote(file.string()) + " 2>&1");
    return readFileBytes(file);
  }();
  return bytes;
}

// Serves the sample stream through the transport-stream pull, then NULL
// packets, as the engine does when it has nothing.
class TSStreamDelegate : public KestroviaDelegate {
 public:
  explicit TSStreamDelegate(std::string stream, bool convert = false)
      : stream_(std::move(stream)), convert_(convert) {}

  bool readDataOfLength(uint64_t length, const TSDataCompletion& completion) override {
    std::string chunk;
    {
      std::lock_guard lock(mutex_);
      ++pulls_;
      const size_t n = std::min<uint64_t>(length, 18800) / 188 * 188;
      if (at_ < stream_.size()) {
        chunk = stream_.substr(at_, n);
        at_ += chunk.size();
      } else {
        for (int i = 0; i < 100; ++i) chunk += nullPacket();
      }
    }
    completion(sharedBytesOf(std::move(chunk)), convert_);
    return true;
  }
  std::optional<bool> isIdle() override { return idle_.load(); }
  bool resetStream() override {
    ++resets_;
    return true;
  }

  static std::string nullPacket() {
    std::string p(188, '\xFF');
    p[0] = 0x47, p[1] = 0x1F, p[2] = static_cast<char>(0xFF),
    p[3] = 0x10;  // PID 0x1FFF, payload only
    return p;
  }

  std::atomic<int> resets_{0};
  std::atomic<bool> idle_{false};
  int pulls() {
    std::lock_guard lock(mutex_);
    return pulls_;
  }

 private:
  std::mutex mutex_;
  std::string stream_;
  size_t at_ = 0;
  int pulls_ = 0;
  const bool convert_;
};

}  // namespace kst::test
