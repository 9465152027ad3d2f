/*
 * Cuts an encoder's Annex B output into NAL units and builds transport-stream access units from
 * them. The units are spans into the packet and own nothing, so the packet must live until
 * assembleTransportStreamAccessUnit() has copied them. Filler, whether asked for there or added
 * later by padAccessUnitTo(), is written by writeH264FillerDataBytes().
 */
#include "engine/H264AnnexB.h"

namespace kst {

// Bytes before the first start code belong to no unit and are skipped. In 00 00 00 01 67 AA 00 00
// 01 68 the start codes match at offsets 1 and 6, which gives the units 67 AA and 68.
std::vector<std::span<const uint8_t>> splitAnnexB(std::span<const uint8_t> s) {
  std::vector<std::span<const uint8_t>> units;
  const size_t n = s.size();
  size_t start = SIZE_MAX;  // first byte of the current unit
  size_t i = 0;
  while (i + 2 < n) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      if (start != SIZE_MAX) {
        size_t end = i;
        while (end > start && s[end - 1] == 0) --end;  // zero byte of a 4-byte start code
        if (end > start) units.push_back(s.subspan(start, end - start));
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start != SIZE_MAX && start < n) units.push_back(s.subspan(start));
  return units;
}

PacketUnits takeParameterSets(std::span<const uint8_t> packet, std::vector<uint8_t>& sps,
                              std::vector<uint8_t>& pps) {
  PacketUnits out;
  for (auto nal : splitAnnexB(packet)) {
    switch (nalUnitType(nal)) {
      case kNalSPS:
        // Copied, as the set must outlast the packet; a packet without one leaves the earlier set
        // in place.
        sps.assign(nal.begin(), nal.end());
        break;
      case kNalPPS:
        pps.assign(nal.begin(), nal.end());
        break;
      case kNalAUD:
        break;
      default:
        out.units.push_back(nal);
        out.bytes += nal.size();
    }
  }
  return out;
}

uint64_t writeH264FillerDataBytes(uint64_t count, std::vector<uint8_t>& to) {
  // nal_unit_type 12 (filler data); no rbsp stop byte, as receivers have always had it
  static constexpr uint8_t kHeader[] = {0x00, 0x00, 0x01, 0x0C};
  to.insert(to.end(), std::begin(kHeader), std::end(kHeader));
  to.insert(to.end(), count, 0xFF);
  return count + 4;
}

uint64_t padAccessUnitTo(uint64_t minBytes, std::vector<uint8_t>& accessUnit) {
  if (accessUnit.size() >= minBytes) return 0;
  // The filler unit's own 4-byte header counts towards the size.
  const uint64_t missing = minBytes - accessUnit.size();
  accessUnit.reserve(minBytes);
  // With 998 bytes and a minimum of 1000, 2 are missing, but the bare 4-byte header is the least
  // that can be written, so the result is 1002.
  return writeH264FillerDataBytes(missing > 4 ? missing - 4 : 0, accessUnit);
}

std::vector<uint8_t> assembleTransportStreamAccessUnit(
    std::span<const uint8_t> sps, std::span<const uint8_t> pps,
    const std::vector<std::span<const uint8_t>>& nalUnits, bool isKeyFrame, uint64_t fillerBytes) {
  static constexpr uint8_t kStartCode[] = {0x00, 0x00, 0x00, 0x01};
  // nal_unit_type 9 (access unit delimiter) behind a 3-byte start code
  static constexpr uint8_t kDelimiter[] = {0x00, 0x00, 0x01, 0x69, 0xFF, 0x80};
  size_t total = sizeof(kDelimiter) + sps.size() + pps.size() + 8 + fillerBytes + 4;
  for (const auto& nal : nalUnits) total += nal.size() + 4;

  std::vector<uint8_t> out;
  out.reserve(total);
  out.insert(out.end(), std::begin(kDelimiter), std::end(kDelimiter));
  auto put = [&](std::span<const uint8_t> nal) {
    out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
    out.insert(out.end(), nal.begin(), nal.end());
  };
  // One set is of no use without the other, so both are written or neither.
  if (isKeyFrame && !sps.empty() && !pps.empty()) {
    put(sps);
    put(pps);
  }
  for (const auto& nal : nalUnits) put(nal);
  if (fillerBytes > 0) writeH264FillerDataBytes(fillerBytes, out);
  return out;
}

}  // namespace kst
