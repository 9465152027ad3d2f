// The address-publishing call against an HTTPS service on loopback whose
// certificate a test authority signed: verification stays on and passes
// because the request names that authority.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>

#include "drivers/receiverapp/ReceiverAppPublisher.h"
#include "platform/MainQueue.h"
#include "platform/Settings.h"
#include "support/Commands.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"

namespace kst {
namespace {

struct Peer {
  std::filesystem::path dir, ca, log;
  std::string endpoint;
  pid_t pid = -1;
};

// A CA, a leaf for 127.0.0.1 signed by it, and the service started with them.
Peer startPeer() {
  Peer p;
  p.dir = test::freshDirectory("publish-peer");
  const std::string d = test::shellQuote(p.dir.string());
  const auto r = test::runShell(
      "cd " + d +
      " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=KestroviaTestCA"
      " -keyout ca.key -out ca.pem 2>&1"
      " && openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout leaf.key"
      " -out leaf.csr 2>&1 && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext"
      " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
      " -extfile san.ext -out leaf.pem 2>&1");
  EXPECT_EQ(r.status, 0) << r.output;
  p.ca = p.dir / "ca.pem";
  p.log = p.dir / "requests";
  p.pid =
      test::startProcess({"/usr/bin/python3",
                          std::string(KST_TEST_SOURCE_DIR) + "/tests/support/https_publish_peer.py",
                          (p.dir / "leaf.pem").string(), (p.dir / "leaf.key").string(),
                          (p.dir / "port").string(), p.log.string()});
  EXPECT_TRUE(test::waitUntil([&] { return std::filesystem::exists(p.dir / "port"); }));
  std::ifstream in(p.dir / "port");
  std::string port;
  in >> port;
  p.endpoint = "https://127.0.0.1:" + port;
  return p;
}

std::vector<std::string> lines(const std::filesystem::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool publish(ReceiverAppPublisher::Request request) {
  std::promise<bool> done;
  ReceiverAppPublisher::publishSenderInfo(request, [&](bool ok) { done.set_value(ok); });
  return done.get_future().get();
}

TEST(ReceiverAppPublisher, QueryAndAnswersOverVerifiedTLS) {
  auto peer = startPeer();
  Settings::standard().set(ReceiverAppPublisher::kEndpointKey, peer.endpoint);
  Settings::standard().set(ReceiverAppPublisher::kTovelinEndpointKey, peer.endpoint + "/tovelin");

  // A 100 ms main-queue timer keeps its time while a request stalls.
  std::mutex mutex;
  std::vector<int64_t> ticks;
  auto timer = MainQueue::get().repeat(100 * kNsPerMs, [&] {
    std::lock_guard lock(mutex);
    ticks.push_back(hostTimeNs());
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
    r.caFile = peer.ca.string();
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
    const size_t before = lines(peer.log).size();
    EXPECT_EQ(publish(row.request), row.published);
    const auto seen = lines(peer.log);
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back(), row.target);
  }
  timer.cancel();
  {
    std::lock_guard lock(mutex);
    ASSERT_GT(ticks.size(), 10u);
    for (size_t i = 1; i < ticks.size(); ++i) EXPECT_LT(ticks[i] - ticks[i - 1], 250 * kNsPerMs);
  }

  // Without the test authority the same service is refused: verification is on.
  auto unverified = with("10.77.0.2", "tv.kestrovia.app");
  unverified.caFile.clear();
  const size_t before = lines(peer.log).size();
  EXPECT_FALSE(publish(unverified));
  EXPECT_EQ(lines(peer.log).size(), before);

  // Empty or plain-http endpoints send nothing.
  Settings::standard().set(ReceiverAppPublisher::kEndpointKey, "");
  EXPECT_FALSE(publish(with("10.77.0.2", "tv.kestrovia.app")));
  Settings::standard().set(ReceiverAppPublisher::kEndpointKey, "http://127.0.0.1:1");
  EXPECT_FALSE(publish(with("10.77.0.2", "tv.kestrovia.app")));
  EXPECT_EQ(lines(peer.log).size(), before);
  test::StopProcess(peer.pid, 1000);
}

}  // namespace
}  // namespace kst
