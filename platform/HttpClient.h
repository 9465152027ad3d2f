// The one client for all outgoing HTTP(S), on libcurl.
//
// Only http and https, for requests and redirects; certificate verification
// stays on; connect, total and low-speed time-outs; the response body is
// capped. perform() blocks: call it off the main queue (performAsync runs it
// on the worker pool).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Result.h"

namespace kst {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::string body;
  int64_t connectTimeoutMs = 10'000;
  int64_t timeoutMs = 60'000;
  // The transfer fails when it moves fewer than 1 byte/s for this long.
  int64_t lowSpeedTimeSec = 30;
  size_t maxResponseBytes = 16u << 20;
  bool followRedirects = true;
  int maxRedirects = 5;
  // When set and it becomes true, the transfer stops with kErrorAborted.
  const std::atomic<bool>* abort = nullptr;
};

struct HttpResponse {
  long status = 0;
  HeaderList headers;  // in arrival order, of the last response when redirected
  std::string body;
  std::string effectiveUrl;
  // The connection's two ends, as numeric addresses.
  std::string remoteAddress;
  uint16_t remotePort = 0;
  std::string localAddress;
  uint16_t localPort = 0;

  // The first header of that name, compared without case.
  std::optional<std::string> header(std::string_view name) const;
  bool isSuccess() const { return status >= 200 && status < 300; }
};

class HttpClient {
 public:
  static constexpr const char* kErrorDomain = "HttpClient";
  // Error codes beyond libcurl's own.
  static constexpr int kErrorBodyTooLarge = 10'001;
  // libcurl's own codes that callers tell apart.
  static constexpr int kErrorTimedOut = 28;  // CURLE_OPERATION_TIMEDOUT
  static constexpr int kErrorAborted = 42;   // CURLE_ABORTED_BY_CALLBACK

  static Result<HttpResponse> perform(const HttpRequest& request);
  static void performAsync(HttpRequest request,
                           std::function<void(Result<HttpResponse>)> completion);
};

}  // namespace kst
