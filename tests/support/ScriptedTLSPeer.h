// A raw WebSocket server peer on 127.0.0.1 for client tests: it takes one
// connection at a time (over TLS when given a certificate), reads the upgrade
// request, writes the chunks its script returns (one write each, a short pause
// between them so that they arrive as separate reads), optionally only the
// first N bytes of them before it hangs up (ends its sending side; with any N
// it hangs up at the end of the script at the latest), and records and unmasks every
// frame the client sends until the client goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kst::test {

struct ReceivedFrame {
  uint8_t first = 0;  // FIN, RSV and opcode
  bool masked = false;
  int lengthForm = 0;   // 7, 16 or 64
  std::string key;      // the 4-byte masking key
  std::string payload;  // unmasked
  uint8_t opcode() const { return first & 0x0F; }
  int closeCode() const {  // of a close frame; -1 without one
    return payload.size() >= 2
               ? (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1])
               : -1;
  }
};

class ScriptedTLSPeer {
 public:
  static constexpr size_t kAll = static_cast<size_t>(-1);
  // Given the client's upgrade request head, the chunks to write.
  using Script = std::function<std::vector<std::string>(const std::string& requestHead)>;

  // Empty certificate and key files: plain TCP.
  ScriptedTLSPeer(Script script, const std::string& certFile, const std::string& keyFile,
                  size_t closeAfterBytes = kAll);
  ~ScriptedTLSPeer();
  ScriptedTLSPeer(const ScriptedTLSPeer&) = delete;
  ScriptedTLSPeer& operator=(const ScriptedTLSPeer&) = delete;

  unsigned short port() const;
  std::string requestHead() const;
  std::vector<ReceivedFrame> frames() const;
  // Waits (real time) until `count` frames have come.
  bool waitForFrames(size_t count, int timeoutMs = 10000) const;
  // Waits (real time) until the client has closed its connection.
  bool waitForClientGone(int timeoutMs = 10000) const;
  // A TV that takes nothing more: no read after the one in progress, and a
  // receive buffer that stays as it is.
  void stopReading();

  // The Sec-WebSocket-Accept value for the key in `requestHead`.
  static std::string acceptFor(const std::string& requestHead);
  // "HTTP/1.1 101 Switching Protocols" with the right accept key.
  static std::string switchingProtocols(const std::string& requestHead,
                                        const std::string& status = "101 Switching Protocols",
                                        const std::string& extraHeaders = {});
  // A frame as a server sends it (unmasked unless masked is set).
  static std::string frame(uint8_t first, const std::string& payload, bool masked = false);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kst::test
