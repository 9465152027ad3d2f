#include "engine/MPEG2TSEncoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "TransportStreamChecker.h"
#include "support/HeapInUse.h"
#include "support/WaitUntil.h"

namespace kst {
namespace {

using test::heapInUse;
using test::parseTS;
using test::TSPacket;

constexpr int64_t kStart = 1'000 * kNsPerSec;  // ManualClock's default start
constexpr int64_t kFrameNs = kNsPerSec / 30;

SharedBytes bytesOf(size_t size, uint8_t fill = 0xAB) {
  return SharedBytes::adopt(std::vector<uint8_t>(size, fill));
}

// A muxer on a manual clock whose session started at kStart.
struct Muxer {
  explicit Muxer(bool audio = false) : enc(audio, clock) { enc.setStartPlaybackTime(kStart); }

  void video(size_t size, int64_t captureTime, bool segment = false) {
    ASSERT_TRUE(enc.frameManager().pushVideoFrame(bytesOf(size), captureTime, captureTime - kStart,
                                                  segment, segment));
  }
  void audio(size_t size, int64_t captureTime) {
    ASSERT_TRUE(enc.frameManager().pushAudioDataChunk(bytesOf(size, 0xCD), captureTime,
                                                      captureTime - kStart));
  }
  // Everything written so far, taking every output buffer.
  std::vector<uint8_t> drain(bool produce = true) {
    if (produce) enc.produceAvailablePackets();
    std::vector<uint8_t> all;
    while (enc.requestDelivery(188)) {
      auto out = enc.deliverAvailableMPEG2TSData();
      if (!out) break;
      all.insert(all.end(), out->data.begin(), out->data.end());
    }
    return all;
  }

  ManualClock clock{kStart};
  MPEG2TSEncoder enc;
};

TEST(MPEG2TSEncoderTest, Crc32Mpeg2MatchesTheStandardCheckValues) {
  struct Row {
    std::vector<uint8_t> bytes;
    uint32_t crc;
  };
  const Row rows[] = {
      {{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x0376E6E7},  // CRC-32/MPEG-2 check value
      {{0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xF0, 0x00},
       0x2AB104B2},  // our PAT
      {{}, 0xFFFFFFFF},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(MPEG2TSEncoder::crc32Mpeg2(r.bytes.data(), r.bytes.size()), r.crc);
    EXPECT_EQ(test::referenceCrc32Mpeg2(r.bytes.data(), r.bytes.size()), r.crc);
  }
  // Continuing from an initial value equals one run over the whole.
  const uint8_t text[] = "123456789";
  EXPECT_EQ(MPEG2TSEncoder::crc32Mpeg2(text + 4, 5, MPEG2TSEncoder::crc32Mpeg2(text, 4)),
            0x0376E6E7u);
}

TEST(MPEG2TSEncoderTest, FreshStreamStartsWithTheTablesThenVideoWithPCRAndRandomAccess) {
  struct Row {
    bool audio;
    std::vector<uint8_t> pmt;  // section without CRC
  };
  const Row rows[] = {
      {false,
       {0x02, 0xB0, 0x12, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00, 0xF0, 0x00, 0x1B, 0xE1, 0x00,
        0xF0, 0x00}},
      {true, {0x02, 0xB0, 0x17, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00, 0xF0,
              0x00, 0x1B, 0xE1, 0x00, 0xF0, 0x00, 0x0F, 0xE1, 0x01, 0xF0, 0x00}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.audio ? "with audio" : "without audio");
    Muxer m(r.audio);
    m.video(1'000, kStart);
    if (r.audio) m.audio(300, kStart + kFrameNs);  // lets the video frame leave
    m.clock.advance(kNsPerSec);
    const auto packets = parseTS(m.drain());
    ASSERT_GE(packets.size(), 4u);

    const uint8_t sdtHeader[] = {0x47, 0x40, 0x11, 0x10, 0x00};
    EXPECT_EQ(0, std::memcmp(packets[0].raw.data(), sdtHeader, 5));
    const auto sdt = test::sectionOf(packets[0]);
    const std::string names(sdt.bytes.begin() + 19, sdt.bytes.begin() + 39);
    EXPECT_EQ(names, std::string("\x09Kestrovia\x09Service01"));
    const std::vector<uint8_t> sdtStart = {0x42, 0xF0, 0x28, 0x00, 0x01, 0xC1, 0x00,
                                           0x00, 0xFF, 0x01, 0xFF, 0x00, 0x01, 0xFC,
                                           0x80, 0x17, 0x48, 0x15, 0x01};
    EXPECT_EQ(std::vector<uint8_t>(sdt.bytes.begin(), sdt.bytes.begin() + 19), sdtStart);
    EXPECT_TRUE(sdt.crcOk);

    const uint8_t patPacket[] = {0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1,
                                 0x00, 0x00, 0x00, 0x01, 0xF0, 0x00, 0x2A, 0xB1, 0x04, 0xB2, 0xFF};
    EXPECT_EQ(0, std::memcmp(packets[1].raw.data(), patPacket, sizeof patPacket));

    EXPECT_EQ(packets[2].pid, 0x1000);
    const auto pmt = test::sectionOf(packets[2]);
    EXPECT_EQ(pmt.sectionLength, r.audio ? 23 : 18);
    EXPECT_EQ(std::vector<uint8_t>(pmt.bytes.begin(), pmt.bytes.end() - 4), r.pmt);
    EXPECT_TRUE(pmt.crcOk);

    const TSPacket& first = packets[3];
    EXPECT_EQ(first.pid, 0x100);
    EXPECT_TRUE(first.pusi);
    EXPECT_EQ(first.raw[3], 0x30);  // adaptation field + payload, continuity_counter 0
    EXPECT_EQ(first.afLength, 7);
    EXPECT_EQ(first.afFlags, 0x50);  // random_access_indicator, PCR_flag
    ASSERT_TRUE(first.pcr);
    EXPECT_EQ(*first.pcr, 27'000'000);  // written 1 s after the start: base 90,000, extension 0
    const auto pes = test::pesHeaderOf(first);
    EXPECT_EQ(pes.streamId, 0xE0);
    EXPECT_EQ(pes.pts, 36'000);  // pts 0 + 0.4 s
    EXPECT_EQ(pes.packetLength, 1'008);
  }
}

TEST(MPEG2TSEncoderTest, PESPacketLengthIsUnboundedForLargeFrames) {
  struct Row {
    size_t size;
    uint16_t length;
  };
  for (const Row r : {Row{70'000, 0}, Row{1'000, 1'008}, Row{65'527, 65'535}, Row{65'528, 0}}) {
    Muxer m;
    m.video(r.size, kStart);
    const auto packets = parseTS(m.drain());
    ASSERT_GE(packets.size(), 4u);
    EXPECT_EQ(test::pesHeaderOf(packets[3]).packetLength, r.length) << r.size;
    EXPECT_EQ(test::elementaryStreamOf(packets, 0x100).bytes.size(), r.size);
  }
}

TEST(MPEG2TSEncoderTest, APESThatWouldLeaveOneFreeByteMovesItsLastByteToAStuffedPacket) {
  // First packet: 184 − 8 (PCR field) − 14 (PES header) = 162 bytes; then 184 per packet.
  // 162 + 184 + 183 leaves one byte free in the third packet.
  Muxer m;
  m.video(162 + 184 + 183, kStart);
  const auto packets = parseTS(m.drain());
  ASSERT_EQ(packets.size(), 3u + 4u);
  const TSPacket& third = packets[5];
  EXPECT_EQ(third.afLength, 1);  // flags byte only: two bytes of adaptation field
  EXPECT_EQ(third.payload.size(), 182u);
  const TSPacket& last = packets[6];
  EXPECT_EQ(last.afLength, 182);
  EXPECT_EQ(last.afFlags, 0x00);
  for (size_t i = 6; i < 6 + 181; ++i) EXPECT_EQ(last.raw[i], 0xFF);
  EXPECT_EQ(last.payload.size(), 1u);
  EXPECT_EQ(test::elementaryStreamOf(packets, 0x100).bytes.size(), 162u + 184 + 183);
}

TEST(MPEG2TSEncoderTest, OutputBuffersHold2000PacketsAndAPullTakesTheWholeOldest) {
  Muxer m;
  m.video(162, kStart);                        // three tables and one video packet
  m.video(170 + 11 * 184, kStart + kFrameNs);  // twelve packets
  m.enc.produceAvailablePackets();
  EXPECT_EQ(m.enc.packetCount(), 16u);
  EXPECT_EQ(m.enc.bufferedBytes(), 3'008u);
  EXPECT_FALSE(m.enc.requestDelivery(3'009));
  ASSERT_TRUE(m.enc.requestDelivery(1'880));
  m.enc.produceAvailablePackets();  // paused while a delivery is requested
  auto out = m.enc.deliverAvailableMPEG2TSData();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->data.size(), 3'008u);
  EXPECT_EQ(out->earliestCaptureTime, kStart);
  EXPECT_EQ(out->latestVideoCaptureTime, kStart + kFrameNs);
  EXPECT_FALSE(m.enc.deliverAvailableMPEG2TSData());
  EXPECT_EQ(m.enc.bufferedBytes(), 0u);

  // 2,000 packets fill a buffer; the 2,001st opens the next.
  Muxer big;
  big.video(184 * 2'100, kStart);
  big.enc.produceAvailablePackets();
  ASSERT_TRUE(big.enc.requestDelivery(MPEG2TSEncoder::MAX_TS_OUTPUT_BUFFER_BYTES));
  auto whole = big.enc.deliverAvailableMPEG2TSData();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->data.size(), 376'000u);
  auto next = big.enc.deliverAvailableMPEG2TSData();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->data[0], 0x47);
  EXPECT_EQ(big.enc.packetCount() * 188, whole->data.size() + next->data.size());
}

// A live stream keeps what it took for readers that join: thousands of small
// outputs, each of which must cost its bytes, not a whole output buffer.
TEST(MPEG2TSEncoderTest, AKeptSmallOutputHoldsOnlyItsOwnBytes) {
  Muxer m;
  constexpr int kOutputs = 200;
  std::vector<SharedBytes> kept;
  kept.reserve(kOutputs);
  const size_t before = test::heapInUse();
  size_t bytes = 0;
  for (int i = 0; i < kOutputs; ++i) {
    m.video(170 + 9 * 184, kStart + i * kFrameNs);
    m.enc.produceAvailablePackets();
    ASSERT_TRUE(m.enc.requestDelivery(188));
    auto out = m.enc.deliverAvailableMPEG2TSData();
    ASSERT_TRUE(out);
    bytes += out->data.size();
    kept.push_back(std::move(out->data));
  }
  // 200 whole buffers would be 75 MB.
  EXPECT_LT(test::heapInUse(),
            before + bytes + 4 * MPEG2TSEncoder::MAX_TS_OUTPUT_BUFFER_BYTES + kOutputs * 1'024)
      << bytes << " bytes kept";
}

TEST(MPEG2TSEncoderTest, VideoWaitsForAudioOfTheSameTimeAndAudioLeavesBeforeLaterVideo) {
  Muxer m(true);
  m.video(100, kStart);  // the first video frame never waits
  m.video(100, kStart + 2 * kFrameNs);
  m.audio(100, kStart + kFrameNs);
  auto packets = parseTS(m.drain());
  std::vector<uint16_t> pids;
  for (size_t i = 3; i < packets.size(); ++i) pids.push_back(packets[i].pid);
  // The second frame waits: no audio of its time yet.
  EXPECT_EQ(pids, (std::vector<uint16_t>{0x100, 0x101}));

  m.audio(100, kStart + 3 * kFrameNs);
  packets = parseTS(m.drain());
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].pid,
            0x100);  // video up to the latest audio time; that audio waits for later video
  EXPECT_EQ(m.enc.frameManager().audioCount(), 1u);
  EXPECT_EQ(m.enc.earliestBufferedCaptureTime(), kStart + 3 * kFrameNs);
}

TEST(MPEG2TSEncoderTest, VideoStopsWaitingForAudioOnceItIsTenMsOld) {
  Muxer m(true);
  m.video(100, kStart);
  m.audio(100, kStart + 1);
  m.video(100, kStart + kFrameNs);
  m.clock.set(kStart + kFrameNs + MPEG2TSEncoder::kMaxVideoWaitForAudioNs);
  auto packets = parseTS(m.drain());
  EXPECT_EQ(test::elementaryStreamOf(packets, 0x100).pts.size(), 1u) << "still waiting";

  m.clock.advance(1);
  packets = parseTS(m.drain());
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].pid, 0x100);
  // Audio of an earlier time still goes first when it is there.
  m.video(100, kStart + 3 * kFrameNs);
  m.audio(100, kStart + 2 * kFrameNs);
  m.clock.set(kStart + 4 * kFrameNs);
  packets = parseTS(m.drain());
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].pid, 0x101);
  EXPECT_EQ(packets[1].pid, 0x100);
}

TEST(MPEG2TSEncoderTest, AnAudioPushLetsOutTheVideoThatWaitedForItButNeverWaitsForVideo) {
  Muxer m(true);
  // No video yet: the audio thread's packetising writes the tables and returns.
  m.audio(100, kStart);
  m.enc.produceAvailablePacketsWithoutWaiting();
  EXPECT_EQ(m.enc.packetCount(), 3u);
  EXPECT_FALSE(m.enc.busy());

  m.video(100, kStart + 1);
  m.enc.produceAvailablePacketsWithoutWaiting();  // the first frame is queued: it leaves
  m.video(100, kStart + kFrameNs);
  m.enc.produceAvailablePackets();
  auto packets = parseTS(m.drain(false));
  EXPECT_EQ(test::elementaryStreamOf(packets, 0x100).pts.size(), 1u);
  m.audio(100, kStart + kFrameNs);
  m.enc.produceAvailablePacketsWithoutWaiting();
  packets = parseTS(m.drain(false));
  EXPECT_EQ(test::elementaryStreamOf(packets, 0x100).pts.size(), 1u) << "the waiting frame left";
}

// PCRs on the live stream at most 100 ms apart (ISO/IEC 13818-1 2.7.2) however
// the frames fall, at most one per frame, and not on every frame when frames
// come evenly and often.
TEST(MPEG2TSEncoderTest, PCRsComeAtMost100msApart) {
  struct Row {
    const char* name;
    std::vector<int64_t> gapsMs;  // between video frames' writes, repeated
  };
  for (const Row& row :
       {Row{"30 fps", {33}}, Row{"25 fps", {40}}, Row{"jittered", {20, 46, 30, 37}},
        Row{"every second frame", {33, 67}}, Row{"60 fps", {17}}}) {
    SCOPED_TRACE(row.name);
    Muxer m;
    int64_t t = kStart;
    std::vector<uint8_t> ts;
    for (int i = 0; i < 120; ++i) {
      m.clock.set(t);
      m.video(2'000, t);
      const auto out = m.drain();
      ts.insert(ts.end(), out.begin(), out.end());
      t += row.gapsMs[size_t(i) % row.gapsMs.size()] * kNsPerMs;
    }
    const auto packets = parseTS(ts);
    int frames = 0;
    for (const auto& k : packets)
      if (k.pid == 0x100 && k.pusi) ++frames;
    const int pcrs = test::expectPCRSpacing(packets, 10);
    EXPECT_GT(pcrs, 10);
    EXPECT_LE(pcrs, frames);  // at most one per frame
    if (row.gapsMs.size() == 1 && row.gapsMs[0] <= 40) {
      EXPECT_LT(pcrs, frames) << "even frames need no PCR each";
    }
  }
}

TEST(MPEG2TSEncoderTest, AudioPESStartsWithRandomAccessAndPTSCarriesTheOffset) {
  Muxer m(true);
  m.video(100, kStart);
  m.audio(261, kStart + kNsPerSec);
  m.video(100, kStart + kNsPerSec + 1);
  const auto packets = parseTS(m.drain());
  ASSERT_EQ(packets.size(), 3u + 1 + 2);
  const TSPacket& a = packets[4];
  EXPECT_EQ(a.pid, 0x101);
  EXPECT_EQ(a.raw[3] & 0xF0, 0x30);
  EXPECT_EQ(a.afFlags, 0x40);
  EXPECT_EQ(test::pesHeaderOf(a).streamId, 0xC0);
  EXPECT_EQ(test::pesHeaderOf(a).pts, 90'000 + 36'000);
  EXPECT_EQ(test::pesHeaderOf(a).packetLength, 269);
  const TSPacket& rest = packets[5];  // 93 bytes left: 91 bytes of adaptation field
  EXPECT_EQ(rest.pid, 0x101);
  EXPECT_FALSE(rest.pusi);
  EXPECT_EQ(rest.afLength, 90);
  EXPECT_EQ(test::elementaryStreamOf(packets, 0x101).bytes.size(), 261u);
}

TEST(MPEG2TSEncoderTest, ResetStartsAgainWithTablesAndZeroCounters) {
  Muxer m;
  for (int i = 0; i < 40; ++i) m.video(1'500, kStart + i * kFrameNs);
  EXPECT_GT(m.drain().size(), 188u * 300);
  m.enc.resetStream();
  EXPECT_EQ(m.enc.packetCount(), 0u);
  m.video(500, kStart + 40 * kFrameNs);
  const auto packets = parseTS(m.drain());
  ASSERT_GE(packets.size(), 4u);
  const uint16_t pids[] = {0x11, 0x0, 0x1000, 0x100};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(packets[i].pid, pids[i]);
    EXPECT_EQ(packets[i].cc, 0);
  }
  EXPECT_TRUE(packets[3].pcr);
  EXPECT_TRUE(packets[3].randomAccess());
}

TEST(MPEG2TSEncoderTest, SegmentRunsFromItsFrameUpToTheNextSegmentFrame) {
  Muxer m(true);
  for (int i = 0; i < 6; ++i) {
    m.video(400, kStart + i * kFrameNs, i == 0 || i == 4);
    m.audio(200, kStart + i * kFrameNs + 1);
  }
  m.enc.produceHLSSegment();
  auto first = parseTS(m.drain(false));
  EXPECT_EQ(test::elementaryStreamOf(first, 0x100).pts.size(), 4u);  // frames 0..3
  EXPECT_EQ(m.enc.frameManager().videoCount(), 2u);
  EXPECT_TRUE(m.enc.frameManager().frontVideoIsNewHLSSegment());

  // The next segment begins afresh at the boundary frame (and waits for the one after).
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    m.video(400, kStart + 8 * kFrameNs, true);
    m.audio(200, kStart + 8 * kFrameNs + 1);
  });
  m.enc.produceHLSSegment();
  later.join();
  auto second = parseTS(m.drain(false));
  ASSERT_GE(second.size(), 4u);
  EXPECT_EQ(second[0].pid, 0x11);
  EXPECT_EQ(second[3].pid, 0x100);
  EXPECT_EQ(second[3].cc, 0);
  EXPECT_TRUE(second[3].randomAccess());
  EXPECT_EQ(test::pesHeaderOf(second[3]).pts, (9 * 4 * kFrameNs + 3'600'000'000LL) / 100'000);
  EXPECT_EQ(test::elementaryStreamOf(second, 0x100).pts.size(), 2u);  // frames 4 and 5
}

// A packetiser waiting for the stream's first frame is woken, not polling:
// by the push, which it then writes, or by termination.
TEST(MPEG2TSEncoderTest, APacketiserWaitingForTheFirstFrameEndsOnThePushOrTheTermination) {
  for (const bool push : {true, false}) {
    SCOPED_TRACE(push ? "push" : "terminate");
    Muxer m;
    std::atomic<bool> returned{false};
    std::thread pull([&] {
      m.enc.produceAvailablePackets();
      returned = true;
    });
    // Once the thread is inside, it stays there until the push or the termination.
    EXPECT_TRUE(test::waitUntil([&] { return m.enc.busy(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned);
    EXPECT_TRUE(m.enc.busy());
    if (push)
      m.video(100, kStart);
    else
      m.enc.terminate();
    pull.join();
    EXPECT_FALSE(m.enc.busy());
    if (push) {
      EXPECT_EQ(m.enc.packetCount(), 4u);  // SDT, PAT, PMT and the frame
    } else {
      EXPECT_FALSE(m.enc.requestDelivery(188));
      EXPECT_FALSE(m.enc.frameManager().pushVideoFrame(bytesOf(10), kStart, 0, false, true));
    }
  }
}

TEST(MPEG2TSEncoderTest, NothingIsPacketisedBeforeTheStreamClockIsSet) {
  ManualClock clock;
  MPEG2TSEncoder enc(false, clock);
  enc.frameManager().pushVideoFrame(bytesOf(100), kStart, 0, false, true);
  enc.produceAvailablePackets();
  EXPECT_EQ(enc.packetCount(), 0u);
  EXPECT_EQ(enc.bufferedBytes(), 100u);
  EXPECT_EQ(enc.earliestBufferedCaptureTime(), kStart);
}

TEST(MPEG2TSEncoderTest, APromptFrameFillsWhatTheStreamAheadLacksOfThePullMinimum) {
  struct Row {
    size_t minimum;
    size_t aheadFrame;  // a frame written and left untaken before (0: none)
    size_t frameBytes;  // what the next frame should have
  };
  // A fresh stream has nothing ahead (its three tables come with the frame);
  // one of four packets ahead leaves six to fill; nine ahead leave nothing.
  for (const Row r : {Row{0, 0, 0}, Row{1'880, 0, 9 * 184 + 1}, Row{1'880, 100, 5 * 184 + 1},
                      Row{1'880, 1'000, 0}}) {
    Muxer m;
    m.enc.setPromptDeliveryMinimum(r.minimum);
    if (r.aheadFrame > 0) {
      m.video(r.aheadFrame, kStart);
      m.enc.produceAvailablePackets();
      ASSERT_FALSE(m.enc.requestDelivery(1'880));
    }
    EXPECT_EQ(m.enc.promptDeliveryFrameBytes(), r.frameBytes) << r.minimum << " " << r.aheadFrame;
    if (r.frameBytes == 0) continue;
    // A frame of that size brings the stream to the minimum: a pull takes it at once.
    m.video(r.frameBytes, kStart + kFrameNs);
    m.enc.produceAvailablePackets();
    EXPECT_TRUE(m.enc.requestDelivery(r.minimum)) << r.aheadFrame;
  }
}

TEST(MPEG2TSEncoderTest, NullPacketsAreWholeAndPayloadOnly) {
  std::vector<uint8_t> buf(188 * 3 + 100, 0);
  EXPECT_EQ(MPEG2TSEncoder::fillWithNullPackets(buf.data(), buf.size()), 3u);
  for (const auto& k : parseTS(std::vector<uint8_t>(buf.begin(), buf.begin() + 188 * 3))) {
    EXPECT_EQ(k.pid, 0x1FFF);
    EXPECT_EQ(k.raw[3], 0x10);
    for (uint8_t b : k.payload) EXPECT_EQ(b, 0xFF);
  }
  EXPECT_EQ(buf[188 * 3], 0);  // the tail that holds no whole packet is untouched
}

TEST(FrameManagerTest, BoundsDropTheNewestAndVideoResumesAtAKeyFrame) {
  FrameManager fm;
  const uint64_t bound = FrameManager::kMaxQueuedVideoBytes;
  ASSERT_TRUE(fm.pushVideoFrame(bytesOf(bound - 10), 1, 0, false, true));
  struct Row {
    size_t size;
    bool key;
    bool popFirst;
    bool accepted;
  };
  const Row rows[] = {
      {10, false, false, true},  // exactly at the bound
      {1, false, false, false},  // over it: dropped, now waiting for a key frame
      {1, false, true, false},   // room again, but not a key frame
      {1, true, false, true},    // the key frame resumes the queue
      {1, false, false, true},
  };
  for (const auto& r : rows) {
    if (r.popFirst) {
      ASSERT_TRUE(fm.popVideoFrame());
    }
    EXPECT_EQ(fm.pushVideoFrame(bytesOf(r.size), 2, 0, false, r.key), r.accepted)
        << r.size << r.key;
  }
  EXPECT_EQ(fm.droppedVideoFrames(), 2u);
  EXPECT_EQ(fm.bufferedVideoBytes(), 10u + 1 + 1);

  ASSERT_TRUE(fm.pushAudioDataChunk(bytesOf(FrameManager::kMaxQueuedAudioBytes), 5, 0));
  EXPECT_FALSE(fm.pushAudioDataChunk(bytesOf(1), 6, 0));
  ASSERT_TRUE(fm.popAudioDataChunk());
  EXPECT_TRUE(fm.pushAudioDataChunk(bytesOf(1), 7, 0));
  EXPECT_EQ(fm.frontAudioCaptureTime(), 7);

  fm.terminate();
  EXPECT_FALSE(fm.popVideoFrame());
  EXPECT_EQ(fm.videoCount(), 0u);
  EXPECT_EQ(fm.bufferedVideoBytes() + fm.bufferedAudioBytes(), 0u);
  EXPECT_FALSE(fm.pushAudioDataChunk(bytesOf(1), 8, 0));
}

}  // namespace
}  // namespace kst
