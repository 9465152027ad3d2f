// The live HLS segment window: its placement rule, and the playlist and
// segment routes fed by a host that hands out real transport-stream segments.
#include <gtest/gtest.h>

#include "KSTNDLNA/Server/KSTNHLSHandler.h"
#include "ServerTestSupport.h"
#include "support/Gate.h"
#include "support/WaitUntil.h"

namespace kst::test {
namespace {

SharedBytes bytes(const std::string& text) { return sharedBytesOf(text); }

TEST(KSTNHLSHandlerTest, PlacementKeepsASlidingWindow) {
  struct Case {
    int initial;
    int ordinary;
    size_t held;
    int64_t sequence;
  };
  const Case cases[] = {
      {0, 29, 29, 0}, {0, 30, 29, 1},  // 30, not 31, starts the trimming
      {0, 35, 29, 6}, {30, 0, 30, 0},  // initial segments take no part in the ordinary rule...
      {35, 0, 30, 5},                  // ...but are capped all the same
      {30, 1, 29, 1},                  // an ordinary one meeting 30 initial ones is dropped
  };
  for (const Case& c : cases) {
    KSTNHLSHandler handler;
    std::vector<std::string> keys;
    for (int i = 0; i < c.initial + c.ordinary; ++i) {
      auto segment = std::make_shared<KSTNHLSStreamDataContainer>(bytes(std::to_string(i)), 1.0,
                                                                  i < c.initial);
      keys.push_back(segment->key());
      handler.placeStreamData(segment);
    }
    const auto held = handler.getKeysForDataSegments();
    EXPECT_EQ(held.size(), c.held) << c.initial << "+" << c.ordinary;
    EXPECT_EQ(handler.playlistsequencnumber(), c.sequence) << c.initial << "+" << c.ordinary;
    // The newest stay, oldest first.
    const size_t kept =
        std::min<size_t>(keys.size() - (c.initial == 30 && c.ordinary == 1), keys.size());
    EXPECT_EQ(held.back(), keys[kept - 1]);
    EXPECT_FALSE(handler.streamElementWithKey(keys.front()) && c.sequence > 0);
    EXPECT_EQ(held.front().size(), 36u);
  }
}

// Hands out slices of a real transport stream as segments, and records the
// durations it was asked for. A closed gate holds the next segment back.
class SegmentDelegate : public KestroviaDelegate {
 public:
  std::optional<SharedBytes> readDataSegmentOfDuration(double& durationSec) override {
    gate.pass();
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(durationSec);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string& ts = sampleTransportStream();
    const size_t size = 188 * 200;
    const size_t at = (next_++ * size) % (ts.size() / size * size);
    return sharedBytesOf(ts.substr(at, size));
  }
  bool HLSInitialClear() override {
    cleared_ = true;
    return true;
  }
  std::vector<double> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  std::atomic<bool> cleared_{false};
  test::Gate gate{true};

 private:
  std::mutex mutex_;
  std::vector<double> asked_;
  size_t next_ = 0;
};

TEST_F(ServerTest, TheLiveWindowIsListedAndServed) {
  auto& handler = KSTNHLSHandler::defaultHLSHandler();
  const auto empty = curl("-i " + base_ + "/kestrov_streaming");
  EXPECT_NE(empty.output.find("Content-type: application/vnd.apple.mpegurl"), std::string::npos);
  EXPECT_NE(empty.output.find("\r\n\r\n#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:0\n"
                              "#EXT-X-ENDLIST"),
            std::string::npos)
      << empty.output;

  // Encoded before the grab starts: the first segment would otherwise wait for
  // ffmpeg, and a busy machine can take longer than the wait below allows.
  ASSERT_FALSE(sampleTransportStream().empty());
  auto delegate = std::make_shared<SegmentDelegate>();
  setLibraryDelegate(delegate);
  handler.startScreenGrabbing();
  ASSERT_TRUE(waitUntil([&] { return handler.getKeysForDataSegments().size() >= 3; }));
  EXPECT_EQ(delegate->asked().front(), 0.5);

  // The first listing that sees a 0.5 s segment ends the start-up phase.
  const auto listed = curl(base_ + "/kestrov_streaming").output;
  EXPECT_EQ(listed.rfind("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n"
                         "#EXT-X-MEDIA-SEQUENCE:",
                         0),
            0u)
      << listed;
  EXPECT_NE(listed.find("#EXTINF:0.50,\n" + base_ + "/thinstream/"), std::string::npos);
  EXPECT_TRUE(delegate->cleared_);
  const size_t askedBefore = delegate->asked().size();
  ASSERT_TRUE(waitUntil([&] { return delegate->asked().size() > askedBefore + 1; }));
  EXPECT_EQ(delegate->asked().back(), 1.0);

  // A held segment is served whole; one trimmed away is not found. The grab
  // is held meanwhile: on a loaded machine curl can start slower than the
  // window slides.
  delegate->gate.close();
  ASSERT_TRUE(waitUntil([&] { return delegate->gate.waiting(); }));
  const std::string segment =
      curl("-i " + base_ + "/thinstream/" + handler.getKeysForDataSegments().back()).output;
  delegate->gate.open();
  EXPECT_EQ(segment.rfind("HTTP/1.1 200 ", 0), 0u) << segment.substr(0, 80);
  EXPECT_NE(segment.find("Content-type: video/MP2T"), std::string::npos);
  ASSERT_NE(segment.find("\r\n\r\n"), std::string::npos);
  EXPECT_EQ(segment.size() - segment.find("\r\n\r\n") - 4, 188u * 200);
  const std::string first = handler.getKeysForDataSegments().front();
  ASSERT_TRUE(waitUntil([&] { return handler.playlistsequencnumber() > 0; }, 30 * kNsPerSec));
  ASSERT_TRUE(waitUntil([&] { return !handler.streamElementWithKey(first); }, 30 * kNsPerSec));
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + base_ + "/thinstream/" + first).output, "404");

  // A stop empties the window once the pending segment is in.
  handler.stopScreenGrabbing();
  ASSERT_TRUE(waitUntil([&] { return handler.getKeysForDataSegments().empty(); }));
  EXPECT_NE(curl(base_ + "/kestrov_streaming").output.find("#EXT-X-ENDLIST"), std::string::npos);
}

}  // namespace
}  // namespace kst::test
