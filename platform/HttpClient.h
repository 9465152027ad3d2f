// The one client for all outgoing HTTP(S), on libcurl.
//
// Only http and https, for requests and redirects; certificate verification
// stays on; connect, total and low-speed time-outs; the response body is
// capped. perform() blocks: call it off the main queue (performAsync runs it
// on the worker pool). stream() runs a transfer on an Asio io_context (the
// library's network thread) and hands its head and body to callbacks there.
//
// The destination rule (restrictDestinations) checks the connected address of
// every hop, redirects included, after name resolution: loopback, link-local,
// unspecified and multicast addresses are refused unless allow-listed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Result.h"

namespace boost::asio {
class io_context;
}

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
  // Refuse hops to loopback, link-local, unspecified and multicast addresses
  // unless listed in allowedDestinations ("address:port" or "address").
  // Requests whose URL comes from outside (media items, redirects) set it.
  bool restrictDestinations = false;
  // Take an answer without a status line (HTTP/0.9; a Shoutcast server's
  // "ICY 200 OK"): streaming hands it over as a 200 without fields and the
  // whole answer as body.
  bool allowHttp09 = false;
  std::vector<std::string> allowedDestinations;
  // PEM file of the certificate authorities to trust instead of the system's
  // (empty: the system's). Verification stays on either way.
  std::string caFile;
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

enum class HttpStreamAction { Continue, Pause, Stop };

// What a streaming transfer tells its caller, on the io_context's thread.
// None of them is called after cancel(). A callback that answers Stop cuts
// the transfer off: only onEnd follows, with kErrorStopped.
struct HttpStreamHandlers {
  // A redirect about to be followed: its status and the absolute new URL.
  std::function<void(long status, const std::string& location)> onRedirect;
  // The final response's head (no body). Stop ends the transfer here;
  // Pause is taken as Continue.
  std::function<HttpStreamAction(const HttpResponse& head)> onHead;
  // A piece of the body. Pause keeps it and stops reading until resume(),
  // when the same piece is handed over again.
  std::function<HttpStreamAction(const char* data, size_t size)> onData;
  // Once, unless cancelled: none when the body has arrived whole, else the failure.
  std::function<void(std::optional<Error> error)> onEnd;
};

// A running streaming transfer. Dropping the handle cancels it.
class HttpStream {
 public:
  struct Impl;
  explicit HttpStream(std::shared_ptr<Impl> impl);
  ~HttpStream();
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  // Any thread. A cancelled transfer calls nothing more once the callback
  // now running (if any) has returned.
  void cancel();
  void pause();
  void resume();

 private:
  std::shared_ptr<Impl> impl_;
};

class HttpClient {
 public:
  static constexpr const char* kErrorDomain = "HttpClient";
  // Error codes beyond libcurl's own.
  static constexpr int kErrorBodyTooLarge = 10'001;
  static constexpr int kErrorDestinationRefused = 10'002;
  // A streaming handler answered Stop.
  static constexpr int kErrorStopped = 10'003;
  // libcurl's own codes that callers tell apart.
  static constexpr int kErrorCouldNotConnect = 7;  // CURLE_COULDNT_CONNECT: nothing accepted
  static constexpr int kErrorTimedOut = 28;        // CURLE_OPERATION_TIMEDOUT
  static constexpr int kErrorAborted = 42;         // CURLE_ABORTED_BY_CALLBACK

  static Result<HttpResponse> perform(const HttpRequest& request);
  static void performAsync(HttpRequest request,
                           std::function<void(Result<HttpResponse>)> completion);
  // Starts the transfer on `network` (its thread runs every callback).
  // maxResponseBytes and timeoutMs do not apply (0 = no total time-out is
  // what streams want); the low-speed time-out does.
  static std::shared_ptr<HttpStream> stream(boost::asio::io_context& network, HttpRequest request,
                                            HttpStreamHandlers handlers);

  // Loopback, link-local, unspecified or multicast (IPv4 or IPv6, mapped
  // IPv4 included); also true for text that is no address.
  static bool isRestrictedAddress(const std::string& address);
  // Whether the rule of `request` lets a hop connect to address:port.
  static bool destinationAllowed(const HttpRequest& request, const std::string& address,
                                 uint16_t port);

  // Tests only (the program never calls it, and no setting reaches it): the
  // PEM file of authorities trusted instead of the system's by every request
  // that names no caFile, so code under test meets a test's own HTTPS server
  // with verification on. Empty restores the system's.
  static void setTestCertificateAuthorities(std::string pemFile);
};

}  // namespace kst
