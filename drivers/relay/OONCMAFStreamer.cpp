#include "drivers/relay/OONCMAFStreamer.h"

#include <algorithm>
#include <vector>

#include "KSTNCommon/KSTNBase64.h"
#include "KSTNCommon/KSTNLog.h"
#include "KSTNDLNA/Control/KestroviaPrivate.h"
#include "drivers/relay/OONDeviceDelegate.h"
#include "drivers/relay/OONMessages.h"
#include "platform/EventLoop.h"
#include "platform/MainQueue.h"

namespace kst {

namespace {

std::shared_ptr<Executor> relaySendQueue() {
  static const auto queue = std::make_shared<SerialQueue>("kst-relay-send");
  return queue;
}

void putLE(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

std::shared_ptr<OONCMAFStreamer> OONCMAFStreamer::initWithDelegate(
    std::weak_ptr<OONDeviceDelegate> delegate, std::string peer, Config config) {
  std::shared_ptr<OONCMAFStreamer> s(
      new OONCMAFStreamer(std::move(delegate), std::move(peer), std::move(config)));
  s->start();
  return s;
}

OONCMAFStreamer::OONCMAFStreamer(std::weak_ptr<OONDeviceDelegate> delegate, std::string peer,
                                 Config config)
    : delegate_(std::move(delegate)), config_(std::move(config)), peer_(std::move(peer)) {
  if (!config_.engine)
    config_.engine = [] { return KestroviaPrivate::sharedInstance().delegate(); };
  auto given = config_.timer.lock();
  timerExecutor_ = given ? given : relaySendQueue();
}

int64_t OONCMAFStreamer::nowNs() const {
  auto executor = timerExecutor_.lock();
  return executor ? executor->clock().nowNs() : hostTimeNs();
}

OONCMAFStreamer::~OONCMAFStreamer() { timer_.cancel(); }

void OONCMAFStreamer::start() {
  // The timer holds the uploader until it is stopped and has sent everything.
  if (auto executor = timerExecutor_.lock())
    timer_ = executor->repeat(kSendIntervalNs, [self = shared_from_this()] { self->tick(); });
}

void OONCMAFStreamer::setIsStopped(bool value) { isStopped_ = value; }

void OONCMAFStreamer::setPeer(std::string peer) {
  std::lock_guard lock(peerMutex_);
  peer_ = std::move(peer);
}

std::string OONCMAFStreamer::peer() const {
  std::lock_guard lock(peerMutex_);
  return peer_;
}

size_t OONCMAFStreamer::pendingMessages() const {
  std::lock_guard lock(queueMutex_);
  return messageQueue_.size();
}

std::string OONCMAFStreamer::frame(const CMAFFragment& f) {
  std::string out;
  out.reserve(kFrameHeaderBytes + f.data.size());
  out += "KSTR";
  putLE(out, static_cast<uint32_t>(f.data.size()), 4);
  putLE(out, static_cast<uint64_t>(f.startCTS), 8);
  putLE(out, static_cast<uint64_t>(f.duration), 8);
  putLE(out, static_cast<uint64_t>(f.sequenceNumber), 8);
  putLE(out, static_cast<uint64_t>(f.flags), 8);
  out += f.data;
  return out;
}

void OONCMAFStreamer::readDataFromMirrorEngine() {
  if (isStopped_ || pulling_.exchange(true)) {
    KSTNLog(this, "OON: the uploader is already pulling or stopped; start ignored");
    return;
  }
  WorkerPool::post([self = shared_from_this()] { self->pullOnce(); });
}

void OONCMAFStreamer::pullOnce() {
  auto engine = isStopped_ ? nullptr : config_.engine();
  if (!engine || !pull(engine)) pulling_ = false;
}

bool OONCMAFStreamer::pull(const std::shared_ptr<KestroviaDelegate>& engine) {
  return engine->readCMAFFragmentsOfMaxLength(
      kMaxPullBytes, [self = shared_from_this()](const CMAFFragment& fragment) {
        // An empty answer ends the engine's stream (the session stopped, or
        // none runs): no frame for it, and no pull again, which would only
        // spin on further empty answers. A new start resumes.
        if (fragment.data.empty()) {
          KSTNLog(self.get(), "OON: the engine's CMAF stream ended; the uploader stops pulling");
          self->pulling_ = false;
          return;
        }
        self->postDataToWS(frame(fragment));
        self->pullAgain();
      });
}

void OONCMAFStreamer::pullAgain() {
  // The stop flag is read only before a new pull: a buffer delivered after
  // the stop was still posted, and nothing is pulled afterwards.
  if (isStopped_) {
    pulling_ = false;
    return;
  }
  auto self = shared_from_this();
  auto executor = timerExecutor_.lock();
  if (executor && pendingMessages() >= kMaxQueuedPieces) {
    // A full queue: the engine would only fill it again; pull at the send pace.
    executor->postAfter(kSendIntervalNs,
                        [self] { WorkerPool::post([self] { self->pullOnce(); }); });
    return;
  }
  WorkerPool::post([self] { self->pullOnce(); });
}

void OONCMAFStreamer::postDataToWS(std::string_view bytes) {
  if (bytes.empty()) return;
  const std::string peer = this->peer();
  const size_t pieces = (bytes.size() + kPieceBytes - 1) / kPieceBytes;
  std::lock_guard lock(queueMutex_);
  if (ended_) {
    // The pull outstanding at the stop answered after the uploader ended.
    KSTNLog(this, "OON: a buffer of " + std::to_string(bytes.size()) +
                      " bytes came after the stopped uploader ended; dropped");
    ++droppedBuffers_;
    return;
  }
  if (messageQueue_.size() + pieces > kMaxQueuedPieces) {
    const int64_t now = nowNs();
    if (lastDropLogNs_ == 0 || now - lastDropLogNs_ >= kNsPerSec) {
      lastDropLogNs_ = now;
      KSTNLog(this, "OON: upload queue full (" + std::to_string(messageQueue_.size()) +
                        " pieces); a buffer of " + std::to_string(bytes.size()) +
                        " bytes was dropped");
    }
    ++droppedBuffers_;
    return;
  }
  for (size_t offset = 0; offset < bytes.size(); offset += kPieceBytes)
    messageQueue_.push_back({.peer = peer,
                             .bytes = std::string(bytes.substr(offset, kPieceBytes)),
                             .last = offset + kPieceBytes >= bytes.size(),
                             .sequenceNumber = messageSequenceNumber_++});
}

void OONCMAFStreamer::tick() {
  auto delegate = delegate_.lock();
  std::vector<Piece> due;
  {
    std::lock_guard lock(queueMutex_);
    const int64_t now = nowNs();
    if (!isStopped_) {
      stopSeenNs_ = -1;
    } else if (stopSeenNs_ < 0) {
      stopSeenNs_ = now;
    } else if (now - stopSeenNs_ >= kStoppedDrainNs) {
      // The relay took nothing for a while, or the engine keeps the last
      // pull: the uploader ends rather than live on with what it holds.
      KSTNLog(this, "OON: the stopped uploader ends with " + std::to_string(messageQueue_.size()) +
                        " pieces unsent; dropped" +
                        (pulling_ ? " (a pull still outstanding)" : ""));
      messageQueue_.clear();
      ended_ = true;
      timer_.cancel();
      return;
    }
    if (messageQueue_.empty()) {
      // A pull still outstanding at the stop posts its buffer yet: the timer
      // ends only after it. Its post comes before pulling_ clears, so seen
      // here under the queue's lock, a cleared flag means nothing will come.
      if (isStopped_ && !pulling_) timer_.cancel();
      return;
    }
    if (lastSendLogNs_ == 0 || now - lastSendLogNs_ >= kNsPerSec) {
      lastSendLogNs_ = now;
      KSTNLog(this, "WEBSOCKET: About to send sequence " +
                        std::to_string(messageSequenceNumber_.load()) + " pending " +
                        std::to_string(messageQueue_.size()));
    }
    // The relay has not taken what it was given: the pieces wait here, where
    // a full queue drops whole buffers.
    if (delegate && delegate->unsentBytes() > kMaxUnsentBytes) return;
    const size_t count = std::clamp((messageQueue_.size() + kDrainEvents - 1) / kDrainEvents,
                                    size_t{1}, kMaxPiecesPerEvent);
    for (size_t i = 0; i < count && !messageQueue_.empty(); ++i) {
      due.push_back(std::move(messageQueue_.front()));
      messageQueue_.pop_front();
    }
  }
  if (!delegate) return;
  sentPieces_ += due.size();
  for (const auto& piece : due)
    delegate->sendMesageDict(oon::sendMessage(piece.peer, KSTNBase64::encode(piece.bytes),
                                              std::string(piece.contentType()),
                                              piece.sequenceNumber));
}

}  // namespace kst
