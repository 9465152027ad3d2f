/*
 * Buffers the live mirroring stream for many HTTP readers and follows remote HLS playlists. One
 * producer appends bytes through putData; each reader consumes them at its own offset, which
 * compaction shifts, and either pulls from the engine or queues a wake callback. Remote playlists
 * are fetched asynchronously and applied on the context's serial queue, where reloads and segment
 * look-ups also run. One mutex guards the buffer side and another the playlist side; the methods
 * here never hold both, and wake callbacks run after the lock is released. A registry hands out
 * contexts by random ID and closes them all together.
 */
#include "KSTNDLNA/Server/KSTNHLSClient.h"

#include <algorithm>

#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNLogRedaction.h"
#include "KSTNDLNA/Server/KSTNHLSStreamReader.h"
#include "KSTNDLNA/Server/KSTNHTTPConnection.h"
#include "KSTNDLNA/Server/LiveStream.h"
#include "KSTNModel/KSTNRendererAliases.h"
#include "KSTNModel/KSTNRendererCapabilitiesManager.h"
#include "platform/EventLoop.h"
#include "platform/SecureRandom.h"
#include "platform/Settings.h"

namespace kst {

// ---- DataBuffer ----

void DataBuffer::appendData(SharedBytes data) {
  // Empty runs are not stored, so an empty result from subdataWithRange for a nonzero length means
  // the location is at or past the end.
  if (data.empty()) return;
  std::lock_guard lock(mutex_);
  length_ += data.size();
  runs_.push_back(std::move(data));
}

void DataBuffer::clear() {
  std::lock_guard lock(mutex_);
  runs_.clear();
  length_ = 0;
}

// Whole runs are dropped and the run that straddles n is re-sliced. With runs of 100 and 50 bytes,
// clearUntil(120) pops the first and cuts 20 bytes off the second, leaving 30. An n beyond the end
// is clamped, which also keeps front() from being called on an empty deque.
void DataBuffer::clearUntil(uint64_t n) {
  std::lock_guard lock(mutex_);
  n = std::min(n, length_);
  length_ -= n;
  while (n > 0) {
    SharedBytes& front = runs_.front();
    if (front.size() <= n) {
      n -= front.size();
      runs_.pop_front();
    } else {
      front = front.slice(static_cast<size_t>(n));
      n = 0;
    }
  }
}

// The location is reduced run by run until it falls inside one. With runs of 100 and 50 bytes,
// location 120 becomes 20 in the second run, and a request for 40 bytes returns the 30 left there.
// Callers must advance by the size returned, not the size asked for.
SharedBytes DataBuffer::subdataWithRange(uint64_t location, uint64_t length) const {
  std::lock_guard lock(mutex_);
  for (const SharedBytes& run : runs_) {
    if (location < run.size())
      return run.slice(static_cast<size_t>(location),
                       static_cast<size_t>(std::min<uint64_t>(length, run.size() - location)));
    location -= run.size();
  }
  return {};
}

uint64_t DataBuffer::length() const {
  std::lock_guard lock(mutex_);
  return length_;
}

// ---- KSTNHLSClientContext ----

KSTNHLSClientContext::KSTNHLSClientContext(std::string playlistURL, std::string rendererAlias,
                                           Clock& clock)
    : playlistURL_(std::move(playlistURL)),
      rendererAlias_(std::move(rendererAlias)),
      clock_(clock) {}

// A context that is dropped without an explicit close still stops its reader and connections.
// After an earlier close() this second pass finds nothing left to stop.
KSTNHLSClientContext::~KSTNHLSClientContext() { close(); }

void KSTNHLSClientContext::setShouldResetForEachConnection(bool reset) {
  std::lock_guard lock(mutex_);
  shouldResetForEachConnection_ = reset;
}

bool KSTNHLSClientContext::shouldResetForEachConnection() const {
  std::lock_guard lock(mutex_);
  return shouldResetForEachConnection_;
}

void KSTNHLSClientContext::addConnection(const std::shared_ptr<KSTNHTTPConnection>& connection) {
  std::lock_guard lock(mutex_);
  // Connections that are gone leave the list here, so it stays as short as the live ones.
  std::erase_if(connections_, [](const Joined& j) { return j.connection.expired(); });
  connections_.push_back({connection->sequenceID(), connection});
}

// Returns strong references, so the caller can work on the connections without holding the mutex.
std::vector<std::shared_ptr<KSTNHTTPConnection>> KSTNHLSClientContext::connections() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<KSTNHTTPConnection>> out;
  for (const auto& j : connections_)
    if (auto s = j.connection.lock()) out.push_back(std::move(s));
  return out;
}

// Called with mutex_ held. The cut starts at the slowest reader's offset, moves forward to respect
// the backlog limit, then back to a recent key frame. With 20,000,000 bytes buffered, default
// limits, readers at 2,000,000 and 15,000,000 and a key frame at 10,000,000, the cut goes from
// 2,000,000 to 10,976,000 and back to 10,000,000. The readers end up at 0 and 5,000,000, so the
// slow one skips 8,000,000 bytes.
void KSTNHLSClientContext::compactLocked() {
  // Offsets of joined connections that are gone or dead no longer hold the buffer.
  for (const auto& j : connections_) {
    // The ID is stored beside the weak pointer because an expired connection can no longer be
    // asked for it.
    auto c = j.connection.lock();
    if (!c || c->isDead()) {
      connectionDataPointers_.erase(j.sequenceID);
      pendingTables_.erase(j.sequenceID);
      waiters_.erase(j.sequenceID);
      keyFrameWaits_.erase(j.sequenceID);
    }
  }
  // This must follow the loop above, which still needs the IDs of the expired entries.
  std::erase_if(connections_, [](const Joined& j) { return j.connection.expired(); });

  const uint64_t length = streamData_.length();
  // With no reader offsets at all the cut stays at the end, and only bytes from a recent key frame
  // on survive.
  uint64_t cut = length;
  for (const auto& [id, offset] : connectionDataPointers_) cut = std::min(cut, offset);
  if (length > maxBacklog_) cut = std::max(cut, length - maxBacklog_);
  // A reader that joins starts at the newest key frame: it stays, unless it
  // is so old that a joiner is better served by the fresh one it asks for
  // (periodic intra refresh makes no key frames of its own).
  if (auto key = index_.newestKeyFrame(); key && length - *key <= compactionThreshold_)
    cut = std::min(cut, *key);
  // The buffer, the index and the reader offsets all count from the buffer's first byte, so the
  // three must move by the same cut under one lock.
  streamData_.clearUntil(cut);
  index_.dropBefore(cut);
  for (auto& [id, offset] : connectionDataPointers_) offset = offset > cut ? offset - cut : 0;
}

// Hands the callbacks to the caller, which runs them after releasing mutex_. A callback that reads
// again needs that mutex, and it is not recursive. Each callback leaves the map here, so it runs
// once per registration.
std::vector<std::function<void()>> KSTNHLSClientContext::takeWaitersLocked() {
  std::vector<std::function<void()>> wake;
  for (auto& [id, w] : waiters_) wake.push_back(std::move(w));
  waiters_.clear();
  return wake;
}

void KSTNHLSClientContext::putData(SharedBytes data, size_t unitSize) {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(mutex_);
    // Compaction comes before the scan because it shifts offsets: the length passed to scan must
    // be the position at which the new bytes will lie. The size is checked before the append, so
    // the buffer can exceed the threshold by the latest run.
    if (streamData_.length() > compactionThreshold_) compactLocked();
    index_.scan(data, streamData_.length(), unitSize);
    // The size is added before the data is moved into the buffer; afterwards it could not be
    // relied on.
    bytesPut_ += data.size();
    streamData_.appendData(std::move(data));
    wake = takeWaitersLocked();
  }
  for (auto& w : wake) w();
}

// Called with mutex_ held. The first read fixes the connection's starting offset, later ones
// continue from it. The result is empty both at the live edge and while the connection waits for
// its key frame.
std::optional<SharedBytes> KSTNHLSClientContext::readLocked(const KSTNHTTPConnection& connection,
                                                            size_t maxLength) {
  const uint64_t length = streamData_.length();
  auto it = connectionDataPointers_.find(connection.sequenceID());
  if (it == connectionDataPointers_.end()) {
    const std::optional<uint64_t> start = joinOffsetLocked(connection.sequenceID());
    if (!start) return std::nullopt;
    it = connectionDataPointers_.emplace(connection.sequenceID(), *start).first;
  }
  // The check comes after the join, so even a zero-length read settles where the connection
  // starts.
  if (maxLength == 0) return std::nullopt;
  // The tables go out before any buffered byte and do not move the offset, since they are sent in
  // addition to the stream. A 376-byte table block read 188 bytes at a time takes two reads, and
  // the third starts at the key frame.
  if (auto tables = pendingTables_.find(connection.sequenceID()); tables != pendingTables_.end()) {
    SharedBytes out = tables->second.slice(0, maxLength);
    tables->second = tables->second.slice(out.size());
    if (tables->second.empty()) pendingTables_.erase(tables);
    return out;
  }
  if (it->second >= length) return std::nullopt;
  SharedBytes out = streamData_.subdataWithRange(it->second, maxLength);
  // Advances by what was returned, which can be less than maxLength because a read stays within
  // one run.
  it->second += out.size();
  return out;
}

// Called with mutex_ held, for a connection without an offset. The order of preference is the
// requested key frame, then the newest one in the buffer, then the furthest offset of the other
// readers, then 0.
std::optional<uint64_t> KSTNHLSClientContext::joinOffsetLocked(const std::string& sequenceID) {
  const uint64_t length = streamData_.length();
  std::optional<uint64_t> key;
  if (auto wait = keyFrameWaits_.find(sequenceID); wait != keyFrameWaits_.end()) {
    key = index_.keyFrameFrom(wait->second.fromFrame);
    const KeyFrameWait& w = wait->second;
    // Any one limit ends the wait. If the request was noted at frame count 100, the wait is over
    // when the count reaches 130, when 2,000,000 more bytes have been put, or after one second.
    // The limits are evaluated when the connection tries to read.
    const bool waited = index_.videoFrameCount() >= w.fromFrame + kMaxKeyFrameWaitFrames ||
                        bytesPut_ >= w.fromByte + kMaxKeyFrameWaitBytes ||
                        clock_.nowNs() - w.sinceNs >= kMaxKeyFrameWaitNs;
    // A stream in which the index knows no video is not held back, as waiting for a key frame
    // would only delay it.
    if (!key && index_.knowsVideo() && !waited) return std::nullopt;
    keyFrameWaits_.erase(wait);
  }
  // A reader that joins mid-stream needs the tables and a key frame to
  // decode anything; older bytes would only put it behind the live edge.
  if (!key) key = index_.newestKeyFrame();
  uint64_t start = 0;
  // A key frame position at or past the end of the buffer would give the reader nothing to start
  // with, so it is ignored.
  if (key && *key < length) {
    start = *key;
    if (SharedBytes tables = index_.tablesFor(start); !tables.empty())
      pendingTables_[sequenceID] = std::move(tables);
  } else if (!shouldResetForEachConnection_) {
    for (const auto& [id, offset] : connectionDataPointers_) start = std::max(start, offset);
  }
  return start;
}

// Records the counters as they stand now, so only key frames from this point on satisfy the wait;
// calling again restarts it. A connection that already has an offset is left alone, because its
// join is settled.
void KSTNHLSClientContext::awaitKeyFrame(const KSTNHTTPConnection& connection) {
  std::lock_guard lock(mutex_);
  if (connectionDataPointers_.contains(connection.sequenceID())) return;
  keyFrameWaits_[connection.sequenceID()] = {index_.videoFrameCount(), bytesPut_, clock_.nowNs()};
}

void KSTNHLSClientContext::cancelKeyFrameWait(const KSTNHTTPConnection& connection) {
  std::lock_guard lock(mutex_);
  keyFrameWaits_.erase(connection.sequenceID());
}

std::optional<SharedBytes> KSTNHLSClientContext::availableDataForConnection(
    const KSTNHTTPConnection& connection, size_t maxLength) {
  std::lock_guard lock(mutex_);
  return readLocked(connection, maxLength);
}

// The read, the claim to pull and the queueing happen under one lock. A putData on another thread
// therefore comes either before the read, which sees its bytes, or after the wake is stored, which
// it then runs; no wake-up falls in between.
KSTNHLSClientContext::LiveRead KSTNHLSClientContext::readOrPull(
    const KSTNHTTPConnection& connection, size_t maxLength, std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  LiveRead read;
  read.data = readLocked(connection, maxLength);
  if (read.data) return read;
  if (!pulling_) {
    // Whoever receives shouldPull must call pullDidEnd(). Until then every other reader without
    // data is queued and none of them pulls.
    pulling_ = true;
    read.shouldPull = true;
  } else {
    // There is one entry per connection, so a repeated call replaces the earlier wake instead of
    // adding a second.
    waiters_[connection.sequenceID()] = std::move(wake);
  }
  return read;
}

void KSTNHLSClientContext::pullDidEnd() {
  // Readers that queued behind this pull try again: one of them pulls next, so
  // a puller whose own client stopped reading never starves the others.
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(mutex_);
    // Cleared before the waiters run, so the first of them to find no data can claim the pull; the
    // rest queue again behind it.
    pulling_ = false;
    wake = takeWaitersLocked();
  }
  for (auto& w : wake) w();
}

uint64_t KSTNHLSClientContext::bufferedLength() const {
  std::lock_guard lock(mutex_);
  return streamData_.length();
}

// Works in stages so that no lock is held while the reader and the connections are stopped.
void KSTNHLSClientContext::close() {
  std::shared_ptr<KSTNHLSStreamReader> reader;
  {
    std::lock_guard lock(playlistMutex_);
    // Set in the same locked section that takes the reader out, so streamReader() cannot make a
    // new one afterwards. Loads that finish later check the flag before they store a playlist.
    closed_ = true;
    reader.swap(streamReader_);
    // A pending reload finds another playlist and ends the cycle.
    playlist_.reset();
  }
  if (reader) reader->stopReading();
  // connections() locks mutex_ itself, so it has to be called before the lock below is taken.
  std::vector<std::shared_ptr<KSTNHTTPConnection>> joined = connections();
  for (const auto& c : joined) c->die();
  std::lock_guard lock(mutex_);
  streamData_.clear();
  connectionDataPointers_.clear();
  pendingTables_.clear();
  waiters_.clear();
  keyFrameWaits_.clear();
  index_.clear();
}

std::string KSTNHLSClientContext::didlContentType() const {
  return rendererAlias_ == aliases::kSamsungTV ? "video/mp4" : httpContentType();
}

std::string KSTNHLSClientContext::protocolInfo() const {
  return rendererAlias_ == aliases::kSamsungTV
             ? "DLNA.ORG_PN=MPEG4_P2_SP_AAC;DLNA.ORG_OP=01;DLNA.ORG_"
               "FLAGS=01700000000000000000000000000000;"
             : "*";
}

// Takes effect at the next putData. The threshold also sets how old a key frame may be, in bytes
// behind the end, and still hold back the cut.
void KSTNHLSClientContext::setCompactionLimits(uint64_t threshold, uint64_t maxBacklog) {
  std::lock_guard lock(mutex_);
  compactionThreshold_ = threshold;
  maxBacklog_ = maxBacklog;
}

// ---- KSTNHLSClientContext: the remote playlist ----

namespace {

Error hlsError(int code, std::string message) {
  return Error{KSTNHLSClientContext::kErrorDomain, code, std::move(message)};
}

// Function-local statics are built on first use, so setting the list during static initialisation
// is possible. destinations() returns a bare reference and must be used only while this mutex is
// held.
std::mutex& destinationsMutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<std::string>& destinations() {
  static std::vector<std::string> list;
  return list;
}

}  // namespace

bool KSTNHLSClientContext::isMirror() const { return LiveStream::isLiveStream(playlistURL_); }

// Takes playlistMutex_, so it must not be called with that mutex held. Creating the queue under
// the lock gives concurrent first callers the same one.
std::shared_ptr<SerialQueue> KSTNHLSClientContext::queue() {
  std::lock_guard lock(playlistMutex_);
  // The thread name is cut to 15 characters; the log keeps the full label.
  if (!queue_) queue_ = std::make_shared<SerialQueue>("com.kestrovia.hlsclient", clock_);
  return queue_;
}

// Records when the timer is due and returns the delay for postAfter: 2.5 seconds becomes
// 2,500,000,000 ns.
int64_t KSTNHLSClientContext::noteReloadAfter(double seconds) {
  const auto delayNs = static_cast<int64_t>(seconds * kNsPerSec);
  std::lock_guard lock(playlistMutex_);
  nextReloadAtNs_ = clock_.nowNs() + delayNs;
  ++reloadsScheduled_;
  return delayNs;
}

std::pair<int64_t, uint64_t> KSTNHLSClientContext::scheduledReload() const {
  std::lock_guard lock(playlistMutex_);
  return {nextReloadAtNs_, reloadsScheduled_};
}

void KSTNHLSClientContext::syncOnQueue(const std::function<void()>& task) { queue()->sync(task); }

void KSTNHLSClientContext::postAfterOnQueue(int64_t delayNs, std::function<void()> task) {
  queue()->postAfter(delayNs, std::move(task));
}

// The playlist is const and shared, so a caller may keep reading it without the lock after a
// reload has replaced it. The reload code also compares these pointers to tell whether the
// playlist has changed.
std::shared_ptr<const KSTNHLSPlaylist> KSTNHLSClientContext::playlist() const {
  std::lock_guard lock(playlistMutex_);
  return playlist_;
}

std::shared_ptr<const KSTNHLSPlaylist> KSTNHLSClientContext::variantPlaylist() const {
  std::lock_guard lock(playlistMutex_);
  return variantPlaylist_;
}

int64_t KSTNHLSClientContext::currentStreamIndex() const {
  std::lock_guard lock(playlistMutex_);
  return currentStreamIndex_;
}

// The chosen variant comes first, so reloads of a stream reached through a master go to the
// variant's own URL. An index of -1 or one outside the list falls back to the current playlist.
std::optional<std::string> KSTNHLSClientContext::currentStreamPlaylistURL() const {
  std::lock_guard lock(playlistMutex_);
  if (variantPlaylist_ && currentStreamIndex_ >= 0 &&
      static_cast<uint64_t>(currentStreamIndex_) < variantPlaylist_->items().size())
    return variantPlaylist_->items()[static_cast<size_t>(currentStreamIndex_)].URL;
  if (playlist_) return playlist_->URL();
  return std::nullopt;
}

// Waits its turn on the queue, so playlist changes posted earlier are seen. Returns 0 when there
// is no playlist.
int64_t KSTNHLSClientContext::currentMediaSequence() {
  int64_t sequence = 0;
  queue()->sync([&] {
    if (auto current = playlist()) sequence = current->mediaSequence();
  });
  return sequence;
}

// The fetch holds only a weak reference, so it does not keep the context alive; if the context is
// gone when the answer arrives, done is not called. A transport failure and an unsuccessful status
// both become errors. A successful answer yields a playlist object whose isValid()
// openWithPlaylist and reloadStreamPlaylist still ask for.
void KSTNHLSClientContext::loadPlaylistWithURL(const std::string& url,
                                               std::function<void(Result<PlaylistPtr>)> done) {
  KSTNLog(this, "Loading playlist: " + redactedURL(url));
  HttpRequest request = KSTNHLSClient::requestForURL(url);
  request.timeoutMs = kLoadTimeoutMs;
  request.connectTimeoutMs = kLoadTimeoutMs;
  request.maxResponseBytes = KSTNHLSPlaylist::kMaxBytes;
  std::weak_ptr<KSTNHLSClientContext> weak = weak_from_this();
  HttpClient::performAsync(
      std::move(request), [weak, url, done = std::move(done)](Result<HttpResponse> response) {
        auto self = weak.lock();
        if (!self) return;
        Result<PlaylistPtr> result = [&]() -> Result<PlaylistPtr> {
          if (!response) return response.error();
          if (!response->isSuccess())
            return hlsError(kErrorNoPlaylist,
                            "The playlist answered status " + std::to_string(response->status));
          return PlaylistPtr(std::make_shared<const KSTNHLSPlaylist>(url, response->body));
        }();
        if (!result)
          KSTNLog(self.get(), "Loading the playlist failed: " + result.error().describe());
        // Every playlist change happens on the context's queue.
        self->queue()->post([done, result = std::move(result)] { done(result); });
      });
}

void KSTNHLSClientContext::openWithCompletionBlock(const Completion& completion) {
  {
    std::lock_guard lock(playlistMutex_);
    currentStreamIndex_ = -1;
  }
  // The live mirroring stream has no playlist to fetch.
  if (isMirror()) {
    // For the mirroring stream the completion runs right here, before the method returns.
    completion(std::nullopt);
    return;
  }
  std::weak_ptr<KSTNHLSClientContext> weak = weak_from_this();
  loadPlaylistWithURL(playlistURL_, [weak, completion](Result<PlaylistPtr> loaded) {
    // A failed load is passed on as a null playlist, which openWithPlaylist reports as
    // kErrorNoPlaylist.
    if (auto self = weak.lock())
      self->openWithPlaylist(loaded ? loaded.value() : nullptr, 1, completion);
  });
}

void KSTNHLSClientContext::openNativeHLS(const Completion& completion) {
  if (isMirror()) {
    completion(std::nullopt);
    return;
  }
  std::weak_ptr<KSTNHLSClientContext> weak = weak_from_this();
  loadPlaylistWithURL(playlistURL_, [weak, completion](Result<PlaylistPtr> loaded) {
    auto self = weak.lock();
    if (!self) return;
    if (!loaded) return completion(loaded.error());
    {
      std::lock_guard lock(self->playlistMutex_);
      // A load that finishes after close() must not bring back a playlist that close() dropped.
      if (!self->closed_) self->playlist_ = loaded.value();
    }
    completion(std::nullopt);
  });
}

// Calls itself through loadPlaylistWithURL, one level deeper for each master, until a stream
// playlist turns up. The open starts at level 1 and a master at level 8 is refused, so at most
// seven masters are followed.
void KSTNHLSClientContext::openWithPlaylist(const PlaylistPtr& p, int level,
                                            const Completion& completion) {
  if (!p || !p->isValid()) return completion(hlsError(kErrorNoPlaylist, "No playlist"));
  if (p->isStreamPlaylist()) {
    KSTNLog(this, "Found stream playlist: " + redactedURL(p->URL().value_or("")));
    {
      std::lock_guard lock(playlistMutex_);
      if (closed_) return completion(hlsError(kErrorNoPlaylist, "The context is closed"));
      playlist_ = p;
    }
    // Scheduled after the playlist is stored, because the posted task reads it back and stops if
    // there is none.
    schedulePlaylistReloadWithMinimumInitialDelay(true);
    return completion(std::nullopt);
  }
  if (level >= kMaxPlaylistLevels)
    return completion(hlsError(kErrorNoPlaylist, "Too many levels of playlists"));
  const int64_t n = static_cast<int64_t>(p->items().size());
  const int64_t setting = Settings::standard().getInt("HLSBandWidth_Setting", 0);
  // Items are sorted by bandwidth: 0 picks the second-highest, 1 the
  // second-lowest, anything else the lowest.
  int64_t index = setting == 0 ? n - 2 : setting == 1 ? n / 2 - 1 : 0;
  if (index < 0) index = 0;
  {
    std::lock_guard lock(playlistMutex_);
    if (variantPlaylist_) KSTNLog(this, "DEBUG: more than 2 levels of playlists!");
    variantPlaylist_ = p;
    currentStreamIndex_ = index;
  }
  // Called outside the locked block above because it takes playlistMutex_ itself.
  const auto url = currentStreamPlaylistURL();
  if (!url) return completion(hlsError(kErrorNoPlaylist, "The master playlist names no variant"));
  std::weak_ptr<KSTNHLSClientContext> weak = weak_from_this();
  loadPlaylistWithURL(*url, [weak, level, completion](Result<PlaylistPtr> loaded) {
    if (auto self = weak.lock())
      self->openWithPlaylist(loaded ? loaded.value() : nullptr, level + 1, completion);
  });
}

void KSTNHLSClientContext::schedulePlaylistReloadWithMinimumInitialDelay(bool minimum) {
  std::weak_ptr<KSTNHLSClientContext> weak = weak_from_this();
  queue()->post([weak, minimum] {
    auto self = weak.lock();
    if (!self) return;
    const PlaylistPtr current = self->playlist();
    // An ended playlist gets no more segments, so no timer is set and the reload cycle stops here.
    if (!current || current->isEndlist()) return;
    // After a change the wait is the last segment's duration, for example 6 seconds. After an
    // unchanged reload it is half the target duration, so 5 seconds for a target of 10. An empty
    // playlist gives 0, which becomes 10 seconds below.
    double delay = (minimum || current->targetDuration() == 0)
                       ? (current->items().empty() ? 0 : current->items().back().duration)
                       : current->targetDuration() / 2.0;
    if (delay <= 0) delay = 10;
    KSTNLogf(self.get(), "Reloading the playlist in %.2f seconds", delay);
    self->queue()->postAfter(self->noteReloadAfter(delay), [weak, current] {
      auto context = weak.lock();
      if (!context) return;
      // Each timer belongs to one playlist object. If another has taken its place, this timer
      // ends, which keeps cycles for old playlists from running beside the current one.
      if (context->playlist() != current) {
        KSTNLog(context.get(), "Switched playlists.");
        return;
      }
      context->reloadStreamPlaylist(current);
    });
  });
}

void KSTNHLSClientContext::reloadStreamPlaylist(const PlaylistPtr& current) {
  const auto url = currentStreamPlaylistURL();
  if (!url) return;
  std::weak_ptr<KSTNHLSClientContext> weak = weak_from_this();
  loadPlaylistWithURL(*url, [weak, current](Result<PlaylistPtr> loaded) {
    auto self = weak.lock();
    // Checked again after the fetch, since the playlist may have been replaced or dropped while it
    // was in flight.
    if (!self || self->playlist() != current) return;
    if (!loaded || !loaded.value()->isValid()) {
      // Retrying at once would hammer a failing origin: half a target
      // duration, at least a second.
      const double wait = std::max(1.0, current->targetDuration() / 2.0);
      self->queue()->postAfter(self->noteReloadAfter(wait), [weak, current] {
        if (auto context = weak.lock(); context && context->playlist() == current)
          context->reloadStreamPlaylist(current);
      });
      return;
    }
    // The old object is kept when nothing changed, so pointer comparisons against it still hold
    // and the next timer stays valid.
    if (loaded.value()->isEqualToPlaylist(*current)) {
      KSTNLog(self.get(), "Playlist did not change! Scheduling a reload.");
      self->schedulePlaylistReloadWithMinimumInitialDelay(false);
      return;
    }
    {
      std::lock_guard lock(self->playlistMutex_);
      if (self->closed_) return;
      self->playlist_ = loaded.value();
    }
    // The lock is released first, because scheduling calls queue(), which takes the same mutex.
    self->schedulePlaylistReloadWithMinimumInitialDelay(true);
    // The waiter returns true once it has been answered, with a segment or an error, and is then
    // removed; false keeps it for the next reload. A handler that asks for another segment from
    // inside this call only posts to the queue, so its new waiter is installed after this one is
    // cleared.
    if (self->playlistReloadHandlerBlock_ && self->playlistReloadHandlerBlock_(loaded.value()))
      self->playlistReloadHandlerBlock_ = nullptr;
  });
}

// True means the handler was called, false that the segment may still come. If a live playlist
// holds segments 100 to 105, 103 is served, 98 gets kErrorLeftLiveWindow and 106 returns false.
// Once that playlist has ended, 106 gets kErrorPastEnd.
bool KSTNHLSClientContext::serveSegmentRequest(const PlaylistPtr& playlist, int64_t n,
                                               const SegmentHandler& handler) {
  if (!playlist) {
    handler(std::nullopt, hlsError(kErrorNoPlaylist, "No playlist"));
    return true;
  }
  if (const auto* item = playlist->mediaSegmentWithSequenceNumber(n)) {
    handler(*item, std::nullopt);
    return true;
  }
  if (n < playlist->mediaSequence()) {
    handler(std::nullopt, hlsError(kErrorLeftLiveWindow, "The segment left the live window"));
    return true;
  }
  if (playlist->isEndlist()) {
    handler(std::nullopt, hlsError(kErrorPastEnd, "The segment lies past the end"));
    return true;
  }
  return false;
}

void KSTNHLSClientContext::mediaSegmentWithMediaSequence(int64_t n, SegmentHandler handler) {
  std::weak_ptr<KSTNHLSClientContext> weak = weak_from_this();
  // The look-up and the installing of the waiter run in one task on the queue that also applies
  // reloads, so no reload can slip in between. This is also why the waiter field needs no lock.
  queue()->post([weak, n, handler = std::move(handler)] {
    auto self = weak.lock();
    if (!self) return;
    if (serveSegmentRequest(self->playlist(), n, handler)) return;
    self->playlistReloadHandlerBlock_ = [n, handler](const PlaylistPtr& playlist) {
      return serveSegmentRequest(playlist, n, handler);
    };
  });
}

// Returns null when the context was closed before a reader was made. The reader gets a weak
// reference because the context owns it, and a strong one would keep both alive.
std::shared_ptr<KSTNHLSStreamReader> KSTNHLSClientContext::streamReader() {
  std::lock_guard lock(playlistMutex_);
  if (!streamReader_ && !closed_)
    streamReader_ = std::make_shared<KSTNHLSStreamReader>(weak_from_this());
  return streamReader_;
}

// ---- KSTNHLSClient ----

KSTNHLSClient& KSTNHLSClient::sharedClient() {
  static auto* client = new KSTNHLSClient;  // lives for the process
  return *client;
}

std::shared_ptr<KSTNHLSClientContext> KSTNHLSClient::createContextWithPlaylistURL(
    const std::string& playlistURL, const std::string& rendererAlias) {
  auto context = std::make_shared<KSTNHLSClientContext>(playlistURL, rendererAlias);
  // Held from the ID check to the insertion, so two callers cannot settle on the same ID.
  std::lock_guard lock(mutex_);
  // Stream URLs carry this ID as their only secret: 160 random bits.
  std::string id;
  do id = secureRandomHex(40);
  while (contexts_.contains(id));
  // Set before the context enters the map, since contextID() reads the field without a lock.
  context->contextID_ = id;
  contexts_.emplace(id, context);
  return context;
}

std::shared_ptr<KSTNHLSClientContext> KSTNHLSClient::createContextWithPlaylistURL(
    const std::string& playlistURL, const std::shared_ptr<KSTNRendererDevice>& rendererDevice) {
  std::string alias;
  // With no device, or no alias known for it, the context is created with an empty alias.
  if (rendererDevice)
    alias = KSTNRendererCapabilitiesManager::defaultManager()
                .aliasForRendererDevice(*rendererDevice)
                .value_or("");
  return createContextWithPlaylistURL(playlistURL, alias);
}

// The caller shares ownership, so the context object stays valid even if it is closed and removed
// meanwhile.
std::shared_ptr<KSTNHLSClientContext> KSTNHLSClient::contextWithID(const std::string& contextID) {
  std::lock_guard lock(mutex_);
  auto it = contexts_.find(contextID);
  return it == contexts_.end() ? nullptr : it->second;
}

void KSTNHLSClient::closeContextWithID(const std::string& contextID) {
  (void)contextID;  // every context goes, as the mirroring flows never keep their IDs
  std::map<std::string, std::shared_ptr<KSTNHLSClientContext>> closing;
  {
    std::lock_guard lock(mutex_);
    // The map is swapped out so that close(), which stops readers and connections, runs without
    // the registry lock. From here on the old IDs are no longer found, and a context registered
    // after the swap is not closed by this call.
    closing.swap(contexts_);
  }
  for (auto& [id, context] : closing) context->close();
}

// The list of allowed destinations is copied into the request, so a later setAllowedDestinations
// affects only requests built after it.
HttpRequest KSTNHLSClient::requestForURL(const std::string& url) {
  HttpRequest request;
  request.url = url;
  request.restrictDestinations = true;
  request.allowedDestinations = allowedDestinations();
  return request;
}

void KSTNHLSClient::setAllowedDestinations(std::vector<std::string> list) {
  std::lock_guard lock(destinationsMutex());
  destinations() = std::move(list);
}

// Returns a copy, as a reference would be used after the lock is gone.
std::vector<std::string> KSTNHLSClient::allowedDestinations() {
  std::lock_guard lock(destinationsMutex());
  return destinations();
}

}  // namespace kst
