// Cuts downloaded transport-stream bytes into packets, fixes each one
// (TSStreamDecoder) and keeps them as 192-byte units (4 zero bytes, then the
// packet) for the stream reader. Writes come from the download thread, reads
// from HTTP connections. About 2.5 MiB of units already read stay retained so
// a reconnecting TV can start again a little way back.
//
// Locks: inputMutex_ guards the input bytes and the decoder, outputMutex_ the
// units and the read offset; whoever needs both takes the input lock first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "KSTNDLNA/Server/TSStreamDecoder.h"

namespace kst {

class KSTNHLSTransportStreamHandler {
 public:
  static constexpr size_t kUnitSize = 192;
  // Read units beyond this many bytes are dropped, oldest first.
  static constexpr size_t kRetainedBytes = 0x280000;

  // Appends downloaded bytes and turns every whole packet in them into a unit.
  // Packets are found by their sync byte: bytes out of alignment (a short
  // segment, garbage) are dropped up to a 0x47 that another 0x47 follows
  // 188 bytes later.
  void writeData(std::span<const uint8_t> bytes);
  // 4 zero bytes, then the fixed packet. Call with inputMutex_ held (the decoder).
  std::array<uint8_t, kUnitSize> processTSFrame(const uint8_t* packet);
  // Bytes of units after the read offset.
  size_t dataAvailable() const;
  // Exactly n bytes, or nothing when fewer are available.
  std::vector<uint8_t> readDataWithLength(size_t n);
  // The next read starts at the oldest retained unit.
  void resetConnection();
  // Forgets everything, the decoder's tables and audio state included.
  void clearData();

  std::vector<uint8_t> inputBuffer() const;
  void setInputBuffer(std::vector<uint8_t> bytes);
  std::vector<uint8_t> outputBuffer() const;
  void setOutputBuffer(std::vector<uint8_t> bytes);

 private:
  mutable std::mutex inputMutex_;   // "tv.kestrov.myInputDispatchQ"
  mutable std::mutex outputMutex_;  // "tv.kestrov.myOutputDispatchQ"
  size_t offset_ = 0;
  KSTNTSStreamDecoder decoder_;
  std::vector<uint8_t> inputBuffer_;
  std::vector<uint8_t> outputBuffer_;
};

}  // namespace kst
