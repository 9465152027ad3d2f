#include "KSTNDLNA/Server/TSStreamDecoder.h"

#include <cstring>

namespace kst {

bool TSStreamDecoder::DecodePacket(uint8_t* data, size_t length) {
  if (length < kPacketSize) return false;
  BitStreamReader reader(data, kPacketSize);
  uint32_t header = reader.readUInt32();
  if (header == 0 && length >= kPacketSize + 4) {
    // A 192-byte unit: the packet follows the zero prefix.
    unitSize_ = kPacketSize + 4;
    data += 4;
    reader = BitStreamReader(data, kPacketSize);
    header = reader.readUInt32();
  }
  if (header >> 24 != 0x47) return false;
  const bool payloadUnitStart = header & 0x400000;
  const auto pid = static_cast<uint16_t>((header >> 8) & 0x1FFF);
  const unsigned adaptationFieldControl = (header >> 4) & 0x3;

  if (pid == 0x1FFF) return true;  // null packet
  if (adaptationFieldControl & 0x2) reader.skip(reader.readUInt8());
  // 2: adaptation field only; 0 is reserved and carries no payload either.
  if (!(adaptationFieldControl & 0x1)) return true;

  if (pid == 0) {
    if (!programTable_ && payloadUnitStart) ParseProgramAssociation(reader);
    return true;
  }
  if (ProgramEntry* program = FindProgramByPMTPID(pid); program && program->streams.empty()) {
    // A section starts only in a packet with payload_unit_start_indicator set.
    if (payloadUnitStart) ParseProgramMap(reader, *program);
    return true;
  }
  if (!FindStreamByPID(pid)) return false;
  if (payloadUnitStart) FixAudioPESHeader(reader, pid);
  if (pid == trackedAudioPID_) FixADTSHeaders(reader);
  return true;
}

void TSStreamDecoder::ParseProgramAssociation(BitStreamReader& reader) {
  reader.skip(reader.readUInt8());  // pointer_field
  (void)reader.readUInt8();         // table_id
  const unsigned sectionLength = reader.readUInt16() & 0x0FFF;
  (void)reader.readUInt16();  // transport_stream_id
  (void)reader.readUInt8();   // version_number, current_next_indicator
  (void)reader.readUInt8();   // section_number
  (void)reader.readUInt8();   // last_section_number
  // 5 header bytes after section_length and the 4-byte CRC are not entries.
  if (sectionLength < 9) return;
  const size_t count = (sectionLength - 9) / 4;
  if (count == 0 || count > kMaxPrograms || reader.bytesLeft() < count * 4) return;
  auto table = std::make_unique<ProgramTable>();
  table->programs.resize(count);
  for (auto& program : table->programs) {
    program.programNumber = reader.readUInt16();
    program.pmtPID = reader.readUInt16() & 0x1FFF;
  }
  programTable_ = std::move(table);
}

void TSStreamDecoder::ParseProgramMap(BitStreamReader& reader, ProgramEntry& program) {
  reader.skip(reader.readUInt8());  // pointer_field
  (void)reader.readUInt8();         // table_id
  const size_t sectionLength = reader.readUInt16() & 0x0FFF;
  const size_t sectionStart = reader.position();
  (void)reader.readUInt16();                  // program_number
  (void)reader.readUInt8();                   // version_number, current_next_indicator
  (void)reader.readUInt8();                   // section_number
  (void)reader.readUInt8();                   // last_section_number
  (void)reader.readUInt16();                  // PCR_PID
  reader.skip(reader.readUInt16() & 0x0FFF);  // program_info
  std::vector<StreamEntry> streams;
  // Entries end before the 4-byte CRC.
  while (reader.position() + 4 < sectionStart + sectionLength && reader.bytesLeft() >= 5) {
    StreamEntry stream;
    stream.streamType = reader.readUInt8();
    stream.elementaryPID = reader.readUInt16() & 0x1FFF;
    stream.program = &program;
    reader.skip(reader.readUInt16() & 0x0FFF);  // ES_info
    streams.push_back(stream);
  }
  program.streams = std::move(streams);
}

void TSStreamDecoder::FixAudioPESHeader(BitStreamReader& reader, uint16_t pid) {
  // start code (3), stream_id, PES_packet_length (2), two flag bytes, PES_header_data_length
  if (reader.bytesLeft() < 9) return;
  uint8_t* pes = reader.current();
  if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1) {
    if (pid == trackedAudioPID_) loseADTSSync();
    return;
  }
  const uint8_t streamId = pes[3];
  reader.skip(9);
  if (streamId < 0xC0 || streamId > 0xDF) return;  // not an audio stream
  uint8_t& flags = pes[7];
  const uint8_t headerDataLength = pes[8];
  // PTS_DTS_flags = '11': keep the PTS (its '0011' prefix becomes '0010')
  // and turn the DTS into stuffing bytes; header lengths stay as they are.
  if ((flags & 0xC0) == 0xC0 && headerDataLength >= 10 && reader.bytesLeft() >= 10) {
    uint8_t* pts = reader.current();
    flags = 0x80 | (flags & 0x0F);
    pts[0] &= ~0x10;
    std::memset(pts + 5, 0xFF, 5);
  }
  reader.skip(headerDataLength);
  adtsHeaderCount_ = 0;
  adtsBytesToSkip_ = 0;
  trackedAudioPID_ = pid;
}

void TSStreamDecoder::FixADTSHeaders(BitStreamReader& reader) {
  uint8_t* bytes = reader.current();
  const size_t left = reader.bytesLeft();
  if (!bytes) return;
  size_t at = 0;
  while (static_cast<size_t>(adtsBytesToSkip_) < left - at) {
    at += static_cast<size_t>(adtsBytesToSkip_);
    adtsBytesToSkip_ = 0;
    for (; at < left && adtsHeaderCount_ < 7; ++at) {
      // The 12-bit syncword 0xFFF: without it these are not ADTS headers, and
      // setting a bit would damage the audio.
      if ((adtsHeaderCount_ == 0 && bytes[at] != 0xFF) ||
          (adtsHeaderCount_ == 1 && (bytes[at] & 0xF0) != 0xF0)) {
        loseADTSSync();
        return;
      }
      adtsHeader_[adtsHeaderCount_] = bytes[at];
      if (adtsHeaderCount_ == 1) bytes[at] |= 0x08;  // ID = 1: MPEG-2 AAC
      ++adtsHeaderCount_;
    }
    if (adtsHeaderCount_ < 7) break;  // the header continues in the next packet
    adtsHeaderCount_ = 0;
    // aac_frame_length: 13 bits, header (and CRC) included.
    const int32_t frameLength =
        (adtsHeader_[3] & 0x03) << 11 | adtsHeader_[4] << 3 | adtsHeader_[5] >> 5;
    if (frameLength < 7) {
      loseADTSSync();
      return;
    }
    adtsBytesToSkip_ = frameLength - 7;
  }
  if (adtsBytesToSkip_ > 0) adtsBytesToSkip_ -= static_cast<int32_t>(left - at);
}

void TSStreamDecoder::loseADTSSync() {
  trackedAudioPID_ = kNoPID;
  adtsHeaderCount_ = 0;
  adtsBytesToSkip_ = 0;
}

ProgramEntry* TSStreamDecoder::FindProgramByPMTPID(uint16_t pid) {
  if (!programTable_) return nullptr;
  for (auto& program : programTable_->programs)
    if (program.pmtPID == pid) return &program;
  return nullptr;
}

const StreamEntry* TSStreamDecoder::FindStreamByPID(uint16_t pid) const {
  if (!programTable_) return nullptr;
  for (const auto& program : programTable_->programs)
    for (const auto& stream : program.streams)
      if (stream.elementaryPID == pid) return &stream;
  return nullptr;
}

}  // namespace kst
