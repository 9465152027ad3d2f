// The segment reader against a loopback origin, its retries on a manual
// clock: a segment that fails is tried again a second later and skipped
// after its last try (a too large one at once), the stream goes on with the
// next, and whether any segment can be read is told once.
#include "KSTNDLNA/Server/KSTNHLSStreamReader.h"

#include <future>
#include <map>

#include <gtest/gtest.h>

#include "KSTNDLNA/Server/KSTNHLSClient.h"
#include "support/LoopbackHttpServer.h"
#include "support/WaitUntil.h"

namespace kst {
namespace {

using test::CannedResponse;
using test::RecordedRequest;

constexpr int kSegments = 4;
constexpr uint64_t kCap = 1u << 20;

// 188-byte packets on PID 0x100 whose payload bytes all hold `segment`.
std::string segmentBytes(int segment, size_t packets = 40) {
  std::string out;
  out.reserve(packets * 188);
  for (size_t i = 0; i < packets; ++i) {
    out += '\x47';
    out += '\x01';  // PID 0x100
    out += '\x00';
    out += static_cast<char>(0x10 | (i % 16));  // payload only, continuity_counter
    out.append(184, static_cast<char>(segment));
  }
  return out;
}

// An ended playlist of kSegments segments; each segment answers its n-th
// request as the n-th letter of its script says ('O' beyond the end):
// 'O' served, 'R' refused (403), 'L' over the cap by its Content-Length,
// 'C' over the cap without a length (the body ends when the connection closes).
class ScriptedOrigin {
 public:
  explicit ScriptedOrigin(std::vector<std::string> scripts)
      : scripts_(std::move(scripts)),
        server_([this](const RecordedRequest& r) { return answer(r); }) {
    KSTNHLSClient::setAllowedDestinations({"127.0.0.1:" + std::to_string(server_.port())});
  }
  ~ScriptedOrigin() { KSTNHLSClient::setAllowedDestinations({}); }
  std::string url(const std::string& path) const { return server_.baseURL() + path; }
  // The segment of each segment request, in order.
  std::vector<int> segmentRequests() const {
    std::vector<int> out;
    for (const auto& r : server_.requests())
      if (r.target.starts_with("/seg")) out.push_back(std::stoi(r.target.substr(4)));
    return out;
  }

 private:
  CannedResponse answer(const RecordedRequest& r) {
    if (r.target == "/vod.m3u8") {
      std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:0\n";
      for (int i = 0; i < kSegments; ++i) text += "#EXTINF:4.0,\nseg" + std::to_string(i) + ".ts\n";
      return CannedResponse{200, {}, text + "#EXT-X-ENDLIST\n"};
    }
    if (!r.target.starts_with("/seg")) return CannedResponse{404};
    const int segment = std::stoi(r.target.substr(4));
    char letter = 'O';
    {
      std::lock_guard lock(mutex_);
      const size_t attempt = attempts_[segment]++;
      const std::string& script = scripts_.at(static_cast<size_t>(segment));
      if (attempt < script.size()) letter = script[attempt];
    }
    switch (letter) {
      case 'R':
        return CannedResponse{403};
      case 'L':
        return CannedResponse{200, {}, segmentBytes(segment, 2 * kCap / 188)};
      case 'C': {
        CannedResponse c;
        c.raw =
            "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + segmentBytes(segment, 4 * kCap / 188);
        return c;
      }
      default:
        return CannedResponse{200, {}, segmentBytes(segment)};
    }
  }

  std::vector<std::string> scripts_;
  std::mutex mutex_;
  std::map<int, size_t> attempts_;
  test::LoopbackHttpServer server_;
};

struct ReaderCase {
  const char* name;
  std::vector<std::string> scripts;  // per segment
  std::vector<int> requests;         // the segment of each request
  std::vector<int> carried;          // the segments the stream carries, in order
  uint64_t retries;
  bool readable;
};

void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

class HLSStreamReaderTest : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(HLSStreamReaderTest, FailedSegmentsAreRetriedThenSkipped) {
  const ReaderCase& c = GetParam();
  ScriptedOrigin origin(c.scripts);
  ManualClock clock;
  auto context = std::make_shared<KSTNHLSClientContext>(origin.url("/vod.m3u8"), "", clock);
  std::promise<std::optional<Error>> opened;
  context->openWithCompletionBlock(
      [&](const std::optional<Error>& error) { opened.set_value(error); });
  ASSERT_FALSE(opened.get_future().get());

  auto reader = context->streamReader();
  reader->setMaxSegmentBytes(kCap);
  auto verdict = std::make_shared<std::promise<std::optional<Error>>>();
  int verdicts = 0;
  reader->whenReadable([verdict, &verdicts](const std::optional<Error>& error) {
    ++verdicts;
    verdict->set_value(error);
  });
  reader->prebuffer();
  // Each retry waits a second of the context's clock.
  for (uint64_t r = 1; r <= c.retries; ++r) {
    ASSERT_TRUE(test::waitUntil([&] { return reader->retriesScheduled() >= r; })) << r;
    clock.advance(KSTNHLSStreamReader::kSegmentRetryDelayNs);
  }
  ASSERT_TRUE(test::waitUntil([&] { return reader->doneReadingData(); }));
  EXPECT_EQ(reader->retriesScheduled(), c.retries);
  EXPECT_EQ(origin.segmentRequests(), c.requests);

  auto told = verdict->get_future();
  ASSERT_EQ(told.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto error = told.get();
  EXPECT_EQ(!error, c.readable) << (error ? error->describe() : "");
  if (error) {
    EXPECT_EQ(error->code, KSTNHLSClientContext::kErrorNoSegmentRead);
  }
  // A late asker hears the same, at once.
  std::optional<std::optional<Error>> late;
  reader->whenReadable([&](const std::optional<Error>& e) { late = e; });
  ASSERT_TRUE(late);
  EXPECT_EQ(!*late, c.readable);
  EXPECT_EQ(verdicts, 1);

  // The stream: each unit's payload names its segment; runs of one segment count once.
  std::vector<int> carried;
  for (;;) {
    auto bytes = reader->readDataOfLength(192 * 1000);
    ASSERT_TRUE(bytes);
    if (bytes->empty()) break;
    for (size_t at = 0; at + 192 <= bytes->size(); at += 192) {
      const uint8_t* packet = bytes->data() + at + 4;
      if (packet[1] != 0x01 || packet[2] != 0x00) continue;  // not PID 0x100
      if (carried.empty() || carried.back() != packet[4]) carried.push_back(packet[4]);
    }
  }
  EXPECT_EQ(carried, c.carried);
  context->close();
  // Its queue runs on the clock: it must end before the clock does.
  EXPECT_TRUE(test::waitUntilSoleOwner(context));
}

INSTANTIATE_TEST_SUITE_P(
    Segments, HLSStreamReaderTest,
    ::testing::Values(
        ReaderCase{"AllServed", {"", "", "", ""}, {0, 1, 2, 3}, {0, 1, 2, 3}, 0, true},
        ReaderCase{
            "FirstRefusedOnEveryTry", {"RRR", "", "", ""}, {0, 0, 0, 1, 2, 3}, {1, 2, 3}, 2, true},
        ReaderCase{
            "FirstRefusedTwice", {"RR", "", "", ""}, {0, 0, 0, 1, 2, 3}, {0, 1, 2, 3}, 2, true},
        ReaderCase{
            "MiddleRefusedOnEveryTry", {"", "RRR", "", ""}, {0, 1, 1, 1, 2, 3}, {0, 2, 3}, 2, true},
        ReaderCase{"TooLargeByItsLength", {"L", "", "", ""}, {0, 1, 2, 3}, {1, 2, 3}, 0, true},
        // What arrived before the cap is kept.
        ReaderCase{
            "TooLargeWithoutALength", {"C", "", "", ""}, {0, 1, 2, 3}, {0, 1, 2, 3}, 0, true},
        ReaderCase{"EveryOneRefused",
                   {"RRR", "RRR", "RRR", "RRR"},
                   {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3},
                   {},
                   8,
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kst
