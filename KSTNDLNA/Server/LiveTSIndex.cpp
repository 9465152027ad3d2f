#include "KSTNDLNA/Server/LiveTSIndex.h"

#include <vector>

namespace kst {
namespace {

constexpr size_t kPacketSize = 188;
constexpr uint8_t kSyncByte = 0x47;
constexpr uint16_t kPATPid = 0x0000;
constexpr uint16_t kSDTPid = 0x0011;

// The payload of a packet: its start and length; none when it carries none.
bool payloadOf(const uint8_t* p, const uint8_t*& payload, size_t& length) {
  const uint8_t adaptation = (p[3] >> 4) & 0x3;  // adaptation_field_control
  size_t at = 4;
  if (adaptation & 0x2) at += 1 + size_t{p[4]};
  if (!(adaptation & 0x1) || at >= kPacketSize) return false;
  payload = p + at;
  length = kPacketSize - at;
  return true;
}

// The section of a packet that starts one (payload_unit_start_indicator set):
// past the pointer_field; length bounded by the packet.
bool sectionOf(const uint8_t* p, const uint8_t*& section, size_t& length) {
  const uint8_t* payload;
  size_t payloadLength;
  if (!(p[1] & 0x40) || !payloadOf(p, payload, payloadLength)) return false;
  const size_t pointer = payload[0];
  if (1 + pointer + 3 > payloadLength) return false;
  section = payload + 1 + pointer;
  const size_t sectionLength = ((section[1] & 0x0F) << 8) | section[2];
  length = std::min(payloadLength - 1 - pointer, 3 + sectionLength);
  return true;
}

}  // namespace

void LiveTSIndex::scan(const SharedBytes& bytes, uint64_t at, size_t unitSize) {
  if (unitSize < kPacketSize) return;
  const size_t skip = unitSize - kPacketSize;
  for (size_t offset = 0; offset + unitSize <= bytes.size(); offset += unitSize) {
    const uint8_t* p = bytes.data() + offset + skip;
    if (p[0] != kSyncByte) continue;
    scanPacket(bytes.slice(offset, unitSize), p, at + offset);
  }
}

void LiveTSIndex::scanPacket(const SharedBytes& unit, const uint8_t* p, uint64_t offset) {
  const uint16_t pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
  const uint8_t* section;
  size_t length;
  if (pid == kPATPid && sectionOf(p, section, length)) {
    // table_id 0; programs from byte 8 to the CRC: program_number(16), PID(13).
    if (section[0] != 0x00 || length < 12) return;
    for (size_t i = 8; i + 4 <= length - 4; i += 4) {
      const uint16_t program = static_cast<uint16_t>((section[i] << 8) | section[i + 1]);
      if (program == 0) continue;  // the network PID
      pmtPid_ = static_cast<uint16_t>(((section[i + 2] & 0x1F) << 8) | section[i + 3]);
      pat_ = SharedBytes::copyOf(unit.span());
      return;
    }
  } else if (pid == kSDTPid && sectionOf(p, section, length)) {
    sdt_ = SharedBytes::copyOf(unit.span());
  } else if (pmtPid_ && pid == *pmtPid_ && sectionOf(p, section, length)) {
    // table_id 2; program_info_length at 10; streams: type, PID(13), ES_info_length.
    if (section[0] != 0x02 || length < 16) return;
    size_t i = 12 + (((section[10] & 0x0F) << 8) | section[11]);
    while (i + 5 <= length - 4) {
      const uint8_t type = section[i];
      const uint16_t esPid = static_cast<uint16_t>(((section[i + 1] & 0x1F) << 8) | section[i + 2]);
      if (type == 0x1B) {  // H.264
        videoPid_ = esPid;
        pmt_ = SharedBytes::copyOf(unit.span());
        return;
      }
      i += 5 + (((section[i + 3] & 0x0F) << 8) | section[i + 4]);
    }
  } else if (videoPid_ && pid == *videoPid_ && (p[1] & 0x40)) {
    const bool randomAccess = ((p[3] >> 4) & 0x2) && p[4] > 0 && (p[5] & 0x40);
    const uint8_t* payload;
    size_t payloadLength;
    if (randomAccess ||
        (payloadOf(p, payload, payloadLength) && startsKeyFrame(payload, payloadLength))) {
      keyFrames_.push_back({offset, videoFrames_});
      if (keyFrames_.size() > kMaxKeyFrames) keyFrames_.pop_front();
    }
    ++videoFrames_;
  }
}

bool LiveTSIndex::startsKeyFrame(const uint8_t* payload, size_t length) const {
  // A PES packet: start code prefix 00 00 01, then PES_header_data_length at 8.
  if (length < 9 || payload[0] != 0 || payload[1] != 0 || payload[2] != 1) return false;
  // An access unit with an IDR slice (nal_unit_type 5) in the packet that
  // opens it, or with a sequence parameter set (7) and no sign yet of what
  // follows. Parameter sets also precede the recovery points of periodic intra
  // refresh: those announce themselves (SEI payload type 6) or show a non-IDR
  // slice (1), and a decoder that starts there shows no clean picture.
  bool parameterSets = false;
  for (size_t i = 9 + size_t{payload[8]}; i + 3 < length; ++i) {
    if (payload[i] != 0 || payload[i + 1] != 0 || payload[i + 2] != 1) continue;
    const uint8_t type = payload[i + 3] & 0x1F;
    if (type == 5) return true;
    if (type == 1) return false;
    if (type == 7) parameterSets = true;
    if (type == 6 && i + 4 < length && payload[i + 4] == 6) return false;  // recovery_point
  }
  return parameterSets;
}

void LiveTSIndex::dropBefore(uint64_t offset) {
  while (!keyFrames_.empty() && keyFrames_.front().offset < offset) keyFrames_.pop_front();
  for (auto& k : keyFrames_) k.offset -= offset;
}

void LiveTSIndex::clear() { *this = LiveTSIndex(); }

std::optional<uint64_t> LiveTSIndex::newestKeyFrame() const {
  if (keyFrames_.empty()) return std::nullopt;
  return keyFrames_.back().offset;
}

std::optional<uint64_t> LiveTSIndex::keyFrameFrom(uint64_t frame) const {
  for (const KeyFrame& k : keyFrames_)
    if (k.frame >= frame) return k.offset;
  return std::nullopt;
}

SharedBytes LiveTSIndex::tables() const {
  if (pat_.empty() || pmt_.empty()) return {};
  std::vector<uint8_t> joined;
  for (const SharedBytes* t : {&sdt_, &pat_, &pmt_})
    joined.insert(joined.end(), t->begin(), t->end());
  return SharedBytes::adopt(std::move(joined));
}

}  // namespace kst
