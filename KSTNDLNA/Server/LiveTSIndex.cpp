#include "KSTNDLNA/Server/LiveTSIndex.h"

#include <vector>

namespace kst {
namespace {

constexpr size_t kPacketSize = 188;
constexpr uint8_t kSyncByte = 0x47;
constexpr uint16_t kPATPid = 0x0000;
constexpr uint16_t kSDTPid = 0x0011;
// Indexes into the table counters, in the order the tables are handed out.
constexpr size_t kSDT = 0, kPAT = 1, kPMT = 2;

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
  if (pid == kSDTPid) noteTableCounter(kSDT, p);
  if (pid == kPATPid) noteTableCounter(kPAT, p);
  if (pmtPid_ && pid == *pmtPid_) noteTableCounter(kPMT, p);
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
      keyFrames_.push_back({offset, videoFrames_, tableCounters_});
      if (keyFrames_.size() > kMaxKeyFrames) keyFrames_.pop_front();
    }
    ++videoFrames_;
  }
}

void LiveTSIndex::noteTableCounter(size_t table, const uint8_t* p) {
  if ((p[3] >> 4) & 0x1) tableCounters_[table] = static_cast<int8_t>(p[3] & 0x0F);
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

SharedBytes LiveTSIndex::tablesFor(uint64_t keyFrame) const {
  if (pat_.empty() || pmt_.empty()) return {};
  TableCounters counters{-1, -1, -1};
  for (const KeyFrame& k : keyFrames_)
    if (k.offset == keyFrame) counters = k.tableCounters;
  // The units as last seen may come from after the key frame: given as they
  // are, the stream's own tables that follow would jump back (ISO/IEC
  // 13818-1 2.4.3.3). Each takes the counter its PID had at the key frame.
  std::vector<uint8_t> joined;
  const std::array<const SharedBytes*, 3> tables{&sdt_, &pat_, &pmt_};
  for (size_t t = 0; t < tables.size(); ++t) {
    const SharedBytes& unit = *tables[t];
    if (unit.empty()) continue;
    const size_t at = joined.size() + unit.size() - kPacketSize;
    joined.insert(joined.end(), unit.begin(), unit.end());
    if (counters[t] >= 0)
      joined[at + 3] = static_cast<uint8_t>((joined[at + 3] & 0xF0) | counters[t]);
  }
  return SharedBytes::adopt(std::move(joined));
}

}  // namespace kst
