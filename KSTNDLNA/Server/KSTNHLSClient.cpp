#include "KSTNDLNA/Server/KSTNHLSClient.h"

#include <algorithm>

#include "KSTNCommon/KSTNLog.h"
#include "KSTNDLNA/Server/KSTNHTTPConnection.h"
#include "KSTNModel/KSTNRendererCapabilitiesManager.h"
#include "platform/SecureRandom.h"

namespace kst {

// ---- DataBuffer ----

void DataBuffer::appendData(std::string_view data) {
  std::lock_guard lock(mutex_);
  buffer_.append(data);
}

void DataBuffer::clear() {
  std::lock_guard lock(mutex_);
  std::string().swap(buffer_);
}

void DataBuffer::clearUntil(uint64_t n) {
  std::lock_guard lock(mutex_);
  buffer_.erase(0, std::min<uint64_t>(n, buffer_.size()));
}

std::string DataBuffer::subdataWithRange(uint64_t location, uint64_t length) const {
  std::lock_guard lock(mutex_);
  if (location >= buffer_.size()) return {};
  return buffer_.substr(location, length);
}

uint64_t DataBuffer::length() const {
  std::lock_guard lock(mutex_);
  return buffer_.size();
}

// ---- KSTNHLSClientContext ----

KSTNHLSClientContext::KSTNHLSClientContext(std::string playlistURL, std::string rendererAlias)
    : playlistURL_(std::move(playlistURL)), rendererAlias_(std::move(rendererAlias)) {}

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

std::vector<std::shared_ptr<KSTNHTTPConnection>> KSTNHLSClientContext::connections() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<KSTNHTTPConnection>> out;
  for (const auto& j : connections_)
    if (auto s = j.connection.lock()) out.push_back(std::move(s));
  return out;
}

void KSTNHLSClientContext::compactLocked() {
  // Offsets of joined connections that are gone or dead no longer hold the buffer.
  for (const auto& j : connections_) {
    auto c = j.connection.lock();
    if (!c || c->isDead()) connectionDataPointers_.erase(j.sequenceID);
  }
  std::erase_if(connections_, [](const Joined& j) { return j.connection.expired(); });

  const uint64_t length = streamData_.length();
  uint64_t cut = length;
  for (const auto& [id, offset] : connectionDataPointers_) cut = std::min(cut, offset);
  if (length > maxBacklog_) cut = std::max(cut, length - maxBacklog_);
  streamData_.clearUntil(cut);
  for (auto& [id, offset] : connectionDataPointers_) offset = offset > cut ? offset - cut : 0;
}

void KSTNHLSClientContext::putData(std::string_view data) {
  std::lock_guard lock(mutex_);
  if (streamData_.length() > compactionThreshold_) compactLocked();
  streamData_.appendData(data);
}

std::optional<std::string> KSTNHLSClientContext::availableDataForConnection(
    const KSTNHTTPConnection& connection, size_t maxLength) {
  std::lock_guard lock(mutex_);
  auto it = connectionDataPointers_.find(connection.sequenceID());
  if (it == connectionDataPointers_.end()) {
    uint64_t start = 0;
    if (!shouldResetForEachConnection_)
      for (const auto& [id, offset] : connectionDataPointers_) start = std::max(start, offset);
    it = connectionDataPointers_.emplace(connection.sequenceID(), start).first;
  }
  const uint64_t length = streamData_.length();
  if (it->second >= length || maxLength == 0) return std::nullopt;
  std::string out = streamData_.subdataWithRange(it->second, maxLength);
  it->second += out.size();
  return out;
}

uint64_t KSTNHLSClientContext::bufferedLength() const {
  std::lock_guard lock(mutex_);
  return streamData_.length();
}

void KSTNHLSClientContext::close() {
  std::vector<std::shared_ptr<KSTNHTTPConnection>> joined = connections();
  for (const auto& c : joined) c->die();
  std::lock_guard lock(mutex_);
  streamData_.clear();
  connectionDataPointers_.clear();
}

std::string KSTNHLSClientContext::didlContentType() const {
  return rendererAlias_ == "SamsungTV" ? "video/mp4" : httpContentType();
}

std::string KSTNHLSClientContext::protocolInfo() const {
  return rendererAlias_ == "SamsungTV" ? "DLNA.ORG_PN=MPEG4_P2_SP_AAC;DLNA.ORG_OP=01;DLNA.ORG_"
                                         "FLAGS=01700000000000000000000000000000;"
                                       : "*";
}

void KSTNHLSClientContext::setCompactionLimits(uint64_t threshold, uint64_t maxBacklog) {
  std::lock_guard lock(mutex_);
  compactionThreshold_ = threshold;
  maxBacklog_ = maxBacklog;
}

// ---- KSTNHLSClient ----

KSTNHLSClient& KSTNHLSClient::sharedClient() {
  static auto* client = new KSTNHLSClient;  // lives for the process
  return *client;
}

std::shared_ptr<KSTNHLSClientContext> KSTNHLSClient::createContextWithPlaylistURL(
    const std::string& playlistURL, const std::string& rendererAlias) {
  auto context = std::make_shared<KSTNHLSClientContext>(playlistURL, rendererAlias);
  std::lock_guard lock(mutex_);
  // Stream URLs carry this ID as their only secret: 160 random bits.
  std::string id;
  do id = secureRandomHex(40);
  while (contexts_.contains(id));
  context->contextID_ = id;
  contexts_.emplace(id, context);
  return context;
}

std::shared_ptr<KSTNHLSClientContext> KSTNHLSClient::createContextWithPlaylistURL(
    const std::string& playlistURL, const std::shared_ptr<KSTNRendererDevice>& rendererDevice) {
  std::string alias;
  if (rendererDevice)
    alias = KSTNRendererCapabilitiesManager::defaultManager()
                .aliasForRendererDevice(*rendererDevice)
                .value_or("");
  return createContextWithPlaylistURL(playlistURL, alias);
}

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
    closing.swap(contexts_);
  }
  for (auto& [id, context] : closing) context->close();
}

}  // namespace kst
