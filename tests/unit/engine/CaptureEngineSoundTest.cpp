/*
 * Runs the capture engine against a test PulseAudio server and checks the AAC units that reach the
 * recording host's consumer. The fixture picks a window as the source, so sound is the one stream
 * started. Two tests take the same path: start, wait for enough units, stop, check the timestamps,
 * wrap the units as ADTS, decode them with ffmpeg and measure the samples. The third starts
 * without a server. Where there is a server it is created before the engine, and so outlives it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "engine/AudioDriverManager.h"
#include "engine/CaptureEngine.h"
#include "platform/Paths.h"
#include "platform/Settings.h"
#include "support/DisplayServers.h"
#include "support/TestEnvironment.h"
#include "unit/KSTNModel/LogCapture.h"
#include "unit/engine/CaptureTestSupport.h"

namespace kst {
namespace {

constexpr const char* kDriverSink = "tv.kestrov.audiodriver_v2_3";

// AAC-LC, 44.1 kHz (index 4), stereo, in ADTS for ffmpeg to read.
void writeAdts(const std::filesystem::path& file,
               const std::vector<std::shared_ptr<const AACSampleBuffer>>& units) {
  std::ofstream out(file, std::ios::binary);
  for (const auto& u : units) {
    // The ADTS length includes the 7 header bytes. Its 13 bits are split over h[3] (top 2), h[4]
    // (middle 8) and h[5] (low 3): a 293-byte unit has len 300, which gives 0x80, 0x25 and 0x9F.
    const size_t len = u->data.size() + 7;
    const uint8_t h[7] = {0xFF,
                          0xF1,
                          static_cast<uint8_t>((1 << 6) | (4 << 2) | (2 >> 2)),
                          static_cast<uint8_t>(((2 & 3) << 6) | (len >> 11)),
                          static_cast<uint8_t>((len >> 3) & 0xFF),
                          static_cast<uint8_t>(((len & 7) << 5) | 0x1F),
                          0xFC};
    out.write(reinterpret_cast<const char*>(h), 7);
    out.write(reinterpret_cast<const char*>(u->data.data()),
              static_cast<std::streamsize>(u->data.size()));
  }
}

// The check is an EXPECT because gtest's ASSERT needs a void function. When ffmpeg leaves no file
// the result is an empty vector, which the callers' size checks catch.
std::vector<float> decodeMono(const std::filesystem::path& adts) {
  const auto raw = adts.parent_path() / "decoded.f32";
  auto r = test::runCommand({"ffmpeg", "-v", "error", "-y", "-f", "aac", "-i", adts.string(), "-ac",
                             "1", "-f", "f32le", raw.string()});
  EXPECT_EQ(r.status, 0);
  auto bytes = paths::readFile(raw).value_or("");
  std::vector<float> samples(bytes.size() / 4);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  return samples;
}

// Power of one frequency (Goertzel), per sample.
double powerAt(const std::vector<float>& s, size_t from, size_t count, double hz) {
  const double w = 2 * M_PI * hz / 44100, coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (size_t i = from; i < from + count && i < s.size(); ++i) {
    const double s0 = s[i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // Divided by count once, so for a steady tone the result still grows with the window: compare
  // windows of equal length.
  return (s1 * s1 + s2 * s2 - coeff * s1 * s2) / static_cast<double>(count);
}

void expectContinuousTimes(const std::vector<std::shared_ptr<const AACSampleBuffer>>& units,
                           int64_t start) {
  ASSERT_FALSE(units.empty());
  // The timeline starts when sound capture starts; the first unit carries the
  // encoder's priming (1024 samples) just before it.
  const int64_t priming = 1024 * kNsPerSec / 44100;
  // Priming is 1024 / 44100 s, about 23.2 ms. The upper bound leaves half a second for the sound
  // stream to open.
  EXPECT_GE(units.front()->presentationTimeNs, start - priming);
  EXPECT_LT(units.front()->presentationTimeNs, start - priming + 500 * kNsPerMs);
  for (size_t i = 1; i < units.size(); ++i) {
    const int64_t step = units[i]->presentationTimeNs - units[i - 1]->presentationTimeNs;
    // Units lie about 23,219,955 ns apart, within 1 µs, so a gap or a repeated unit fails here.
    // The ASSERT leaves just this helper; the calling test goes on.
    ASSERT_NEAR(static_cast<double>(step), 1024.0 * kNsPerSec / 44100, 1000.0) << i;
    EXPECT_EQ(units[i]->sampleRate, 44100u);
    EXPECT_EQ(units[i]->channels, 2u);
  }
  // Units made ahead of the clock would carry a time still to come.
  EXPECT_LT(units.back()->presentationTimeNs, hostTimeNs());
}

class CaptureEngineSoundTest : public ::testing::Test {
 protected:
  CaptureEngineSoundTest() {
    drivers_ = std::make_unique<AudioDriverManager>(test::offlineDriverOptions());
    drivers_->setDriversList(nlohmann::json::parse(
        R"([{"audiodriverID": 23, "uniqueID": "tv.kestrov.audiodriver_v2_3"}])"));
    // The settings object is shared by the process, so the destructor takes the key out again for
    // later tests.
    Settings::standard().set("enableAudio", true);
    host_->window = 4242;  // a window source: no display stream, sound only
  }
  ~CaptureEngineSoundTest() override { Settings::standard().remove("enableAudio"); }

  std::unique_ptr<AudioDriverManager> drivers_;
  std::shared_ptr<test::RecordingHost> host_ = std::make_shared<test::RecordingHost>();
};

TEST_F(CaptureEngineSoundTest, AToneThroughTheDriverComesOutAsAac) {
  test::PulseServer server({{"kst.test.speakers", "Speakers"}, {kDriverSink, "Kestrovia Audio"}});
  ASSERT_TRUE(server.running());
  const auto dir = test::freshDirectory("tone");
  ASSERT_EQ(test::runCommand({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                              "sine=frequency=1000:duration=2", "-ac", "2", "-ar", "44100",
                              (dir / "tone.wav").string()})
                .status,
            0);
  ASSERT_EQ(server.pactl({"upload-sample", (dir / "tone.wav").string(), "tone"}).status, 0);

  CaptureEngine engine(host_, *drivers_);
  const int64_t start = hostTimeNs();
  ASSERT_EQ(engine.startCapture(), CaptureEngine::kCaptureOK);
  EXPECT_EQ(server.defaultSink(), kDriverSink) << "the output goes to the driver while capturing";
  // The tone goes to the default output, as any program's sound would.
  ASSERT_TRUE(test::waitUntil([&] { return !host_->consumer->audio().empty(); }));
  ASSERT_EQ(server.pactl({"play-sample", "tone"}).status, 0);
  // Counted from here, 44100 * 3 / 1024 = 129 more units are about 3 s: the 2 s tone and a second
  // for delays on its way.
  const size_t playedFrom = host_->consumer->audio().size();
  ASSERT_TRUE(test::waitUntil(
      [&] { return host_->consumer->audio().size() > playedFrom + 44100 * 3 / 1024; }));
  engine.stopCapture();
  EXPECT_EQ(server.defaultSink(), "kst.test.speakers") << "restored at the stop";

  const auto units = host_->consumer->audio();
  expectContinuousTimes(units, start);
  writeAdts(dir / "capture.aac", units);
  auto probe = test::runCommand({"ffprobe", "-v", "error", "-show_entries",
                                 "stream=codec_name,sample_rate,channels", "-of", "csv=p=0",
                                 (dir / "capture.aac").string()});
  EXPECT_EQ(probe.output, "aac,44100,2\n");
  const auto pcm = decodeMono(dir / "capture.aac");
  EXPECT_NEAR(static_cast<double>(pcm.size()), units.size() * 1024.0, 2048.0);
  // The loudest half second is the tone: 1 kHz stands far above its neighbours.
  size_t best = 0;
  double bestPower = 0;
  // The half-second window moves by a tenth. 1 kHz and the frequencies compared below are
  // multiples of 2 Hz, so they fit whole cycles into 22050 samples (500 for 1 kHz) and a pure tone
  // hardly leaks into the others. With too few samples the loop does not run and bestPower stays
  // 0, which fails the next check.
  for (size_t at = 0; at + 22050 <= pcm.size(); at += 4410) {
    const double p = powerAt(pcm, at, 22050, 1000);
    if (p > bestPower) {
      bestPower = p;
      best = at;
    }
  }
  EXPECT_GT(bestPower, 1e-4);
  for (double other : {500.0, 800.0, 1250.0, 2000.0}) {
    EXPECT_GT(bestPower, 100 * powerAt(pcm, best, 22050, other)) << other << " Hz";
  }
}

TEST_F(CaptureEngineSoundTest, ADeviceThatProducesNothingGivesSilentAac) {
  test::PulseServer server({{"kst.test.speakers", "Speakers"}, {kDriverSink, "Kestrovia Audio"}});
  ASSERT_TRUE(server.running());
  // A suspended sink's monitor delivers no data at all.
  ASSERT_EQ(server.pactl({"suspend-sink", kDriverSink, "1"}).status, 0);
  CaptureEngine engine(host_, *drivers_);
  const int64_t start = hostTimeNs();
  ASSERT_EQ(engine.startCapture(), CaptureEngine::kCaptureOK);
  // 60 units are 61440 samples, about 1.4 s, enough for the check below that more than a second
  // was decoded.
  ASSERT_TRUE(test::waitUntil([&] { return host_->consumer->audio().size() >= 60; }))
      << "silence keeps the stream's audio flowing";
  engine.stopCapture();
  const auto units = host_->consumer->audio();
  expectContinuousTimes(units, start);
  const auto dir = test::freshDirectory("silence");
  writeAdts(dir / "silence.aac", units);
  const auto pcm = decodeMono(dir / "silence.aac");
  ASSERT_GT(pcm.size(), 44100u);
  float peak = 0;
  for (float s : pcm) peak = std::max(peak, std::abs(s));
  // AAC is lossy, so the peak is held below 1e-4 of full scale (-80 dB), not to exact zero.
  EXPECT_LT(peak, 1e-4f);
}

TEST_F(CaptureEngineSoundTest, FailsAtOnceWithoutASoundServer) {
  setenv("PULSE_SERVER", ("unix:" + (test::freshDirectory("nopulse") / "native").string()).c_str(),
         1);
  CaptureEngine engine(host_, *drivers_);
  test::LogCapture log;
  EXPECT_EQ(engine.startCapture(), CaptureEngine::kSoundCaptureFailed);
  // Refused, not waited out.
  EXPECT_TRUE(log.contains("no PulseAudio server: cannot connect to the PulseAudio server"));
  EXPECT_FALSE(log.contains("did not answer in time"));
  EXPECT_FALSE(engine.isCapturing());

  // Sound off: no server is needed.
  Settings::standard().set("enableAudio", false);
  // The same engine starts after its failed attempt, so a failure must leave no half-started state
  // behind.
  EXPECT_EQ(engine.startCapture(), CaptureEngine::kCaptureOK);
}

}  // namespace
}  // namespace kst
