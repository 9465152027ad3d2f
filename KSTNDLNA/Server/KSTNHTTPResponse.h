// What the streaming server's connections drive: the response interface every
// route answers, and the small data response.
//
// A connection calls its response only from its own thread. A response that
// has nothing yet returns none from readDataOfLength() and later tells its
// connection responseHasAvailableData() (from any thread).
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/SharedBytes.h"

namespace kst {

// Takes the string's storage as shared bytes, without copying them.
inline SharedBytes sharedBytesOf(std::string bytes) {
  auto owner = std::make_shared<const std::string>(std::move(bytes));
  return SharedBytes(owner, reinterpret_cast<const uint8_t*>(owner->data()), owner->size());
}
inline std::string_view stringView(const SharedBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

using HTTPHeaderFields = std::vector<std::pair<std::string, std::string>>;

class KSTNHTTPResponse {
 public:
  // The body length of a stream with no known end.
  static constexpr uint64_t kUnknownLength = std::numeric_limits<uint64_t>::max();
  // The most one read may return.
  static constexpr size_t kMaxReadLength = 524288;

  virtual ~KSTNHTTPResponse() = default;

  virtual uint64_t contentLength() = 0;
  virtual uint64_t offset() = 0;
  virtual void setOffset(uint64_t offset) = 0;
  // Up to `length` next bytes, shared rather than copied; none (or empty)
  // when nothing is available yet.
  virtual std::optional<SharedBytes> readDataOfLength(size_t length) = 0;
  virtual bool isDone() = 0;

  virtual bool isChunked() { return false; }
  virtual int status() { return 200; }
  // Applied after the connection's own header fields, replacing those of the same name.
  virtual HTTPHeaderFields httpHeaders() { return {}; }
  // Hold the header block back until the response reports data.
  virtual bool delayResponeHeaders() { return false; }
  // The connection is gone; called on the connection's thread.
  virtual void connectionDidClose() {}
};

// A body held in memory.
class HTTPDataResponse : public KSTNHTTPResponse {
 public:
  explicit HTTPDataResponse(std::string data) : data_(sharedBytesOf(std::move(data))) {}

  uint64_t contentLength() override { return data_.size(); }
  uint64_t offset() override { return offset_; }
  void setOffset(uint64_t offset) override { offset_ = std::min<uint64_t>(offset, data_.size()); }
  std::optional<SharedBytes> readDataOfLength(size_t length) override {
    SharedBytes out = data_.slice(static_cast<size_t>(offset_), length);
    offset_ += out.size();
    return out;
  }
  bool isDone() override { return offset_ >= data_.size(); }

 private:
  SharedBytes data_;
  uint64_t offset_ = 0;
};

}  // namespace kst
