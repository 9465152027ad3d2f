// "/hls/<ID>": a context's remote HLS stream re-served to a DLNA TV as one
// transport stream of 192-byte units, from the context's shared stream reader.
// One per request, on its connection's thread.
#pragma once

#include <memory>
#include <string>

#include "KSTNDLNA/Server/KSTNHTTPResponse.h"

namespace kst {

class KSTNHLSClientContext;
class KSTNHLSStreamReader;
class KSTNHTTPConnection;

class KSTNHLSClientResponse : public KSTNHTTPResponse {
 public:
  // None when no context has the ID. `reset` (a GET) starts the reader again
  // at the oldest unit it retains.
  static std::shared_ptr<KSTNHLSClientResponse> create(const std::string& contextID,
                                                       std::weak_ptr<KSTNHTTPConnection> connection,
                                                       bool reset);

  uint64_t contentLength() override { return kUnknownLength; }
  uint64_t offset() override { return 0; }
  void setOffset(uint64_t offset) override { initialOffset_ = offset; }
  std::optional<SharedBytes> readDataOfLength(size_t length) override;
  // An ended playlist read to its end, or a closed context.
  bool isDone() override;
  HTTPHeaderFields httpHeaders() override;
  void connectionDidClose() override { connection_.reset(); }

  uint64_t readData() const { return readData_; }

 private:
  std::weak_ptr<KSTNHTTPConnection> connection_;
  std::shared_ptr<KSTNHLSClientContext> clientContext_;
  std::shared_ptr<KSTNHLSStreamReader> reader_;
  uint64_t readData_ = 0;
  uint64_t initialOffset_ = 0;
};

// "/hls_native/<ID>": the context's playlist after the manifest filter, for a
// TV that plays HLS itself. None (404) when the context has no playlist.
class KSTNHLSWrapperResponse : public HTTPDataResponse {
 public:
  static std::shared_ptr<KSTNHLSWrapperResponse> create(const std::string& contextID);
  explicit KSTNHLSWrapperResponse(std::string text) : HTTPDataResponse(std::move(text)) {}
  HTTPHeaderFields httpHeaders() override { return {{"Content-type", "application/x-mpegurl"}}; }
};

}  // namespace kst
