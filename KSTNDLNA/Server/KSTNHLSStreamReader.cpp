/*
 * Keeps a buffer of fixed transport-stream units filled from a playlist's segments, one download
 * at a time, and answers reads from it. Control runs in a circle: maybeStartLoadingNextSegment
 * claims isBuffering_, startLoadingSegment asks the context for the item, downloadSegment streams
 * it into handler_, and segmentDidFinish moves on, retries or skips. The circle pauses at the
 * high-water mark, and a later read starts it again. Readable handlers are called with mutex_
 * released, so they may call back into the reader. Callbacks hold the reader weakly and give up
 * when it is gone or stopped.
 */
#include "KSTNDLNA/Server/KSTNHLSStreamReader.h"

#include <chrono>
#include <utility>

#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNNetworking.h"
#include "KSTNDLNA/Server/KSTNHLSClient.h"
#include "KSTNDLNA/Server/KSTNHTTPResponse.h"
#include "platform/HttpClient.h"

namespace kst {

KSTNHLSStreamReader::KSTNHLSStreamReader(std::weak_ptr<KSTNHLSClientContext> context)
    : context_(std::move(context)) {}

KSTNHLSStreamReader::~KSTNHLSStreamReader() { stopReading(); }

// Each unit is 4 zero bytes, a 4-byte packet header and 184 bytes of 0xFF: 4 + 4 + 184 = 192, the
// size of the units from handler_, so both kinds can follow each other in one response.
std::string KSTNHLSStreamReader::dataWithNullPackets(size_t count) {
  std::string out;
  out.reserve(count * kUnitSize);
  for (size_t i = 0; i < count; ++i) {
    out.append(4, '\0');
    out += '\x47';
    out += '\x1F';  // PID 0x1FFF: the null packet
    out += '\xFF';
    out += static_cast<char>(0x10 | (i % 16));  // payload only, continuity_counter
    out.append(184, '\xFF');
  }
  return out;
}

// Rounds down to whole groups of 16, so each null answer runs from counter 0 to 15 and the next
// one continues without a jump. For n = 10,000: 10,000 / 192 = 52, cut to 48 units or 9,216 bytes.
size_t KSTNHLSStreamReader::nullUnitCountForLength(size_t n) { return n / kUnitSize / 16 * 16; }

uint64_t KSTNHLSStreamReader::nextMediaSequence() const {
  std::lock_guard lock(mutex_);
  return static_cast<uint64_t>(nextMediaSequence_);
}

// Both halves are needed: units may still wait after the last download, and an empty buffer alone
// may be an underrun. resetConnection() can make this false again, because retained units become
// readable once more.
bool KSTNHLSStreamReader::isDone() const {
  return doneReadingData_.load() && handler_.dataAvailable() == 0;
}

void KSTNHLSStreamReader::prebuffer() { maybeStartLoadingNextSegment(); }

void KSTNHLSStreamReader::resetConnection() { handler_.resetConnection(); }

void KSTNHLSStreamReader::whenReadable(ReadableHandler handler) {
  std::optional<Error> verdict;
  {
    std::lock_guard lock(mutex_);
    if (stopped_.load()) return;
    // Checked and queued under one lock, so a verdict cannot fall between the two and leave the
    // handler waiting.
    if (!decided_) {
      readableHandlers_.push_back(std::move(handler));
      return;
    }
    verdict = verdict_;
  }
  handler(verdict);
}

std::vector<KSTNHLSStreamReader::ReadableHandler> KSTNHLSStreamReader::decideLocked(
    std::optional<Error> verdict) {
  // The first verdict stands; later calls change nothing and return no handlers. The exchange
  // below empties the list, so no handler is handed out twice.
  if (decided_) return {};
  decided_ = true;
  verdict_ = std::move(verdict);
  return std::exchange(readableHandlers_, {});
}

void KSTNHLSStreamReader::callReadable(const std::vector<ReadableHandler>& handlers,
                                       const std::optional<Error>& verdict) {
  for (const auto& handler : handlers) handler(verdict);
}

void KSTNHLSStreamReader::stopReading() {
  std::shared_ptr<HttpStream> running;
  {
    std::lock_guard lock(mutex_);
    if (stopped_.exchange(true)) return;
    // Taken out under the lock, so con_ is null for everyone else and the cancel below runs
    // without mutex_ held.
    running.swap(con_);
    isBuffering_ = false;
    readableHandlers_.clear();
  }
  dataArrived_.notify_all();
  if (running) running->cancel();
  handler_.clearData();
}

// Tries real units first, then the empty end answer, then null units. None is returned only for a
// stopped reader; an empty value means the end, or an underrun with n too small for 16 null units.
std::optional<SharedBytes> KSTNHLSStreamReader::readDataOfLength(size_t n) {
  const size_t before = handler_.dataAvailable();
  if (before < kBufferLowWater && !doneReadingData_.load() && !stopped_.load()) {
    KSTNLog(this, "Sleeping..");
    // Waits for the download rather than a fixed second: a read ends as soon
    // as enough has arrived.
    std::unique_lock lock(mutex_);
    // Waiting releases mutex_, which the network thread needs to report new bytes. Every piece of
    // data notifies, so the predicate decides whether enough has come.
    dataArrived_.wait_for(lock, std::chrono::milliseconds(kUnderrunWaitMs), [&] {
      return stopped_.load() || doneReadingData_.load() ||
             handler_.dataAvailable() >= kBufferLowWater;
    });
  }
  if (stopped_.load()) return std::nullopt;

  std::optional<SharedBytes> answer;
  // readDataWithLength gives exactly what it is asked for or nothing, so the request is cut to
  // what is there.
  const size_t m = std::min(n, handler_.dataAvailable());
  if (m > 0) {
    // Another response of the context may have taken the bytes meanwhile.
    auto bytes = std::make_shared<const std::vector<uint8_t>>(handler_.readDataWithLength(m));
    if (!bytes->empty()) answer = SharedBytes(bytes, bytes->data(), bytes->size());
  }
  if (!answer && doneReadingData_.load()) {
    // An ended playlist ends the stream; zero bytes are no transport stream.
    answer = SharedBytes();
  } else if (!answer) {
    answer = sharedBytesOf(dataWithNullPackets(nullUnitCountForLength(n)));
    bool buffering = false;
    {
      std::lock_guard lock(mutex_);
      buffering = isBuffering_;
    }
    KSTNLogf(this, "BUFFER UNDERRUN!!!!: stopped = %d Bufering= %d", stopped_.load() ? 1 : 0,
             buffering ? 1 : 0);
  }
  {
    std::lock_guard lock(mutex_);
    bytesSent_ += answer->size();
  }
  // Uses the level found before this read. With 5,300,000 bytes waiting, a read of 65,536 starts
  // nothing; if no data arrives meanwhile, the next one finds 5,234,464, below the mark, and
  // starts a download.
  if (before < kBufferHighWater) maybeStartLoadingNextSegment();
  return answer;
}

void KSTNHLSStreamReader::maybeStartLoadingNextSegment() {
  if (stopped_.load() || doneReadingData_.load()) return;
  auto context = context_.lock();
  if (!context) return;
  int64_t sequence = 0;
  {
    std::lock_guard lock(mutex_);
    if (isBuffering_) return;
    if (handler_.dataAvailable() >= kBufferHighWater) return;
    // Set under the same lock as the check, so two reads at once cannot start two downloads. It
    // stays set through look-up, transfer and retry wait.
    isBuffering_ = true;
    if (!started_) {
      auto playlist = context->playlist();
      if (!playlist) {
        // Given back so that a later read or prebuffer() can try again once there is a playlist.
        isBuffering_ = false;
        return;
      }
      nextMediaSequence_ = playlist->mediaSequence();
      started_ = true;
    }
    sequence = nextMediaSequence_;
  }
  startLoadingSegment(sequence);
}

// A failed look-up has three outcomes. Past the end or without a playlist, reading is over; a
// number that left the live window is replaced by the playlist's first; after any other error the
// number stays and the next read that wants data asks for it again.
void KSTNHLSStreamReader::startLoadingSegment(int64_t sequence) {
  auto context = context_.lock();
  if (!context) return;
  std::weak_ptr<KSTNHLSStreamReader> weak = weak_from_this();
  std::weak_ptr<KSTNHLSClientContext> weakContext = context;
  context->mediaSegmentWithMediaSequence(sequence, [weak, weakContext](
                                                       std::optional<KSTNHLSPlaylistItem> item,
                                                       std::optional<Error> error) {
    auto self = weak.lock();
    if (!self || self->stopped_.load()) return;
    if (item) return self->downloadSegment(*item);
    KSTNLogf(self.get(), "Couldn't get the next segment URL! code = %d", error ? error->code : 0);
    const int code = error ? error->code : 0;
    {
      std::lock_guard lock(self->mutex_);
      self->isBuffering_ = false;
      if (code == KSTNHLSClientContext::kErrorLeftLiveWindow) {
        // Fell out of the live window: go on from the oldest segment
        // the playlist still holds instead of starving for ever.
        auto context = weakContext.lock();
        auto playlist = context ? context->playlist() : nullptr;
        if (playlist) self->nextMediaSequence_ = playlist->mediaSequence();
        // The failures counted belonged to the segment left behind.
        self->failedAttempts_ = 0;
      }
    }
    if (code == KSTNHLSClientContext::kErrorPastEnd ||
        code == KSTNHLSClientContext::kErrorNoPlaylist) {
      KSTNLog(self.get(), "Done reading data");
      const Error unreadable{KSTNHLSClientContext::kErrorDomain,
                             KSTNHLSClientContext::kErrorNoSegmentRead,
                             "No segment of the playlist could be read"};
      std::vector<ReadableHandler> notify;
      {
        std::lock_guard lock(self->mutex_);
        // Once bytes have arrived the verdict was already given by segmentBytesArrived, so only a
        // reader that never got any reports an error here.
        if (!self->segmentRead_) notify = self->decideLocked(unreadable);
      }
      self->doneReadingData_ = true;
      self->dataArrived_.notify_all();
      callReadable(notify, unreadable);
    } else if (code == KSTNHLSClientContext::kErrorLeftLiveWindow) {
      self->maybeStartLoadingNextSegment();
    }
  });
}

void KSTNHLSStreamReader::downloadSegment(const KSTNHLSPlaylistItem& item) {
  HttpRequest request = KSTNHLSClient::requestForURL(item.URL);
  struct Transfer {
    uint64_t length = 0;
    bool tooLarge = false;
    int64_t startNs = hostTimeNs();
  };
  auto transfer = std::make_shared<Transfer>();
  // Read once, so head and data of one transfer are held to the same cap.
  const uint64_t cap = maxSegmentBytes_.load();
  std::weak_ptr<KSTNHLSStreamReader> weak = weak_from_this();
  HttpStreamHandlers handlers;
  handlers.onHead = [weak, transfer, cap](const HttpResponse& head) {
    auto self = weak.lock();
    if (!self || self->stopped_.load()) return HttpStreamAction::Stop;
    if (!head.isSuccess()) {
      KSTNLogf(self.get(), "The segment answered status %ld", head.status);
      return HttpStreamAction::Stop;
    }
    const auto length = head.header("Content-Length");
    // A length beyond 19 digits is too large as well.
    const bool digits =
        length && !length->empty() && length->find_first_not_of("0123456789") == std::string::npos;
    // stoull throws on text that is no number and on values beyond 64 bits, hence the digit and
    // length tests first; 19 nines still fit.
    if (digits && (length->size() > 19 || std::stoull(*length) > cap)) {
      KSTNLog(self.get(), "The segment is too large; it is dropped");
      transfer->tooLarge = true;
      return HttpStreamAction::Stop;
    }
    return HttpStreamAction::Continue;
  };
  handlers.onData = [weak, transfer, cap](const char* data, size_t size) {
    auto self = weak.lock();
    if (!self || self->stopped_.load()) return HttpStreamAction::Stop;
    // Counted as it arrives, since Content-Length may be absent or wrong.
    transfer->length += size;
    if (transfer->length > cap) {
      KSTNLog(self.get(), "The segment is too large; it is dropped");
      transfer->tooLarge = true;
      return HttpStreamAction::Stop;
    }
    // Pieces may be cut anywhere: writeData keeps an unfinished packet for the next call. Writing
    // comes before the notification, so a woken read finds the units.
    self->handler_.writeData({reinterpret_cast<const uint8_t*>(data), size});
    self->segmentBytesArrived();
    return HttpStreamAction::Continue;
  };
  // Every end comes here, a head or a piece answered Stop included.
  handlers.onEnd = [weak, transfer](const std::optional<Error>& error) {
    auto self = weak.lock();
    if (!self) return;
    const Outcome outcome = transfer->tooLarge ? Outcome::TooLarge
                            : error            ? Outcome::Failed
                                               : Outcome::Read;
    self->segmentDidFinish(outcome, transfer->length, transfer->startNs);
  };
  {
    std::lock_guard lock(mutex_);
    if (stopped_.load()) return;
    // Set before the stream starts, because onEnd may run on the network thread before stream()
    // returns and segmentDidFinish needs the item's duration.
    currentMediaSegment_ = item;
  }
  auto stream =
      HttpClient::stream(KSTNNetworking::networkContext(), std::move(request), std::move(handlers));
  std::lock_guard lock(mutex_);
  // stopReading() may have run while the stream was being made. It could not find this one in
  // con_, so it is cancelled here.
  if (stopped_.load()) {
    stream->cancel();
    return;
  }
  con_ = std::move(stream);
}

void KSTNHLSStreamReader::segmentBytesArrived() {
  std::vector<ReadableHandler> notify;
  {
    std::lock_guard lock(mutex_);
    if (!segmentRead_) {
      segmentRead_ = true;
      notify = decideLocked(std::nullopt);
    }
  }
  dataArrived_.notify_all();
  callReadable(notify, std::nullopt);
}

// Read goes on to the next number, Failed repeats the same one, TooLarge skips at once. Number 40
// is tried again after its first and second failure; the third moves on to 41.
void KSTNHLSStreamReader::segmentDidFinish(Outcome outcome, uint64_t length, int64_t startNs) {
  std::vector<ReadableHandler> notify;
  const Error unreadable{KSTNHLSClientContext::kErrorDomain,
                         KSTNHLSClientContext::kErrorNoSegmentRead,
                         "No segment of the first ones could be read"};
  bool retry = false;
  int64_t sequence = 0;
  {
    std::lock_guard lock(mutex_);
    if (stopped_.load()) return;
    con_.reset();
    if (outcome == Outcome::Read && currentMediaSegment_) {
      const double duration = currentMediaSegment_->duration;
      const double took = static_cast<double>(hostTimeNs() - startNs) / kNsPerSec;
      // Bytes per second of playing time, not of transfer: 2,500,000 bytes lasting 10 seconds give
      // 250,000.
      if (duration > 0) inputBitrate_ = static_cast<double>(length) / duration;
      KSTNLogf(this,
               "Finished loading segment (sequence number = %d) in %.2f seconds (%.2f KB/s). "
               "\nSegment duration: %.2f seconds, size: %lld, bitrate: %.2f bytes/s",
               static_cast<int>(nextMediaSequence_), took,
               took > 0 ? static_cast<double>(length) / 1024 / took : 0.0, duration,
               static_cast<long long>(length), inputBitrate_);
      if (took > duration)
        KSTNLog(this, "WARNING: transfer rate too low! Buffer underruns may occur!");
      ++nextMediaSequence_;
      failedAttempts_ = 0;
      skippedInARow_ = 0;
    } else if (outcome != Outcome::Read) {
      // A segment too large stays too large: it is skipped without a retry.
      ++failedAttempts_;
      if (outcome == Outcome::TooLarge || failedAttempts_ >= kSegmentAttempts) {
        KSTNLogf(this, "Skipping segment %lld after %d failed attempts",
                 static_cast<long long>(nextMediaSequence_), failedAttempts_);
        ++nextMediaSequence_;
        failedAttempts_ = 0;
        ++skippedInARow_;
        // Tells waiting handlers to give up, though loading goes on below. Bytes that arrive later
        // do not change the verdict.
        if (!segmentRead_ && skippedInARow_ >= kMaxSkippedBeforeFirstRead)
          notify = decideLocked(unreadable);
      } else {
        retry = true;  // still buffering: no read starts another download meanwhile
        sequence = nextMediaSequence_;
      }
    }
    if (!retry) isBuffering_ = false;
    currentMediaSegment_.reset();
  }
  dataArrived_.notify_all();
  callReadable(notify, unreadable);
  if (!retry) {
    maybeStartLoadingNextSegment();
    return;
  }
  auto context = context_.lock();
  if (!context) return;
  std::weak_ptr<KSTNHLSStreamReader> weak = weak_from_this();
  context->postAfterOnQueue(kSegmentRetryDelayNs, [weak, sequence] {
    auto self = weak.lock();
    if (!self || self->stopped_.load()) return;
    self->startLoadingSegment(sequence);
  });
  ++retriesScheduled_;
}

}  // namespace kst
