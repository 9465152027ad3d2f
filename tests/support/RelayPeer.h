// The scripted relay service (relay_peer.py, python3-websockets) for the relay
// client's tests: TLS on 127.0.0.1 with a certificate of the test CA for
// "localhost", every message logged, stream pieces checked, logged with their
// arrival time and reassembled by sequence number per peer. Start it inside the test's own
// namespace.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kst::test {

// The relay test certificates, made once per test process (see relay_peer.py).
struct RelayCertificates {
  std::filesystem::path dir;
  std::string ca() const { return (dir / "ca.pem").string(); }
  std::string cert(const std::string& stem) const { return (dir / (stem + ".pem")).string(); }
  std::string key(const std::string& stem) const { return (dir / (stem + ".key")).string(); }
  static const RelayCertificates& get();
};

class RelayPeer {
 public:
  struct Options {
    std::string certificate = "localhost";  // a stem of RelayCertificates; empty: plain ws
    nlohmann::json script = nlohmann::json::object();
    unsigned short port = 0;  // 0: a free one
    bool reassemble = true;   // false: pieces are checked and logged, not written out
  };
  explicit RelayPeer(Options options);
  RelayPeer() : RelayPeer(Options{}) {}
  ~RelayPeer();
  RelayPeer(const RelayPeer&) = delete;
  RelayPeer& operator=(const RelayPeer&) = delete;

  bool running() const { return port_ != 0; }
  unsigned short port() const { return port_; }
  // "wss://localhost:<port>/relay"
  std::string endpoint() const;
  // Sends a text to every connected client.
  void send(const nlohmann::json& message);
  // Every "MSG" line so far that held JSON, in order.
  std::vector<nlohmann::json> messages() const;
  std::string log() const;
  size_t opens() const;
  // The reassembled stream sent to `peer`.
  std::string stream(const std::string& peer) const;
  // Waits (real time) until `pred` holds for the messages so far.
  bool waitForMessages(const std::function<bool(const std::vector<nlohmann::json>&)>& pred,
                       int timeoutMs = 10000) const;
  bool waitForLog(const std::string& text, int timeoutMs = 10000) const;
  // Kills the relay at once (no closing handshake).
  void kill();

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  unsigned short port_ = 0;
};

}  // namespace kst::test
