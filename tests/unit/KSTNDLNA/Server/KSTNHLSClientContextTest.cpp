// The remote-playlist side of a stream context: opening with variant choice,
// reload timing on a manual clock, and segment look-ups, against a loopback
// origin.
#include <future>
#include <map>

#include <gtest/gtest.h>

#include "KSTNDLNA/Server/KSTNHLSClient.h"
#include "platform/Settings.h"
#include "support/LoopbackHttpServer.h"
#include "support/WaitUntil.h"

namespace kst {
namespace {

using test::CannedResponse;
using test::LoopbackHttpServer;
using test::RecordedRequest;

// An origin whose documents the test changes as it goes.
class Origin {
 public:
  Origin()
      : server_([this](const RecordedRequest& r) {
          std::lock_guard lock(mutex_);
          auto it = files_.find(r.target);
          return it == files_.end() ? CannedResponse(404) : CannedResponse(200, {}, it->second);
        }) {
    KSTNHLSClient::setAllowedDestinations({"127.0.0.1:" + std::to_string(server_.port())});
  }
  ~Origin() { KSTNHLSClient::setAllowedDestinations({}); }
  void put(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(body);
  }
  std::string url(const std::string& path) const { return server_.baseURL() + path; }
  size_t requestCount() const { return server_.requests().size(); }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> files_;
  LoopbackHttpServer server_;
};

std::string mediaPlaylist(int64_t sequence, int count, int target = 6, double duration = 4,
                          bool ended = false) {
  std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" + std::to_string(target) +
                     "\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(sequence) + "\n";
  for (int i = 0; i < count; ++i)
    text +=
        "#EXTINF:" + std::to_string(duration) + ",\nseg" + std::to_string(sequence + i) + ".ts\n";
  if (ended) text += "#EXT-X-ENDLIST\n";
  return text;
}

std::optional<Error> openAndWait(KSTNHLSClientContext& context, bool native = false) {
  std::promise<std::optional<Error>> done;
  auto completion = [&](const std::optional<Error>& error) { done.set_value(error); };
  native ? context.openNativeHLS(completion) : context.openWithCompletionBlock(completion);
  auto future = done.get_future();
  EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return future.get();
}

TEST(KSTNHLSClientContextTest, VariantChoiceFollowsTheBandwidthSetting) {
  Origin origin;
  const std::string three =
      "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000\nmid.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=200000\nlow.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1400000\nhigh.m3u8\n";
  const std::string one = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=500000\nonly.m3u8\n";
  origin.put("/three.m3u8", three);
  origin.put("/one.m3u8", one);
  for (const char* name : {"/mid.m3u8", "/low.m3u8", "/high.m3u8", "/only.m3u8"})
    origin.put(name, mediaPlaylist(0, 3, 6, 4, true));

  struct Case {
    std::optional<int> setting;
    const char* master;
    const char* chosen;
  };
  const Case cases[] = {
      {std::nullopt, "/three.m3u8", "/mid.m3u8"},
      {0, "/three.m3u8", "/mid.m3u8"},
      {1, "/three.m3u8", "/low.m3u8"},  // 3 / 2 - 1 = 0
      {5, "/three.m3u8", "/low.m3u8"},
      {std::nullopt, "/one.m3u8", "/only.m3u8"},
      {1, "/one.m3u8", "/only.m3u8"},
      {5, "/one.m3u8", "/only.m3u8"},
  };
  auto& settings = Settings::standard();
  for (const Case& c : cases) {
    if (c.setting)
      settings.set("HLSBandWidth_Setting", *c.setting);
    else
      settings.remove("HLSBandWidth_Setting");
    auto context = std::make_shared<KSTNHLSClientContext>(origin.url(c.master));
    EXPECT_FALSE(openAndWait(*context)) << c.master;
    ASSERT_TRUE(context->playlist()) << c.master;
    EXPECT_EQ(context->playlist()->URL(), origin.url(c.chosen))
        << c.master << " setting " << c.setting.value_or(-1);
    EXPECT_EQ(context->currentStreamPlaylistURL(), origin.url(c.chosen));
  }
  settings.remove("HLSBandWidth_Setting");
}

TEST(KSTNHLSClientContextTest, OpenFailuresAndTheMirrorStream) {
  Origin origin;
  origin.put("/empty-master.m3u8", "#EXTM3U\n#EXT-X-VERSION:3\n");
  // A chain of masters naming each other is given up, not fetched for ever.
  origin.put("/loop.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nloop.m3u8\n");

  for (const char* path : {"/empty-master.m3u8", "/missing.m3u8", "/loop.m3u8"}) {
    auto context = std::make_shared<KSTNHLSClientContext>(origin.url(path));
    auto error = openAndWait(*context);
    ASSERT_TRUE(error) << path;
    EXPECT_EQ(error->domain, "com.kestrovia.HLSClient");
    EXPECT_EQ(error->code, 1) << path;
  }
  EXPECT_LE(origin.requestCount(), 2u + KSTNHLSClientContext::kMaxPlaylistLevels);

  // Loopback is refused unless the test allows its own origin.
  KSTNHLSClient::setAllowedDestinations({});
  origin.put("/vod.m3u8", mediaPlaylist(0, 2, 6, 4, true));
  const size_t before = origin.requestCount();
  auto refused = std::make_shared<KSTNHLSClientContext>(origin.url("/vod.m3u8"));
  EXPECT_TRUE(openAndWait(*refused));
  EXPECT_EQ(origin.requestCount(), before);

  // The live mirroring stream opens at once and fetches nothing.
  auto mirror = std::make_shared<KSTNHLSClientContext>("mirror://screen");
  EXPECT_FALSE(openAndWait(*mirror));
  EXPECT_FALSE(mirror->playlist());
}

TEST(KSTNHLSClientContextTest, ReloadDelaysRunOnTheContextClock) {
  Origin origin;
  ManualClock clock;
  origin.put("/live.m3u8", mediaPlaylist(10, 3, 6, 4));
  auto context = std::make_shared<KSTNHLSClientContext>(origin.url("/live.m3u8"), "", clock);
  ASSERT_FALSE(openAndWait(*context));

  // Waits until the count of scheduled reloads reaches `n`; the delay it was given.
  auto scheduled = [&](uint64_t n) -> int64_t {
    EXPECT_TRUE(test::waitUntil([&] { return context->scheduledReload().second >= n; })) << n;
    context->syncOnQueue([] {});
    return context->scheduledReload().first - clock.nowNs();
  };
  auto fire = [&](int64_t delayNs) {
    clock.advance(delayNs);
    context->syncOnQueue([] {});
  };

  // Opened: the last segment's duration.
  EXPECT_EQ(scheduled(1), 4 * kNsPerSec);
  const size_t afterOpen = origin.requestCount();
  fire(4 * kNsPerSec - 1);
  EXPECT_EQ(origin.requestCount(), afterOpen);
  fire(1);
  // No change: half the target duration.
  EXPECT_EQ(scheduled(2), 3 * kNsPerSec);
  EXPECT_EQ(origin.requestCount(), afterOpen + 1);

  // A changed playlist: the last segment's duration again.
  origin.put("/live.m3u8", mediaPlaylist(11, 3, 6, 2.5));
  fire(3 * kNsPerSec);
  EXPECT_EQ(scheduled(3), 2500 * kNsPerMs);
  EXPECT_EQ(context->currentMediaSequence(), 11);

  // Target 0 and a last segment of 0 s: 10 s.
  origin.put("/live.m3u8", mediaPlaylist(12, 3, 0, 0));
  fire(2500 * kNsPerMs);
  EXPECT_EQ(scheduled(4), 10 * kNsPerSec);

  // A failed reload waits half the target duration, at least a second (the
  // target is 0 here), and then tries again.
  origin.put("/live.m3u8", "not a playlist");
  fire(10 * kNsPerSec);
  EXPECT_EQ(scheduled(5), kNsPerSec);
  origin.put("/live.m3u8", mediaPlaylist(13, 3, 6, 4));
  fire(kNsPerSec);
  EXPECT_EQ(scheduled(6), 4 * kNsPerSec);
  EXPECT_EQ(context->currentMediaSequence(), 13);

  // Closing drops the playlist: the pending reload finds another one and stops.
  context->close();
  fire(4 * kNsPerSec);
  EXPECT_EQ(context->scheduledReload().second, 6u);
  // Its queue runs on the clock: it must end before the clock does.
  EXPECT_TRUE(test::waitUntilSoleOwner(context));
}

TEST(KSTNHLSClientContextTest, SegmentLookups) {
  Origin origin;
  ManualClock clock;
  origin.put("/vod.m3u8", mediaPlaylist(5, 3, 6, 4, true));
  origin.put("/live.m3u8", mediaPlaylist(5, 3, 6, 4));
  auto vod = std::make_shared<KSTNHLSClientContext>(origin.url("/vod.m3u8"), "", clock);
  auto live = std::make_shared<KSTNHLSClientContext>(origin.url("/live.m3u8"), "", clock);
  ASSERT_FALSE(openAndWait(*vod));
  ASSERT_FALSE(openAndWait(*live));

  struct Answer {
    std::string url;
    int code = 0;
  };
  auto lookup = [](KSTNHLSClientContext& context, int64_t n) {
    auto answer = std::make_shared<std::promise<Answer>>();
    context.mediaSegmentWithMediaSequence(
        n, [answer](std::optional<KSTNHLSPlaylistItem> item, std::optional<Error> error) {
          answer->set_value({item ? item->URL : "", error ? error->code : 0});
        });
    return answer->get_future();
  };
  struct Case {
    int64_t n;
    const char* url;
    int code;
  };
  for (const Case& c :
       {Case{5, "/seg5.ts", 0}, Case{7, "/seg7.ts", 0}, Case{4, "", 2}, Case{8, "", 3}}) {
    auto answer = lookup(*vod, c.n).get();
    EXPECT_EQ(answer.url, *c.url ? origin.url(c.url) : "") << c.n;
    EXPECT_EQ(answer.code, c.code) << c.n;
  }

  // Past the live edge: answered when a reload brings the segment.
  auto waiting = lookup(*live, 9);
  live->syncOnQueue([] {});
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  origin.put("/live.m3u8", mediaPlaylist(7, 3, 6, 4));
  clock.advance(4 * kNsPerSec);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto answer = waiting.get();
  EXPECT_EQ(answer.url, origin.url("/seg9.ts"));
  EXPECT_EQ(lookup(*live, 6).get().code, 2);
  live->close();
  // Their queues run on the clock: they must end before the clock does.
  EXPECT_TRUE(test::waitUntilSoleOwner(vod));
  EXPECT_TRUE(test::waitUntilSoleOwner(live));
}

}  // namespace
}  // namespace kst
