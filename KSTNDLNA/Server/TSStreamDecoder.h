// Fixes MPEG-2 transport-stream packets in place for TVs that refuse some
// audio: audio PES headers keep only their PTS (the DTS becomes stuffing) and
// every ADTS header of the audio stream is marked MPEG-2 AAC (ID = 1).
// Streams are learnt from the first usable PAT and each program's PMT.
// Not thread-safe: one decoder per byte stream, used on one queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "KSTNDLNA/Server/BitStreamReader.h"

namespace kst {

struct ProgramEntry;

struct StreamEntry {
  uint16_t elementaryPID = 0;  // 13 bits
  uint8_t streamType = 0;
  const ProgramEntry* program = nullptr;  // its program, in the same table
};

struct ProgramEntry {
  uint16_t programNumber = 0;
  uint16_t pmtPID = 0;  // 13 bits
  std::vector<StreamEntry> streams;
};

// 1 to 10 programs; the vector is never resized after the PAT, so the streams'
// program pointers stay valid for the decoder's life.
struct ProgramTable {
  std::vector<ProgramEntry> programs;
};

class TSStreamDecoder {
 public:
  static constexpr size_t kPacketSize = 188;
  static constexpr uint32_t kNoPID = 0xFFFFFFFF;
  static constexpr size_t kMaxPrograms = 10;

  virtual ~TSStreamDecoder() = default;

  // `data` holds one 188-byte packet, or a 192-byte unit whose 4-byte prefix
  // is zero when `length` allows it. Reads and writes stay inside the packet.
  // False for a packet without the 0x47 sync byte or of a PID we do not know.
  bool DecodePacket(uint8_t* data, size_t length = kPacketSize);

  const ProgramTable* programTable() const { return programTable_.get(); }
  uint32_t trackedAudioPID() const { return trackedAudioPID_; }
  uint32_t unitSize() const { return unitSize_; }

 private:
  void ParseProgramAssociation(BitStreamReader& reader);
  void ParseProgramMap(BitStreamReader& reader, ProgramEntry& program);
  void FixAudioPESHeader(BitStreamReader& reader, uint16_t pid);
  void FixADTSHeaders(BitStreamReader& reader);
  ProgramEntry* FindProgramByPMTPID(uint16_t pid);
  const StreamEntry* FindStreamByPID(uint16_t pid) const;
  // The audio bytes no longer line up with ADTS frames: leave them untouched
  // until the next audio PES start.
  void loseADTSSync();

  uint8_t adtsHeader_[7] = {};
  uint32_t adtsHeaderCount_ = 0;
  int32_t adtsBytesToSkip_ = 0;
  uint32_t trackedAudioPID_ = kNoPID;
  std::unique_ptr<ProgramTable> programTable_;
  uint32_t unitSize_ = kPacketSize;
};

// The decoder as the transport-stream handler holds it: one per handler,
// replaced whole when the handler forgets its stream.
class KSTNTSStreamDecoder {
 public:
  KSTNTSStreamDecoder() : decoder_(std::make_unique<TSStreamDecoder>()) {}
  void decodePacket(uint8_t* packet) { (void)decoder_->DecodePacket(packet); }
  const TSStreamDecoder& decoder() const { return *decoder_; }

 private:
  std::unique_ptr<TSStreamDecoder> decoder_;
};

}  // namespace kst
