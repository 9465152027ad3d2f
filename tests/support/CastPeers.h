// Cast receivers for the Cast sender's tests, on loopback:
//  - CastReceiverProcess: the npm package castv2's Server (a real receiver)
//    run by node from tests/support/cast, driven over stdin/stdout;
//  - CastTlsPeer: a scripted TLS peer of our own for what a real receiver
//    never sends (split prefixes, oversized frames, early closes).
// Both present a self-signed certificate made by `openssl req -x509`.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kst::test {

struct Certificate {
  std::filesystem::path cert, key;
};
// A fresh self-signed certificate and key (EC P-256) in a new folder.
std::optional<Certificate> MakeSelfSignedCertificate(const std::string& tag);

// Polls pred every few milliseconds until it holds or timeoutMs passed.
bool WaitFor(const std::function<bool()>& pred, int timeoutMs = 5000);

// node tests/support/cast/receiver.js; null (with the reason) when node or
// the castv2 package is missing, or the receiver ended before it listened.
// A receiver that ends on its own (not by stop) fails the test with what it
// wrote to stderr, and ends every wait for its events at once.
class CastReceiverProcess {
 public:
  static std::unique_ptr<CastReceiverProcess> start(uint16_t port, const Certificate& certificate,
                                                    std::string* error,
                                                    const std::vector<std::string>& extra = {});
  ~CastReceiverProcess();

  // Events the receiver reported so far ({"event":"message",…} …).
  std::vector<nlohmann::json> events() const;
  std::vector<nlohmann::json> messages() const;  // only "message" events
  // Waits until some event satisfies pred; that event. None at the time-out,
  // or as soon as the receiver has ended.
  std::optional<nlohmann::json> waitForEvent(const std::function<bool(const nlohmann::json&)>& pred,
                                             int timeoutMs = 5000) const;
  // Sends a text on the last connection.
  void send(const std::string& ns, const std::string& data,
            const std::string& sourceId = "receiver-0",
            const std::string& destinationId = "sender-0");
  // Ends the process and waits for it.
  void stop();

 private:
  CastReceiverProcess() = default;
  void readLoop();

  // What the receiver wrote to stderr (why it ended).
  std::string errors() const;

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::filesystem::path errors_;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<nlohmann::json> events_;
  bool ended_ = false;     // its output closed: the process is gone
  bool stopping_ = false;  // stop() ended it
  mutable bool endReported_ = false;
};

// One receiver-side message as the scripted peer read it.
struct PeerFrame {
  std::string sourceId, destinationId, ns, payload;
};

// A TLS listener on 127.0.0.1 (an ephemeral port) answering one script at a
// time; blocking calls with time-outs, run from the test thread.
class CastTlsPeer {
 public:
  class Connection {
   public:
    ~Connection();
    bool write(std::string_view bytes);
    // A framed CastMessage from the receiver to the sender.
    bool sendFrame(const std::string& ns, const std::string& payload,
                   const std::string& sourceId = "receiver-0",
                   const std::string& destinationId = "sender-0");
    // The next frame the sender wrote; none at the time-out or the end.
    std::optional<PeerFrame> readFrame(int timeoutMs = 5000);
    // True when the sender closed the connection within timeoutMs.
    bool waitForClose(int timeoutMs = 5000);
    void close();

   private:
    friend class CastTlsPeer;
    Connection(void* ssl, int fd) : ssl_(ssl), fd_(fd) {}
    bool readSome(int timeoutMs);
    void* ssl_;
    int fd_;
    std::string pending_;
    bool ended_ = false;
  };

  // maxTlsVersion (TLS1_1_VERSION …) caps what the peer offers; 0 for no cap.
  static std::unique_ptr<CastTlsPeer> create(const Certificate& certificate, std::string* error,
                                             int maxTlsVersion = 0);
  ~CastTlsPeer();
  uint16_t port() const { return port_; }
  // The next connection, its handshake done; null after timeoutMs.
  std::unique_ptr<Connection> accept(int timeoutMs = 5000);

 private:
  CastTlsPeer() = default;
  void* ctx_ = nullptr;
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace kst::test
