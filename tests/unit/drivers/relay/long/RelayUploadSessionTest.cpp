// Three minutes of a 1080p mirroring session's upload through the scripted
// relay (relay_peer.py, TLS on loopback in the test's own namespace): the real
// relay client and uploaders, the relay checking every piece and noting when
// it arrived. The stream is fed, not encoded: x264 at 1080p under ASan on a
// loaded two-core machine does not keep real time, and a slower stream would
// not load the upload as a session does. The feed hands out what the engine's
// 1080p stream does, one buffer per frame at 25 frames a second, sized as the
// engine's buffers were measured (75 pieces a second when cut).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "KSTNCommon/KestroviaDelegate.h"
#include "drivers/relay/OONCMAFStreamer.h"
#include "drivers/relay/OONFinder.h"
#include "drivers/relay/OONTSStreamer.h"
#include "platform/Settings.h"
#include "platform/SharedBytes.h"
#include "support/PrivateNetwork.h"
#include "support/RelayPeer.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"

namespace kst {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kSessionSec = 180;
constexpr double kFramesPerSec = 25;
constexpr size_t kPacketBytes = 188;
constexpr const char* kPeer = "tv";

double monotonicSec(Clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The engine's 1080p buffers, as a 40 s session to a relay Samsung TV handed
// them to the uploader (ASan build): one a frame, 25 a second, of a constant
// rate stream (5.4 Mbit/s); their sizes in transport-stream packets and how
// often each came, so each buffer makes three pieces.
constexpr std::pair<size_t, double> kSeenPackets[] = {
    {138, 29}, {139, 6},   {140, 14},  {141, 147}, {142, 37}, {143, 95}, {144, 250},
    {145, 65}, {146, 131}, {147, 137}, {148, 13},  {149, 25}, {150, 24}, {151, 3},
    {152, 6},  {153, 7},   {155, 3},   {156, 2},   {157, 1},  {159, 1}};

// One buffer handed to the uploader: when, its size, and the pieces it became
// (none when the full queue dropped it).
struct Made {
  double atSec = 0;
  size_t bytes = 0;  // as the relay gets it: with the frame header for CMAF
  int firstPiece = 0;
  int pieces = 0;
};

// The engine's side of the session: one buffer per frame time, until the
// session's end. TS buffers are whole packets; CMAF ones are fragments.
class SessionFeed : public KestroviaDelegate {
 public:
  SessionFeed() : start_(Clock::now()) {
    for (size_t i = 0; i < noise_.size(); ++i) noise_[i] = static_cast<char>(random_());
  }

  bool readDataOfLength(uint64_t, const TSDataCompletion& completion) override {
    std::lock_guard pull(pullMutex_);
    const auto bytes = next();
    if (bytes.empty()) return false;
    std::string ts;
    for (size_t at = 0; at < bytes.size(); at += kPacketBytes) {
      ts += '\x47';
      ts.append(bytes, at + 1, kPacketBytes - 1);
    }
    deliver(ts.size(), [&] { completion(SharedBytes::copyOf(ts.data(), ts.size()), false); });
    return true;
  }

  bool readCMAFFragmentsOfMaxLength(uint64_t, CMAFFragmentCompletion completion) override {
    // The completion issues the next pull: it waits here until this one has
    // noted the pieces its buffer became.
    std::lock_guard pull(pullMutex_);
    CMAFFragment f;
    f.data = next();
    if (f.data.empty()) {
      completion(CMAFFragment{});  // the stream ended
      return true;
    }
    f.sequenceNumber = frame_;
    f.startCTS = static_cast<int64_t>((frame_ - 1) * 3600);
    f.duration = 3600;
    const size_t framed = OONCMAFStreamer::kFrameHeaderBytes + f.data.size();
    deliver(framed, [&] { completion(std::move(f)); });
    return true;
  }

  void watch(const std::shared_ptr<OONCMAFStreamer>& uploader) { uploader_ = uploader; }
  bool ended() const { return ended_; }
  std::vector<Made> made() const {
    std::lock_guard lock(mutex_);
    return made_;
  }

 private:
  // The next frame's bytes at its time; empty once the session is over.
  std::string next() {
    const auto frameTime = std::chrono::duration<double>(1 / kFramesPerSec);
    const auto due = start_ + std::chrono::duration_cast<Clock::duration>(frameTime * frame_);
    if (frame_ >= static_cast<int64_t>(kSessionSec * kFramesPerSec)) {
      ended_ = true;
      return {};
    }
    std::this_thread::sleep_until(due);
    const size_t size = kSeenPackets[sizes_(random_)].first * kPacketBytes;
    const size_t from = random_() % (noise_.size() - size);
    ++frame_;
    return noise_.substr(from, size);
  }

  void deliver(size_t bytes, const std::function<void()>& post) {
    auto uploader = uploader_.lock();
    Made m{.atSec = monotonicSec(Clock::now()), .bytes = bytes};
    m.firstPiece = uploader ? uploader->messageSequenceNumber() : 0;
    post();
    m.pieces = uploader ? uploader->messageSequenceNumber() - m.firstPiece : 0;
    std::lock_guard lock(mutex_);
    made_.push_back(m);
  }

  const Clock::time_point start_;
  std::mutex pullMutex_;
  std::mt19937 random_{61};
  std::discrete_distribution<size_t> sizes_ = [] {
    std::vector<double> weights;
    for (const auto& [packets, count] : kSeenPackets) weights.push_back(count);
    return std::discrete_distribution<size_t>(weights.begin(), weights.end());
  }();
  std::string noise_ = std::string(1 << 20, '\0');
  int64_t frame_ = 0;
  std::atomic<bool> ended_{false};
  std::weak_ptr<OONCMAFStreamer> uploader_;
  mutable std::mutex mutex_;
  std::vector<Made> made_;
};

struct Piece {
  bool last = false;
  size_t bytes = 0;
  double arrivalSec = 0;
};

// The relay's PIECE lines for `peer` by sequence number.
std::map<int, Piece> piecesAtRelay(const std::string& log, const std::string& peer) {
  std::map<int, Piece> pieces;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string tag, to, type;
    int seq = 0;
    Piece p;
    if (!(fields >> tag >> to >> seq >> type >> p.bytes >> p.arrivalSec) || tag != "PIECE" ||
        to != peer)
      continue;
    p.last = type == "lastvideofragment";
    EXPECT_TRUE(pieces.emplace(seq, p).second) << "piece " << seq << " arrived twice";
  }
  return pieces;
}

void uploadSession(bool cmaf) {
  setenv("SSL_CERT_FILE", test::RelayCertificates::get().ca().c_str(), 1);
  Settings::standard().set("KSTNRemoteLogURL", "");
  test::RelayPeer relay({.reassemble = false});
  ASSERT_TRUE(relay.running());
  Settings shared(test::freshDirectory("relay-upload-settings") / "shared.json");
  auto finder = OONFinder::make({.endpoint = relay.endpoint(), .sharedSettings = &shared});
  ASSERT_TRUE(test::waitUntil([&] { return finder->isConnected(); }, 60 * kNsPerSec));

  auto feed = std::make_shared<SessionFeed>();
  OONCMAFStreamer::Config config{
      .engine = [feed] { return std::static_pointer_cast<KestroviaDelegate>(feed); }};
  std::shared_ptr<OONCMAFStreamer> uploader =
      cmaf ? OONCMAFStreamer::initWithDelegate(finder, kPeer, config)
           : OONTSStreamer::initWithDelegate(finder, kPeer, config);
  feed->watch(uploader);
  uploader->readDataFromMirrorEngine();
  // A hang guard well past the session's three minutes.
  ASSERT_TRUE(test::waitUntil([&] { return feed->ended(); },
                              static_cast<int64_t>(2 * kSessionSec) * kNsPerSec));
  uploader->setIsStopped(true);
  ASSERT_TRUE(test::waitUntil([&] { return uploader->pendingMessages() == 0; }, 60 * kNsPerSec));
  const int lastPiece = uploader->messageSequenceNumber() - 1;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        return relay.log().find("PIECE " + std::string(kPeer) + " " + std::to_string(lastPiece) +
                                " ") != std::string::npos;
      },
      60 * kNsPerSec, 200 * kNsPerMs));

  // Everything handed to the relay client was written out.
  EXPECT_TRUE(test::waitUntil([&] { return finder->unsentBytes() == 0; })) << finder->unsentBytes();

  const std::string log = relay.log();
  const auto badAt = log.find("BADPIECE");
  EXPECT_EQ(badAt, std::string::npos) << log.substr(badAt == std::string::npos ? 0 : badAt, 2000);
  const auto pieces = piecesAtRelay(log, kPeer);
  const auto made = feed->made();
  ASSERT_FALSE(made.empty());

  // Every buffer arrived as its own run of pieces, whole; the delay is from
  // the buffer's hand-over to its last piece's arrival.
  size_t piecesMade = 0, dropped = 0, piecesDropped = 0;
  std::vector<std::pair<double, double>> delays;  // (made at, delay)
  for (size_t i = 0; i < made.size(); ++i) {
    const auto& m = made[i];
    const int cut = static_cast<int>((m.bytes + OONCMAFStreamer::kPieceBytes - 1) /
                                     OONCMAFStreamer::kPieceBytes);
    piecesMade += static_cast<size_t>(cut);
    if (m.pieces == 0) {
      ++dropped;
      piecesDropped += static_cast<size_t>(cut);
      continue;
    }
    EXPECT_EQ(m.pieces, cut) << "buffer " << i;
    size_t bytes = 0;
    for (int seq = m.firstPiece; seq < m.firstPiece + m.pieces; ++seq) {
      const auto p = pieces.find(seq);
      if (p == pieces.end()) {
        ADD_FAILURE() << "piece " << seq << " of buffer " << i << " never arrived";
        break;
      }
      EXPECT_EQ(p->second.last, seq + 1 == m.firstPiece + m.pieces) << "piece " << seq;
      bytes += p->second.bytes;
      if (p->second.last) delays.emplace_back(m.atSec, p->second.arrivalSec - m.atSec);
    }
    EXPECT_EQ(bytes, m.bytes) << "buffer " << i;
  }
  EXPECT_EQ(pieces.size(), static_cast<size_t>(lastPiece)) << "pieces at the relay";
  EXPECT_EQ(dropped, 0u) << "buffers dropped";
  EXPECT_EQ(uploader->droppedBuffers(), dropped);
  ASSERT_FALSE(delays.empty());

  // The delay at the end: the median over the buffers of the last 10 s (one
  // late timer on a loaded machine does not make it), and the last one's.
  std::vector<double> lastTen;
  for (const auto& [at, delay] : delays)
    if (at >= made.back().atSec - 10) lastTen.push_back(delay);
  std::sort(lastTen.begin(), lastTen.end());
  const double medianEnd = lastTen[lastTen.size() / 2];
  double worst = 0;
  for (const auto& d : delays) worst = std::max(worst, d.second);
  std::printf(
      "relay upload %s, %.0f s at 1080p: buffers made %zu, pieces made %zu, pieces sent %llu, "
      "pieces at the relay %zu, buffers dropped %zu (%zu pieces), delay at the relay at the "
      "end %.3f s (median of the last 10 s %.3f s), worst %.3f s\n",
      cmaf ? "CMAF" : "TS", kSessionSec, made.size(), piecesMade,
      static_cast<unsigned long long>(uploader->sentPieces()), pieces.size(), dropped,
      piecesDropped, delays.back().second, medianEnd, worst);
  EXPECT_LT(medianEnd, 1.0);
  finder.reset();
}

TEST(RelayUploadSessionTest, ThreeMinutesOf1080pTransportStreamArriveWholeAndOnTime) {
  if (!test::RunInPrivateNetwork(test::Topology::kLoopback, 450)) return;
  uploadSession(/*cmaf=*/false);
}

TEST(RelayUploadSessionTest, ThreeMinutesOf1080pCMAFArriveWholeAndOnTime) {
  if (!test::RunInPrivateNetwork(test::Topology::kLoopback, 450)) return;
  uploadSession(/*cmaf=*/true);
}

}  // namespace
}  // namespace kst
