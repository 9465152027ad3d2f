#include <gtest/gtest.h>

#include <sstream>

#include "engine/H264AnnexB.h"
#include "engine/H264EncoderVT.h"
#include "engine/H264EncoderX264.h"
#include "engine/MPEG2TSDataProvider.h"
#include "tests/unit/engine/VideoTestSupport.h"

namespace kst {
namespace {

using test::movingFrame;
using test::TestHost;

// The NAL unit types of each access unit of an elementary stream, split at delimiters.
std::vector<std::vector<uint8_t>> accessUnitTypes(const std::vector<uint8_t>& stream) {
  std::vector<std::vector<uint8_t>> units;
  for (auto nal : splitAnnexB(stream)) {
    if (nalUnitType(nal) == kNalAUD || units.empty()) units.emplace_back();
    units.back().push_back(nalUnitType(nal));
  }
  return units;
}

std::string ffprobe(const std::filesystem::path& file, const std::string& what) {
  return test::run("ffprobe -v error " + what + " -of default=noprint_wrappers=1 '" +
                   file.string() + "'")
      .output;
}

// The frames ffmpeg's framecrc output lists.
size_t framecrcFrames(const std::string& output) {
  size_t frames = 0;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#') ++frames;
  return frames;
}

struct EncoderFixture : ::testing::Test {
  void SetUp() override {
    clock->startPlaybackTime = 1'000 * kNsPerSec;
    host.resetMuxer(clock->startPlaybackTime);
  }

  VideoSettings settingsFor(const std::string& alias, FrameSize size = {640, 360}) {
    host.alias = alias;
    return videoSettingsForTargetSize(size, {alias, false, false, std::nullopt},
                                      VideoSettings::initial())
        .settings;
  }
  std::unique_ptr<H264EncoderX264> x264(const VideoSettings& s) {
    return std::make_unique<H264EncoderX264>(s, H264EncoderSession{&host, clock, sessionStopped});
  }
  // Encodes `count` moving frames 1/30 s apart; keyAt: frames that start a new segment.
  void encode(H264Encoder& encoder, int count, int width = 640, int height = 360,
              std::vector<int> keyAt = {}) {
    for (int i = 0; i < count; ++i) {
      const bool key = std::find(keyAt.begin(), keyAt.end(), i) != keyAt.end();
      encoder.encodeFrameWithPixelBuffer(movingFrame(width, height, i),
                                         clock->startPlaybackTime + i * kNsPerSec / 30, key);
    }
  }

  TestHost host;
  std::shared_ptr<SharedStreamClock> clock = std::make_shared<SharedStreamClock>();
  std::shared_ptr<std::atomic<bool>> sessionStopped = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(EncoderFixture, X264StreamHasDelimitersHeadersAndTheMainProfileCap) {
  auto encoder = x264(settingsFor("SomeTV"));
  ASSERT_TRUE(encoder->isOpen());
  EXPECT_TRUE(encoder->isX264Encoder());
  EXPECT_FALSE(encoder->isHWAccelerated());
  encode(*encoder, 45);
  const test::ElementaryStream video = test::videoOf(host);
  ASSERT_EQ(video.pts.size(), 45u);

  // Every access unit begins with a delimiter; the first carries SPS, PPS and an IDR slice.
  const auto units = accessUnitTypes(test::videoOf(host).bytes);
  ASSERT_EQ(units.size(), 45u);
  for (const auto& u : units) EXPECT_EQ(u.front(), kNalAUD);
  EXPECT_EQ(units[0][1], kNalSPS);
  EXPECT_EQ(units[0][2], kNalPPS);
  EXPECT_NE(std::find(units[0].begin(), units[0].end(), kNalSliceIdr), units[0].end());
  // Presentation times are capture time minus the session start.
  EXPECT_EQ(video.pts[0], test::pts90kFor(0));
  EXPECT_EQ(video.pts[3], test::pts90kFor(3 * kNsPerSec / 30));

  const auto file = test::saved("main.ts", host.transportStream());
  const std::string streams = ffprobe(file, "-show_streams");
  // "main" is a cap: with CAVLC and no B-frames x264 signals the constrained
  // baseline subset, which every main-profile decoder plays.
  EXPECT_NE(streams.find("profile=Constrained Baseline"), std::string::npos) << streams;
  EXPECT_NE(streams.find("width=640"), std::string::npos);
  EXPECT_NE(streams.find("height=360"), std::string::npos);
  EXPECT_NE(streams.find("r_frame_rate=30/1"), std::string::npos) << streams;
  EXPECT_NE(streams.find("has_b_frames=0"), std::string::npos);
  // Full-range BT.601 pictures, as capture makes them.
  EXPECT_NE(streams.find("color_range=pc"), std::string::npos);
  EXPECT_NE(streams.find("color_space=smpte170m"), std::string::npos);
  const auto decoded = test::run("ffmpeg -v error -i '" + file.string() + "' -f null -");
  EXPECT_EQ(decoded.output, "");
  EXPECT_EQ(decoded.status, 0);
  std::filesystem::remove(file);
}

TEST_F(EncoderFixture, KeyFramesComeWhereTheSettingsPutThem) {
  struct Case {
    const char* alias;  // intra refresh for most; none for ROKU
    std::vector<int> forced;
    std::vector<int> idr;
    std::optional<int> requestedBefore = {};  // the muxer asks before this frame
  } cases[] = {
      {"SomeTV", {}, {0}},              // periodic intra refresh: no further IDR
      {"SomeTV", {40}, {0, 40}},        // a new segment forces one
      {"SomeTV", {}, {0, 70, 71}, 70},  // a reader joining the live stream: two in a row
      {"ROKU", {}, {0, 250}},           // x264's own interval without intra refresh
      {"ROKU", {100}, {0, 100}},        // the interval counts from the last key frame
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alias);
    host.resetMuxer(clock->startPlaybackTime);
    auto encoder = x264(settingsFor(c.alias, {320, 180}));
    const int split = c.requestedBefore.value_or(0);
    encode(*encoder, split, 320, 180, c.forced);
    if (c.requestedBefore) host.muxer->requestKeyFrame();
    for (int i = split; i < 260; ++i) {
      const bool key = std::find(c.forced.begin(), c.forced.end(), i) != c.forced.end();
      encoder->encodeFrameWithPixelBuffer(movingFrame(320, 180, i),
                                          clock->startPlaybackTime + i * kNsPerSec / 30, key);
    }
    const auto units = accessUnitTypes(test::videoOf(host).bytes);
    ASSERT_EQ(units.size(), 260u);
    std::vector<int> idr;
    for (size_t i = 0; i < units.size(); ++i) {
      const auto& u = units[i];
      if (std::find(u.begin(), u.end(), kNalSliceIdr) == u.end()) continue;
      idr.push_back(static_cast<int>(i));
      // Headers are repeated in front of every key frame.
      ASSERT_GE(u.size(), 4u);
      EXPECT_EQ(u[1], kNalSPS) << i;
      EXPECT_EQ(u[2], kNalPPS) << i;
    }
    EXPECT_EQ(idr, c.idr);
  }
}

TEST_F(EncoderFixture, ALowDelayClientJoiningAStillPictureDecodesFromItsSecondKeyFrame) {
  // A still picture (CRF) makes frames of a few bytes: a client that probes
  // 32 KB and keeps none of it would otherwise swallow the key frame made for
  // it and a second or more after it, then wait for the next refresh.
  auto encoder = x264(settingsFor("SamsungTV", {320, 180}));
  const auto still = movingFrame(320, 180, 0);
  auto encodeStill = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      encoder->encodeFrameWithPixelBuffer(still, clock->startPlaybackTime + i * kNsPerSec / 30,
                                          false);
  };
  encodeStill(0, 40);
  const std::vector<uint8_t> before = host.transportStream();
  // The reader joins: the tables, then the stream from the key frame made for it.
  std::vector<uint8_t> joined;
  for (const auto& k : test::parseTS(before)) {
    if (k.pid == MPEG2TSEncoder::kVideoPid) break;
    joined.insert(joined.end(), k.raw.begin(), k.raw.end());
  }
  ASSERT_FALSE(joined.empty());
  host.muxer->requestKeyFrame();
  encodeStill(40, 100);
  const std::vector<uint8_t>& all = host.transportStream();
  joined.insert(joined.end(), all.begin() + static_cast<long>(before.size()), all.end());

  const auto units = test::splitAccessUnits(
      test::elementaryStreamOf(test::parseTS(joined), MPEG2TSEncoder::kVideoPid).bytes);
  ASSERT_EQ(units.size(), 60u);
  EXPECT_TRUE(units[0].isKeyFrame);
  EXPECT_GE(units[0].bytes.size(), 64u * 1024);
  const auto first = accessUnitTypes(units[0].bytes);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].back(), kNalFiller);  // padded at its end, after the picture
  EXPECT_TRUE(units[1].isKeyFrame);
  EXPECT_LT(units[1].bytes.size(), 16u * 1024);
  for (size_t i = 2; i < units.size(); ++i) EXPECT_FALSE(units[i].isKeyFrame) << i;

  const auto file = test::saved("joined.ts", joined);
  // Through a pipe, as from a socket: a file would be read again from its start after the probe.
  const auto decoded = test::run(
      "ffmpeg -v error -fflags nobuffer -flags low_delay -probesize 32768 -analyzeduration 0 "
      "-i pipe:0 -map 0:v -fps_mode passthrough -f framecrc - < '" +
      file.string() + "'");
  EXPECT_EQ(decoded.status, 0) << decoded.output;
  // Every frame from the second key frame on, none lost to the probe.
  EXPECT_EQ(framecrcFrames(decoded.output), 59u) << decoded.output;
  std::filesystem::remove(file);
}

TEST_F(EncoderFixture, AStillPicturesFrameIsPaddedSoThatAWaitingPullTakesItAlone) {
  // Past a stream's start a live pull waits for ten packets; a still
  // picture's frames of a few bytes are padded with filler data to fill them.
  auto encoder = x264(settingsFor("SamsungTV", {320, 180}));
  const auto still = movingFrame(320, 180, 0);
  auto encodeStill = [&](int i) {
    encoder->encodeFrameWithPixelBuffer(still, clock->startPlaybackTime + i * kNsPerSec / 30,
                                        false);
  };
  for (int i = 0; i < 10; ++i) encodeStill(i);
  const size_t before = host.transportStream().size();
  host.muxer->setPromptDeliveryMinimum(MPEG2TSDataProvider::kMinLiveDeliveryBytes);
  for (int i = 10; i < 13; ++i) {
    encodeStill(i);
    EXPECT_TRUE(host.muxer->requestDelivery(MPEG2TSDataProvider::kMinLiveDeliveryBytes)) << i;
    host.transportStream();
  }
  host.muxer->setPromptDeliveryMinimum(0);
  for (int i = 13; i < 20; ++i) encodeStill(i);
  const std::vector<uint8_t>& all = host.transportStream();

  const auto units = test::splitAccessUnits(
      test::elementaryStreamOf(test::parseTS(all), MPEG2TSEncoder::kVideoPid).bytes);
  ASSERT_EQ(units.size(), 20u);
  for (size_t i = 10; i < 13; ++i) {
    EXPECT_GT(units[i].bytes.size(), 1'000u) << i;
    EXPECT_EQ(accessUnitTypes(units[i].bytes)[0].back(), kNalFiller) << i;
  }
  EXPECT_LT(units[19].bytes.size(), 1'000u);
  EXPECT_GT(all.size() - before, 3u * 1'880);
  // Every picture still decodes.
  const auto file = test::saved("padded.ts", all);
  const auto decoded = test::run("ffmpeg -v error -i '" + file.string() +
                                 "' -map 0:v -fps_mode passthrough -f framecrc -");
  EXPECT_EQ(decoded.status, 0) << decoded.output;
  EXPECT_EQ(framecrcFrames(decoded.output), 20u) << decoded.output;
  std::filesystem::remove(file);
}

TEST_F(EncoderFixture, X264RateFollowsTheSettingsNotTheTiers) {
  // Average bit rate with filler: vbvBufferSize x fps x factor kbit/s; CRF stays far below on plain
  // content.
  struct Case {
    const char* alias;
    double expectedKbps;  // 0: CRF
  } cases[] = {{"SomeTV", 200 * 30}, {"PhilipsTV", 200 * 30 * 2}, {"ROKU", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alias);
    host.resetMuxer(clock->startPlaybackTime);
    auto encoder = x264(settingsFor(c.alias));
    encoder->setDataRateSettings({50'000, 0, 0});  // ignored by x264
    encode(*encoder, 90);
    const double kbps = static_cast<double>(test::videoOf(host).bytes.size()) * 8 / 3.0 / 1000;
    if (c.expectedKbps > 0) {
      EXPECT_NEAR(kbps, c.expectedKbps, c.expectedKbps * 0.15);
    } else {
      EXPECT_LT(kbps, 2000);
    }
  }
}

TEST_F(EncoderFixture, SamsungTVStreamAnnouncesTenFramesPerSecond) {
  auto encoder = x264(settingsFor("SamsungTV"));
  encode(*encoder, 10);
  const auto file = test::saved("samsung.h264", test::videoOf(host).bytes);
  EXPECT_NE(ffprobe(file, "-show_streams").find("r_frame_rate=10/1"), std::string::npos);
  std::filesystem::remove(file);
}

TEST_F(EncoderFixture, FramesOfAnotherSizeAreFittedOnBlack) {
  auto encoder = x264(settingsFor("SomeTV"));
  // A 4:3 frame into the 640 x 360 stream: 480 x 360 in the middle, black bars left and right.
  for (int i = 0; i < 5; ++i) {
    auto f = PixelBuffer::create(320, 240);
    f->fill(0, 0, 320, 240, 200, 128, 128);
    encoder->encodeFrameWithPixelBuffer(f, clock->startPlaybackTime + i * kNsPerSec / 30, false);
  }
  const auto file = test::saved("fit.ts", host.transportStream());
  const std::string luma = test::run("ffmpeg -v error -i '" + file.string() +
                                     "' -frames:v 1 -f rawvideo -pix_fmt gray -")
                               .output;
  ASSERT_EQ(luma.size(), 640u * 360u);
  auto at = [&](int x, int y) {
    return static_cast<uint8_t>(luma[static_cast<size_t>(y) * 640 + x]);
  };
  EXPECT_LT(at(10, 180), 30);    // left bar
  EXPECT_LT(at(630, 180), 30);   // right bar
  EXPECT_GT(at(320, 180), 170);  // picture
  EXPECT_GT(at(90, 5), 170);     // picture reaches top and bottom
  std::filesystem::remove(file);
}

TEST_F(EncoderFixture, CapturedFramesAreEncodedWithoutACopy) {
  // A frame in memory the capture owns, with padded rows.
  auto memory = std::make_shared<std::vector<uint8_t>>(704 * 360 * 3 / 2, 0);
  std::fill(memory->begin(), memory->begin() + 704 * 360, 200);
  std::fill(memory->begin() + 704 * 360, memory->end(), 128);
  auto frame =
      PixelBuffer::wrap(640, 360, memory->data(), 704, memory->data() + 704 * 360, 704, memory);
  ASSERT_TRUE(frame);
  EXPECT_EQ(PixelBuffer::wrap(641, 360, memory->data(), 704, memory->data(), 704, memory), nullptr);
  EXPECT_EQ(PixelBuffer::wrap(640, 360, memory->data(), 600, memory->data(), 704, memory), nullptr);
  auto encoder = x264(settingsFor("SomeTV"));
  encoder->encodeFrameWithPixelBuffer(frame, clock->startPlaybackTime, false);
  const auto file = test::saved("wrapped.ts", host.transportStream());
  const std::string luma =
      test::run("ffmpeg -v error -i '" + file.string() + "' -f rawvideo -pix_fmt gray -").output;
  ASSERT_EQ(luma.size(), 640u * 360u);
  EXPECT_NEAR(static_cast<uint8_t>(luma[180 * 640 + 320]), 200, 3);
  std::filesystem::remove(file);
}

TEST_F(EncoderFixture, StoppedEncoderHandsNothingOn) {
  auto encoder = x264(settingsFor("SomeTV"));
  encoder->stopOperation();
  EXPECT_TRUE(encoder->terminateOperation());
  encode(*encoder, 3);
  EXPECT_TRUE(test::videoOf(host).pts.empty());
  // Without a transport-stream muxer the frame is dropped.
  auto second = x264(settingsFor("SomeTV"));
  host.hasMuxer = false;
  encode(*second, 3);
  EXPECT_TRUE(test::videoOf(host).pts.empty());
  // The session's stop makes every encoder of it inert.
  host.hasMuxer = true;
  auto third = x264(settingsFor("SomeTV"));
  *sessionStopped = true;
  EXPECT_TRUE(third->terminateOperation());
  encode(*third, 3);
  EXPECT_TRUE(test::videoOf(host).pts.empty());
}

TEST(H264EncoderVTTest, ProbeAndCreationFailWithoutAVAAPIDevice) {
  test::logText();
  EXPECT_FALSE(H264EncoderVT::isHWAcceleratedEncoderAvailable(test::kMissingVAAPIDevice));
  // libva's own choice finds nothing either on a machine without a DRM device.
  if (!std::filesystem::exists("/dev/dri")) {
    EXPECT_FALSE(H264EncoderVT::isHWAcceleratedEncoderAvailable());
  }
  TestHost host;
  auto clock = std::make_shared<SharedStreamClock>();
  VideoSettings s = videoSettingsForTargetSize({1920, 1080}, {}, VideoSettings::initial()).settings;
  EXPECT_EQ(H264EncoderVT::create(s, true, {&host, clock, nullptr}, test::kMissingVAAPIDevice),
            nullptr);
  const std::string log = test::logText();
  EXPECT_NE(log.find("isHWAcceleratedEncoderAvailable = 0"), std::string::npos);
  EXPECT_NE(log.find("H264EncoderVT ERROR: Unable to create a compression session"),
            std::string::npos);
  EXPECT_NE(log.find("Supported VT encoders: "), std::string::npos);
}

std::vector<uint8_t> bytes(std::initializer_list<int> list) { return {list.begin(), list.end()}; }

TEST(H264AnnexBTest, SplitFindsUnitsBehindThreeAndFourByteStartCodes) {
  const auto stream = bytes({0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 4, 5, 6});
  const auto units = splitAnnexB(stream);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(std::vector<uint8_t>(units[0].begin(), units[0].end()), bytes({0x67, 1, 2}));
  EXPECT_EQ(std::vector<uint8_t>(units[1].begin(), units[1].end()), bytes({0x68, 3}));
  EXPECT_EQ(std::vector<uint8_t>(units[2].begin(), units[2].end()), bytes({0x65, 4, 5, 6}));
  EXPECT_TRUE(splitAnnexB(bytes({1, 2, 3})).empty());
  EXPECT_TRUE(splitAnnexB({}).empty());
}

TEST(H264AnnexBTest, TransportStreamAccessUnitLayout) {
  const auto sps = bytes({0x67, 0xAA}), pps = bytes({0x68, 0xBB});
  const auto idr = bytes({0x65, 1, 2}), sei = bytes({0x06, 9});
  struct Case {
    bool key;
    uint64_t filler;
    std::vector<uint8_t> expected;
  } cases[] = {
      {true, 0, bytes({0, 0, 1, 0x69, 0xFF, 0x80,  // delimiter
                       0, 0, 0, 1,    0x67, 0xAA,  // SPS
                       0, 0, 0, 1,    0x68, 0xBB,  // PPS
                       0, 0, 0, 1,    0x06, 9,     // the frame's units in order
                       0, 0, 0, 1,    0x65, 1,    2})},
      {false, 3, bytes({0, 0, 1, 0x69, 0xFF, 0x80,  // no parameter sets on a non-key frame
                        0, 0, 0, 1,    0x06, 9,    0,    0,    0,   1, 0x65,
                        1, 2, 0, 0,    1,    0x0C, 0xFF, 0xFF, 0xFF})},  // filler, no stop byte
  };
  for (const auto& c : cases) {
    std::vector<std::span<const uint8_t>> units{sei, idr};
    EXPECT_EQ(assembleTransportStreamAccessUnit(sps, pps, units, c.key, c.filler), c.expected);
  }
}

TEST(H264AnnexBTest, PaddingAddsFillerUntilTheAccessUnitIsLongEnough) {
  struct Case {
    size_t size, minBytes, expected;
  } cases[] = {
      {100, 1000, 1000},  // filler of 896 bytes behind its 4-byte header
      {1000, 1000, 1000},
      {2000, 1000, 2000},  // long enough: untouched
      {998, 1000, 1002},   // too short for less than a header
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> unit(c.size, 0x42);
    const uint64_t added = padAccessUnitTo(c.minBytes, unit);
    EXPECT_EQ(unit.size(), c.expected) << c.size;
    EXPECT_EQ(added, c.expected - c.size);
    if (added == 0) continue;
    EXPECT_EQ(std::vector<uint8_t>(unit.begin() + static_cast<long>(c.size),
                                   unit.begin() + static_cast<long>(c.size) + 4),
              bytes({0, 0, 1, 0x0C}));
    EXPECT_TRUE(std::all_of(unit.begin() + static_cast<long>(c.size) + 4, unit.end(),
                            [](uint8_t b) { return b == 0xFF; }));
  }
}

TEST(H264AnnexBTest, PacketsGiveUpTheirDelimiterAndParameterSets) {
  std::vector<uint8_t> sps, pps;
  const auto key = bytes({0, 0,    0,    1, 0x09, 0x10, 0,    0, 0, 1, 0x67, 0xAA, 0, 0, 0,
                          1, 0x68, 0xBB, 0, 0,    1,    0x06, 9, 0, 0, 1,    0x65, 1, 2});
  PacketUnits k = takeParameterSets(key, sps, pps);
  EXPECT_EQ(sps, bytes({0x67, 0xAA}));
  EXPECT_EQ(pps, bytes({0x68, 0xBB}));
  ASSERT_EQ(k.units.size(), 2u);
  EXPECT_EQ(nalUnitType(k.units[0]), kNalSEI);
  EXPECT_EQ(nalUnitType(k.units[1]), kNalSliceIdr);
  EXPECT_EQ(k.bytes, 5u);
  // A later packet without parameter sets keeps the stored ones.
  const auto later = bytes({0, 0, 0, 1, 0x09, 0x30, 0, 0, 0, 1, 0x41, 7});
  PacketUnits p = takeParameterSets(later, sps, pps);
  ASSERT_EQ(p.units.size(), 1u);
  EXPECT_EQ(nalUnitType(p.units[0]), kNalSliceNonIdr);
  EXPECT_EQ(sps, bytes({0x67, 0xAA}));
}

TEST(H264AnnexBTest, RealEncoderPacketsReassembledForTheTransportStreamDecode) {
  // A real stream (key frame every 15), packet by packet through the hardware
  // path's assembly with filler data, must decode without a message.
  const auto dir = test::tempPath("annexb");
  std::filesystem::create_directories(dir);
  const auto packets = test::makeH264(dir, 2.0, 15);
  ASSERT_EQ(packets.size(), 60u);
  std::vector<uint8_t> sps, pps, stream;
  DataRateControlPeriod period;
  const DataRateSettings rates{1'500'000, 600'000, 600'000};
  for (size_t i = 0; i < packets.size(); ++i) {
    const PacketUnits frame = takeParameterSets(packets[i].bytes, sps, pps);
    const uint64_t filler = fillerBytesForFrameOfSize(period, rates, true, 30, frame.bytes,
                                                      static_cast<int64_t>(i) * kNsPerSec / 30 + 1);
    const auto au =
        assembleTransportStreamAccessUnit(sps, pps, frame.units, packets[i].isKeyFrame, filler);
    stream.insert(stream.end(), au.begin(), au.end());
  }
  const auto units = accessUnitTypes(stream);
  ASSERT_EQ(units.size(), 60u);
  for (size_t i = 0; i < units.size(); ++i) {
    EXPECT_EQ(units[i][0], kNalAUD);
    EXPECT_EQ(units[i][1] == kNalSPS, i % 15 == 0) << i;
  }
  // The filler keeps the stream at the minimum rate: 2 s x 600,000 bytes at least.
  EXPECT_GE(stream.size(), 1'200'000u);
  const auto file = dir / "assembled.h264";
  test::writeFile(file, stream);
  const auto decoded = test::run("ffmpeg -v error -i '" + file.string() + "' -f null -");
  EXPECT_EQ(decoded.output, "");
  EXPECT_EQ(decoded.status, 0);
  const auto count =
      test::run("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '" +
                file.string() + "'");
  EXPECT_EQ(count.output, "60\n");
  std::filesystem::remove_all(dir);
}

TEST(H264AnnexBTest, FillerBudgetPadsEachFrameUntilTheSecondsMinimum) {
  // ROKU: 1,200,000 bytes/s at 30 frames/s, frames of 20,000 bytes.
  const DataRateSettings roku{1'500'000, 1'200'000, 1'200'000};
  DataRateControlPeriod period;
  const int64_t frame = kNsPerSec / 30;
  uint64_t total = 0;
  int padded = 0;
  for (int i = 0; i < 30; ++i) {
    const uint64_t f =
        fillerBytesForFrameOfSize(period, roku, true, 30, 20'000, 5 * kNsPerSec + i * frame);
    if (f > 0) {
      EXPECT_EQ(f, 20'000u) << i;
      ++padded;
    }
    total += 20'000 + f;
  }
  EXPECT_EQ(padded, 30);
  EXPECT_EQ(total, 1'200'000u);
  // The next second starts a new period.
  EXPECT_EQ(fillerBytesForFrameOfSize(period, roku, true, 30, 20'000, 6 * kNsPerSec + frame),
            20'000u);

  struct Case {
    DataRateSettings rates;
    bool playing;
    uint64_t size;
    uint64_t filler;
  } cases[] = {
      {{0, 600'000, 300'000}, false, 1'000, 9'000},  // idle minimum: 300,000 / 30 = 10,000
      {{0, 600'000, 300'000}, true, 1'000, 19'000},  // playing minimum
      {{0, 600'000, 300'000}, true, 25'000, 0},      // frame above its share
      {{0, 0, 0}, true, 1'000, 0},                   // no minimum
  };
  for (const auto& c : cases) {
    DataRateControlPeriod fresh;
    EXPECT_EQ(fillerBytesForFrameOfSize(fresh, c.rates, c.playing, 30, c.size, kNsPerSec),
              c.filler);
  }
}

}  // namespace
}  // namespace kst
