// "/hlswrapper/...": one resource of a wrapped remote HLS stream. A playlist
// is fetched whole (bounded), rewritten and served with its length; a segment
// or key is streamed through as it arrives, with the remote length when it
// gave one. A URL we did not sign is refused before anything is fetched; a
// failed fetch answers 502.
//
// One per request. The connection's thread reads; the transfer's callbacks
// run on the library's network thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "KSTNDLNA/Server/KSTNHTTPResponse.h"

namespace kst {

class HttpStream;
class KSTNHTTPConnection;

class KSTNCCHLSProxyResponse : public KSTNHTTPResponse,
                               public std::enable_shared_from_this<KSTNCCHLSProxyResponse> {
 public:
  static constexpr size_t kMaxSegmentBytes = 256u << 20;
  // The transfer pauses while this much waits for the TV.
  static constexpr size_t kMaxQueuedBytes = 2u << 20;
  static constexpr int64_t kPlaylistTimeoutMs = 10'000;

  // None when `uri` is not a URL this process signed, names no http(s) URL or
  // a target the destination rule refuses: the route answers 403.
  // `serverURL` is what the rewritten playlist's URIs name.
  static std::shared_ptr<KSTNCCHLSProxyResponse> create(
      const std::string& uri, std::weak_ptr<KSTNHTTPConnection> connection,
      const std::string& serverURL);
  ~KSTNCCHLSProxyResponse() override;

  uint64_t contentLength() override;
  uint64_t offset() override { return 0; }
  // A range: the bytes before it are skipped as they arrive.
  void setOffset(uint64_t offset) override;
  std::optional<SharedBytes> readDataOfLength(size_t length) override;
  bool isDone() override;
  bool isChunked() override;
  int status() override;
  bool delayResponeHeaders() override;
  void connectionDidClose() override;

  const std::string& encodedURL() const { return encodedURL_; }

 private:
  void fetchPlaylist(const std::string& remote, const std::string& serverURL);
  void streamResource(const std::string& remote);

  std::string encodedURL_;
  std::weak_ptr<KSTNHTTPConnection> connection_;

  mutable std::mutex mutex_;  // the fields below
  bool headReady_ = false;
  bool ended_ = false;
  int status_ = 200;
  std::optional<uint64_t> length_;
  std::deque<SharedBytes> queued_;
  size_t queuedBytes_ = 0;
  uint64_t bytesToSkip_ = 0;
  bool paused_ = false;
  std::shared_ptr<HttpStream> stream_;
};

}  // namespace kst
