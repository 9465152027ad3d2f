// Downloads the media segments of a context's playlist one after another,
// through the packet fixer, and hands the fixed 192-byte units to the "/hls/"
// responses. When the download falls behind, a read is answered with null
// units so the TV's connection never starves; an ended playlist ends the
// stream once its last unit is read. A segment that fails is tried again a
// second later, and skipped after its last try (at once when it is too
// large), so one bad segment never stops the stream.
//
// One per context. Reads come from the HTTP connections' threads (a read may
// wait up to 1 s for data), downloads run on the library's network thread,
// segment look-ups on the context's queue.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KSTNDLNA/Server/KSTNHLSPlaylist.h"
#include "KSTNDLNA/Server/KSTNHLSTransportStreamHandler.h"
#include "platform/Clock.h"
#include "platform/Result.h"
#include "platform/SharedBytes.h"

namespace kst {

class HttpStream;
class KSTNHLSClientContext;

class KSTNHLSStreamReader : public std::enable_shared_from_this<KSTNHLSStreamReader> {
 public:
  static constexpr size_t kUnitSize = KSTNHLSTransportStreamHandler::kUnitSize;
  // No further download starts while this many fixed bytes wait.
  static constexpr size_t kBufferHighWater = 5'242'880;
  // Below this many a read first waits up to kUnderrunWaitMs for data.
  static constexpr size_t kBufferLowWater = 512'000;
  static constexpr int64_t kUnderrunWaitMs = 1000;
  // A segment larger than this is refused (it comes from the network).
  static constexpr uint64_t kMaxSegmentBytes = 256ull << 20;
  // Tries of one segment, and the wait between two (the context's clock).
  static constexpr int kSegmentAttempts = 3;
  static constexpr int64_t kSegmentRetryDelayNs = kNsPerSec;
  // Segments skipped in a row before any was read: the stream is unreadable.
  static constexpr int kMaxSkippedBeforeFirstRead = 3;

  using ReadableHandler = std::function<void(std::optional<Error> error)>;

  explicit KSTNHLSStreamReader(std::weak_ptr<KSTNHLSClientContext> context);
  ~KSTNHLSStreamReader();

  // Starts the next segment download when the buffer is low and none runs.
  void prebuffer();
  // `handler` runs once: with none as soon as a segment's bytes arrive, with
  // an error (the context's kErrorNoSegmentRead) when none can be read:
  // kMaxSkippedBeforeFirstRead segments skipped first, or an ended playlist
  // ran out first. At once on this thread when that is known already, else
  // on the network thread or the context's queue. Never after stopReading().
  void whenReadable(ReadableHandler handler);
  // At most n bytes: fixed units when there are some, else null units (a
  // whole number of 16, none below 3,072 bytes). None once stopped.
  std::optional<SharedBytes> readDataOfLength(size_t n);
  // The next read starts at the oldest unit still retained.
  void resetConnection();
  void stopReading();

  // An ended playlist was read to its last segment.
  bool doneReadingData() const { return doneReadingData_.load(); }
  // ... and its last unit was handed out.
  bool isDone() const;
  uint64_t nextMediaSequence() const;
  size_t dataAvailable() const { return handler_.dataAvailable(); }

  // `count` null units, continuity counters 0 to 15 over and over.
  static std::string dataWithNullPackets(size_t count);
  // The units a read of n bytes during an underrun gets.
  static size_t nullUnitCountForLength(size_t n);

  // Tests: a smaller segment cap; how many retries were scheduled so far.
  void setMaxSegmentBytes(uint64_t bytes) { maxSegmentBytes_ = bytes; }
  uint64_t retriesScheduled() const { return retriesScheduled_.load(); }

 private:
  enum class Outcome { Read, Failed, TooLarge };
  void maybeStartLoadingNextSegment();
  void startLoadingSegment(int64_t sequence);
  void downloadSegment(const KSTNHLSPlaylistItem& item);
  void segmentDidFinish(Outcome outcome, uint64_t length, int64_t startNs);
  void segmentBytesArrived();
  // Under mutex_: the handlers to call, once the verdict is known.
  std::vector<ReadableHandler> decideLocked(std::optional<Error> verdict);
  static void callReadable(const std::vector<ReadableHandler>& handlers,
                           const std::optional<Error>& verdict);

  const std::weak_ptr<KSTNHLSClientContext> context_;
  KSTNHLSTransportStreamHandler handler_;

  mutable std::mutex mutex_;  // the fields below, and the wait for data
  std::condition_variable dataArrived_;
  bool isBuffering_ = false;
  bool started_ = false;  // nextMediaSequence_ was taken from the playlist
  int64_t nextMediaSequence_ = 0;
  std::optional<KSTNHLSPlaylistItem> currentMediaSegment_;
  std::shared_ptr<HttpStream> con_;
  uint64_t bytesSent_ = 0;
  double inputBitrate_ = 0;
  int failedAttempts_ = 0;  // of nextMediaSequence_
  int skippedInARow_ = 0;
  bool segmentRead_ = false;  // some segment's bytes arrived
  bool decided_ = false;      // the readable verdict was given
  std::optional<Error> verdict_;
  std::vector<ReadableHandler> readableHandlers_;

  std::atomic<uint64_t> maxSegmentBytes_{kMaxSegmentBytes};
  std::atomic<uint64_t> retriesScheduled_{0};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> doneReadingData_{false};
};

}  // namespace kst
