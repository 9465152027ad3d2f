/*
 * Finds a context by ID in the shared HLS client and answers from what it holds: its stream
 * reader's bytes, or its playlist's filtered text. Both factories give null when the context or
 * that part of it is absent. Reads pass straight through to the reader, which belongs to the
 * context and outlasts one request.
 */
#include "KSTNDLNA/Server/KSTNHLSClientResponse.h"

#include "KSTNCommon/KSTNLog.h"
#include "KSTNDLNA/Server/KSTNHLSClient.h"
#include "KSTNDLNA/Server/KSTNHLSStreamReader.h"

namespace kst {

std::shared_ptr<KSTNHLSClientResponse> KSTNHLSClientResponse::create(
    const std::string& contextID, std::weak_ptr<KSTNHTTPConnection> connection, bool reset) {
  auto context = KSTNHLSClient::sharedClient().contextWithID(contextID);
  if (!context) return nullptr;
  auto reader = context->streamReader();
  if (!reader) return nullptr;
  auto response = std::make_shared<KSTNHLSClientResponse>();
  response->connection_ = std::move(connection);
  response->clientContext_ = std::move(context);
  response->reader_ = reader;
  // The reset precedes the prebuffering, so buffering starts from the position the reads will use.
  if (reset) reader->resetConnection();
  reader->prebuffer();
  return response;
}

std::optional<SharedBytes> KSTNHLSClientResponse::readDataOfLength(size_t length) {
  auto data = reader_->readDataOfLength(length);
  if (data) readData_ += data->size();
  return data;
}

bool KSTNHLSClientResponse::isDone() {
  // reader_ keeps the reader alive after the context has let go of it, so the context is asked as
  // well.
  return reader_->isDone() || !clientContext_->streamReader();
}

HTTPHeaderFields KSTNHLSClientResponse::httpHeaders() {
  return {{"Content-type", KSTNHLSClientContext::httpContentType()},
          {"contentFeatures.dlna.org", KSTNHLSClientContext::contentFeatures()},
          {"Cache-Control", "no-store, no-cache, must-revalidate"}};
}

std::shared_ptr<KSTNHLSWrapperResponse> KSTNHLSWrapperResponse::create(
    const std::string& contextID) {
  auto context = KSTNHLSClient::sharedClient().contextWithID(contextID);
  auto playlist = context ? context->playlist() : nullptr;
  // Without a playlist there is nothing a TV could play: not found.
  if (!playlist) return nullptr;
  return std::make_shared<KSTNHLSWrapperResponse>(playlist->filteredString());
}

}  // namespace kst
