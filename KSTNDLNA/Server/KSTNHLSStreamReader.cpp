#include "KSTNDLNA/Server/KSTNHLSStreamReader.h"

#include <chrono>

#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNNetworking.h"
#include "KSTNDLNA/Server/KSTNHLSClient.h"
#include "KSTNDLNA/Server/KSTNHTTPResponse.h"
#include "platform/HttpClient.h"

namespace kst {

KSTNHLSStreamReader::KSTNHLSStreamReader(std::weak_ptr<KSTNHLSClientContext> context)
    : context_(std::move(context)) {}

KSTNHLSStreamReader::~KSTNHLSStreamReader() { stopReading(); }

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

size_t KSTNHLSStreamReader::nullUnitCountForLength(size_t n) { return n / kUnitSize / 16 * 16; }

uint64_t KSTNHLSStreamReader::nextMediaSequence() const {
  std::lock_guard lock(mutex_);
  return static_cast<uint64_t>(nextMediaSequence_);
}

bool KSTNHLSStreamReader::isDone() const {
  return doneReadingData_.load() && handler_.dataAvailable() == 0;
}

void KSTNHLSStreamReader::prebuffer() { maybeStartLoadingNextSegment(); }

void KSTNHLSStreamReader::resetConnection() { handler_.resetConnection(); }

void KSTNHLSStreamReader::stopReading() {
  std::shared_ptr<HttpStream> running;
  {
    std::lock_guard lock(mutex_);
    if (stopped_.exchange(true)) return;
    running.swap(con_);
    isBuffering_ = false;
  }
  dataArrived_.notify_all();
  if (running) running->cancel();
  handler_.clearData();
}

std::optional<SharedBytes> KSTNHLSStreamReader::readDataOfLength(size_t n) {
  const size_t before = handler_.dataAvailable();
  if (before < kBufferLowWater && !doneReadingData_.load() && !stopped_.load()) {
    KSTNLog(this, "Sleeping..");
    // Waits for the download rather than a fixed second: a read ends as soon
    // as enough has arrived.
    std::unique_lock lock(mutex_);
    dataArrived_.wait_for(lock, std::chrono::milliseconds(kUnderrunWaitMs), [&] {
      return stopped_.load() || doneReadingData_.load() ||
             handler_.dataAvailable() >= kBufferLowWater;
    });
  }
  if (stopped_.load()) return std::nullopt;

  std::optional<SharedBytes> answer;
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
    isBuffering_ = true;
    if (!started_) {
      auto playlist = context->playlist();
      if (!playlist) {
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
      }
    }
    if (code == KSTNHLSClientContext::kErrorPastEnd ||
        code == KSTNHLSClientContext::kErrorNoPlaylist) {
      KSTNLog(self.get(), "Done reading data");
      self->doneReadingData_ = true;
      self->dataArrived_.notify_all();
    } else if (code == KSTNHLSClientContext::kErrorLeftLiveWindow) {
      self->maybeStartLoadingNextSegment();
    }
  });
}

void KSTNHLSStreamReader::downloadSegment(const KSTNHLSPlaylistItem& item) {
  HttpRequest request = KSTNHLSClient::requestForURL(item.URL);
  struct Transfer {
    uint64_t length = 0;
    int64_t startNs = hostTimeNs();
  };
  auto transfer = std::make_shared<Transfer>();
  std::weak_ptr<KSTNHLSStreamReader> weak = weak_from_this();
  HttpStreamHandlers handlers;
  handlers.onData = [weak, transfer](const char* data, size_t size) {
    auto self = weak.lock();
    if (!self || self->stopped_.load()) return HttpStreamAction::Stop;
    transfer->length += size;
    if (transfer->length > kMaxSegmentBytes) {
      KSTNLog(self.get(), "The segment is too large; it is dropped");
      return HttpStreamAction::Stop;
    }
    self->handler_.writeData({reinterpret_cast<const uint8_t*>(data), size});
    self->dataArrived_.notify_all();
    return HttpStreamAction::Continue;
  };
  handlers.onEnd = [weak, transfer](const std::optional<Error>& error) {
    if (auto self = weak.lock())
      self->segmentDidFinish(!error && transfer->length <= kMaxSegmentBytes, transfer->length,
                             transfer->startNs);
  };
  // A head answered Stop ends in onEnd with an error: the segment failed.
  handlers.onHead = [weak](const HttpResponse& head) {
    if (head.isSuccess()) return HttpStreamAction::Continue;
    if (auto self = weak.lock())
      KSTNLogf(self.get(), "The segment answered status %ld", head.status);
    return HttpStreamAction::Stop;
  };
  {
    std::lock_guard lock(mutex_);
    if (stopped_.load()) return;
    currentMediaSegment_ = item;
  }
  auto stream =
      HttpClient::stream(KSTNNetworking::networkContext(), std::move(request), std::move(handlers));
  std::lock_guard lock(mutex_);
  if (stopped_.load()) {
    stream->cancel();
    return;
  }
  con_ = std::move(stream);
}

void KSTNHLSStreamReader::segmentDidFinish(bool ok, uint64_t length, int64_t startNs) {
  {
    std::lock_guard lock(mutex_);
    if (ok && currentMediaSegment_) {
      const double duration = currentMediaSegment_->duration;
      const double took = static_cast<double>(hostTimeNs() - startNs) / kNsPerSec;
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
    }
    // A failed download is tried again (same number) at the next read.
    isBuffering_ = false;
    currentMediaSegment_.reset();
  }
  dataArrived_.notify_all();
  if (ok) maybeStartLoadingNextSegment();
}

}  // namespace kst
