// The registry of stream contexts. A context stands for one stream published
// to a TV; its 40-hex-character ID is the last path component of the stream's
// URLs. For the live mirroring stream the context holds the shared buffer that
// every HTTP connection of the stream reads at its own offset.
//
// Thread-safe: contexts are created by renderer control, read by the
// connections' threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kst {

class KSTNHTTPConnection;
class KSTNRendererDevice;

// A byte store whose every operation is locked.
class DataBuffer {
 public:
  void appendData(std::string_view data);
  void clear();
  // Keeps the bytes from n on.
  void clearUntil(uint64_t n);
  std::string subdataWithRange(uint64_t location, uint64_t length) const;
  uint64_t length() const;

 private:
  mutable std::mutex mutex_;
  std::string buffer_;
};

class KSTNHLSClientContext {
 public:
  // Above this many buffered bytes the buffer is compacted before the next append.
  static constexpr uint64_t kCompactionThreshold = 100'000'000;
  // After compaction at most this many bytes stay behind the newest byte, so a
  // connection that stopped reading cannot hold the buffer back. A multiple of
  // both 188 and 192, so packet boundaries survive the cut.
  static constexpr uint64_t kMaxBacklogBytes = 9'024'000;

  explicit KSTNHLSClientContext(std::string playlistURL, std::string rendererAlias = {});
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
  void putData(std::string_view data);
  // At most maxLength bytes this connection has not read yet; none when there are none.
  std::optional<std::string> availableDataForConnection(const KSTNHTTPConnection& connection,
                                                        size_t maxLength);
  uint64_t bufferedLength() const;

  // Ends the stream: every joined connection is told to stop, the buffer is emptied.
  void close();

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

  std::string contextID_;
  const std::string playlistURL_;
  const std::string rendererAlias_;

  mutable std::mutex mutex_;  // the buffer, the offsets and the connections
  DataBuffer streamData_;
  std::map<std::string, uint64_t> connectionDataPointers_;  // by sequenceID
  struct Joined {
    std::string sequenceID;
    std::weak_ptr<KSTNHTTPConnection> connection;
  };
  std::vector<Joined> connections_;
  bool shouldResetForEachConnection_ = false;
  uint64_t compactionThreshold_ = kCompactionThreshold;
  uint64_t maxBacklog_ = kMaxBacklogBytes;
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

 private:
  KSTNHLSClient() = default;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<KSTNHLSClientContext>> contexts_;
};

}  // namespace kst
