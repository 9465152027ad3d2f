// A transport-stream reader for tests: splits our output into packets and
// reads back headers, adaptation fields, PCRs, PES headers and table sections,
// independently of the muxer's own code. Plus helpers to make media with the
// real ffmpeg and to read what ffprobe says.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/Commands.h"

namespace kst::test {

struct TSPacket {
  size_t index = 0;
  uint16_t pid = 0;
  bool pusi = false;
  uint8_t afc = 0;  // adaptation_field_control
  uint8_t cc = 0;
  uint8_t afLength = 0;
  uint8_t afFlags = 0;
  std::optional<int64_t> pcr;  // 27 MHz
  std::vector<uint8_t> payload;
  std::array<uint8_t, 188> raw{};
  bool randomAccess() const { return afc & 0x2 && afLength > 0 && (afFlags & 0x40); }
};

// Parses whole packets; fails the test on a lost sync byte or a bad adaptation field.
inline std::vector<TSPacket> parseTS(const std::vector<uint8_t>& ts) {
  std::vector<TSPacket> packets;
  EXPECT_EQ(ts.size() % 188, 0u);
  for (size_t off = 0; off + 188 <= ts.size(); off += 188) {
    const uint8_t* p = ts.data() + off;
    TSPacket k;
    k.index = packets.size();
    std::copy(p, p + 188, k.raw.begin());
    EXPECT_EQ(p[0], 0x47) << "packet " << k.index;
    k.pusi = p[1] & 0x40;
    k.pid = uint16_t(((p[1] & 0x1F) << 8) | p[2]);
    k.afc = (p[3] >> 4) & 0x3;
    k.cc = p[3] & 0x0F;
    size_t i = 4;
    if (k.afc & 0x2) {
      k.afLength = p[4];
      EXPECT_LE(k.afLength, 183) << "packet " << k.index;
      if (k.afLength > 0) {
        k.afFlags = p[5];
        if (k.afFlags & 0x10) {
          const uint8_t* c = p + 6;
          const int64_t base = (int64_t(c[0]) << 25) | (int64_t(c[1]) << 17) |
                               (int64_t(c[2]) << 9) | (int64_t(c[3]) << 1) | (c[4] >> 7);
          const int64_t ext = (int64_t(c[4] & 1) << 8) | c[5];
          EXPECT_EQ(c[4] & 0x7E, 0x7E) << "reserved PCR bits, packet " << k.index;
          k.pcr = base * 300 + ext;
        }
      }
      i = 5 + k.afLength;
    }
    if (k.afc & 0x1) k.payload.assign(p + i, p + 188);
    packets.push_back(std::move(k));
  }
  return packets;
}

inline uint32_t referenceCrc32Mpeg2(const uint8_t* data, size_t n) {
  // Bit by bit, as in ISO/IEC 13818-1 Annex A, to check the table-driven one.
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < n; ++i) {
    for (int b = 7; b >= 0; --b) {
      const bool bit = ((crc >> 31) ^ (data[i] >> b)) & 1;
      crc = (crc << 1) ^ (bit ? 0x04C11DB7u : 0);
    }
  }
  return crc;
}

struct Section {
  uint8_t tableId = 0;
  uint16_t sectionLength = 0;
  std::vector<uint8_t> bytes;  // table_id .. CRC_32 inclusive
  bool crcOk = false;
};

// The section of a table packet (pointer_field 0, one section per packet).
inline Section sectionOf(const TSPacket& k) {
  Section s;
  EXPECT_TRUE(k.pusi);
  EXPECT_EQ(k.payload.at(0), 0) << "pointer_field";
  const uint8_t* p = k.payload.data() + 1;
  s.tableId = p[0];
  s.sectionLength = uint16_t(((p[1] & 0x0F) << 8) | p[2]);
  EXPECT_LE(3u + s.sectionLength, k.payload.size() - 1);
  s.bytes.assign(p, p + 3 + s.sectionLength);
  // Running the CRC over a section with its CRC_32 leaves 0.
  s.crcOk = referenceCrc32Mpeg2(s.bytes.data(), s.bytes.size()) == 0;
  for (size_t j = 1 + s.bytes.size(); j < k.payload.size(); ++j)
    EXPECT_EQ(k.payload[j], 0xFF) << "stuffing after the section";
  return s;
}

struct PesHeader {
  uint8_t streamId = 0;
  uint16_t packetLength = 0;
  int64_t pts = -1;
};

inline PesHeader pesHeaderOf(const TSPacket& k) {
  PesHeader h;
  const auto& p = k.payload;
  EXPECT_GE(p.size(), 14u);
  EXPECT_TRUE(p[0] == 0 && p[1] == 0 && p[2] == 1) << "start code, packet " << k.index;
  h.streamId = p[3];
  h.packetLength = uint16_t((p[4] << 8) | p[5]);
  EXPECT_EQ(p[6], 0x80);
  EXPECT_EQ(p[7], 0x80) << "PTS only";
  EXPECT_EQ(p[8], 0x05);
  EXPECT_EQ(p[9] & 0xF1, 0x21);
  EXPECT_EQ(p[11] & 1, 1);
  EXPECT_EQ(p[13] & 1, 1);
  h.pts = (int64_t(p[9] & 0x0E) << 29) | (int64_t(p[10]) << 22) | (int64_t(p[11] >> 1) << 15) |
          (int64_t(p[12]) << 7) | (p[13] >> 1);
  return h;
}

// Continuity counters of every PID advance by one on each packet with payload.
inline void expectContinuity(const std::vector<TSPacket>& packets) {
  std::map<uint16_t, int> last;
  for (const auto& k : packets) {
    if (!(k.afc & 0x1)) continue;
    auto it = last.find(k.pid);
    if (it != last.end()) {
      EXPECT_EQ(k.cc, (it->second + 1) & 0x0F) << "pid " << k.pid << " packet " << k.index;
    }
    last[k.pid] = k.cc;
  }
}

// PCRs at most 100 ms apart (ISO/IEC 13818-1 2.7.2) and at least minMs apart;
// answers how many there are.
inline int expectPCRSpacing(const std::vector<TSPacket>& packets, int64_t minMs) {
  std::optional<int64_t> last;
  int pcrs = 0;
  for (const auto& k : packets) {
    if (!k.pcr) continue;
    if (last) {
      EXPECT_LE(*k.pcr - *last, 27'000 * 100) << "packet " << k.index;
      EXPECT_GE(*k.pcr - *last, 27'000 * minMs) << "packet " << k.index;
    }
    last = k.pcr;
    ++pcrs;
  }
  return pcrs;
}

// Reassembled PES payloads (elementary stream) of one PID, with each PES's PTS.
struct ElementaryStream {
  std::vector<uint8_t> bytes;
  std::vector<int64_t> pts;
};
inline ElementaryStream elementaryStreamOf(const std::vector<TSPacket>& packets, uint16_t pid) {
  ElementaryStream es;
  for (const auto& k : packets) {
    if (k.pid != pid || !(k.afc & 0x1)) continue;
    if (k.pusi) {
      es.pts.push_back(pesHeaderOf(k).pts);
      es.bytes.insert(es.bytes.end(), k.payload.begin() + 14, k.payload.end());
    } else {
      es.bytes.insert(es.bytes.end(), k.payload.begin(), k.payload.end());
    }
  }
  return es;
}

// --- the real tools ---

// Runs a shell command; its stdout and stderr together.
inline CommandResult run(const std::string& command) { return runShell(command + " 2>&1"); }

inline std::vector<uint8_t> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

struct AccessUnit {
  std::vector<uint8_t> bytes;
  bool isKeyFrame = false;
};

// Splits an Annex B stream made with access unit delimiters (x264 aud=1) into access units.
inline std::vector<AccessUnit> splitAccessUnits(const std::vector<uint8_t>& es) {
  std::vector<size_t> starts;  // offsets of start codes of AUD NAL units
  std::vector<AccessUnit> units;
  for (size_t i = 0; i + 4 < es.size(); ++i) {
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 0 && es[i + 3] == 1 && (es[i + 4] & 0x1F) == 9)
      starts.push_back(i);
  }
  for (size_t s = 0; s < starts.size(); ++s) {
    const size_t end = s + 1 < starts.size() ? starts[s + 1] : es.size();
    AccessUnit au;
    au.bytes.assign(es.begin() + long(starts[s]), es.begin() + long(end));
    for (size_t i = 0; i + 3 < au.bytes.size(); ++i)
      if (au.bytes[i] == 0 && au.bytes[i + 1] == 0 && au.bytes[i + 2] == 1 &&
          (au.bytes[i + 3] & 0x1F) == 5)
        au.isKeyFrame = true;
    units.push_back(std::move(au));
  }
  return units;
}

// A real H.264 elementary stream: testsrc2, libx264, one AUD per access unit.
inline std::vector<AccessUnit> makeH264(const std::filesystem::path& dir, double seconds,
                                        int keyInterval, const std::string& size = "320x240") {
  const auto path = dir / "video.h264";
  const auto r =
      run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + size + ":rate=30 -t " +
          std::to_string(seconds) + " -c:v libx264 -preset ultrafast -tune zerolatency -g " +
          std::to_string(keyInterval) + " -bf 0 -x264-params aud=1 -pix_fmt yuv420p -f h264 '" +
          path.string() + "'");
  EXPECT_EQ(r.status, 0) << r.output;
  return splitAccessUnits(readFile(path));
}

// Raw AAC frames (ADTS headers stripped) of a 440 Hz tone from ffmpeg's AAC encoder.
inline std::vector<std::vector<uint8_t>> makeAACFrames(const std::filesystem::path& dir,
                                                       double seconds) {
  const auto path = dir / "tone.aac";
  const auto r =
      run("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100 -t " +
          std::to_string(seconds) + " -ac 2 -c:a aac -b:a 128k -f adts '" + path.string() + "'");
  EXPECT_EQ(r.status, 0) << r.output;
  const auto adts = readFile(path);
  std::vector<std::vector<uint8_t>> frames;
  for (size_t i = 0; i + 7 <= adts.size();) {
    EXPECT_EQ(adts[i], 0xFF);
    const size_t header = (adts[i + 1] & 1) ? 7 : 9;
    const size_t length = ((adts[i + 3] & 3) << 11) | (adts[i + 4] << 3) | (adts[i + 5] >> 5);
    if (length < header || i + length > adts.size()) break;
    frames.emplace_back(adts.begin() + long(i + header), adts.begin() + long(i + length));
    i += length;
  }
  return frames;
}

}  // namespace kst::test
