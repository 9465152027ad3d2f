/*
 * Feeds hand-built 188-byte transport stream packets to the decoder, then compares the bytes it
 * rewrites in place and the tables it collects. The builders nest: pesHeader() and adtsFrame()
 * make a payload, section() makes a PAT or PMT, and packet() wraps either one. The decoder carries
 * state from packet to packet, so order matters: prime() sends the PAT and then the PMT before the
 * audio and video tests send a payload. Each test, and each case in the looped ones, starts with a
 * new decoder.
 */
#include "KSTNDLNA/Server/TSStreamDecoder.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace kst {
namespace {

using Packet = std::array<uint8_t, 188>;
using Bytes = std::vector<uint8_t>;

// pmt() spells the two stream PIDs out again as raw bytes (0xE1, 0x00 and 0xE1, 0x01), so a change
// here must be made there too.
constexpr uint16_t kPMTPID = 0x1000, kVideoPID = 0x100, kAudioPID = 0x101;

// A payload-only packet; the rest of the payload is 0xFF stuffing.
Packet packet(uint16_t pid, bool unitStart, const Bytes& payload) {
  Packet p;
  p.fill(0xFF);
  p[0] = 0x47;
  // The 13-bit PID is split over two bytes under the unit-start flag: PID 0x101 with unitStart
  // gives 0x41, 0x01.
  p[1] = static_cast<uint8_t>((unitStart ? 0x40 : 0) | pid >> 8);
  p[2] = pid & 0xFF;
  p[3] = 0x10;  // adaptation_field_control = payload only
  // A payload over 184 bytes is cut without notice, so longer streams must be split by the caller.
  std::copy(payload.begin(), payload.begin() + std::min<size_t>(payload.size(), 184),
            p.begin() + 4);
  return p;
}

// A table section alone in one packet: pointer_field 0, the header with
// id 1 (transport_stream_id or program_number), `body`, and a CRC left zero.
Packet section(uint16_t pid, uint8_t tableId, const Bytes& body) {
  // The section length counts what follows the length field: five header bytes, the body and four
  // CRC bytes. pat(1) has a 4-byte body, so it gives 13.
  const size_t length = 5 + body.size() + 4;
  Bytes s = {0x00, tableId, static_cast<uint8_t>(0xB0 | length >> 8), static_cast<uint8_t>(length)};
  s.insert(s.end(), {0x00, 0x01, 0xC1, 0x00, 0x00});
  s.insert(s.end(), body.begin(), body.end());
  // The tests expect tables with this zero CRC to be read, so a decoder that began to verify the
  // CRC would fail them.
  s.insert(s.end(), 4, 0);
  return packet(pid, true, s);
}

// PAT with `programs` entries, program n mapped to PID 0x1000 + n - 1.
Packet pat(unsigned programs) {
  Bytes entries;
  for (unsigned n = 1; n <= programs; ++n) {
    // Program 2 gets PID 0x1001, written as 0xF0, 0x01 once the three reserved top bits are set.
    // The section adds 13 bytes around the entries, so at most 42 programs fit in one packet.
    const unsigned pid = kPMTPID + n - 1;
    entries.insert(entries.end(),
                   {0x00, static_cast<uint8_t>(n), static_cast<uint8_t>(0xE0 | pid >> 8),
                    static_cast<uint8_t>(pid)});
  }
  return section(0, 0x00, entries);
}

Packet pmt() {
  return section(kPMTPID, 0x02,
                 {0xE1, 0x00, 0xF0, 0x00,          // PCR on 0x100, no program info
                  0x1B, 0xE1, 0x00, 0xF0, 0x00,    // H.264 on 0x100
                  0x0F, 0xE1, 0x01, 0xF0, 0x00});  // ADTS AAC on 0x101
}

// ADTS header (MPEG-4 ID, no CRC) of a frame of `length` bytes, then its body.
Bytes adtsFrame(unsigned length) {
  // The 13-bit frame length is spread over three bytes as 2, 8 and 3 bits. For 20 they are 0x80,
  // 0x02 and 0x9F.
  Bytes f = {0xFF,
             0xF1,
             0x50,
             static_cast<uint8_t>(0x80 | (length >> 11 & 0x3)),
             static_cast<uint8_t>(length >> 3),
             static_cast<uint8_t>((length & 7) << 5 | 0x1F),
             0xFC};
  // The vector never gets shorter than the 7-byte header, so adtsFrame(3) claims 3 bytes but holds
  // 7. The 0x21 filler cannot be mistaken for a syncword.
  f.resize(std::max(length, 7u), 0x21);
  return f;
}

// PES header: start code, stream id, length 0, '10' flags byte, PTS (and DTS).
Bytes pesHeader(uint8_t streamId, bool withDTS) {
  // The result is 19 bytes with a DTS (7 + 2 + two 5-byte timestamps) and 14 without.
  // ADTSHeaderAcrossPackets relies on the 19.
  Bytes h = {0x00, 0x00, 0x01, streamId, 0x00, 0x00, 0x80};
  if (withDTS)
    h.insert(h.end(), {0xC0, 0x0A, 0x31, 0x00, 0x05, 0x00, 0x05, 0x11, 0x00, 0x03, 0x00, 0x03});
  else
    h.insert(h.end(), {0x80, 0x05, 0x21, 0x00, 0x05, 0x00, 0x05});
  return h;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The decoder after a PAT of one program and its PMT.
void prime(TSStreamDecoder& d) {
  // The PAT has to go first: it is what tells the decoder that PID 0x1000 carries a PMT.
  Packet a = pat(1), m = pmt();
  EXPECT_TRUE(d.DecodePacket(a.data()));
  EXPECT_TRUE(d.DecodePacket(m.data()));
}

// Audio frames are expected back with bit 0x08 of their second byte set (0xF1 becomes 0xF9), which
// turns the MPEG-4 ID into MPEG-2. In the DTS case the header length stays 0x0A while the flags
// drop to 0x80 and the PTS prefix goes from 0x31 to 0x21, so the audio does not move. In the
// short-length case the first header is still marked, but a length of 3 gives no way to the next
// frame, which keeps its 0xF1.
TEST(TSStreamDecoder, PESHeadersAndADTS) {
  struct Case {
    const char* name;
    uint16_t pid;
    Bytes payload;
    Bytes expected;  // the payload after fixing
  } cases[] = {
      {"audio PTS+DTS keeps the PTS, DTS becomes stuffing", kAudioPID,
       concat({pesHeader(0xC0, true), adtsFrame(20), adtsFrame(9)}),
       concat({{0x00, 0x00, 0x01, 0xC0, 0x00, 0x00, 0x80, 0x80, 0x0A, 0x21, 0x00, 0x05, 0x00, 0x05,
                0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
               [] {
                 auto f = adtsFrame(20);
                 f[1] = 0xF9;
                 return f;
               }(),
               [] {
                 auto f = adtsFrame(9);
                 f[1] = 0xF9;
                 return f;
               }()})},
      {"audio PTS only: header unchanged, ADTS marked", kAudioPID,
       concat({pesHeader(0xC0, false), adtsFrame(12)}),
       concat({pesHeader(0xC0, false),
               [] {
                 auto f = adtsFrame(12);
                 f[1] = 0xF9;
                 return f;
               }()})},
      {"video PES unchanged", kVideoPID, concat({pesHeader(0xE0, true), adtsFrame(12)}),
       concat({pesHeader(0xE0, true), adtsFrame(12)})},
      {"ADTS length below 7 is a loss of sync", kAudioPID,
       concat({pesHeader(0xC0, false), adtsFrame(3), adtsFrame(12)}),
       concat({pesHeader(0xC0, false),
               [] {
                 auto f = adtsFrame(3);
                 f[1] = 0xF9;
                 return f;
               }(),
               adtsFrame(12)})},
      {"bytes without the ADTS syncword are left alone", kAudioPID,
       concat({pesHeader(0xC0, false), {0x12, 0xF1, 0x00}}),
       concat({pesHeader(0xC0, false), {0x12, 0xF1, 0x00}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TSStreamDecoder d;
    prime(d);
    Packet p = packet(c.pid, true, c.payload);
    // Whole packets are compared, so the 4-byte header and the stuffing must survive too. Stuffing
    // read as a syncword would do no harm here: 0xFF already has bit 0x08 set.
    Packet want = packet(c.pid, true, c.expected);
    EXPECT_TRUE(d.DecodePacket(p.data()));
    EXPECT_EQ(p, want);
  }
}

TEST(TSStreamDecoder, ADTSHeaderAcrossPackets) {
  // PES header (19 bytes) + a 164-byte frame leave one byte of the next
  // header in the first packet: its second byte opens the next packet.
  for (unsigned first : {164u, 162u, 165u}) {
    SCOPED_TRACE(first);
    TSStreamDecoder d;
    prime(d);
    const Bytes stream = concat(
        {pesHeader(0xC0, true), adtsFrame(first), adtsFrame(30), adtsFrame(200), adtsFrame(10)});
    // The first two packets are filled to the last byte, since stuffing between them would break
    // up the frames. With first = 164 the stream is 423 bytes and the third packet carries 55.
    Packet one = packet(kAudioPID, true, Bytes(stream.begin(), stream.begin() + 184));
    Packet two = packet(kAudioPID, false, Bytes(stream.begin() + 184, stream.begin() + 368));
    Packet three = packet(kAudioPID, false, Bytes(stream.begin() + 368, stream.end()));
    ASSERT_TRUE(d.DecodePacket(one.data()));
    ASSERT_TRUE(d.DecodePacket(two.data()));
    ASSERT_TRUE(d.DecodePacket(three.data()));
    Bytes fixed(one.begin() + 4, one.end());
    fixed.insert(fixed.end(), two.begin() + 4, two.end());
    // Only the stream's own bytes are taken from the third packet, not its stuffing.
    fixed.insert(fixed.end(), three.begin() + 4, three.begin() + 4 + (stream.size() - 368));
    size_t at = 19, frames = 0;
    // Walks the rebuilt stream by the known lengths. The 200-byte frame runs from the second
    // packet into the third, so the decoder must also remember how much of a frame is left to
    // skip.
    for (unsigned length : {first, 30u, 200u, 10u}) {
      EXPECT_EQ(fixed[at], 0xFF);
      EXPECT_EQ(fixed[at + 1], 0xF9) << "frame " << frames;
      at += length;
      ++frames;
    }
    EXPECT_EQ(d.trackedAudioPID(), kAudioPID);
  }
}

TEST(TSStreamDecoder, ProgramAssociationTables) {
  TSStreamDecoder d;
  Packet eleven = pat(11);
  // A table of eleven programs is consumed as a valid packet but not stored, which leaves room for
  // the next PAT to be taken.
  EXPECT_TRUE(d.DecodePacket(eleven.data()));
  EXPECT_EQ(d.programTable(), nullptr);

  Packet two = pat(2);
  EXPECT_TRUE(d.DecodePacket(two.data()));
  ASSERT_NE(d.programTable(), nullptr);
  ASSERT_EQ(d.programTable()->programs.size(), 2u);
  EXPECT_EQ(d.programTable()->programs[1].pmtPID, kPMTPID + 1);

  Packet one = pat(1);
  EXPECT_TRUE(d.DecodePacket(one.data()));
  EXPECT_EQ(d.programTable()->programs.size(), 2u);  // later tables are not read

  Packet m = pmt();
  // The PMT arrives on program 1's PID, so its streams land in programs[0], in table order: video,
  // then audio.
  EXPECT_TRUE(d.DecodePacket(m.data()));
  ASSERT_EQ(d.programTable()->programs[0].streams.size(), 2u);
  EXPECT_EQ(d.programTable()->programs[0].streams[1].elementaryPID, kAudioPID);
  EXPECT_EQ(d.programTable()->programs[0].streams[1].streamType, 0x0F);

  // A PID that no table has named is refused, while the null PID 0x1FFF is accepted without being
  // announced.
  Packet unknown = packet(0x555, true, {});
  EXPECT_FALSE(d.DecodePacket(unknown.data()));
  Packet nullPacket = packet(0x1FFF, false, {});
  EXPECT_TRUE(d.DecodePacket(nullPacket.data()));
}

TEST(TSStreamDecoder, PacketWithoutSyncByteChangesNothing) {
  TSStreamDecoder d;
  Packet p = pat(1);
  // The rest of the packet is a good PAT, so the wrong first byte alone must cause the refusal.
  p[0] = 0x48;
  const Packet before = p;
  EXPECT_FALSE(d.DecodePacket(p.data()));
  EXPECT_EQ(p, before);
  EXPECT_EQ(d.programTable(), nullptr);
}

TEST(TSStreamDecoder, ZeroPrefixedUnit) {
  TSStreamDecoder d;
  Packet p = pat(1);
  // Four zero bytes come before the packet, so the sync byte sits at offset 4 of a 192-byte unit.
  std::array<uint8_t, 192> unit{};
  std::copy(p.begin(), p.end(), unit.begin() + 4);
  EXPECT_TRUE(d.DecodePacket(unit.data(), unit.size()));
  EXPECT_EQ(d.unitSize(), 192u);
  EXPECT_NE(d.programTable(), nullptr);
}

}  // namespace
}  // namespace kst
