/*
 * Drives the fragment muxer with real H.264 and AAC, encoded once by the ffmpeg command, and
 * checks the fragments it gives out. Media splits both streams into single frames and gathers
 * their parameters, feed pushes them in order of time and normally waits for the input queue, and
 * pullAll then takes what is ready. Some tests join the pulled fragments and let ffmpeg decode the
 * result. Those that depend on elapsed time pass in a ManualClock, which the muxer borrows and
 * which must therefore outlive it.
 */
#include "engine/FFmpegMuxer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "platform/Paths.h"
#include "support/Commands.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"

namespace kst {
namespace {

namespace fs = std::filesystem;

// Standard output and error together.
std::string shell(const std::string& cmd) { return test::runShell(cmd + " 2>&1").output; }

SharedBytes shared(const std::string& s) { return SharedBytes::copyOf(s.data(), s.size()); }

struct AccessUnit {
  std::string bytes;
  bool key = false;
};

// A real H.264 elementary stream (with access-unit delimiters) and ADTS AAC, made by ffmpeg.
struct Media {
  std::vector<AccessUnit> video;
  std::string extradata;  // SPS and PPS with start codes
  // Each entry is one whole ADTS frame, header included.
  std::vector<std::string> audio;
  // Built from the first ADTS header, and null if no frame was found.
  std::shared_ptr<const AudioFormatDescription> format;

  // The local static runs the two encodes once per process, on first use, and each later test
  // shares the result.
  static const Media& get() {
    static const Media media = make();
    return media;
  }

 private:
  // The encoder options matter to the tests. At 30 fps, 4 seconds give 120 frames, and -g 15 puts
  // a key frame at 0, 15, 30 and so on. Without B-frames the decoding order is the presentation
  // order, so feed can use one timestamp for both, and aud=1 writes the delimiters that the split
  // relies on.
  static Media make() {
    const auto dir = test::freshDirectory("cmaf-media");
    const auto h264 = dir / "in.h264", aac = dir / "in.aac";
    EXPECT_EQ(test::runShell(
                  "ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=30 -t 4 -c:v libx264 "
                  "-g 15 -bf 0 -x264-params aud=1 -pix_fmt yuv420p -f h264 '" +
                  h264.string() + "' 2>&1")
                  .status,
              0);
    EXPECT_EQ(test::runShell(
                  "ffmpeg -v error -f lavfi -i sine=frequency=440:sample_rate=44100 -ac 2 -t 4 "
                  "-c:a aac -f adts '" +
                  aac.string() + "' 2>&1")
                  .status,
              0);
    Media m;
    const std::string es = paths::readFile(h264).value_or("");
    // Split at each access-unit delimiter (NAL type 9).
    const std::string aud("\x00\x00\x00\x01\x09", 5);
    // A unit runs from its delimiter up to the next one. Searching from at + 5 steps over the
    // current delimiter; after the last one, find gives npos, so that unit takes the rest and the
    // loop ends.
    for (size_t at = es.find(aud); at != std::string::npos;) {
      const size_t next = es.find(aud, at + 5);
      AccessUnit au{es.substr(at, next == std::string::npos ? std::string::npos : next - at),
                    false};
      // Looking for the three-byte start code also finds the four-byte form, through its last
      // three bytes. The bound leaves room to read the header byte at i + 3.
      for (size_t i = 0; i + 4 < au.bytes.size(); ++i) {
        if (au.bytes.compare(i, 3, std::string("\x00\x00\x01", 3)) != 0) continue;
        // The low five bits are the NAL type: 0x65 gives 5, an IDR picture, 0x67 gives 7, the SPS,
        // and 0x68 gives 8, the PPS.
        const int type = au.bytes[i + 3] & 0x1f;
        if (type == 5) au.key = true;
        // Parameter sets come from the first access unit alone, as m.video is empty just until
        // that unit is stored; repeats in later units would otherwise be appended again.
        if ((type == 7 || type == 8) && m.extradata.size() < 200 && m.video.empty()) {
          const size_t end = au.bytes.find(std::string("\x00\x00\x01", 3), i + 3);
          size_t stop = end == std::string::npos ? au.bytes.size() : end;
          // If the next start code has four bytes, its leading zero was counted as the end of this
          // unit and is taken off again.
          if (stop > 0 && au.bytes[stop - 1] == 0) --stop;
          m.extradata += std::string("\x00\x00\x00\x01", 4) + au.bytes.substr(i + 3, stop - i - 3);
        }
      }
      m.video.push_back(std::move(au));
      at = next;
    }
    const std::string adts = paths::readFile(aac).value_or("");
    for (size_t at = 0; at + 7 <= adts.size();) {
      const auto b = [&](size_t i) { return uint8_t(adts[at + i]); };
      // The 13-bit frame length, header included, is spread over three bytes. With 0x80, 0x2E and
      // 0x7F it is 0 + 46 * 8 + 3 = 371.
      const size_t len = ((b(3) & 3) << 11) | (b(4) << 3) | (b(5) >> 5);
      // A length below the 7-byte header is no valid frame, and a zero would keep the loop in
      // place; a frame cut off by the end of the file is dropped.
      if (len < 7 || at + len > adts.size()) break;
      if (m.audio.empty()) {
        // Turns the ADTS fields into the two-byte AudioSpecificConfig. For AAC-LC at 44100 Hz in
        // stereo, object type 2, rate index 4 and 2 channels give 0x12 and 0x10, the same pair the
        // cookie test uses.
        const int objectType = ((b(2) >> 6) & 3) + 1, rateIndex = (b(2) >> 2) & 0xf,
                  channels = ((b(2) & 1) << 2) | (b(3) >> 6);
        const std::string asc{char((objectType << 3) | (rateIndex >> 1)),
                              char(((rateIndex & 1) << 7) | (channels << 3))};
        auto format = std::make_shared<AudioFormatDescription>();
        const std::string cookie = FFmpegMuxer::cookieForAudioSpecificConfig(asc);
        format->magicCookie.assign(cookie.begin(), cookie.end());
        m.format = format;
      }
      m.audio.push_back(adts.substr(at, len));
      at += len;
    }
    return m;
  }
};

// Pushes the media in presentation order: video at 30 fps, AAC frames of 1024
// samples; then waits until it is muxed, unless told not to.
void feed(FFmpegMuxer& muxer, const Media& m, size_t videoFrames = SIZE_MAX, bool drain = true) {
  size_t v = 0, a = 0;
  const size_t nv = std::min(videoFrames, m.video.size());
  while (v < nv || a < m.audio.size()) {
    // Multiplies before dividing, so rounding does not add up over the stream. Video frame 1 is at
    // 33,333,333 ns and audio frame 1 at 23,219,954 ns.
    const uint64_t vt = v * 1'000'000'000ull / 30, at = a * 1024ull * 1'000'000'000ull / 44100;
    // On a tie video goes first, so the stream opens with the key frame at time 0. When one kind
    // runs out the other goes on alone; videoFrames limits the video but not the audio.
    if (v < nv && (a >= m.audio.size() || vt <= at)) {
      muxer.pushVideoFrame(shared(m.video[v].bytes), vt, vt, shared(m.extradata), m.video[v].key);
      ++v;
    } else {
      muxer.pushAudioDataChunk(shared(m.audio[a]), at, at, m.format);
      ++a;
    }
  }
  if (drain) muxer.drainInput();
}

std::vector<CMAFFragment> pullAll(FFmpegMuxer& muxer) {
  std::vector<CMAFFragment> out;
  // The count is checked before each pull because a block given to an empty muxer stays waiting,
  // and this one refers to a local that is gone after the return.
  while (muxer.consumableFragmentCount() > 0)
    muxer.returnFragmentsWithBlock([&](const CMAFFragment& f) { out.push_back(f); });
  return out;
}

TEST(FFmpegMuxerTest, FragmentsDecodeAndTheFirstCarriesTheInitSegment) {
  const Media& m = Media::get();
  ASSERT_GT(m.video.size(), 100u);
  ASSERT_GT(m.audio.size(), 100u);
  auto muxer = FFmpegMuxer::create(320, 240, false, 200, 150);
  feed(*muxer, m);
  const auto fragments = pullAll(*muxer);
  ASSERT_GE(fragments.size(), 5u);
  EXPECT_EQ(fragments[0].flags & CMAFFragment::kInitSegmentFlag, CMAFFragment::kInitSegmentFlag);
  // An MP4 box starts with a four-byte size, so its type is at bytes 4 to 7.
  EXPECT_EQ(fragments[0].data.substr(4, 4), "ftyp");
  int64_t lastSeq = 0;
  std::string joined;
  for (size_t i = 0; i < fragments.size(); ++i) {
    const auto& f = fragments[i];
    if (i > 0) {
      EXPECT_EQ(f.flags & CMAFFragment::kInitSegmentFlag, 0) << i;
    }
    EXPECT_GT(f.sequenceNumber, lastSeq);
    EXPECT_GE(f.duration, f.startCTS);
    lastSeq = f.sequenceNumber;
    // Joined in order, the fragments must form one playable file, as just the first one carries
    // the headers.
    joined += f.data;
  }
  // Key frames come every 0.5 s and fragments last at most 0.2 s: some start with one, some don't.
  const auto keyed = std::count_if(fragments.begin(), fragments.end(), [](const CMAFFragment& f) {
    return f.flags & CMAFFragment::kKeyFrameFlag;
  });
  EXPECT_GT(keyed, 1);
  EXPECT_LT(keyed, static_cast<long>(fragments.size()));
  const auto file = test::freshDirectory("cmaf") / "out.mp4";
  std::ofstream(file, std::ios::binary) << joined;
  // At this log level ffmpeg prints errors and nothing else, and shell merges them into the
  // output, so an empty string means that everything decoded.
  EXPECT_EQ(shell("ffmpeg -v error -i '" + file.string() + "' -f null -"), "");
  const std::string probe =
      shell("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" +
            file.string() + "'");
  EXPECT_NE(probe.find("h264,320,240"), std::string::npos) << probe;
  EXPECT_NE(probe.find("aac"), std::string::npos) << probe;
}

TEST(FFmpegMuxerTest, UnpulledFragmentsAreBoundedButTheInitSegmentSurvives) {
  // Shorter fragments than in the test above, so that the same media yields more of them than the
  // muxer keeps.
  auto muxer = FFmpegMuxer::create(320, 240, false, 50, 0);
  feed(*muxer, Media::get());
  ASSERT_EQ(muxer->consumableFragmentCount(), FFmpegMuxer::kMaxConsumableFragments);
  const auto fragments = pullAll(*muxer);
  ASSERT_FALSE(fragments.empty());
  EXPECT_TRUE(fragments[0].flags & CMAFFragment::kInitSegmentFlag);
  EXPECT_EQ(fragments[0].data.substr(4, 4), "ftyp");
  // The first fragment left is not the first one made, yet it carries the init segment: the muxer
  // must hand that on when it drops the oldest.
  EXPECT_GT(fragments[0].sequenceNumber, 1);  // older fragments were dropped
  std::string joined;
  for (const auto& f : fragments) joined += f.data;
  const auto file = test::freshDirectory("cmaf") / "late.mp4";
  std::ofstream(file, std::ios::binary) << joined;
  EXPECT_EQ(shell("ffmpeg -v error -i '" + file.string() + "' -f null -"), "");
}

TEST(FFmpegMuxerTest, AWaitingPullIsAnsweredByTheNextFragmentAndOnlyTheLastWaiterCounts) {
  auto muxer = FFmpegMuxer::create(320, 240, false, 200, 150);
  int first = 0;
  std::vector<CMAFFragment> second;
  muxer->returnFragmentsWithBlock([&](const CMAFFragment&) { ++first; });
  muxer->returnFragmentsWithBlock([&](const CMAFFragment& f) { second.push_back(f); });
  // The first group of pictures goes before the header exists; the second starts at frame 15.
  feed(*muxer, Media::get(), 45);
  EXPECT_EQ(first, 0);
  // One block is answered with one fragment, although 45 frames and all the audio are pushed.
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(second[0].flags & CMAFFragment::kInitSegmentFlag);
}

TEST(FFmpegMuxerTest, DelayedMuxingWaitsHalfASecondAndIsDrivenByAudio) {
  ManualClock clock;
  auto muxer = FFmpegMuxer::create(320, 240, true, 200, 150, clock);
  const Media& m = Media::get();
  // Capture times count from the clock, while presentation times start at 0; the delay is measured
  // on the former.
  const uint64_t t0 = uint64_t(clock.nowNs());
  // Video alone is never muxed, however long it waits.
  for (int i = 0; i < 30; ++i)
    muxer->pushVideoFrame(shared(m.video[i].bytes), t0 + i * 33'333'333ull, i * 33'333'333ull,
                          shared(m.extradata), m.video[i].key);
  clock.advance(10 * kNsPerSec);
  muxer->drainInput();
  EXPECT_EQ(muxer->consumableFragmentCount(), 0u);
  // Audio captured now drives everything captured 0.5 s or more ago.
  for (int a = 0; a < 60; ++a) {
    muxer->pushAudioDataChunk(shared(m.audio[a]), uint64_t(clock.nowNs()), a * 23'219'955ull,
                              m.format);
    // Moves the clock by one AAC frame for each chunk, so 60 chunks cover about 1.39 s.
    clock.advance(23'219'955);
  }
  for (int i = 30; i < 60; ++i) {
    muxer->pushVideoFrame(shared(m.video[i].bytes), uint64_t(clock.nowNs()), i * 33'333'333ull,
                          shared(m.extradata), m.video[i].key);
    clock.advance(33'333'333);
  }
  // These chunks run on for about 1.37 s after the last video was pushed, so frames 30 to 59 all
  // pass the half-second delay.
  for (int a = 60; a < 120; ++a) {
    muxer->pushAudioDataChunk(shared(m.audio[a]), uint64_t(clock.nowNs()), a * 23'219'955ull,
                              m.format);
    clock.advance(23'219'955);
  }
  muxer->drainInput();
  EXPECT_GT(muxer->consumableFragmentCount(), 0u);
  // A task that kept the muxer alive may still be let go on its queue: the
  // muxer goes here, while the clock it borrows lives.
  EXPECT_TRUE(test::waitUntilSoleOwner(muxer));
}

TEST(FFmpegMuxerTest, HardwarePathForcesAKeyFrameAfterAStaticScreen) {
  ManualClock clock;
  auto muxer = FFmpegMuxer::create(320, 240, false, 200, 150, clock);
  const Media& m = Media::get();
  muxer->pushVideoFrame(shared(m.video[0].bytes), 0, 0, shared(m.extradata), true);
  muxer->pushAudioDataChunk(shared(m.audio[0]), 0, 0, m.format);
  muxer->drainInput();
  ASSERT_TRUE(muxer->forceKeyFrameOnce());  // the header asks for a key frame
  // The test plays the encoder here: it takes the request and clears it, so that a later true must
  // be a new request.
  muxer->setForceKeyFrameOnce(false);
  muxer->pushVideoFrame(shared(m.video[0].bytes), 1, 1000, shared(m.extradata), true);
  muxer->drainInput();
  clock.advance(1'500'000'000);
  muxer->drainInput();
  // At 1.5 s without a new frame nothing is asked for yet; at 1.6 s, checked below, the request is
  // there.
  EXPECT_FALSE(muxer->forceKeyFrameOnce());
  clock.advance(100'000'000);
  muxer->drainInput();
  EXPECT_TRUE(muxer->forceKeyFrameOnce());
  EXPECT_TRUE(test::waitUntilSoleOwner(muxer));
}

// The engine ends a session from its own thread while the input queue may
// still be muxing what was pushed: the output goes only once no task uses it,
// and what is pushed after finds it gone.
TEST(FFmpegMuxerTest, FinalizingWhileFramesAreMuxedFreesNothingInUse) {
  const Media& m = Media::get();
  for (int round = 0; round < 5; ++round) {
    auto muxer = FFmpegMuxer::create(320, 240, false, 50, 0);
    // Does not wait, so finalizing below meets an input queue that may still be busy. Repeating
    // the round gives the two threads more chances to overlap.
    feed(*muxer, m, SIZE_MAX, false);
    muxer->finilizeFile();
    const size_t fragments = muxer->consumableFragmentCount();
    muxer->pushAudioDataChunk(shared(m.audio[0]), 0, 0, m.format);
    muxer->pushVideoFrame(shared(m.video[0].bytes), 0, 0, shared(m.extradata), true);
    muxer->drainInput();
    // Pushes after the end must be accepted without a crash and add no fragment.
    EXPECT_EQ(muxer->consumableFragmentCount(), fragments);
  }
}

TEST(FFmpegMuxerTest, AudioSpecificConfigFromTheCookie) {
  // An asc of nullopt means that the cookie must be refused. The first row is a round trip: the
  // configuration wrapped into a cookie comes back unchanged.
  struct Case {
    std::string cookie;
    std::optional<std::string> asc;
  } cases[] = {
      {FFmpegMuxer::cookieForAudioSpecificConfig(std::string("\x12\x10", 2)),
       std::string("\x12\x10", 2)},
      // Second descriptor is not a decoder configuration (tag 4).
      {std::string("\x03\x19\x00\x00\x00\x07\x11", 7) + std::string(20, '\0'), std::nullopt},
      // Cut short inside the decoder-specific information.
      {FFmpegMuxer::cookieForAudioSpecificConfig(std::string("\x12\x10", 2)).substr(0, 23),
       std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FFmpegMuxer::audioSpecificConfigFromCookie(c.cookie), c.asc);
}

}  // namespace
}  // namespace kst
