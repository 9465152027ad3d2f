/*
 * Turns a byte stream cut at arbitrary places into aligned 192-byte units and hands them out by a
 * moving read offset. writeData collects input, finds packets, has the decoder fix each one and
 * appends the units in one step; readDataWithLength copies from the offset and trims what lies too
 * far behind it. Moving the offset back is all that a replay needs.
 */
#include "KSTNDLNA/Server/KSTNHLSTransportStreamHandler.h"

#include <algorithm>
#include <cstring>

#include "KSTNCommon/KSTNLog.h"

namespace kst {
namespace {

constexpr size_t kPacket = TSStreamDecoder::kPacketSize;
constexpr uint8_t kSync = 0x47;

}  // namespace

void KSTNHLSTransportStreamHandler::writeData(std::span<const uint8_t> bytes) {
  std::lock_guard input(inputMutex_);
  inputBuffer_.insert(inputBuffer_.end(), bytes.begin(), bytes.end());
  const std::vector<uint8_t>& in = inputBuffer_;
  const size_t size = in.size();
  std::vector<uint8_t> units;
  // An upper bound for the output: 1,000 input bytes hold at most 5 packets, so 960 bytes are
  // reserved.
  units.reserve(size / kPacket * kUnitSize);
  size_t at = 0;
  size_t dropped = 0;
  while (size - at >= kPacket) {
    // A packet is taken when the next one starts 188 bytes on, or when it is
    // the last whole one so far (the start of a segment is checked once the
    // following bytes arrive).
    if (in[at] == kSync && (at + kPacket >= size || in[at + kPacket] == kSync)) {
      const auto unit = processTSFrame(&in[at]);
      units.insert(units.end(), unit.begin(), unit.end());
      at += kPacket;
      continue;
    }
    // The search starts one byte on, so a 0x47 that failed the test is not found again. A
    // candidate too near the end to be checked is kept for the next write.
    size_t next = at + 1;
    for (; next < size; ++next) {
      if (in[next] != kSync) continue;
      if (next + kPacket >= size || in[next + kPacket] == kSync) break;
    }
    dropped += next - at;
    at = next;
  }
  if (dropped) KSTNLogf(this, "TS out of alignment: %zu bytes dropped", dropped);
  // What remains is shorter than a packet and becomes the front of the next write's input.
  inputBuffer_.erase(inputBuffer_.begin(), inputBuffer_.begin() + static_cast<ptrdiff_t>(at));
  if (units.empty()) return;
  std::lock_guard output(outputMutex_);
  outputBuffer_.insert(outputBuffer_.end(), units.begin(), units.end());
}

std::array<uint8_t, KSTNHLSTransportStreamHandler::kUnitSize>
KSTNHLSTransportStreamHandler::processTSFrame(const uint8_t* packet) {
  std::array<uint8_t, kUnitSize> unit{};
  std::memcpy(unit.data() + 4, packet, kPacket);
  decoder_.decodePacket(unit.data() + 4);
  return unit;
}

size_t KSTNHLSTransportStreamHandler::dataAvailable() const {
  std::lock_guard output(outputMutex_);
  return outputBuffer_.size() - offset_;
}

std::vector<uint8_t> KSTNHLSTransportStreamHandler::readDataWithLength(size_t n) {
  std::lock_guard output(outputMutex_);
  if (outputBuffer_.size() - offset_ < n) return {};
  const auto from = outputBuffer_.begin() + static_cast<ptrdiff_t>(offset_);
  std::vector<uint8_t> bytes(from, from + static_cast<ptrdiff_t>(n));
  offset_ += n;
  if (offset_ > kRetainedBytes) {
    // Whole units only: a reset must start on a unit, whatever the read sizes were.
    const size_t cut =
        std::min(offset_, (offset_ - kRetainedBytes + kUnitSize - 1) / kUnitSize * kUnitSize);
    outputBuffer_.erase(outputBuffer_.begin(), outputBuffer_.begin() + static_cast<ptrdiff_t>(cut));
    offset_ -= cut;
  }
  return bytes;
}

void KSTNHLSTransportStreamHandler::resetConnection() {
  std::lock_guard input(inputMutex_);
  std::lock_guard output(outputMutex_);
  offset_ = 0;
}

void KSTNHLSTransportStreamHandler::clearData() {
  std::lock_guard input(inputMutex_);
  std::lock_guard output(outputMutex_);
  inputBuffer_.clear();
  outputBuffer_.clear();
  offset_ = 0;
  decoder_ = KSTNTSStreamDecoder();
}

std::vector<uint8_t> KSTNHLSTransportStreamHandler::inputBuffer() const {
  std::lock_guard input(inputMutex_);
  return inputBuffer_;
}

void KSTNHLSTransportStreamHandler::setInputBuffer(std::vector<uint8_t> bytes) {
  std::lock_guard input(inputMutex_);
  inputBuffer_ = std::move(bytes);
}

std::vector<uint8_t> KSTNHLSTransportStreamHandler::outputBuffer() const {
  std::lock_guard output(outputMutex_);
  return outputBuffer_;
}

void KSTNHLSTransportStreamHandler::setOutputBuffer(std::vector<uint8_t> bytes) {
  std::lock_guard input(inputMutex_);
  std::lock_guard output(outputMutex_);
  outputBuffer_ = std::move(bytes);
  // Keeps the offset within the new buffer; the unsigned subtraction in dataAvailable() would
  // otherwise wrap.
  offset_ = std::min(offset_, outputBuffer_.size());
}

}  // namespace kst
