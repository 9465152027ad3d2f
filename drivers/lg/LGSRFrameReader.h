// The byte and frame layer of the LG WebSocket client (RFC 6455): received
// bytes go to a queue of consumers, frames are parsed and messages assembled,
// text is checked for UTF-8 while it arrives, and outgoing frames are built
// masked. Kept apart from the socket so it is table-tested and fuzzed on its own.
//
// Lives on its client's work queue (a strand); the host's calls run there too,
// synchronously. The host owns the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kst {

// A whole message: text (UTF-8) or bytes.
using LGSRMessage = std::variant<std::string, std::vector<uint8_t>>;

// readyState values of the W3C WebSocket interface.
enum LGSRReadyState : int {
  LGSR_CONNECTING = 0,
  LGSR_OPEN = 1,
  LGSR_CLOSING = 2,
  LGSR_CLOSED = 3,
};

// RFC 6455 section 5.2.
enum LGSROpCode : uint8_t {
  LGSROpCodeContinue = 0x0,
  LGSROpCodeText = 0x1,
  LGSROpCodeBinary = 0x2,
  LGSROpCodeClose = 0x8,
  LGSROpCodePing = 0x9,
  LGSROpCodePong = 0xA,
};

class LGSRWebSocket;

// Called with the bytes taken (scanning and counting consumers) or nothing
// (consumers that read into the current frame).
using LGSRConsumerHandler = std::function<void(std::string bytes)>;
// Given the unconsumed bytes, how many to take (0: not yet).
using LGSRScanner = std::function<size_t(std::string_view unconsumed)>;

class LGSRIOConsumer {
 public:
  void setupWithScanner(LGSRScanner scanner, LGSRConsumerHandler handler, uint64_t bytesNeeded,
                        bool readToCurrentFrame, bool unmaskBytes);

  const LGSRScanner& consumer() const { return scanner_; }
  LGSRConsumerHandler& handler() { return handler_; }
  uint64_t bytesNeeded() const { return bytesNeeded_; }
  void setBytesNeeded(uint64_t n) { bytesNeeded_ = n; }
  bool readToCurrentFrame() const { return readToCurrentFrame_; }
  bool unmaskBytes() const { return unmaskBytes_; }

 private:
  LGSRScanner scanner_;
  LGSRConsumerHandler handler_;
  uint64_t bytesNeeded_ = 0;
  bool readToCurrentFrame_ = false;
  bool unmaskBytes_ = false;
};

// Recycles consumers: a frame takes two or three, so the pool saves an
// allocation per header.
class LGSRIOConsumerPool {
 public:
  LGSRIOConsumerPool() : LGSRIOConsumerPool(8) {}
  explicit LGSRIOConsumerPool(size_t bufferCapacity) : poolSize_(bufferCapacity) {}

  std::unique_ptr<LGSRIOConsumer> consumerWithScanner(LGSRScanner scanner,
                                                      LGSRConsumerHandler handler,
                                                      uint64_t bytesNeeded, bool readToCurrentFrame,
                                                      bool unmaskBytes);
  void returnConsumer(std::unique_ptr<LGSRIOConsumer> consumer);
  size_t pooledCount() const { return bufferedConsumers_.size(); }

 private:
  size_t poolSize_;
  std::vector<std::unique_ptr<LGSRIOConsumer>> bufferedConsumers_;
};

// What the reader asks of its client. Every call comes on the work queue.
class LGSRFrameReaderHost {
 public:
  virtual ~LGSRFrameReaderHost() = default;
  virtual int readyState() const = 0;
  virtual void readerDidReceiveMessage(LGSRMessage message) = 0;
  // Answer with a pong carrying exactly `payload`.
  virtual void readerDidReceivePing(std::string payload) = 0;
  // The TV's close frame was valid; closeCode/closeReason hold what it said.
  virtual void readerDidReceiveClose() = 0;
  // Close with 1002 and `message` (through the delegate queue), then closeConnection.
  virtual void readerProtocolError(std::string message) = 0;
  // Close with `code` and `reason` now, then closeConnection (1007, 1009).
  virtual void readerCloseWithCode(int code, std::string reason) = 0;
  // Bytes came after closing began: record 1000 and closeConnection.
  virtual void readerBytesAfterClosing() = 0;
};

class LGSRFrameReader {
 public:
  // Incoming frames and messages (fragments added up) above this close with
  // 1009 "Message too big" as soon as a header announces them.
  static constexpr uint64_t kMaxMessageBytes = 16 * 1024 * 1024;
  static constexpr size_t kReadBufferCompactBytes = 4096;

  explicit LGSRFrameReader(LGSRFrameReaderHost& host) : host_(host) {}
  LGSRFrameReader(const LGSRFrameReader&) = delete;
  LGSRFrameReader& operator=(const LGSRFrameReader&) = delete;

  // Received bytes; runs the pump.
  void append(const void* data, size_t size);
  void pumpScanner();
  // An error event: forget what was received.
  void clearReadBuffer();
  size_t unconsumedByteCount() const { return readBuffer_.size() - readBufferOffset_; }

  // Takes everything up to and including the first CR LF CR LF.
  void readUntilHeaderCompleteWithCallback(LGSRConsumerHandler handler);
  void readUntilBytes(std::string sequence, LGSRConsumerHandler handler);
  void addConsumerWithDataLength(uint64_t count, LGSRConsumerHandler handler,
                                 bool readToCurrentFrame, bool unmaskBytes);
  void addConsumerWithScanner(LGSRScanner scanner, LGSRConsumerHandler handler);

  // Starts reading messages (after the handshake).
  void readFrameNew();

  int closeCode() const { return closeCode_; }
  void setCloseCode(int code) { closeCode_ = code; }
  const std::optional<std::string>& closeReason() const { return closeReason_; }

  // One whole outgoing frame: fin, mask, the payload length in the shortest of
  // the three forms, a fresh random masking key, the masked payload.
  static std::string buildFrame(uint8_t opcode, std::string_view payload);
  // The close payload: the code big-endian, then the reason's UTF-8 bytes.
  static std::string closePayload(int code, const std::optional<std::string>& reason);

  // Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
  static bool isValidUTF8(std::string_view bytes);

  const LGSRIOConsumerPool& consumerPool() const { return consumerPool_; }

 private:
  struct FrameHeader {
    bool fin = false;
    uint8_t opcode = 0;
    bool masked = false;
    uint64_t payloadLength = 0;
  };

  bool innerPumpScanner();
  void readFrameContinue();
  void handleFrameHeader(const FrameHeader& header);
  void handleFrameWithData(std::string data, uint8_t opcode);
  void handleCloseWithData(const std::string& data);

  LGSRFrameReaderHost& host_;
  std::deque<std::unique_ptr<LGSRIOConsumer>> consumers_;
  LGSRIOConsumerPool consumerPool_;
  std::string readBuffer_;
  size_t readBufferOffset_ = 0;
  bool isPumping_ = false;

  uint8_t currentFrameOpcode_ = 0;
  size_t currentFrameCount_ = 0;
  std::string currentFrameData_;
  size_t currentStringScanPosition_ = 0;
  uint8_t currentReadMaskKey_[4] = {0, 0, 0, 0};
  uint64_t currentReadMaskOffset_ = 0;

  int closeCode_ = 0;
  std::optional<std::string> closeReason_;
};

}  // namespace kst
