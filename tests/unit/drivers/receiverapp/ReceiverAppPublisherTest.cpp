// The address-publishing call against an HTTPS service on loopback whose
// certificate a test authority signed: verification stays on and passes
// because the request names that authority.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "drivers/receiverapp/ReceiverAppPublisher.h"
#include "platform/MainQueue.h"
#include "platform/Settings.h"
#include "support/PublishPeer.h"
#include "support/WaitUntil.h"

namespace kst {
namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The calling thread's time spent runnable but waiting for a core, from
// /proc (0 where the kernel keeps no such count).
int64_t waitedForACoreNs() {
  std::ifstream in("/proc/thread-self/schedstat");
  int64_t ran = 0, waited = 0;
  return in >> ran >> waited ? waited : 0;
}

bool publish(ReceiverAppPublisher::Request request) {
  std::promise<bool> done;
  ReceiverAppPublisher::publishSenderInfo(request, [&](bool ok) { done.set_value(ok); });
  return done.get_future().get();
}

TEST(ReceiverAppPublisher, QueryAndAnswersOverVerifiedTLS) {
  test::PublishPeer peer;
  ASSERT_FALSE(peer.endpoint().empty());
  Settings::standard().set(ReceiverAppPublisher::kEndpointKey, peer.endpoint());
  Settings::standard().set(ReceiverAppPublisher::kTovelinEndpointKey, peer.endpoint() + "/tovelin");

  // A 100 ms main-queue timer keeps its time while a request stalls. A busy
  // machine may keep the queue's thread from a core: that wait is not the
  // queue's, so it is taken out of each gap.
  struct Tick {
    int64_t at, waited;
  };
  std::mutex mutex;
  std::vector<Tick> ticks;
  auto timer = MainQueue::get().repeat(100 * kNsPerMs, [&] {
    std::lock_guard lock(mutex);
    ticks.push_back({hostTimeNs(), waitedForACoreNs()});
  });

  struct Row {
    const char* name;
    ReceiverAppPublisher::Request request;
    bool published;
    std::string target;
  };
  ReceiverAppPublisher::Request base;
  base.ip = "10.77.0.1";
  base.port = 9001;
  auto with = [&](std::string tv, std::string app, bool inUUID = false) {
    auto r = base;
    r.tvAddress = std::move(tv);
    r.appId = std::move(app);
    r.appIdInUUID = inUUID;
    r.caFile = peer.ca().string();
    r.timeoutMs = 1500;
    return r;
  };
  const Row rows[] = {
      {"samsung", with("10.77.0.2", "tv.kestrovia.app"), true,
       "/write?uuid=10.77.0.2&ip=10.77.0.1&port=9001"},
      {"tovelin", with("10.77.0.2", "tv.Tovelin.app"), true,
       "/tovelin/write?uuid=10.77.0.2_tv.Tovelin.app&ip=10.77.0.1&port=9001"},
      {"fire tv, encoded", with("10.77.0.2", "fire tv&x", true), true,
       "/write?uuid=10.77.0.2_fire%20tv%26x&ip=10.77.0.1&port=9001"},
      {"500", with("fail", "a"), false, "/write?uuid=fail&ip=10.77.0.1&port=9001"},
      {"no OK", with("nook", "a"), false, "/write?uuid=nook&ip=10.77.0.1&port=9001"},
      {"stall", with("stall", "a"), false, "/write?uuid=stall&ip=10.77.0.1&port=9001"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t before = lines(peer.requests()).size();
    EXPECT_EQ(publish(row.request), row.published);
    const auto seen = lines(peer.requests());
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back(), row.target);
  }
  timer.cancel();
  {
    std::lock_guard lock(mutex);
    ASSERT_GT(ticks.size(), 10u);
    for (size_t i = 1; i < ticks.size(); ++i)
      EXPECT_LT((ticks[i].at - ticks[i - 1].at) - (ticks[i].waited - ticks[i - 1].waited),
                250 * kNsPerMs);
  }

  // Without the test authority the same service is refused: verification is on.
  auto unverified = with("10.77.0.2", "tv.kestrovia.app");
  unverified.caFile.clear();
  const size_t before = lines(peer.requests()).size();
  EXPECT_FALSE(publish(unverified));
  EXPECT_EQ(lines(peer.requests()).size(), before);

  // Empty or plain-http endpoints send nothing.
  Settings::standard().set(ReceiverAppPublisher::kEndpointKey, "");
  EXPECT_FALSE(publish(with("10.77.0.2", "tv.kestrovia.app")));
  Settings::standard().set(ReceiverAppPublisher::kEndpointKey, "http://127.0.0.1:1");
  EXPECT_FALSE(publish(with("10.77.0.2", "tv.kestrovia.app")));
  EXPECT_EQ(lines(peer.requests()).size(), before);
}

}  // namespace
}  // namespace kst
