/*
 * Turns received bytes into whole WebSocket messages, and builds the masked frames and close
 * payloads that go the other way. Bytes gather in one buffer, and a pump serves the consumers
 * waiting for them in the order they were queued. Once readFrameNew has started it, the chain
 * keeps itself going: the handler of a header queues the read of its payload, and the end of a
 * payload queues the next header. The host's state is asked before each step, and closing ends the
 * parsing. Fragments collect in message state that control frames leave alone, so a ping may
 * arrive between two of them.
 */
#include "drivers/lg/LGSRFrameReader.h"

#include <cassert>
#include <cstring>

#include "platform/SecureRandom.h"

namespace kst {

namespace {

bool isControlOpcode(uint8_t opcode) {
  return opcode == LGSROpCodeClose || opcode == LGSROpCodePing || opcode == LGSROpCodePong;
}

// RFC 6455 section 7.4: the codes a peer may send.
bool isValidCloseCode(int code) {
  // 1005 lies outside these ranges, so handleCloseWithData can use it for an empty close payload
  // without confusing it with a code the peer sent.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) ||
         (code >= 3000 && code <= 4999);
}

}  // namespace

// Sets every field, because a consumer from the pool still has values from its last use. A scanner
// or a byte count is required: with neither, a plain read would come out as 0 bytes, which the
// pump takes for "not yet", and the queue would stall.
void LGSRIOConsumer::setupWithScanner(LGSRScanner scanner, LGSRConsumerHandler handler,
                                      uint64_t bytesNeeded, bool readToCurrentFrame,
                                      bool unmaskBytes) {
  assert(scanner || bytesNeeded != 0);
  scanner_ = std::move(scanner);
  handler_ = std::move(handler);
  bytesNeeded_ = bytesNeeded;
  readToCurrentFrame_ = readToCurrentFrame;
  unmaskBytes_ = unmaskBytes;
}

std::unique_ptr<LGSRIOConsumer> LGSRIOConsumerPool::consumerWithScanner(LGSRScanner scanner,
                                                                        LGSRConsumerHandler handler,
                                                                        uint64_t bytesNeeded,
                                                                        bool readToCurrentFrame,
                                                                        bool unmaskBytes) {
  std::unique_ptr<LGSRIOConsumer> consumer;
  if (!bufferedConsumers_.empty()) {
    consumer = std::move(bufferedConsumers_.back());
    bufferedConsumers_.pop_back();
  } else {
    consumer = std::make_unique<LGSRIOConsumer>();
  }
  consumer->setupWithScanner(std::move(scanner), std::move(handler), bytesNeeded,
                             readToCurrentFrame, unmaskBytes);
  return consumer;
}

void LGSRIOConsumerPool::returnConsumer(std::unique_ptr<LGSRIOConsumer> consumer) {
  if (bufferedConsumers_.size() < poolSize_) bufferedConsumers_.push_back(std::move(consumer));
}

void LGSRFrameReader::append(const void* data, size_t size) {
  readBuffer_.append(static_cast<const char*>(data), size);
  pumpScanner();
}

void LGSRFrameReader::clearReadBuffer() {
  readBuffer_.clear();
  readBufferOffset_ = 0;
}

// A count of 0 is refused because the pump reads 0 as "not yet"; handleFrameHeader deals with
// empty payloads itself. If the bytes are already buffered and no pump is running, the handler is
// called before this returns.
void LGSRFrameReader::addConsumerWithDataLength(uint64_t count, LGSRConsumerHandler handler,
                                                bool readToCurrentFrame, bool unmaskBytes) {
  assert(count != 0);
  consumers_.push_back(consumerPool_.consumerWithScanner(nullptr, std::move(handler), count,
                                                         readToCurrentFrame, unmaskBytes));
  pumpScanner();
}

void LGSRFrameReader::addConsumerWithScanner(LGSRScanner scanner, LGSRConsumerHandler handler) {
  consumers_.push_back(
      consumerPool_.consumerWithScanner(std::move(scanner), std::move(handler), 0, false, false));
  pumpScanner();
}

void LGSRFrameReader::readUntilBytes(std::string sequence, LGSRConsumerHandler handler) {
  addConsumerWithScanner(
      [sequence = std::move(sequence)](std::string_view unconsumed) -> size_t {
        // Half a sequence at the end gives 0, and the search starts over when more bytes come. In
        // "ab\r\n\r\nc" the match is at 2, so 2 + 4 = 6 bytes are taken and "c" stays for the next
        // consumer.
        const size_t at = unconsumed.find(sequence);
        return at == std::string_view::npos ? 0 : at + sequence.size();
      },
      std::move(handler));
}

void LGSRFrameReader::readUntilHeaderCompleteWithCallback(LGSRConsumerHandler handler) {
  readUntilBytes("\r\n\r\n", std::move(handler));
}

void LGSRFrameReader::pumpScanner() {
  // A handler may queue a consumer, which pumps again: the outer pump goes on.
  if (isPumping_) return;
  isPumping_ = true;
  while (innerPumpScanner()) {
  }
  isPumping_ = false;
}

bool LGSRFrameReader::innerPumpScanner() {
  const int state = host_.readyState();
  if (state == LGSR_CLOSING || state == LGSR_CLOSED) {
    host_.readerBytesAfterClosing();
    return false;
  }
  if (consumers_.empty() || readBufferOffset_ >= readBuffer_.size()) return false;

  LGSRIOConsumer& consumer = *consumers_.front();
  const size_t available = readBuffer_.size() - readBufferOffset_;
  size_t count = 0;
  if (consumer.consumer()) {
    count = consumer.consumer()(std::string_view(readBuffer_).substr(readBufferOffset_));
  } else if (consumer.bytesNeeded() <= available) {
    count = static_cast<size_t>(consumer.bytesNeeded());
  } else if (consumer.readToCurrentFrame()) {
    count = available;
  }
  if (!consumer.readToCurrentFrame() && count == 0) return false;

  std::string bytes = readBuffer_.substr(readBufferOffset_, count);
  readBufferOffset_ += count;
  // Erasing moves the bytes that remain, so it waits until the used part is over 4096 bytes and
  // over half of the buffer: at an offset of 4100 in 6000 bytes, 1900 are moved to free 4100.
  if (readBufferOffset_ > kReadBufferCompactBytes && readBufferOffset_ > readBuffer_.size() / 2) {
    readBuffer_.erase(0, readBufferOffset_);
    readBufferOffset_ = 0;
  }

  if (consumer.unmaskBytes()) {
    // RFC 6455 section 5.3: the key index runs on across the reads of one frame.
    for (char& c : bytes)
      c = static_cast<char>(c ^ currentReadMaskKey_[currentReadMaskOffset_++ % 4]);
  }

  // The consumer leaves the queue first, because the handler may queue another read and be given
  // this very object from the pool. Moving the handler to a local keeps that reuse from
  // overwriting the function while it runs. The reference `consumer` must not be used after this.
  auto finish = [this](std::string handed) {
    std::unique_ptr<LGSRIOConsumer> done = std::move(consumers_.front());
    consumers_.pop_front();
    LGSRConsumerHandler handler = std::move(done->handler());
    consumerPool_.returnConsumer(std::move(done));
    handler(std::move(handed));
  };

  if (consumer.readToCurrentFrame()) {
    currentFrameData_.append(bytes);
    if (currentFrameOpcode_ == LGSROpCodeText && !currentFrameData_.empty()) {
      // Up to 3 bytes at the end may be the start of a character still arriving.
      const std::string_view unchecked =
          std::string_view(currentFrameData_).substr(currentStringScanPosition_);
      std::optional<size_t> valid;
      // For 61 E2 82 the whole and the first two bytes fail, but cutting two leaves 61: valid is
      // 1, and E2 82 is checked again with the next piece. If cutting three bytes does not help,
      // the error lies further back and later bytes cannot mend it.
      for (size_t cut = 0; cut <= 3 && cut <= unchecked.size(); ++cut) {
        if (isValidUTF8(unchecked.substr(0, unchecked.size() - cut))) {
          valid = unchecked.size() - cut;
          break;
        }
      }
      if (!valid) {
        host_.readerCloseWithCode(1007, "Text frames must be valid UTF-8");
        return false;
      }
      currentStringScanPosition_ += *valid;
    }
    consumer.setBytesNeeded(consumer.bytesNeeded() - bytes.size());
    if (consumer.bytesNeeded() == 0) {
      finish({});
      return true;
    }
    return false;
  }
  finish(std::move(bytes));
  return true;
}

void LGSRFrameReader::readFrameNew() {
  currentFrameData_.clear();
  currentFrameOpcode_ = 0;
  currentFrameCount_ = 0;
  currentStringScanPosition_ = 0;
  readFrameContinue();
}

// Also used after a control frame, so it leaves the message state as it is. Count and opcode are
// both 0 between messages and both set inside one; the opcode checks below rely on that to tell a
// first frame from a continuation.
void LGSRFrameReader::readFrameContinue() {
  assert((currentFrameCount_ == 0 && currentFrameOpcode_ == 0) ||
         (currentFrameCount_ > 0 && currentFrameOpcode_ > 0));
  addConsumerWithDataLength(
      2,
      [this](std::string head) {
        const auto b0 = static_cast<uint8_t>(head[0]);
        const auto b1 = static_cast<uint8_t>(head[1]);
        if (b0 & 0x70) {  // RSV1-3: no extension was negotiated
          host_.readerProtocolError("Server used RSV bits");
          return;
        }
        const uint8_t opcode = b0 & 0x0F;
        const bool isData = !isControlOpcode(opcode);
        if (isData && opcode != LGSROpCodeContinue && currentFrameCount_ > 0) {
          host_.readerProtocolError(
              "all data frames after the initial data frame must have opcode 0");
          return;
        }
        if (opcode == LGSROpCodeContinue && currentFrameCount_ == 0) {
          host_.readerProtocolError("cannot continue a message");
          return;
        }
        FrameHeader header;
        // A continuation takes on the opcode of its message's first frame, so the steps that
        // follow treat it as text or binary.
        header.opcode = opcode == LGSROpCodeContinue ? currentFrameOpcode_ : opcode;
        header.fin = b0 & 0x80;
        header.masked = b1 & 0x80;
        header.payloadLength = b1 & 0x7F;
        if (header.masked) {
          // The frame is still read to its end; the close takes effect later.
          host_.readerProtocolError("Client must receive unmasked data");
        }
        // Lengths 126 and 127 stand for 2 or 8 more length bytes, and a mask adds 4 key bytes: a
        // second byte of 0xFE means masked with 126, so 2 + 4 = 6 bytes follow.
        size_t extra = header.payloadLength == 126 ? 2 : header.payloadLength == 127 ? 8 : 0;
        if (header.masked) extra += 4;
        if (extra == 0) {
          handleFrameHeader(header);
          return;
        }
        addConsumerWithDataLength(
            extra,
            [this, header](std::string more) mutable {
              size_t at = 0;
              if (header.payloadLength == 126 || header.payloadLength == 127) {
                const size_t n = header.payloadLength == 126 ? 2 : 8;
                uint64_t length = 0;
                for (; at < n; ++at) length = (length << 8) | static_cast<uint8_t>(more[at]);
                header.payloadLength = length;
              }
              if (header.masked) std::memcpy(currentReadMaskKey_, more.data() + at, 4);
              handleFrameHeader(header);
            },
            false, false);
      },
      false, false);
}

void LGSRFrameReader::handleFrameHeader(const FrameHeader& header) {
  assert(header.opcode != 0);
  if (host_.readyState() != LGSR_OPEN) return;
  const bool isControl = isControlOpcode(header.opcode);
  if (isControl && !header.fin) {
    host_.readerProtocolError("Fragmented control frames not allowed");
    return;
  }
  if (isControl && header.payloadLength >= 126) {
    host_.readerProtocolError("Control frames cannot have payloads larger than 126 bytes");
    return;
  }
  // The limit is compared by subtraction because adding a 64-bit length from the header could
  // wrap. The difference cannot go below zero, as each fragment already held passed the same test:
  // with 10 MiB held, up to 6 MiB more is accepted.
  if (!isControl) {
    // Checked before a byte of the payload is held: a TV cannot make us keep
    // more than this, whatever its header says.
    if (header.payloadLength > kMaxMessageBytes - currentFrameData_.size()) {
      host_.readerCloseWithCode(1009, "Message too big");
      return;
    }
    currentFrameOpcode_ = header.opcode;
    ++currentFrameCount_;
  }
  currentReadMaskOffset_ = 0;

  // No consumer can be queued for 0 bytes, so the step its handler would take is done here. An
  // empty final frame still delivers the fragments gathered before it.
  if (header.payloadLength == 0) {
    if (isControl) {
      handleFrameWithData({}, header.opcode);
    } else if (header.fin) {
      handleFrameWithData(std::move(currentFrameData_), header.opcode);
    } else {
      readFrameContinue();
    }
    return;
  }
  addConsumerWithDataLength(
      header.payloadLength,
      [this, header, isControl](std::string payload) {
        if (isControl) {
          handleFrameWithData(std::move(payload), header.opcode);
        } else if (header.fin) {
          handleFrameWithData(std::move(currentFrameData_), header.opcode);
        } else {
          readFrameContinue();
        }
      },
      !isControl, header.masked);
}

void LGSRFrameReader::handleFrameWithData(std::string data, uint8_t opcode) {
  // The data was moved out, so the next message may start before this one is
  // handed on.
  if (isControlOpcode(opcode)) {
    // The message state is kept, so a fragmented message goes on after the control frame. The pump
    // is running at this point, so the read queued here is served only after this method returns.
    readFrameContinue();
  } else {
    readFrameNew();
  }
  switch (opcode) {
    case LGSROpCodeText:
      // The check during arrival lets up to 3 trailing bytes pass as an unfinished character, so a
      // message that ends in E2 82 is caught only here.
      if (!isValidUTF8(data)) {
        host_.readerCloseWithCode(1007, "Text frames must be valid UTF-8");
        return;
      }
      host_.readerDidReceiveMessage(LGSRMessage(std::in_place_index<0>, std::move(data)));
      break;
    case LGSROpCodeBinary:
      host_.readerDidReceiveMessage(
          LGSRMessage(std::in_place_index<1>, std::vector<uint8_t>(data.begin(), data.end())));
      break;
    case LGSROpCodeClose:
      handleCloseWithData(data);
      break;
    case LGSROpCodePing:
      host_.readerDidReceivePing(std::move(data));
      break;
    case LGSROpCodePong:
      break;
    default:
      host_.readerProtocolError("Unknown opcode " + std::to_string(opcode));
      break;
  }
}

void LGSRFrameReader::handleCloseWithData(const std::string& data) {
  if (data.size() == 1) {
    host_.readerProtocolError("Payload for close must be larger than 2 bytes");
    return;
  }
  if (data.empty()) {
    closeCode_ = 1005;  // no status received
  } else {
    // 03 E8 gives 1000. The casts matter because char may be signed.
    closeCode_ = (static_cast<uint8_t>(data[0]) << 8) | static_cast<uint8_t>(data[1]);
    if (!isValidCloseCode(closeCode_)) {
      host_.readerProtocolError("Cannot have close code of " + std::to_string(closeCode_));
      return;
    }
    if (data.size() > 2) {
      std::string reason = data.substr(2);
      if (!isValidUTF8(reason)) {
        host_.readerProtocolError("Close reason MUST be valid UTF-8");
        return;
      }
      closeReason_ = std::move(reason);
    }
  }
  host_.readerDidReceiveClose();
}

std::string LGSRFrameReader::buildFrame(uint8_t opcode, std::string_view payload) {
  const uint64_t length = payload.size();
  std::string frame;
  // The longest header is 2 + 8 + 4 = 14 bytes, so with 32 extra the appends below do not
  // reallocate.
  frame.reserve(payload.size() + 32);
  frame.push_back(static_cast<char>(0x80 | opcode));  // FIN
  if (length <= 125) {
    frame.push_back(static_cast<char>(0x80 | length));  // MASK | 7-bit length
  } else if (length <= 0xFFFF) {
    // A payload of 300 bytes is announced as FE 01 2C.
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(length >> 8));
    frame.push_back(static_cast<char>(length & 0xFF));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8)
      frame.push_back(static_cast<char>((length >> shift) & 0xFF));
  }
  uint8_t key[4];
  secureRandomBytes(key, sizeof key);
  frame.append(reinterpret_cast<const char*>(key), 4);
  const size_t start = frame.size();
  frame.append(payload);
  for (size_t i = 0; i < payload.size(); ++i)
    frame[start + i] = static_cast<char>(frame[start + i] ^ key[i % 4]);
  return frame;
}

std::string LGSRFrameReader::closePayload(int code, const std::optional<std::string>& reason) {
  std::string payload;
  payload.push_back(static_cast<char>((code >> 8) & 0xFF));
  payload.push_back(static_cast<char>(code & 0xFF));
  if (reason) payload += *reason;
  return payload;
}

// The first byte of a character fixes its length and the range of its second byte. An empty string
// is valid and a character cut off at the end is not; the check in innerPumpScanner needs both.
bool LGSRFrameReader::isValidUTF8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint8_t lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // Has to come before the reads of s[i + 1] and beyond, which would run past the end.
    if (i + len > n) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k)
      if ((s[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

}  // namespace kst
