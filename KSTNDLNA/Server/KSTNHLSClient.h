// The registry of stream contexts. A context stands for one stream published
// to a TV; its 40-hex-character ID is the last path component of the stream's
// URLs. For the live mirroring stream the context holds the shared buffer that
// every HTTP connection of the stream reads at its own offset.
//
// Thread-safe: contexts are created by renderer control, read by the
// connections' threads.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KSTNDLNA/Server/KSTNHLSPlaylist.h"
#include "KSTNDLNA/Server/LiveTSIndex.h"
#include "platform/Clock.h"
#include "platform/HttpClient.h"
#include "platform/Result.h"
#include "platform/SharedBytes.h"

namespace kst {

class KSTNHTTPConnection;
class KSTNHLSStreamReader;
class KSTNRendererDevice;
class SerialQueue;

// A byte store whose every operation is locked. Appended runs are kept as
// they came (shared, not copied), so a read hands out part of one run.
class DataBuffer {
 public:
  void appendData(SharedBytes data);
  void clear();
  // Keeps the bytes from n on.
  void clearUntil(uint64_t n);
  // At most `length` bytes from `location`, within one appended run; empty past the end.
  SharedBytes subdataWithRange(uint64_t location, uint64_t length) const;
  uint64_t length() const;

 private:
  mutable std::mutex mutex_;
  std::deque<SharedBytes> runs_;
  uint64_t length_ = 0;
};

class KSTNHLSClientContext : public std::enable_shared_from_this<KSTNHLSClientContext> {
 public:
  // Above this many buffered bytes the buffer is compacted before the next
  // append. Compaction drops whole runs without copying, so it is cheap; a
  // low bound keeps a long session's memory flat (a 100 MB bound let it
  // climb for minutes at a time).
  static constexpr uint64_t kCompactionThreshold = 2 * 9'024'000;
  // After compaction at most this many bytes stay behind the newest byte (or
  // back to the newest key frame, where joining readers start), so a
  // connection that stopped reading cannot hold the buffer back. A multiple of
  // both 188 and 192, so packet boundaries survive the cut.
  static constexpr uint64_t kMaxBacklogBytes = 9'024'000;

  // `clock`: the reload timers' (tests pass a ManualClock that outlives the context).
  explicit KSTNHLSClientContext(std::string playlistURL, std::string rendererAlias = {},
                                Clock& clock = Clock::system());
  ~KSTNHLSClientContext();
  KSTNHLSClientContext(const KSTNHLSClientContext&) = delete;
  KSTNHLSClientContext& operator=(const KSTNHLSClientContext&) = delete;

  const std::string& contextID() const { return contextID_; }
  const std::string& playlistURL() const { return playlistURL_; }
  const std::string& rendererAlias() const { return rendererAlias_; }

  void setShouldResetForEachConnection(bool reset);
  bool shouldResetForEachConnection() const;

  // The connections that joined the stream.
  void addConnection(const std::shared_ptr<KSTNHTTPConnection>& connection);
  std::vector<std::shared_ptr<KSTNHTTPConnection>> connections() const;

  // Appends to the shared buffer, compacting it first when it is too large.
  // `unitSize`: 188 for packets, 192 for 4-byte-prefixed units. Wakes the
  // connections waiting for bytes.
  void putData(SharedBytes data, size_t unitSize = 188);
  void putData(std::string_view data) { putData(SharedBytes::copyOf(data.data(), data.size())); }
  // At most maxLength bytes this connection has not read yet; none when there
  // are none. A connection's first read starts at the newest key frame in the
  // buffer, after the stream's tables; with no key frame known, at the live
  // edge of the others (at 0 when every connection is to start afresh).
  // A connection for which a key frame was asked waits for it instead (see
  // awaitKeyFrame).
  std::optional<SharedBytes> availableDataForConnection(const KSTNHTTPConnection& connection,
                                                        size_t maxLength);

  // The engine is about to be asked for a key frame for this connection,
  // which has not read yet: its first read waits until a key frame begun from
  // now on is in the buffer and starts there, after the tables. Once
  // kMaxKeyFrameWaitFrames video frames, kMaxKeyFrameWaitBytes or
  // kMaxKeyFrameWaitNs pass without one (an engine that makes none, a stream
  // of NULL packets), it joins as any other. cancelKeyFrameWait: the engine
  // did not take the request.
  void awaitKeyFrame(const KSTNHTTPConnection& connection);
  void cancelKeyFrameWait(const KSTNHTTPConnection& connection);
  static constexpr uint64_t kMaxKeyFrameWaitFrames = 30;
  static constexpr uint64_t kMaxKeyFrameWaitBytes = 2'000'000;
  static constexpr int64_t kMaxKeyFrameWaitNs = kNsPerSec;

  // The live pull: one producer per stream. Returns the connection's next
  // bytes when there are some. Otherwise, when no other connection is pulling,
  // sets `shouldPull`: the caller pulls from the engine into the buffer and
  // then calls pullDidEnd(). Otherwise the connection waits: `wake` runs
  // once when bytes arrive.
  struct LiveRead {
    std::optional<SharedBytes> data;
    bool shouldPull = false;
  };
  LiveRead readOrPull(const KSTNHTTPConnection& connection, size_t maxLength,
                      std::function<void()> wake);
  void pullDidEnd();
  uint64_t bufferedLength() const;

  // Ends the stream: the segment reader stops, every joined connection is
  // told to stop, the buffer is emptied and the playlist dropped.
  void close();

  // ---- the remote playlist ----
  // Loads, variant choice, reloads and segment look-ups run on the context's
  // own queue "com.kestrovia.hlsclient", made on first use; a context for the
  // live mirroring stream (a "mirror" URL) never makes it.
  static constexpr const char* kErrorDomain = "com.kestrovia.HLSClient";
  static constexpr int kErrorNoPlaylist = 1;
  static constexpr int kErrorLeftLiveWindow = 2;
  static constexpr int kErrorPastEnd = 3;
  // The stream reader skipped segment after segment without reading one.
  static constexpr int kErrorNoSegmentRead = 4;
  static constexpr int64_t kLoadTimeoutMs = 5000;
  // Master playlists followed before the open gives up (a chain of masters
  // naming each other would otherwise be fetched for ever).
  static constexpr int kMaxPlaylistLevels = 8;

  using Completion = std::function<void(std::optional<Error>)>;
  using SegmentHandler =
      std::function<void(std::optional<KSTNHLSPlaylistItem> item, std::optional<Error> error)>;

  // Loads the playlist, follows a master's chosen variant ("HLSBandWidth_Setting")
  // and starts the reloads of a live one. Completes on another thread.
  void openWithCompletionBlock(const Completion& completion);
  // Loads the playlist once and keeps it as it is (a TV that plays HLS itself).
  void openNativeHLS(const Completion& completion);

  std::shared_ptr<const KSTNHLSPlaylist> playlist() const;
  std::shared_ptr<const KSTNHLSPlaylist> variantPlaylist() const;
  int64_t currentStreamIndex() const;
  // The chosen variant's URL, else the current playlist's.
  std::optional<std::string> currentStreamPlaylistURL() const;
  // Not on the context's queue.
  int64_t currentMediaSequence();
  // The segment numbered n, on the context's queue: at once when the playlist
  // holds it, with error 2 below the live window, 3 past an ended playlist,
  // else once a reload brings it (one waiter at a time; a newer one replaces it).
  void mediaSegmentWithMediaSequence(int64_t n, SegmentHandler handler);
  // The segment downloader of "/hls/", made on first use.
  std::shared_ptr<KSTNHLSStreamReader> streamReader();
  // Runs `task` on the context's queue and waits (tests: drain it).
  void syncOnQueue(const std::function<void()>& task);
  // Runs `task` on the context's queue after delayNs of the context's clock.
  void postAfterOnQueue(int64_t delayNs, std::function<void()> task);
  // Tests: when (clock ns) the next reload fires, and how many were scheduled.
  std::pair<int64_t, uint64_t> scheduledReload() const;

  // DLNA answers for the responses and the playback task.
  static std::string httpContentType() { return "video/vnd.dlna.mpeg-tts"; }
  std::string didlContentType() const;
  std::string protocolInfo() const;
  static std::string contentFeatures() {
    return "DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01300000000000000000000000000000";
  }

  // Tests: a smaller compaction threshold and backlog.
  void setCompactionLimits(uint64_t threshold, uint64_t maxBacklog);

 private:
  friend class KSTNHLSClient;
  void compactLocked();
  std::optional<SharedBytes> readLocked(const KSTNHTTPConnection& connection, size_t maxLength);
  // Where a connection's first read starts; none while it waits for its key frame.
  std::optional<uint64_t> joinOffsetLocked(const std::string& sequenceID);
  std::vector<std::function<void()>> takeWaitersLocked();

  // ---- the remote playlist (on the queue unless said) ----
  using PlaylistPtr = std::shared_ptr<const KSTNHLSPlaylist>;
  bool isMirror() const;
  std::shared_ptr<SerialQueue> queue();
  void loadPlaylistWithURL(const std::string& url, std::function<void(Result<PlaylistPtr>)> done);
  void openWithPlaylist(const PlaylistPtr& playlist, int level, const Completion& completion);
  void schedulePlaylistReloadWithMinimumInitialDelay(bool minimum);
  void reloadStreamPlaylist(const PlaylistPtr& current);
  // The delay in ns; counted for scheduledReload().
  int64_t noteReloadAfter(double seconds);
  // Whether the waiter was served (or given its error).
  static bool serveSegmentRequest(const PlaylistPtr& playlist, int64_t n,
                                  const SegmentHandler& handler);

  std::string contextID_;
  const std::string playlistURL_;
  const std::string rendererAlias_;

  mutable std::mutex mutex_;  // the buffer, the offsets and the connections
  DataBuffer streamData_;
  std::map<std::string, uint64_t> connectionDataPointers_;  // by sequenceID
  std::map<std::string, SharedBytes> pendingTables_;        // by sequenceID: sent first
  std::map<std::string, std::function<void()>> waiters_;    // by sequenceID
  struct KeyFrameWait {
    uint64_t fromFrame;  // the index's video frame count when it was asked
    uint64_t fromByte;   // bytesPut_ then
    int64_t sinceNs;
  };
  uint64_t bytesPut_ = 0;  // since creation: offsets in the buffer move on compaction
  std::map<std::string, KeyFrameWait> keyFrameWaits_;  // by sequenceID
  LiveTSIndex index_;
  bool pulling_ = false;
  struct Joined {
    std::string sequenceID;
    std::weak_ptr<KSTNHTTPConnection> connection;
  };
  std::vector<Joined> connections_;
  bool shouldResetForEachConnection_ = false;
  uint64_t compactionThreshold_ = kCompactionThreshold;
  uint64_t maxBacklog_ = kMaxBacklogBytes;

  Clock& clock_;
  mutable std::mutex playlistMutex_;  // the fields below
  std::shared_ptr<SerialQueue> queue_;
  PlaylistPtr playlist_;
  PlaylistPtr variantPlaylist_;
  int64_t currentStreamIndex_ = -1;
  std::function<bool(const PlaylistPtr&)> playlistReloadHandlerBlock_;  // queue only
  std::shared_ptr<KSTNHLSStreamReader> streamReader_;
  int64_t nextReloadAtNs_ = 0;
  uint64_t reloadsScheduled_ = 0;
  bool closed_ = false;
};

class KSTNHLSClient {
 public:
  static KSTNHLSClient& sharedClient();

  // Registers a new context under a fresh ID from the secure random source,
  // with the device's alias from the capability database.
  std::shared_ptr<KSTNHLSClientContext> createContextWithPlaylistURL(
      const std::string& playlistURL, const std::shared_ptr<KSTNRendererDevice>& rendererDevice);
  std::shared_ptr<KSTNHLSClientContext> createContextWithPlaylistURL(
      const std::string& playlistURL, const std::string& rendererAlias);
  std::shared_ptr<KSTNHLSClientContext> contextWithID(const std::string& contextID);
  // Closes and removes every registered context, whatever ID it is given.
  void closeContextWithID(const std::string& contextID);

  // The rule for every fetch of a playlist, key or segment: http(s) only, no
  // loopback or link-local target unless listed here ("address:port";
  // tests list their own origin).
  static HttpRequest requestForURL(const std::string& url);
  static void setAllowedDestinations(std::vector<std::string> destinations);
  static std::vector<std::string> allowedDestinations();

 private:
  KSTNHLSClient() = default;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<KSTNHLSClientContext>> contexts_;
};

}  // namespace kst
