/*
 * Runs PulseConnection and PulseRecorder against a test sound server with two sinks. The
 * connection tests change the server's state and read it back, partly through the server's own
 * tools, and check that a missing or stopped server gives an error. The recorder test plays a tone
 * into one sink and records that sink's monitor. Its callback collects samples and times under a
 * mutex, and these are judged once the recorder has stopped.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <pulse/def.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "platform/Clock.h"
#include "platform/pulse/PulseConnection.h"
#include "platform/pulse/PulseRecorder.h"
#include "support/DisplayServers.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"

namespace kst::pulse {
namespace {

// The order matters: the tests expect the first sink to be the default at the start and find the
// virtual one at index 1.
const std::vector<test::PulseServer::Sink> kSinks = {{"kst.test.speakers", "Speakers"},
                                                     {"kst.test.virtual", "Kestrovia Audio"}};

TEST(PulseConnectionTest, ListsSinksAndSwitchesTheDefaultByName) {
  test::PulseServer server(kSinks);
  ASSERT_TRUE(server.running());
  auto conn = PulseConnection::connect("kst-test");
  ASSERT_TRUE(conn.ok()) << conn.error().describe();
  auto sinks = (*conn)->sinks();
  ASSERT_TRUE(sinks.ok());
  ASSERT_EQ(sinks->size(), 2u);
  EXPECT_EQ((*sinks)[1].name, "kst.test.virtual");
  EXPECT_EQ((*sinks)[1].description, "Kestrovia Audio");
  EXPECT_EQ((*sinks)[1].monitorSource, "kst.test.virtual.monitor");
  EXPECT_EQ((*conn)->defaultSinkName().value(), "kst.test.speakers");

  ASSERT_TRUE((*conn)->setDefaultSink("kst.test.virtual").ok());
  // Asks the server by another route than the connection under test.
  EXPECT_EQ(server.defaultSink(), "kst.test.virtual");
  EXPECT_FALSE((*conn)->setDefaultSink("no.such.sink").ok());
  // A failed switch leaves the default as it was.
  EXPECT_EQ((*conn)->defaultSinkName().value(), "kst.test.virtual");

  // Quiet and muted first, so the checks below cannot pass on the sink's initial state.
  ASSERT_TRUE(server.pactl({"set-sink-volume", "kst.test.virtual", "20%"}).status == 0);
  ASSERT_TRUE(server.pactl({"set-sink-mute", "kst.test.virtual", "1"}).status == 0);
  ASSERT_TRUE((*conn)->setSinkMute("kst.test.virtual", false).ok());
  ASSERT_TRUE((*conn)->setSinkVolume("kst.test.virtual", 0.5).ok());
  ASSERT_TRUE((*conn)->setSourceMute("kst.test.virtual.monitor", false).ok());
  ASSERT_TRUE((*conn)->setSourceVolume("kst.test.virtual.monitor", 0.5).ok());
  // Fetched anew, because the earlier list is a snapshot from before the changes.
  sinks = (*conn)->sinks();
  EXPECT_FALSE((*sinks)[1].mute);
  EXPECT_NEAR((*sinks)[1].volume, 0.5, 0.01);
  EXPECT_FALSE((*conn)->setSinkMute("no.such.sink", false).ok());

  // The server going away ends calls with an error, not a hang.
  server.stop();
  EXPECT_FALSE((*conn)->sinks().ok());
  EXPECT_FALSE((*conn)->isConnected());
}

TEST(PulseConnectionTest, FailsAtOnceWithoutAServer) {
  // The folder is fresh, so no socket exists at this path.
  setenv("PULSE_SERVER", ("unix:" + (test::freshDirectory("nopulse") / "native").string()).c_str(),
         1);
  auto conn = PulseConnection::connect("kst-test");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().domain, PulseConnection::kErrorDomain);
  // Refused, not waited out: the time-out has a code of its own.
  EXPECT_NE(conn.error().code, PA_ERR_TIMEOUT) << conn.error().message;
}

TEST(PulseRecorderTest, RecordsWhatTheSinkPlaysWithHostClockTimes) {
  test::PulseServer server(kSinks);
  ASSERT_TRUE(server.running());
  // Two seconds of stereo at 44100 Hz, the same format the recorder asks for.
  const auto wav = test::freshDirectory("tone") / "tone.wav";
  ASSERT_EQ(
      test::runCommand({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                        "sine=frequency=440:duration=2", "-ac", "2", "-ar", "44100", wav.string()})
          .status,
      0);
  struct Chunk {
    int64_t firstNs, arrivedNs;
    size_t frames;
  };
  std::mutex mutex;
  std::vector<int16_t> samples;
  std::vector<Chunk> chunks;
  auto recorded = [&] {
    std::lock_guard lock(mutex);
    // Samples of both channels are interleaved, so two make one frame.
    return samples.size() / 2;
  };
  auto recorder = PulseRecorder::start("kst-test", "kst.test.virtual.monitor", 44100, 2,
                                       [&](const int16_t* data, size_t frames, int64_t firstNs) {
                                         std::lock_guard lock(mutex);
                                         samples.insert(samples.end(), data, data + frames * 2);
                                         // The arrival time is taken inside the callback, to be
                                         // compared later with the time given for the chunk's
                                         // first sample.
                                         chunks.push_back({firstNs, hostTimeNs(), frames});
                                       });
  ASSERT_TRUE(recorder.ok()) << recorder.error().describe();
  // An idle null sink wakes up for a new recorder only after its current long block.
  const int64_t deadline = hostTimeNs() + 8 * kNsPerSec;
  // Recording must be flowing before the tone starts, or its beginning could be missed. Both waits
  // share one deadline: the second gets what is left of the 8 seconds.
  test::waitUntil([&] { return recorded() > 0; }, 8 * kNsPerSec);
  ASSERT_GT(recorded(), 0u);
  ASSERT_EQ(server.pactl({"upload-sample", wav.string(), "tone"}).status, 0);
  ASSERT_EQ(server.pactl({"play-sample", "tone", "kst.test.virtual"}).status, 0);
  // 44100 * 3 / 2 = 66150 more frames, or 1.5 seconds, which is shorter than the tone.
  const size_t target = recorded() + 44100 * 3 / 2;
  test::waitUntil([&] { return recorded() >= target; }, deadline - hostTimeNs());
  // Stopped before the lock below is taken, so a callback still running can get the mutex and
  // finish. The callback also refers to local variables, which must outlive it.
  recorder->reset();

  std::lock_guard lock(mutex);
  // Guards the use of back() below and gives the comparison of neighbours enough to work on.
  ASSERT_GT(chunks.size(), 10u);
  // Once flowing, the data is fresh.
  EXPECT_GT(chunks.back().firstNs, chunks.back().arrivedNs - 1500 * kNsPerMs);
  for (size_t i = 0; i < chunks.size(); ++i) {
    // Each chunk's first sample lies before its arrival; an idle sink's first block comes late at
    // once.
    EXPECT_LE(chunks[i].firstNs, chunks[i].arrivedNs);
    // Wider than the 1.5 seconds allowed for the last chunk, because of that late first block.
    EXPECT_GT(chunks[i].firstNs, chunks[i].arrivedNs - 3 * kNsPerSec);
    // The first chunk has no predecessor. For the others, a chunk of 441 frames puts the next one
    // 441 * 1e9 / 44100 = 10,000,000 ns, or 10 ms, later.
    if (i > 0) {
      // Chunks follow each other in time as their sample counts say (within 300 ms of jitter on a
      // loaded two-core machine).
      const int64_t expected =
          chunks[i - 1].firstNs + static_cast<int64_t>(chunks[i - 1].frames) * kNsPerSec / 44100;
      EXPECT_NEAR(static_cast<double>(chunks[i].firstNs), static_cast<double>(expected),
                  300.0 * kNsPerMs)
          << i;
    }
  }
  // Full scale is 32768, so the tone should peak near 4096. The limit of 2000 is about half of
  // that, while silence would stay at 0.
  int16_t peak = 0;
  for (int16_t s : samples) peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(s)));
  // lavfi's sine has amplitude 1/8 of full scale.
  EXPECT_GT(peak, 2000) << "the tone reached the monitor";
}

}  // namespace
}  // namespace kst::pulse
