// Ten seconds of a synthetic screen through pacing, x264, the transport-stream
// muxer and silent audio, read back by ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <sstream>

#include "engine/AudioManager.h"
#include "engine/SampleProcessor.h"
#include "tests/support/TestEnvironment.h"
#include "tests/unit/engine/VideoTestSupport.h"

namespace kst {
namespace {

// The session as the audio manager sees it: the host's muxer and the processor's clock.
class PipelineHost : public test::TestHost, public AudioManagerContext {
 public:
  std::shared_ptr<MPEG2TSEncoder> mpeg2tsEncoder() override { return muxer; }
  std::shared_ptr<CMAFAudioInput> cmafMuxer() override { return nullptr; }
  std::optional<StreamClock> streamClock() override {
    auto p = processor.lock();
    if (!p) return std::nullopt;
    return StreamClock{p->startPlaybackTime(), p->playbackAccelerationAccumulatedTime()};
  }
  std::weak_ptr<AudioManagerContext> audioManagerContext() override { return self; }
  bool isSystemAudioEnabled() const override { return systemAudio; }

  bool systemAudio = false;
  std::weak_ptr<SampleProcessor> processor;
  std::weak_ptr<AudioManagerContext> self;
};

class SampleProcessorPipelineTest : public test::MainQueueTest {
 protected:
  void TearDown() override {
    if (processor) processor->stopOperation();
    processor.reset();
    MainQueueTest::TearDown();
  }

  // Runs `seconds` of a moving screen updated every 1/30 s, a little off the pacing grid.
  void mirror(const std::string& alias, int seconds) {
    host->alias = alias;
    host->muxer = std::make_shared<MPEG2TSEncoder>(true);
    host->self = host;
    const auto config = test::virtualTimeConfig(clock_, loop_);
    processor = SampleProcessor::create(*host, config);
    host->processor = processor;

    int index = 0;
    processor->updateCurrentVideoFrame(test::movingFrame(640, 360, index++));
    clock_.advance(7 * kNsPerMs);
    TimerHandle source = loop_->repeat(kNsPerSec / 30, [&] {
      processor->updateCurrentVideoFrame(test::movingFrame(640, 360, index++));
    });
    processor->setIsDeliveringMediaData(true);
    advance(seconds * kNsPerSec);
    source.cancel();
    // Silent audio is made on the audio manager's own thread: let it catch up.
    // The newest frame waits for sound of its own time, which is not due yet.
    ASSERT_TRUE(runUntil([&] {
      host->muxer->produceAvailablePackets(0);
      return host->muxer->frameManager().videoCount() <= 1;
    }));
  }

  std::string probe(const std::filesystem::path& file, const std::string& what) {
    return test::run("ffprobe -v error " + what + " -of compact=p=0 '" + file.string() + "'")
        .output;
  }

  std::shared_ptr<PipelineHost> host = std::make_shared<PipelineHost>();
  std::shared_ptr<SampleProcessor> processor;
};

TEST_F(SampleProcessorPipelineTest, TenSecondsDecodeCleanlyAtThirtyFramesPerSecond) {
  struct Case {
    const char* alias;
    std::vector<int> keyFrames;  // frame indexes ffprobe flags as key frames
  } cases[] = {
      {"ROKU", {0, 250}},  // no intra refresh: x264's own key-frame interval
      {"SomeTV", {0}},     // periodic intra refresh: one IDR, then refresh waves
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alias);
    host = std::make_shared<PipelineHost>();
    if (processor) processor->stopOperation();
    processor.reset();
    mirror(c.alias, 10);
    const auto file =
        test::saved(std::string("pipeline-") + c.alias + ".ts", host->transportStream());

    const auto decoded = test::run("ffmpeg -v error -i '" + file.string() + "' -f null -");
    EXPECT_EQ(decoded.output, "");
    EXPECT_EQ(decoded.status, 0);

    const std::string streams =
        probe(file, "-show_entries stream=codec_type,codec_name,r_frame_rate,width,height");
    EXPECT_NE(
        streams.find("codec_name=h264|codec_type=video|width=640|height=360|r_frame_rate=30/1"),
        std::string::npos)
        << streams;
    EXPECT_NE(streams.find("codec_name=aac|codec_type=audio"), std::string::npos) << streams;

    std::istringstream frames(probe(file, "-select_streams v -show_entries frame=key_frame,pts"));
    std::vector<int> keys;
    std::vector<int64_t> pts;
    std::string line;
    while (std::getline(frames, line)) {
      int key = 0;
      long long p = 0;
      if (std::sscanf(line.c_str(), "key_frame=%d|pts=%lld", &key, &p) != 2) continue;
      if (key) keys.push_back(static_cast<int>(pts.size()));
      pts.push_back(p);
    }
    // 301 frames are paced in 10 s; the newest wait in the muxer for sound of their time.
    EXPECT_GE(pts.size(), 298u);
    EXPECT_LE(pts.size(), 301u);
    EXPECT_EQ(keys, c.keyFrames);
    // 30 frames a second on the 90 kHz clock, starting 0.4 s in.
    EXPECT_EQ(pts.front(), 36'000);
    for (size_t i = 1; i < pts.size(); ++i) EXPECT_NEAR(pts[i] - pts[i - 1], 3000, 1) << i;
    std::filesystem::remove(file);
  }
}

TEST_F(SampleProcessorPipelineTest, CapturedSoundPassesThroughCaptureHandOverIntoTheStream) {
  // Capture's AAC (as the capture engine hands it over) goes through the
  // processor's audio manager into the transport stream next to the video.
  const auto dir = test::tempPath("captured-sound");
  std::filesystem::create_directories(dir);
  const auto aac = test::makeAACFrames(dir, 2.0);
  ASSERT_GT(aac.size(), 80u);

  host->systemAudio = true;
  host->muxer = std::make_shared<MPEG2TSEncoder>(true);
  host->self = host;
  const auto config = test::virtualTimeConfig(clock_, loop_);
  processor = SampleProcessor::create(*host, config);
  host->processor = processor;
  const auto capture = processor->captureSampleConsumer();

  // Sound before the first pull is dropped; so is a frame of another format.
  auto sound = [&](size_t i, int64_t t) {
    auto s = std::make_shared<AACSampleBuffer>();
    s->data = aac[i];
    s->presentationTimeNs = t;
    capture->deliverAudioSample(s);
  };
  sound(0, clock_.nowNs());
  auto bgra = std::make_shared<CapturedFrame>();
  bgra->format = CapturedFrame::PixelFormat::BGRA;
  EXPECT_EQ(pixelBufferFromCapturedFrame(bgra), nullptr);

  auto frame = std::make_shared<CapturedFrame>();
  const auto picture = test::movingFrame(640, 360, 0);
  frame->width = 640;
  frame->height = 360;
  frame->planes[0] = picture->plane(0);
  frame->planes[1] = picture->plane(1);
  frame->strides[0] = picture->bytesPerRow(0);
  frame->strides[1] = picture->bytesPerRow(1);
  frame->storage = picture;
  capture->updateCurrentVideoFrame(frame, 1);
  EXPECT_EQ(capture->videoSettings().width, 640u);
  EXPECT_TRUE(capture->isUsingX264Encoder());

  processor->setIsDeliveringMediaData(true);
  drain();
  const int64_t t0 = processor->startPlaybackTime();
  for (size_t i = 0; i < aac.size(); ++i) {
    const int64_t t = t0 + static_cast<int64_t>(i) * AudioManager::kAACFramePeriodNs;
    if (t > clock_.nowNs()) advance(t - clock_.nowNs());
    sound(i, t);
  }
  advance(100 * kNsPerMs);
  host->muxer->produceAvailablePackets(0);

  const auto ts = host->transportStream();
  const auto audio = test::elementaryStreamOf(test::parseTS(ts), MPEG2TSEncoder::kAudioPid);
  EXPECT_GE(audio.pts.size(), aac.size() - 2);  // the newest may wait for later video
  const auto file = test::saved("captured-sound.ts", ts);
  const auto streams = test::run(
      "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of "
      "compact=p=0 '" +
      file.string() + "'");
  EXPECT_NE(streams.output.find("codec_name=aac|sample_rate=44100|channels=2"), std::string::npos)
      << streams.output;
  const auto decoded = test::run("ffmpeg -v error -i '" + file.string() + "' -f null -");
  EXPECT_EQ(decoded.output, "");
  std::filesystem::remove(file);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kst
