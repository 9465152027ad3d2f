// H.264 Annex B byte streams: walking NAL units and building the access units
// the transport stream carries.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kst {

enum : uint8_t {
  kNalSliceNonIdr = 1,
  kNalSliceIdr = 5,
  kNalSEI = 6,
  kNalSPS = 7,
  kNalPPS = 8,
  kNalAUD = 9,
  kNalFiller = 12,
};

inline uint8_t nalUnitType(std::span<const uint8_t> nal) {
  return nal.empty() ? 0 : (nal[0] & 0x1F);
}

// The NAL units of an Annex B stream, without their start codes (3 or 4 bytes).
std::vector<std::span<const uint8_t>> splitAnnexB(std::span<const uint8_t> stream);

// The access unit of the transport-stream path: a delimiter (00 00 01 69 FF 80),
// for a key frame the SPS and PPS, every NAL unit behind 00 00 00 01, then
// `fillerBytes` of filler data (00 00 01 0C + 0xFF bytes) when above 0.
std::vector<uint8_t> assembleTransportStreamAccessUnit(
    std::span<const uint8_t> sps, std::span<const uint8_t> pps,
    const std::vector<std::span<const uint8_t>>& nalUnits, bool isKeyFrame, uint64_t fillerBytes);

// The NAL units of an encoder's packet that go into the access unit: its
// delimiter is dropped (the access unit gets its own), SPS and PPS are taken
// out into `sps` / `pps` (kept for the next key frame that comes without them).
struct PacketUnits {
  std::vector<std::span<const uint8_t>> units;
  uint64_t bytes = 0;  // the units' total size
};
PacketUnits takeParameterSets(std::span<const uint8_t> packet, std::vector<uint8_t>& sps,
                              std::vector<uint8_t>& pps);

// Appends 00 00 01 0C and `count` bytes 0xFF; answers the bytes written.
uint64_t writeH264FillerDataBytes(uint64_t count, std::vector<uint8_t>& to);

// Pads an access unit with filler data at its end until it is at least
// `minBytes` long; answers the bytes added (0 when it is long enough).
uint64_t padAccessUnitTo(uint64_t minBytes, std::vector<uint8_t>& accessUnit);

}  // namespace kst
