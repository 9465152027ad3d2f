#include "engine/MPEG2TSDataProvider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "TransportStreamChecker.h"
#include "support/WaitUntil.h"

namespace kst {
namespace {

constexpr int64_t kStart = 1'000 * kNsPerSec;
constexpr int64_t kFrameNs = kNsPerSec / 30;
constexpr auto kPromptly = std::chrono::seconds(5);  // real time, only against a hang

// A provider on a manual clock whose session started at kStart, video only so
// that frames leave without waiting for audio.
struct Session {
  explicit Session(std::string alias = "SamsungTV")
      : provider(MPEG2TSDataProvider::Environment{[alias] { return alias; }, &clock, false}),
        enc(provider.mpeg2tsEncoder()) {
    enc->setStartPlaybackTime(kStart);
  }
  // A frame of one packet (162 bytes under a PCR, else 170), tagged with its index.
  void onePacketFrame(uint32_t index, int64_t captureTime, bool produce = true) {
    std::vector<uint8_t> b(index == 0 ? 162 : 170, 0xEE);
    std::memcpy(b.data(), &index, 4);
    enc->frameManager().pushVideoFrame(SharedBytes::adopt(std::move(b)), captureTime,
                                       captureTime - kStart, false, index == 0);
    if (produce) enc->produceAvailablePackets();
  }
  void frame(size_t size, int64_t captureTime, bool segment = false) {
    enc->frameManager().pushVideoFrame(SharedBytes::adopt(std::vector<uint8_t>(size, 0x11)),
                                       captureTime, captureTime - kStart, segment, segment);
  }

  ManualClock clock{kStart};
  MPEG2TSDataProvider provider;
  std::shared_ptr<MPEG2TSEncoder> enc;
};

TEST(MPEG2TSDataProviderTest, NullPacketsComeInWholePackets) {
  struct Row {
    uint64_t size;
    size_t packets;
  };
  for (const Row r : {Row{18'800, 100}, Row{1'000, 5}, Row{187, 0}, Row{0, 0}}) {
    const auto data = MPEG2TSDataProvider::nullTSPacketsOfSize(r.size);
    ASSERT_TRUE(data);
    ASSERT_EQ(data->size(), r.packets * 188);
    for (const auto& k : test::parseTS(data->toVector())) EXPECT_EQ(k.pid, 0x1FFF);
  }
}

TEST(MPEG2TSDataProviderTest, LivePullsAnswerWholePacketsAndKeepTheRestForTheNext) {
  Session s;
  for (uint32_t i = 0; i < 20; ++i) s.onePacketFrame(i, kStart + i * kFrameNs, false);
  // The first pull packetises itself; it takes the whole oldest buffer (23 packets).
  struct Row {
    uint64_t max;
    size_t answered;
  };
  const Row rows[] = {{1'000, 940}, {100, 0}, {188, 188}, {10'000, 23 * 188 - 940 - 188}};
  std::vector<uint8_t> all;
  for (const auto& r : rows) {
    const auto data = s.provider.tsDataOfMaxLength(r.max);
    ASSERT_TRUE(data) << r.max;
    EXPECT_EQ(data->size(), r.answered) << r.max;
    all.insert(all.end(), data->begin(), data->end());
    if (&r == &rows[0]) {
      // Pulls from the leftover do not touch the muxer: a new frame stays queued.
      s.onePacketFrame(20, kStart + 20 * kFrameNs, false);
      EXPECT_EQ(s.provider.bufferedBytes(), 23u * 188 - 940 + 170);
    }
  }
  EXPECT_EQ(s.enc->packetCount(), 23u);
  const auto packets = test::parseTS(all);
  ASSERT_EQ(packets.size(), 23u);
  EXPECT_EQ(packets[0].pid, 0x11);
  test::expectContinuity(packets);
  EXPECT_EQ(s.provider.bufferedBytes(), 170u);  // the queued frame only
}

TEST(MPEG2TSDataProviderTest, FirstLivePullWaitsForTenPackets) {
  Session s;
  auto pull = std::async(std::launch::async, [&] { return s.provider.tsDataOfMaxLength(100'000); });
  s.onePacketFrame(0, kStart, false);
  for (uint32_t i = 1; i < 6; ++i) s.onePacketFrame(i, kStart + i * kFrameNs, false);
  // Three tables and six frames: nine packets, one short of the minimum. The
  // pull's thread may start late: it is waiting once the provider delivers.
  EXPECT_TRUE(test::waitUntil([&] { return s.provider.isDelivering(); }, 60 * kNsPerSec));
  EXPECT_EQ(pull.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // A second live pull waits its turn: answered with nothing, its reader
  // would get NULL packets instead of the stream.
  auto second =
      std::async(std::launch::async, [&] { return s.provider.tsDataOfMaxLength(100'000); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  s.onePacketFrame(6, kStart + 6 * kFrameNs, false);
  ASSERT_EQ(pull.wait_for(kPromptly), std::future_status::ready);
  const auto data = pull.get();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->size(), 1'880u);
  for (uint32_t i = 7; i < 20; ++i) s.onePacketFrame(i, kStart + i * kFrameNs, false);
  ASSERT_EQ(second.wait_for(kPromptly), std::future_status::ready);
  const auto next = second.get();
  ASSERT_TRUE(next);
  EXPECT_GE(next->size(), 1'880u);
  EXPECT_FALSE(s.provider.isDelivering());
}

TEST(MPEG2TSDataProviderTest, PastTheStartLivePullsHaveSmallFramesPaddedToTheirMinimum) {
  Session s;
  // During the first 1.5 s of stream the first pulls gather ten packets as they come.
  for (uint32_t i = 0; i < 49; ++i) s.frame(2'000, kStart + i * kFrameNs);
  ASSERT_TRUE(s.provider.tsDataOfMaxLength(1'000'000));
  EXPECT_EQ(s.enc->promptDeliveryFrameBytes(), 0u);
  // 1.6 s taken: the next pull asks for frames that reach its minimum alone.
  auto pull = std::async(std::launch::async, [&] { return s.provider.tsDataOfMaxLength(100'000); });
  test::waitUntil([&] { return s.enc->promptDeliveryFrameBytes() != 0; }, 5 * kNsPerSec);
  const size_t wanted = s.enc->promptDeliveryFrameBytes();
  EXPECT_GT(wanted, 1'000u);
  s.frame(wanted, kStart + 49 * kFrameNs);
  s.enc->produceAvailablePackets();
  ASSERT_EQ(pull.wait_for(kPromptly), std::future_status::ready);
  const auto data = pull.get();
  ASSERT_TRUE(data);
  EXPECT_GE(data->size(), 1'880u);
  EXPECT_EQ(s.provider.bufferedBytes(), 0u);  // the whole frame left with it
}

TEST(MPEG2TSDataProviderTest, AFrameHeldForAudioLeavesAtItsReleaseTimeWithoutAnotherPush) {
  // With sound on, video waits briefly for audio of its time. Nothing is
  // pushed while it waits: the pull packetises again when the wait is over.
  ManualClock clock{kStart};
  MPEG2TSDataProvider provider(
      MPEG2TSDataProvider::Environment{[] { return std::string("SamsungTV"); }, &clock, true});
  auto enc = provider.mpeg2tsEncoder();
  enc->setStartPlaybackTime(kStart);
  // The stream's first frame leaves at once (every stream starts with video)...
  enc->frameManager().pushVideoFrame(SharedBytes::adopt(std::vector<uint8_t>(100, 0x11)), kStart, 0,
                                     false, true);
  enc->produceAvailablePackets();
  // ...the next one waits for audio.
  enc->frameManager().pushVideoFrame(SharedBytes::adopt(std::vector<uint8_t>(188 * 20, 0x22)),
                                     kStart + kFrameNs, kFrameNs, false, false);
  clock.set(kStart + kFrameNs + 5 * kNsPerMs);
  auto pull = std::async(std::launch::async, [&] { return provider.tsDataOfMaxLength(100'000); });
  // The pull's thread may start late: the frame is held once it has packetised.
  const bool held = test::waitUntil([&] { return enc->videoReleaseTime() != 0; }, 60 * kNsPerSec);
  if (!held) provider.stopOperation();  // the pull ends, rather than the test hanging on it
  ASSERT_TRUE(held);
  EXPECT_EQ(pull.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.set(enc->videoReleaseTime());
  ASSERT_EQ(pull.wait_for(kPromptly), std::future_status::ready);
  const auto data = pull.get();
  ASSERT_TRUE(data);
  EXPECT_GE(data->size(), 1'880u);
  EXPECT_EQ(enc->videoReleaseTime(), 0);
}

TEST(MPEG2TSDataProviderTest, AJoiningReaderDropsOnlyABacklogNobodyTook) {
  struct Row {
    int64_t ageNs;  // of the oldest untaken frame when the reader joins
    bool dropped;
  };
  for (const Row r : {Row{500 * kNsPerMs, false}, Row{2 * kNsPerSec, true}}) {
    SCOPED_TRACE(r.ageNs);
    Session s;
    for (uint32_t i = 0; i < 30; ++i) s.onePacketFrame(i, kStart + i * kFrameNs);
    // A pull took part of it: the rest waits as the leftover.
    ASSERT_TRUE(s.provider.tsDataOfMaxLength(188 * 5));
    const uint64_t before = s.provider.bufferedBytes();
    ASSERT_GT(before, 0u);
    s.clock.set(kStart + r.ageNs);
    EXPECT_EQ(s.provider.dropStaleBacklog(kNsPerSec), r.dropped);
    EXPECT_EQ(s.provider.bufferedBytes(), r.dropped ? 0u : before);
    if (!r.dropped) continue;
    // The stream goes on at a key frame: frames that may refer to dropped ones are refused.
    EXPECT_FALSE(s.enc->frameManager().pushVideoFrame(
        SharedBytes::adopt(std::vector<uint8_t>(170, 0x33)), s.clock.nowNs(),
        s.clock.nowNs() - kStart, false, false));
    for (uint32_t i = 0; i < 12; ++i) {
      const int64_t at = s.clock.nowNs() + i * kFrameNs;
      std::vector<uint8_t> b(170, 0x44);
      ASSERT_TRUE(s.enc->frameManager().pushVideoFrame(SharedBytes::adopt(std::move(b)), at,
                                                       at - kStart, false, i == 0));
    }
    const auto next = s.provider.tsDataOfMaxLength(100'000);
    ASSERT_TRUE(next);
    for (const auto& p : test::parseTS(next->toVector())) {
      if (p.pid == 0x100) {
        EXPECT_EQ(p.payload.back(), 0x44);
      }
    }
  }
}

TEST(MPEG2TSDataProviderTest, SonyTVGetsNoByteEarlierThanOneSecondAfterItsCapture) {
  for (const char* alias : {"SonyTV", "SamsungTV"}) {
    SCOPED_TRACE(alias);
    Session s(alias);
    for (uint32_t i = 0; i < 10; ++i) s.onePacketFrame(i, kStart + i * kFrameNs, false);
    s.clock.set(kStart + 200 * kNsPerMs);
    auto pull =
        std::async(std::launch::async, [&] { return s.provider.tsDataOfMaxLength(188 * 5); });
    if (std::string(alias) == "SonyTV") {
      EXPECT_EQ(pull.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
      s.clock.set(kStart + kNsPerSec - 1);
      EXPECT_EQ(pull.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
      s.clock.set(kStart + kNsPerSec);
    }
    ASSERT_EQ(pull.wait_for(kPromptly), std::future_status::ready);
    EXPECT_EQ(pull.get()->size(), 940u);

    // The leftover has the same age: a Sony TV waits for it too, unless stopped.
    if (std::string(alias) == "SonyTV") {
      s.clock.set(kStart + 500 * kNsPerMs);
      auto next = std::async(std::launch::async, [&] { return s.provider.tsDataOfMaxLength(188); });
      EXPECT_EQ(next.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
      s.provider.stopOperation();
      ASSERT_EQ(next.wait_for(kPromptly), std::future_status::ready);
      EXPECT_FALSE(next.get());
    }
  }
}

TEST(MPEG2TSDataProviderTest, BufferPullWaitsForWholeBuffersAndReportsTheStartTime) {
  Session s;
  // 2,100 one-packet frames fill one 376,000-byte buffer and start the next.
  for (uint32_t i = 0; i < 2'100; ++i) s.onePacketFrame(i, kStart + i * kFrameNs, false);
  std::vector<uint8_t> out(500'000, 0);
  int64_t start = -1;
  EXPECT_EQ(s.provider.deliverTSDataTo(out.data(), 500'000, &start), 376'000u);
  EXPECT_EQ(start, kStart);
  EXPECT_EQ(test::parseTS(std::vector<uint8_t>(out.begin(), out.begin() + 376'000)).size(), 2'000u);

  // With the tables (SDT every 500 packets, PAT and PMT every 100) the 2,100
  // frames make 2,149 packets; the first buffer holds 1,956 frames.
  EXPECT_EQ(s.enc->packetCount(), 2'149u);
  // 1,000 bytes: five packets, the rest of that buffer becomes the leftover.
  EXPECT_EQ(s.provider.deliverTSDataTo(out.data(), 1'000, &start), 940u);
  EXPECT_EQ(start, kStart + 1'956 * kFrameNs);  // first frame of the second buffer
  EXPECT_EQ(s.provider.deliverTSDataTo(out.data(), 188, nullptr), 188u);
  EXPECT_EQ(s.provider.bufferedBytes(), (149u - 6) * 188);
  EXPECT_EQ(s.provider.deliverTSDataTo(nullptr, 188, nullptr), 0u);
}

TEST(MPEG2TSDataProviderTest, SegmentReportsItsVideoDurationPlusOneFrame) {
  Session s;
  // Frames 0..57 span 1.9 s; frame 58 starts the next segment.
  for (int i = 0; i <= 58; ++i) s.frame(500, kStart + i * kFrameNs, i == 0 || i == 58);
  double duration = 99;
  const auto segment = s.provider.tsDataSegmentOfDuration(duration);
  ASSERT_TRUE(segment);
  EXPECT_NEAR(duration, 57.0 * kFrameNs / kNsPerSec + 1.0 / 30, 1e-9);
  EXPECT_NEAR(duration, 1.9 + 1.0 / 30, 1e-6);
  const auto packets = test::parseTS(segment->toVector());
  EXPECT_EQ(packets[0].pid, 0x11);
  EXPECT_EQ(test::elementaryStreamOf(packets, 0x100).pts.size(), 58u);
  EXPECT_EQ(s.enc->frameManager().videoCount(), 1u);
}

TEST(MPEG2TSDataProviderTest, AfterTheStopEveryPullAnswersNothingAtOnce) {
  Session s;
  for (uint32_t i = 0; i < 12; ++i) s.onePacketFrame(i, kStart + i * kFrameNs, false);
  ASSERT_EQ(s.provider.tsDataOfMaxLength(376)->size(), 376u);  // leaves a leftover
  const uint64_t leftover = 15 * 188 - 376;
  std::vector<std::shared_ptr<MPEG2TSEncoder>> told;
  auto subscription = s.provider.mpeg2tsEncoderProperty().observe(
      [&](const std::shared_ptr<MPEG2TSEncoder>& now, const std::shared_ptr<MPEG2TSEncoder>&) {
        told.push_back(now);
      });
  std::weak_ptr<MPEG2TSEncoder> weak = s.enc;
  s.enc.reset();

  s.provider.stopOperation();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], nullptr);
  EXPECT_TRUE(weak.expired()) << "the muxer is destroyed";
  EXPECT_FALSE(s.provider.mpeg2tsEncoder());
  EXPECT_FALSE(s.provider.tsDataOfMaxLength(1'000));
  double duration = 1;
  EXPECT_FALSE(s.provider.tsDataSegmentOfDuration(duration));
  uint8_t buf[188];
  EXPECT_EQ(s.provider.deliverTSDataTo(buf, 188, nullptr), 0u);
  EXPECT_EQ(s.provider.bufferedBytes(), leftover);
  s.provider.stopOperation();  // twice is harmless
}

TEST(MPEG2TSDataProviderTest, StopEndsEveryWaitingPull) {
  Session s;  // no frame ever arrives
  auto live = std::async(std::launch::async,
                         [&] { return s.provider.tsDataOfMaxLength(1'000).has_value(); });
  auto buffer = std::async(std::launch::async, [&] {
    uint8_t buf[1'880];
    return s.provider.deliverTSDataTo(buf, sizeof buf, nullptr);
  });
  auto segment = std::async(std::launch::async, [&] {
    double d = 0;
    return s.provider.tsDataSegmentOfDuration(d).has_value();
  });
  EXPECT_EQ(live.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  s.provider.stopOperation();
  ASSERT_EQ(live.wait_for(kPromptly), std::future_status::ready);
  ASSERT_EQ(buffer.wait_for(kPromptly), std::future_status::ready);
  ASSERT_EQ(segment.wait_for(kPromptly), std::future_status::ready);
  EXPECT_FALSE(live.get());
  EXPECT_EQ(buffer.get(), 0u);
  EXPECT_FALSE(segment.get());
}

TEST(MPEG2TSDataProviderTest, ConcurrentPullsNeverShareOrLoseAPacket) {
  Session s;
  constexpr uint32_t kFrames = 5'000;
  const int64_t deadline = hostTimeNs() + 60 * kNsPerSec;  // real time, only against a hang
  std::atomic<bool> done{false};
  std::atomic<bool> pullersFinished{false};
  std::mutex mutex;
  std::vector<uint32_t> seen;  // frame indices, one per video packet
  size_t turnedAway = 0;
  auto record = [&](const uint8_t* data, size_t size) {
    ASSERT_EQ(size % 188, 0u);
    std::lock_guard lock(mutex);
    for (const auto& k : test::parseTS(std::vector<uint8_t>(data, data + size))) {
      if (k.pid != 0x100) continue;
      uint32_t index;
      std::memcpy(&index, k.payload.data() + 14, 4);
      if (index < kFrames) seen.push_back(index);
    }
    if (seen.size() >= kFrames || hostTimeNs() > deadline) done = true;
  };

  // The encoder's thread: pushes and packetises, then keeps padding the tail
  // so that the last frames, and every waiting pull, reach their minimum.
  std::thread producer([&] {
    for (uint32_t i = 0; !pullersFinished; ++i) {
      s.onePacketFrame(i, kStart + i * kFrameNs);
      if (i >= kFrames) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::vector<std::thread> pullers;
  for (int t = 0; t < 3; ++t) {
    pullers.emplace_back([&, t] {
      for (uint32_t n = 1; !done; ++n) {
        if (t < 2) {
          const auto data = s.provider.tsDataOfMaxLength((n % 40 + 1) * 188 + t);
          if (data) {
            record(data->data(), data->size());
          } else {
            std::lock_guard lock(mutex);
            ++turnedAway;
            std::this_thread::yield();
          }
        } else {
          std::vector<uint8_t> buf((n % 25 + 1) * 188);
          const uint32_t got =
              s.provider.deliverTSDataTo(buf.data(), uint32_t(buf.size()), nullptr);
          record(buf.data(), got);
        }
      }
    });
  }
  for (auto& p : pullers) p.join();
  pullersFinished = true;
  producer.join();
  s.provider.stopOperation();

  ASSERT_EQ(seen.size(), size_t(kFrames));
  std::set<uint32_t> unique(seen.begin(), seen.end());
  EXPECT_EQ(unique.size(), size_t(kFrames)) << "a packet was handed out twice";
  EXPECT_EQ(*unique.rbegin(), kFrames - 1);
  (void)turnedAway;  // how often the two live pullers met depends on timing
}

}  // namespace
}  // namespace kst
