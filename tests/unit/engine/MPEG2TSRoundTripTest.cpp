// Real H.264 from ffmpeg and the audio pipeline's AAC through the muxer, read
// back by ffprobe, ffmpeg and the transport-stream checker.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>

#include "KSTNDLNA/Server/KSTNHLSClient.h"
#include "KSTNDLNA/Server/KSTNHTTPConnection.h"
#include "TransportStreamChecker.h"
#include "engine/AudioManager.h"
#include "engine/MPEG2TSEncoder.h"
#include "support/TestEnvironment.h"

namespace kst {
namespace {

// Drives MPEG2TSEncoder and AudioManager through sessions on a manual clock and checks the
// resulting transport stream packet by packet and with ffprobe and ffmpeg. The suite setup makes
// the H.264 access units and AAC tone frames once. For a picture, mux() moves the clock, lets due
// sound through, pushes the picture, and now and then pulls finished packets into a callback;
// sound follows the clock, so the clock has to move first. Two tests write those bytes to a file
// and inspect it, while the third passes them through KSTNHLSClientContext to an early and a late
// reader.
constexpr int64_t kStart = 1'000 * kNsPerSec;
// Integer division gives 33,333,333 ns, a third of a nanosecond short, so a PTS step can be one 90
// kHz tick below 3,000.
constexpr int64_t kFrameNs = kNsPerSec / 30;
constexpr int64_t kEncodeLatencyNs = 3 * kNsPerMs;

// Gives AudioManager its view of the session. mux() fills ts before the manager is built, and the
// stream clock pairs kStart with zero, the origin used for the frame times too.
struct Context : AudioManagerContext {
  std::shared_ptr<MPEG2TSEncoder> ts;
  std::shared_ptr<MPEG2TSEncoder> mpeg2tsEncoder() override { return ts; }
  std::shared_ptr<CMAFAudioInput> cmafMuxer() override { return nullptr; }
  std::optional<StreamClock> streamClock() override { return StreamClock{kStart, 0}; }
};

enum class Sound { kSilent, kTone, kNone };

class MPEG2TSRoundTripTest : public ::testing::Test {
 protected:
  // The media is made once for the suite, since it takes external tool runs. The tone lasts 3.5 s
  // so that it outlives the 3 s of video plus the 100 ms mux() adds at the end.
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(test::freshDirectory("ts-roundtrip"));
    video_ = new std::vector<test::AccessUnit>(test::makeH264(*dir_, 3.0, 30));
    tone_ = new std::vector<std::vector<uint8_t>>(test::makeAACFrames(*dir_, 3.5));
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete video_;
    delete tone_;
  }

  // Runs a session in virtual time: a frame every 1/30 s, sound as it would be
  // captured; each buffer a pull takes goes to `take` with the time it is taken.
  static void mux(Sound sound, const std::vector<test::AccessUnit>& video,
                  const std::function<void(const SharedBytes&, int64_t)>& take,
                  ManualClock& clock) {
    auto enc = std::make_shared<MPEG2TSEncoder>(sound != Sound::kNone, clock);
    auto context = std::make_shared<Context>();
    context->ts = enc;
    auto loop = std::make_shared<EventLoop>("audio", clock);
    // The loop belongs to this thread, so audio work runs where soundUntil() calls runUntilIdle()
    // and the session needs no real time or second thread.
    loop->bindToCurrentThread();
    AudioManager audio(sound == Sound::kSilent, context, loop);
    auto aac = std::make_shared<AudioFormatDescription>(*AudioManager::silentFormatDescription());

    enc->setStartPlaybackTime(kStart);
    audio.startAudioAtTime(kStart);
    size_t toneSent = 0;
    // Asks for 188 bytes, one packet, at a time and stops when the request is refused or nothing
    // comes back.
    auto collect = [&] {
      while (enc->requestDelivery(188)) {
        auto b = enc->deliverAvailableMPEG2TSData();
        if (!b) break;
        take(b->data, clock.nowNs());
      }
    };
    // Runs the loop's due work first, then sends tone frames whose end has passed. The first ends
    // 23.2 ms after the start, so it waits out picture 0 (clock at 3 ms) and goes in with picture
    // 1 (36.3 ms).
    auto soundUntil = [&](int64_t now) {
      loop->runUntilIdle();
      // Captured AAC arrives once its 1024 samples have been recorded.
      while (sound == Sound::kTone && toneSent < tone_->size() &&
             kStart + int64_t(toneSent + 1) * AudioManager::kAACFramePeriodNs <= now) {
        AudioSampleBuffer sample;
        sample.formatDescription = aac;
        sample.presentationTimeNs = kStart + int64_t(toneSent) * AudioManager::kAACFramePeriodNs;
        sample.blocks.push_back(
            SharedBytes::copyOf((*tone_)[toneSent].data(), (*tone_)[toneSent].size()));
        audio.deliverAudioSample(sample);
        ++toneSent;
      }
    };
    for (size_t i = 0; i < video.size(); ++i) {
      // The index serves as presentation time, so the access units have to be in display order,
      // without reordered pictures.
      const int64_t t = kStart + int64_t(i) * kFrameNs;
      clock.set(t + kEncodeLatencyNs);
      soundUntil(clock.nowNs());
      const auto& au = video[i];
      EXPECT_TRUE(
          enc->frameManager().pushVideoFrame(SharedBytes::copyOf(au.bytes.data(), au.bytes.size()),
                                             t, t - kStart, false, au.isKeyFrame));
      enc->produceAvailablePackets();
      if (i % 7 == 0) collect();  // pulls come at their own pace
    }
    // Sound for the last picture is still due after it is pushed; another 100 ms lets it arrive
    // before the final drain.
    clock.advance(100 * kNsPerMs);
    soundUntil(clock.nowNs());
    enc->produceAvailablePackets();
    collect();
    // Stopping may leave work on the loop, so it runs once more while the context and encoder
    // still exist.
    audio.stopOperation();
    loop->runUntilIdle();
  }
  static std::vector<uint8_t> mux(Sound sound) {
    ManualClock clock(kStart);
    std::vector<uint8_t> out;
    mux(
        sound, *video_,
        [&](const SharedBytes& b, int64_t) { out.insert(out.end(), b.begin(), b.end()); }, clock);
    return out;
  }

  static std::filesystem::path* dir_;
  static std::vector<test::AccessUnit>* video_;
  static std::vector<std::vector<uint8_t>>* tone_;
};
std::filesystem::path* MPEG2TSRoundTripTest::dir_;
std::vector<test::AccessUnit>* MPEG2TSRoundTripTest::video_;
std::vector<std::vector<uint8_t>>* MPEG2TSRoundTripTest::tone_;

TEST_F(MPEG2TSRoundTripTest, FfprobeAndFfmpegReadTheStreamAndTheCheckerFindsItWellFormed) {
  ASSERT_EQ(video_->size(), 90u);
  ASSERT_TRUE(video_->front().isKeyFrame);
  struct Row {
    Sound sound;
    const char* name;
  };
  for (const Row row :
       {Row{Sound::kSilent, "silent"}, Row{Sound::kTone, "tone"}, Row{Sound::kNone, "none"}}) {
    SCOPED_TRACE(row.name);
    const bool withAudio = row.sound != Sound::kNone;
    const auto ts = mux(row.sound);
    const auto file = *dir_ / (std::string(row.name) + ".ts");
    test::writeFile(file, ts);

    // ffprobe: program 1 with our PIDs, service and provider names.
    const auto probe =
        test::run("ffprobe -v error -show_programs -show_streams -of json '" + file.string() + "'");
    ASSERT_EQ(probe.status, 0) << probe.output;
    const auto json = nlohmann::json::parse(probe.output);
    ASSERT_EQ(json["programs"].size(), 1u);
    const auto& program = json["programs"][0];
    EXPECT_EQ(program["program_id"], 1);
    EXPECT_EQ(program["program_num"], 1);
    // The JSON holds these as plain numbers: 4096 for the PMT and 256 for the PCR, which shares
    // the video PID.
    EXPECT_EQ(program["pmt_pid"], 0x1000);
    EXPECT_EQ(program["pcr_pid"], 0x100);
    EXPECT_EQ(program["tags"]["service_name"], "Service01");
    EXPECT_EQ(program["tags"]["service_provider"], "Kestrovia");
    const auto& streams = program["streams"];
    ASSERT_EQ(streams.size(), withAudio ? 2u : 1u);
    EXPECT_EQ(streams[0]["id"], "0x100");
    EXPECT_EQ(streams[0]["codec_name"], "h264");
    EXPECT_EQ(streams[0]["codec_tag"], "0x001b");  // stream_type from the PMT
    EXPECT_EQ(streams[0]["width"], 320);
    if (withAudio) {
      EXPECT_EQ(streams[1]["id"], "0x101");
      EXPECT_EQ(streams[1]["codec_name"], "aac");
      EXPECT_EQ(streams[1]["codec_tag"], "0x000f");
      EXPECT_EQ(streams[1]["sample_rate"], "44100");
      EXPECT_EQ(streams[1]["channels"], 2);
    }

    // ffmpeg decodes all of it without a complaint.
    const auto decode = test::run("ffmpeg -nostdin -v error -i '" + file.string() + "' -f null -");
    EXPECT_EQ(decode.status, 0);
    // ffmpeg can report damaged data and still exit with 0, so the message text is checked as
    // well.
    EXPECT_EQ(decode.output, "");

    // The checker: start, repetition, PCR spacing, continuity, sections, first PTS.
    const auto packets = test::parseTS(ts);
    // More than 1,000 packets means the SDT is seen at 0, 500 and 1,000, and the fixed indexes
    // below exist.
    ASSERT_GT(packets.size(), 1'000u);
    EXPECT_EQ(packets[0].pid, 0x11);
    EXPECT_EQ(packets[1].pid, 0x0);
    EXPECT_EQ(packets[2].pid, 0x1000);
    EXPECT_EQ(packets[3].pid, 0x100);
    EXPECT_TRUE(packets[3].pcr && packets[3].randomAccess());
    for (const auto& k : packets) {
      // SDT every 500 packets, PAT and PMT every 100, nowhere else.
      std::optional<uint16_t> table;
      // Index 500 takes the SDT, 501 the PAT and 502 the PMT, while index 100 carries media
      // because the SDT slot comes once in 500.
      if (k.index % 500 == 0)
        table = 0x11;
      else if (k.index % 100 == 1)
        table = 0x0;
      else if (k.index % 100 == 2)
        table = 0x1000;
      if (table) {
        ASSERT_EQ(k.pid, *table) << "packet " << k.index;
        const auto section = test::sectionOf(k);
        EXPECT_TRUE(section.crcOk) << "packet " << k.index;
        if (k.pid == 0x1000) {
          // Nine fixed bytes after the length field, five per stream and four of CRC: 9 + 5 + 4 =
          // 18, or 23 with audio.
          EXPECT_EQ(section.sectionLength, withAudio ? 23 : 18);
        }
      } else {
        ASSERT_TRUE(k.pid == 0x100 || (withAudio && k.pid == 0x101))
            << "packet " << k.index << " pid " << k.pid;
      }
      if (k.pid == 0x101) {
        EXPECT_FALSE(k.pcr);
      }
    }
    test::expectContinuity(packets);

    // Never two PCRs in one frame.
    const int pcrs = test::expectPCRSpacing(packets, 10);
    EXPECT_GT(pcrs, 20);

    const auto video = test::elementaryStreamOf(packets, 0x100);
    ASSERT_FALSE(video.pts.empty());
    EXPECT_EQ(video.pts[0], 36'000);
    EXPECT_NEAR(video.pts[1] - video.pts[0], 3'000, 1);  // one frame at 90 kHz (ns truncated)
    std::vector<uint8_t> sent;
    // Compares as many access units as came back, since up to five at the end may still be
    // undelivered when the session stops.
    for (size_t i = 0; i < video.pts.size(); ++i)
      sent.insert(sent.end(), (*video_)[i].bytes.begin(), (*video_)[i].bytes.end());
    EXPECT_TRUE(video.bytes == sent) << "the access units come back unchanged";
    EXPECT_GE(video.pts.size(), 85u);
    if (withAudio) {
      const auto audio = test::elementaryStreamOf(packets, 0x101);
      ASSERT_FALSE(audio.pts.empty());
      EXPECT_EQ(audio.pts[0], 36'000);
      EXPECT_EQ(audio.pts[1] - audio.pts[0], 2'089);  // 23,219,954 ns at 90 kHz
    }
  }
}

TEST_F(MPEG2TSRoundTripTest, SilentAudioDecodesAsSilenceAndTheToneDoesNot) {
  for (const Sound sound : {Sound::kSilent, Sound::kTone}) {
    const bool silent = sound == Sound::kSilent;
    SCOPED_TRACE(silent ? "silent" : "tone");
    const auto file = *dir_ / (silent ? "silence.ts" : "tone-pcm.ts");
    test::writeFile(file, mux(sound));
    const auto pcmFile = *dir_ / "audio.s16";
    const auto r = test::run("ffmpeg -nostdin -v error -y -i '" + file.string() +
                             "' -map 0:a -f s16le -acodec pcm_s16le '" + pcmFile.string() + "'");
    ASSERT_EQ(r.status, 0) << r.output;
    const auto pcm = test::readFile(pcmFile);
    // Close to three seconds of stereo 16-bit samples at 44,100 Hz.
    EXPECT_GT(pcm.size(), size_t(2.8 * 44'100 * 4));
    EXPECT_LT(pcm.size(), size_t(3.3 * 44'100 * 4));
    // Samples are little-endian byte pairs. The int16_t cast restores the sign, FF FF becoming -1,
    // and widening to int lets abs() take -32,768.
    int peak = 0;
    for (size_t i = 0; i + 1 < pcm.size(); i += 2)
      peak = std::max(peak, std::abs(int(int16_t(pcm[i] | (pcm[i + 1] << 8)))));
    if (silent) {
      EXPECT_EQ(peak, 0);
    } else {
      EXPECT_GT(peak, 1'000);
    }
  }
}

// The live stream as the streaming server hands it out: a reader that joins
// 10 s in gets the tables, then the stream from a key frame, and the
// continuity counters of every PID, tables included, run on from the tables it
// was given (ISO/IEC 13818-1 2.4.3.3).
TEST_F(MPEG2TSRoundTripTest, AReaderJoiningTenSecondsInGetsCountersThatRunOnOnEveryPid) {
  // A key frame every 1.5 s: the newest one before the join is behind tables
  // the reader does not get from the stream itself.
  const auto video = test::makeH264(*dir_, 15.0, 45);
  // Key frames fall on multiples of 45, such as 270 and 315. Pulls come at multiples of 7, so the
  // join happens at picture 301 (10.04 s), between the key frames at 9.0 s and 10.5 s.
  ASSERT_EQ(video.size(), 450u);
  for (const bool awaitsKeyFrame : {false, true}) {
    SCOPED_TRACE(awaitsKeyFrame ? "asks for a key frame" : "joins at the newest key frame");
    ManualClock clock(kStart);
    KSTNHLSClientContext live("mirror://screen", "", clock);
    auto first = std::make_shared<KSTNHTTPConnection>(-1, nullptr);
    auto joiner = std::make_shared<KSTNHTTPConnection>(-1, nullptr);
    live.addConnection(first);
    std::vector<uint8_t> fromStart, joined;
    auto read = [&](const KSTNHTTPConnection& reader, std::vector<uint8_t>& into) {
      while (auto part = live.availableDataForConnection(reader, 1 << 20))
        into.insert(into.end(), part->begin(), part->end());
    };
    bool joinedYet = false;
    mux(
        Sound::kSilent, video,
        [&](const SharedBytes& b, int64_t now) {
          live.putData(b);
          read(*first, fromStart);
          if (now < kStart + 10 * kNsPerSec) return;
          // exchange() returns the old value, so the joiner is added once, on the first pull at or
          // past 10 s, after that buffer has been put in.
          if (!std::exchange(joinedYet, true)) {
            live.addConnection(joiner);
            if (awaitsKeyFrame) live.awaitKeyFrame(*joiner);
          }
          read(*joiner, joined);
        },
        clock);

    for (const auto* body : {&fromStart, &joined}) {
      const auto packets = test::parseTS(*body);
      ASSERT_GT(packets.size(), 100u);
      EXPECT_EQ(packets[0].pid, 0x11);
      EXPECT_EQ(packets[1].pid, 0x0);
      EXPECT_EQ(packets[2].pid, 0x1000);
      test::expectContinuity(packets);
    }
    // Starting from the key frame at 9.0 s, the joiner gets about 6 of 15 s; half or more would
    // mean it was sent older data.
    EXPECT_LT(joined.size(), fromStart.size() / 2);
    const auto file = *dir_ / "joined.ts";
    test::writeFile(file, joined);
    const auto decode = test::run("ffmpeg -nostdin -v error -i '" + file.string() + "' -f null -");
    EXPECT_EQ(decode.status, 0);
    EXPECT_EQ(decode.output, "");
  }
}

}  // namespace
}  // namespace kst
