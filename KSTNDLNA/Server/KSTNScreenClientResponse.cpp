/*
 * Feeds one HTTP connection of a live mirroring stream from a buffer it shares with the stream's
 * other connections. A read first asks the context for bytes; if there are none and the context
 * says so, this connection pulls from the engine through the reader, and the completion stores the
 * packets in the context and wakes the connection to read again. An empty result therefore means
 * "not yet", while isDone() tells the end. Some headers and the transfer form depend on the
 * current renderer's alias.
 */
#include "KSTNDLNA/Server/KSTNScreenClientResponse.h"

#include <vector>

#include "KSTNCommon/KSTNLog.h"
#include "KSTNDLNA/Server/KSTNHLSClient.h"
#include "KSTNDLNA/Server/KSTNHTTPConnection.h"
#include "KSTNDLNA/Server/KSTNHTTPServerEnvironment.h"
#include "KSTNModel/KSTNRendererAliases.h"

namespace kst {

namespace {
constexpr size_t kPacketSize = 188;
constexpr size_t kUnitSize = 192;
}  // namespace

// ---- KSTNScreenStreamReader ----

KSTNScreenStreamReader::KSTNScreenStreamReader(std::shared_ptr<KSTNHLSClientContext> context)
    : clientContext_(std::move(context)) {}

// When the delegate is gone the completion is not called, so no data is stored and no wake follows
// from here.
void KSTNScreenStreamReader::readDataOfLength(uint64_t length, const TSDataCompletion& completion) {
  if (auto source = streamSource_.lock()) source->readDataOfLength(length, completion);
}

bool KSTNScreenStreamReader::isIdle() {
  auto source = streamSource_.lock();
  // A delegate that is gone or gives no answer counts as not idle, so that silence does not end
  // the stream in isDone().
  return source && source->isIdle().value_or(false);
}

bool KSTNScreenStreamReader::resetStream() {
  auto source = streamSource_.lock();
  return source && source->resetStream();
}

// ---- KSTNScreenClientResponse ----

std::shared_ptr<KSTNScreenClientResponse> KSTNScreenClientResponse::create(
    const std::string& contextID, const std::shared_ptr<KSTNHTTPConnection>& connection,
    std::shared_ptr<KSTNHTTPServerEnvironment> environment, bool resetPosition) {
  auto context = KSTNHLSClient::sharedClient().contextWithID(contextID);
  if (!context) return nullptr;
  std::shared_ptr<KSTNScreenClientResponse> response(
      new KSTNScreenClientResponse(contextID, context, connection, std::move(environment)));
  if (resetPosition) {
    // The wait is set up first, so the key frame cannot slip past it.
    context->awaitKeyFrame(*connection);
    // With no reset there is no new key frame to expect, so the wait set up above is taken back.
    if (!response->reader_.resetStream()) context->cancelKeyFrameWait(*connection);
  }
  return response;
}

KSTNScreenClientResponse::KSTNScreenClientResponse(
    std::string contextID, std::shared_ptr<KSTNHLSClientContext> context,
    const std::shared_ptr<KSTNHTTPConnection>& connection,
    std::shared_ptr<KSTNHTTPServerEnvironment> environment)
    : contextID_(std::move(contextID)),
      context_(std::move(context)),
      connection_(connection),
      environment_(std::move(environment)),
      reader_(context_) {
  // reader_ was built from the member context_, as the parameter had been moved from; context_
  // must stay declared before reader_.
  context_->addConnection(connection);
  reader_.setStreamSource(libraryDelegate());
}

// Only whole packets are copied: 400 bytes hold two, giving 384 bytes out, and the last 24 are
// dropped because 376 + 188 exceeds 400.
SharedBytes KSTNScreenClientResponse::convertTo192ByteUnits(const SharedBytes& packets) {
  std::vector<uint8_t> out;
  out.reserve(packets.size() / kPacketSize * kUnitSize);
  for (size_t at = 0; at + kPacketSize <= packets.size(); at += kPacketSize) {
    out.insert(out.end(), 4, 0);
    out.insert(out.end(), packets.begin() + at, packets.begin() + at + kPacketSize);
  }
  return SharedBytes::adopt(std::move(out));
}

std::optional<SharedBytes> KSTNScreenClientResponse::readDataOfLength(size_t length) {
  auto connection = connection_.lock();
  if (!connection) return std::nullopt;
  std::weak_ptr<KSTNHTTPConnection> weakConnection = connection_;
  auto wake = [weakConnection, this] {
    if (auto c = weakConnection.lock()) c->responseHasAvailableData(this);
  };
  // There are three outcomes: bytes to send, nothing yet while another connection pulls, or a
  // request that this connection pull.
  auto read = context_->readOrPull(*connection, length, wake);
  if (read.data) return read.data;
  if (!read.shouldPull) return std::nullopt;  // another connection's pull brings the bytes

  // The engine answers before its pull returns; the signal makes the
  // connection read again and find the bytes in the context.
  std::weak_ptr<KSTNHLSClientContext> weakContext = context_;
  // The context is held weakly, so a late answer finds it gone and stops. The bytes must be stored
  // before wake(), or the connection would read again and find nothing. The unit size passed along
  // matches the form stored, 192 after conversion and 188 otherwise.
  reader_.readDataOfLength(length, [weakContext, wake](SharedBytes data, bool convert) {
    auto context = weakContext.lock();
    if (!context) return;
    if (convert)
      context->putData(convertTo192ByteUnits(data), kUnitSize);
    else
      context->putData(std::move(data), kPacketSize);
    wake();
  });
  // Called whether or not the pull brought data, so the context is not left counting it as still
  // running.
  context_->pullDidEnd();
  return std::nullopt;
}

bool KSTNScreenClientResponse::isDone() {
  // The engine is asked only for this alias; for other renderers this method does not end the
  // stream.
  if (environment_->currentRendererAlias() != aliases::kTCLTV || !reader_.isIdle()) return false;
  KSTNLog(this, "Stopped mirroring called return isDone as YES");
  return true;
}

bool KSTNScreenClientResponse::isChunked() {
  const std::string alias = environment_->currentRendererAlias();
  return alias == aliases::kHisenseTV || alias == aliases::kTCLTV || alias == aliases::kLGDLNATV;
}

HTTPHeaderFields KSTNScreenClientResponse::httpHeaders() {
  HTTPHeaderFields fields{{"Content-type", KSTNHLSClientContext::httpContentType()}};
  if (environment_->currentRendererAlias() != aliases::kToshibaTV)
    fields.emplace_back("contentFeatures.dlna.org", KSTNHLSClientContext::contentFeatures());
  fields.emplace_back("Cache-Control", "no-store, no-cache, must-revalidate");
  return fields;
}

}  // namespace kst
