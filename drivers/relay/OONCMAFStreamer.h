// A stream uploader: pulls the mirroring engine's output through the
// library's delegate, cuts each buffer into 10,000-byte pieces sent as base64
// in relay "send" messages, and hands them to the relay client on a 20 ms
// timer. This kind pulls CMAF fragments and frames each one ("KSTR", length,
// startCTS, duration, sequence number, flags; little-endian; unscrambled);
// OONTSStreamer pulls transport-stream bytes and sends them as they are.
//
// Each buffer is a run of pieces of its own, the last marked
// "lastvideofragment", so the relay can give back every buffer. One piece
// leaves per timer event while few are queued; a backlog leaves spread over
// the next few events (up to kMaxPiecesPerEvent each), so the pace follows
// the engine: a 1080p stream cut per buffer makes some 75 pieces a second,
// more than one per event could carry. The relay client's unsent bytes hold
// the pace back: what the relay does not take stays queued here, where the
// bound drops whole buffers, not in the client, which drops single pieces.
//
// Threads: pulls run on the worker pool, one outstanding at a time; the send
// timer runs on the timer executor; the queue is guarded by its own lock.
// The timer holds the uploader until it is stopped, its last pull has ended
// and its queue is empty, so pieces queued before a stop, and the buffer of a
// pull still outstanding then, still leave; but for at most kStoppedDrainNs
// after the stop: what is left then is dropped, with its count in the log, so
// a relay that no longer takes anything keeps no stopped uploader.
//
// Bound: 500 pieces; a buffer that does not fit is dropped whole (never piece
// by piece), with a log line.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "KSTNCommon/KestroviaDelegate.h"
#include "platform/Executor.h"

namespace kst {

class OONDeviceDelegate;

class OONCMAFStreamer : public std::enable_shared_from_this<OONCMAFStreamer> {
 public:
  static constexpr size_t kPieceBytes = 10'000;
  static constexpr int64_t kSendIntervalNs = 20 * 1'000'000;
  static constexpr uint64_t kMaxPullBytes = 52'428'800;
  static constexpr size_t kMaxQueuedPieces = 500;
  // A backlog of n pieces sends n / kDrainEvents of them per event (at least one).
  static constexpr size_t kDrainEvents = 5;
  static constexpr size_t kMaxPiecesPerEvent = 10;  // 500 a second, 40 Mbit/s of stream
  // No piece leaves while the relay client holds more than this unsent.
  static constexpr size_t kMaxUnsentBytes = 512 * 1024;
  static constexpr size_t kFrameHeaderBytes = 40;
  // A stopped uploader sends what it holds for this long at most.
  static constexpr int64_t kStoppedDrainNs = 5 * kNsPerSec;

  struct Config {
    // The engine to pull from; default: the library's delegate.
    std::function<std::shared_ptr<KestroviaDelegate>()> engine;
    // Runs the send timer; default: the process's relay send queue. Weak:
    // the timer's tasks hold the uploader.
    std::weak_ptr<Executor> timer;
  };

  static std::shared_ptr<OONCMAFStreamer> initWithDelegate(
      std::weak_ptr<OONDeviceDelegate> delegate, std::string peer, Config config = {});
  virtual ~OONCMAFStreamer();
  OONCMAFStreamer(const OONCMAFStreamer&) = delete;
  OONCMAFStreamer& operator=(const OONCMAFStreamer&) = delete;

  // Starts the pull loop; a repeated start, or one after the stop, is ignored.
  // The loop ends at the stop and at the engine's empty answer (its stream ended).
  void readDataFromMirrorEngine();
  // Cuts `bytes` into pieces and queues them, or drops the whole buffer.
  void postDataToWS(std::string_view bytes);

  void setIsStopped(bool value);
  bool isStopped() const { return isStopped_; }
  void setPeer(std::string peer);
  std::string peer() const;
  int messageSequenceNumber() const { return messageSequenceNumber_; }
  size_t pendingMessages() const;
  // Pieces handed to the relay client, and buffers the full queue dropped.
  uint64_t sentPieces() const { return sentPieces_; }
  uint64_t droppedBuffers() const { return droppedBuffers_; }
  bool isPulling() const { return pulling_; }
  virtual bool isTransportStream() const { return false; }

  // The 40-byte header and the fragment.
  static std::string frame(const CMAFFragment& fragment);

 protected:
  OONCMAFStreamer(std::weak_ptr<OONDeviceDelegate> delegate, std::string peer, Config config);
  void start();
  // One pull; false when the engine does not answer it (the loop ends).
  virtual bool pull(const std::shared_ptr<KestroviaDelegate>& engine);
  // After a buffer was posted: the next pull, later when the queue is full.
  void pullAgain();

 private:
  // A queued piece: its message is built when it leaves.
  struct Piece {
    std::string peer;
    std::string bytes;
    bool last = true;
    int64_t sequenceNumber = 0;
    std::string_view contentType() const { return last ? "lastvideofragment" : "videofragment"; }
  };

  void pullOnce();
  void tick();

  int64_t nowNs() const;

  std::weak_ptr<OONDeviceDelegate> delegate_;
  Config config_;
  std::weak_ptr<Executor> timerExecutor_;
  mutable std::mutex queueMutex_;
  std::deque<Piece> messageQueue_;
  mutable std::mutex peerMutex_;
  std::string peer_;
  std::atomic<bool> isStopped_{false};
  std::atomic<bool> pulling_{false};
  std::atomic<int> messageSequenceNumber_{1};
  std::atomic<uint64_t> sentPieces_{0};
  std::atomic<uint64_t> droppedBuffers_{0};
  TimerHandle timer_;
  // Guarded by the queue's lock: when a tick first saw the stop (-1: not
  // yet), and whether the stopped uploader has ended (its timer gone).
  int64_t stopSeenNs_ = -1;
  bool ended_ = false;
  int64_t lastSendLogNs_ = 0;
  int64_t lastDropLogNs_ = 0;
};

}  // namespace kst
