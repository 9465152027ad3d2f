// The liveness probe's answer: "pong", done after its one read.
#pragma once

#include <atomic>
#include <memory>

#include "KSTNDLNA/Server/KSTNHTTPResponse.h"

namespace kst {

// Answers a probe with its four bytes in one read: whatever length is asked for,
// readDataOfLength() returns the whole body and sets the flag that isDone() reports.
class KSTNHTTPConnection;

class KSTNPingResponse : public KSTNHTTPResponse {
 public:
  KSTNPingResponse(std::weak_ptr<KSTNHTTPConnection> connection, bool chunked)
      : connection_(std::move(connection)), chunked_(chunked) {}

  uint64_t contentLength() override { return 4; }
  // Jumps from 0 to 4 with the read, so it has to agree with contentLength() and "pong".
  uint64_t offset() override { return doneFlag_ ? 4 : 0; }
  void setOffset(uint64_t offset) override { (void)offset; }
  std::optional<SharedBytes> readDataOfLength(size_t length) override {
    (void)length;
    doneFlag_ = true;
    return sharedBytesOf("pong");
  }
  bool isDone() override { return doneFlag_; }
  bool isChunked() override { return chunked_; }

 private:
  std::weak_ptr<KSTNHTTPConnection> connection_;
  const bool chunked_;
  std::atomic<bool> doneFlag_{false};
};

}  // namespace kst
