// The live mirroring stream ("/mirror/<context ID>", "/mirror/ws/<context ID>"):
// transport-stream bytes pulled from the engine through the library delegate
// into the context's shared buffer, served from this connection's offset.
// One connection of a stream pulls at a time; the others wait for the bytes
// its pull brings, so every reader gets the same packets.
//
// Runs on its connection's thread; the context guards the shared buffer.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "KSTNCommon/KestroviaDelegate.h"
#include "KSTNDLNA/Server/KSTNHTTPResponse.h"

namespace kst {

class KSTNHLSClientContext;
class KSTNHTTPConnection;
class KSTNHTTPServerEnvironment;

// How the response reaches the engine: the delegate's pulls, or nothing when
// the delegate does not answer them.
class KSTNScreenStreamReader {
 public:
  explicit KSTNScreenStreamReader(std::shared_ptr<KSTNHLSClientContext> context);

  const std::shared_ptr<KSTNHLSClientContext>& clientContext() const { return clientContext_; }
  void setStreamSource(std::weak_ptr<KestroviaDelegate> source) {
    streamSource_ = std::move(source);
  }

  void readDataOfLength(uint64_t length, const TSDataCompletion& completion);
  bool isIdle();
  // False when the engine does not answer.
  bool resetStream();

 private:
  std::shared_ptr<KSTNHLSClientContext> clientContext_;
  std::weak_ptr<KestroviaDelegate> streamSource_;
};

class KSTNScreenClientResponse : public KSTNHTTPResponse {
 public:
  // None when no context has this ID. A GET resets the engine's stream, which
  // makes a key frame for it to start at; a HEAD does not.
  static std::shared_ptr<KSTNScreenClientResponse> create(
      const std::string& contextID, const std::shared_ptr<KSTNHTTPConnection>& connection,
      std::shared_ptr<KSTNHTTPServerEnvironment> environment, bool resetPosition);

  uint64_t contentLength() override { return kUnknownLength; }
  uint64_t offset() override { return 0; }
  // Recorded only: a live stream never seeks.
  void setOffset(uint64_t offset) override { requestedOffset_ = offset; }
  std::optional<SharedBytes> readDataOfLength(size_t length) override;
  bool isDone() override;
  bool isChunked() override;
  HTTPHeaderFields httpHeaders() override;
  void connectionDidClose() override { connection_.reset(); }

  const std::string& contextID() const { return contextID_; }

  // 188-byte packets as 192-byte units: 4 zero bytes, then the packet; a
  // trailing part packet is dropped.
  static SharedBytes convertTo192ByteUnits(const SharedBytes& packets);

 private:
  KSTNScreenClientResponse(std::string contextID, std::shared_ptr<KSTNHLSClientContext> context,
                           const std::shared_ptr<KSTNHTTPConnection>& connection,
                           std::shared_ptr<KSTNHTTPServerEnvironment> environment);

  const std::string contextID_;
  std::shared_ptr<KSTNHLSClientContext> context_;
  std::weak_ptr<KSTNHTTPConnection> connection_;
  std::shared_ptr<KSTNHTTPServerEnvironment> environment_;
  KSTNScreenStreamReader reader_;
  uint64_t requestedOffset_ = 0;
};

}  // namespace kst
