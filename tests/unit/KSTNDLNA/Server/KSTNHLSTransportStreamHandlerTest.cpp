/*
 * Runs MPEG transport streams through the HLS stream handler and checks the 192-byte units it
 * hands back, each one 188-byte packet behind four zero bytes. Real segments are made with ffmpeg,
 * written to the handler in uneven pieces and read back whole. The units then go to ffmpeg or
 * ffprobe as a file, or are stripped to plain packets so the audio can be counted before and
 * after. Each case builds a handler of its own, because unread output and a partial packet stay in
 * it between writes.
 */
#include "KSTNDLNA/Server/KSTNHLSTransportStreamHandler.h"

#include <gtest/gtest.h>

#include "support/Commands.h"
#include "support/TestEnvironment.h"
#include "unit/engine/TransportStreamChecker.h"

namespace kst {
namespace {

using test::runCommand;
using test::runShell;
using test::shellQuote;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

constexpr size_t kUnit = KSTNHLSTransportStreamHandler::kUnitSize;

// Our 192-byte units as plain 188-byte packets, for the checker.
Bytes stripUnits(const Bytes& units) {
  Bytes ts;
  // A tail shorter than a unit is dropped: 400 bytes give two packets (376 bytes), and the last 16
  // are ignored.
  for (size_t at = 0; at + kUnit <= units.size(); at += kUnit)
    ts.insert(ts.end(), units.begin() + static_cast<ptrdiff_t>(at + 4),
              units.begin() + static_cast<ptrdiff_t>(at + kUnit));
  return ts;
}

// A short H.264 + AAC transport stream as an HLS origin would serve it.
fs::path makeSegment(const fs::path& dir, const std::string& name, int seconds) {
  const fs::path file = dir / name;
  // Both inputs are generated by lavfi, so no sample file is needed. With "-v error" and stderr
  // joined to stdout, r.output holds just the error text that the check below prints.
  const auto r = runShell(
      "ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i "
      "sine=frequency=440 -t " +
      std::to_string(seconds) + " -c:v libx264 -preset ultrafast -c:a aac -f mpegts -y " +
      shellQuote(file.string()) + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.output;
  return file;
}

// The audio PES packets of `pid` and the ADTS frames in them.
struct AudioCheck {
  // pes counts packets long enough to have a full header. adtsLost rises by at most one per PES
  // packet, since the scan gives up on a packet at its first bad sync.
  int pes = 0, pesWithDTS = 0, adts = 0, adtsMpeg4 = 0, adtsLost = 0;
};

AudioCheck checkAudio(const Bytes& ts, unsigned pid) {
  std::vector<Bytes> pes;
  for (const auto& k : test::parseTS(ts)) {
    // The low bit of the adaptation field control says that a payload is present; packets with an
    // adaptation field alone carry no PES bytes.
    if (k.pid != pid || !(k.afc & 0x1)) continue;
    if (k.pusi) pes.emplace_back();
    // Payload seen before the first unit start belongs to a PES packet whose header was missed, so
    // it is left out.
    if (!pes.empty()) pes.back().insert(pes.back().end(), k.payload.begin(), k.payload.end());
  }
  AudioCheck check;
  for (const Bytes& b : pes) {
    if (b.size() < 9) continue;
    ++check.pes;
    // The top two bits of byte 7 flag the time stamps: 10 is a PTS alone, 11 a PTS and a DTS.
    if ((b[7] & 0xC0) == 0xC0) ++check.pesWithDTS;
    // Byte 8 is the length of the optional header fields after the nine fixed bytes. With a PTS
    // alone it is at least 5, which puts the first ADTS frame at 14 or later.
    size_t at = 9 + b[8];
    while (at + 7 <= b.size()) {
      if (b[at] != 0xFF || (b[at + 1] & 0xF0) != 0xF0) {
        ++check.adtsLost;
        break;
      }
      ++check.adts;
      // The ID bit is 0 for MPEG-4 and 1 for MPEG-2.
      if (!(b[at + 1] & 0x08)) ++check.adtsMpeg4;
      // The frame length is 13 bits over three bytes and includes the header: low bits 0, then
      // 0x2E and 0x60, give 46 * 8 + 3 = 371.
      const size_t length = (b[at + 3] & 3) << 11 | b[at + 4] << 3 | b[at + 5] >> 5;
      // A length below the header's own seven bytes is invalid, and a zero would keep the loop at
      // the same place for ever.
      if (length < 7) break;
      at += length;
    }
  }
  return check;
}

unsigned audioPID(const fs::path& file) {
  const auto r =
      runShell("ffprobe -v error -select_streams a:0 -show_entries stream=id -of csv=p=0 " +
               shellQuote(file.string()));
  // ffprobe prints the id in hexadecimal, such as 0x101, and base 16 accepts the prefix. Output
  // without a number makes stoul throw, which fails the test.
  return static_cast<unsigned>(std::stoul(r.output, nullptr, 16));
}

std::string decodeErrors(const fs::path& file) {
  return runShell("ffmpeg -nostdin -v error -i " + shellQuote(file.string()) + " -f null - 2>&1")
      .output;
}

Bytes readAll(KSTNHLSTransportStreamHandler& handler) {
  return handler.readDataWithLength(handler.dataAvailable());
}

TEST(KSTNHLSTransportStreamHandler, FixesRealStreamFromFFmpeg) {
  const fs::path dir = test::freshDirectory("ts_handler_real");
  const fs::path in = makeSegment(dir, "in.ts", 3);
  const Bytes ts = test::readFile(in);
  ASSERT_EQ(ts.size() % 188, 0u);
  const unsigned pid = audioPID(in);
  const AudioCheck before = checkAudio(ts, pid);
  // Keeps the comparisons below from passing on an empty stream; three seconds of 1024-sample
  // frames at 44.1 kHz are about 129.
  ASSERT_GT(before.adts, 50);
  ASSERT_EQ(before.adtsMpeg4, before.adts);  // ffmpeg writes ID = 0

  KSTNHLSTransportStreamHandler handler;
  // Odd piece sizes so packets and ADTS headers straddle writes.
  for (size_t at = 0; at < ts.size(); at += 1000)
    handler.writeData({ts.data() + at, std::min<size_t>(1000, ts.size() - at)});
  EXPECT_TRUE(handler.inputBuffer().empty());
  const Bytes out = readAll(handler);
  ASSERT_EQ(out.size(), ts.size() / 188 * kUnit);
  for (size_t at = 0; at < out.size(); at += kUnit)
    ASSERT_TRUE(out[at] == 0 && out[at + 1] == 0 && out[at + 2] == 0 && out[at + 3] == 0 &&
                out[at + 4] == 0x47);

  const AudioCheck after = checkAudio(stripUnits(out), pid);
  EXPECT_EQ(after.adts, before.adts);
  EXPECT_EQ(after.adtsMpeg4, 0);
  EXPECT_EQ(after.adtsLost, 0);
  EXPECT_EQ(after.pesWithDTS, 0);

  const fs::path fixed = dir / "fixed.ts";
  // The units are written with their four-byte prefixes; ffmpeg recognises 192-byte packets by
  // itself.
  test::writeFile(fixed, out);
  EXPECT_EQ(decodeErrors(fixed), "");
}

TEST(KSTNHLSTransportStreamHandler, FourHundredBytesInFourWrites) {
  const fs::path dir = test::freshDirectory("ts_handler_400");
  const Bytes ts = test::readFile(makeSegment(dir, "in.ts", 1));
  ASSERT_GE(ts.size(), 600u);
  KSTNHLSTransportStreamHandler handler;
  for (size_t at = 0; at < 400; at += 100) handler.writeData({ts.data() + at, 100});
  EXPECT_EQ(handler.dataAvailable(), 2 * kUnit);
  // 400 = 2 * 188 + 24: two packets are out, and the start of the third waits for more input.
  EXPECT_EQ(handler.inputBuffer().size(), 24u);
  const Bytes out = readAll(handler);
  ASSERT_EQ(out.size(), 2 * kUnit);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), Bytes(4, 0));
  EXPECT_EQ(Bytes(out.begin() + kUnit, out.begin() + kUnit + 4), Bytes(4, 0));
  EXPECT_TRUE(handler.readDataWithLength(1).empty());
}

TEST(KSTNHLSTransportStreamHandler, ResynchronisesAfterShortSegmentAndGarbage) {
  const fs::path dir = test::freshDirectory("ts_handler_resync");
  const Bytes first = test::readFile(makeSegment(dir, "a.ts", 2));
  const Bytes second = test::readFile(makeSegment(dir, "b.ts", 2));
  struct Case {
    const char* name;
    Bytes between;  // what follows the first segment, cut 100 bytes short
  } cases[] = {
      {"short segment", {}},
      {"short segment and garbage with sync bytes", Bytes{0x47, 0x00, 0x47, 0x12, 0x47}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KSTNHLSTransportStreamHandler handler;
    handler.writeData({first.data(), first.size() - 100});
    handler.writeData(c.between);
    handler.writeData(second);
    const Bytes out = readAll(handler);
    // The cut leaves 88 bytes of the first segment's last packet, which cannot be completed and is
    // lost. All packets of the second segment must survive, so a stray 0x47 in the garbage must
    // not be taken for a packet start.
    const size_t packets = (first.size() / 188 - 1) + second.size() / 188;
    EXPECT_EQ(out.size(), packets * kUnit);
    for (size_t at = 0; at < out.size(); at += kUnit) ASSERT_EQ(out[at + 4], 0x47) << at;
    const fs::path fixed = dir / "fixed.ts";
    test::writeFile(fixed, out);
    const auto probe = runShell(
        "ffprobe -v error -count_packets -show_entries stream=codec_type "
        "-of csv=p=0 " +
        shellQuote(fixed.string()) + " 2>&1");
    EXPECT_EQ(probe.status, 0);
    EXPECT_NE(probe.output.find("video\naudio\n"), std::string::npos) << probe.output;
  }
}

TEST(KSTNHLSTransportStreamHandler, RetainsAboutTwoAndAHalfMiBForAReset) {
  KSTNHLSTransportStreamHandler handler;
  // A null packet: PID 0x1FFF, payload only, filled with 0xFF.
  Bytes nullPacket(188, 0xFF);
  nullPacket[0] = 0x47;
  nullPacket[1] = 0x1F;
  nullPacket[2] = 0xFF;
  nullPacket[3] = 0x10;
  Bytes input;
  for (int i = 0; i < 20000; ++i) input.insert(input.end(), nullPacket.begin(), nullPacket.end());
  handler.writeData(input);
  const size_t total = 20000 * kUnit;
  ASSERT_EQ(handler.dataAvailable(), total);
  // A read is all or nothing: one byte more than is available yields an empty result, and the data
  // stays.
  EXPECT_TRUE(handler.readDataWithLength(total + 1).empty());
  size_t read = 0;
  // The total is 3,840,000 bytes, so 58 reads take 3,801,088 and leave 38,912.
  while (handler.dataAvailable() >= 65536) {
    ASSERT_EQ(handler.readDataWithLength(65536).size(), 65536u);
    read += 65536;
  }
  ASSERT_GT(read, KSTNHLSTransportStreamHandler::kRetainedBytes);
  handler.resetConnection();
  // What the reset made readable again, without the bytes that had not been read yet.
  const size_t back = handler.dataAvailable() - (total - read);
  EXPECT_LE(back, KSTNHLSTransportStreamHandler::kRetainedBytes);
  EXPECT_GT(back, KSTNHLSTransportStreamHandler::kRetainedBytes - 65536);
  // Reads of 65,536 bytes end mid-unit, yet a reset starts on a whole unit.
  const Bytes first = handler.readDataWithLength(kUnit);
  ASSERT_EQ(first.size(), kUnit);
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 6), Bytes({0, 0, 0, 0, 0x47, 0x1F}));

  handler.clearData();
  EXPECT_EQ(handler.dataAvailable(), 0u);
  EXPECT_TRUE(handler.inputBuffer().empty());
}

}  // namespace
}  // namespace kst
