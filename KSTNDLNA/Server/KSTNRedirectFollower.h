// Resolves a remote media URL before it is handed to a TV: requests it as a
// media player would, follows the chain of redirects (at most 10, http and
// https only, under the HTTP client's destination rule) and reports the final
// URL with the content type and "contentFeatures.dlna.org" the final server
// answered. It stops at the final head unless the answer is "text/html",
// which is read (up to 64 KiB) before the report.
//
// The transfer runs on the library's network thread; results, the delegate
// and the block are delivered on the queue given to resolve (the main queue
// by default). The caller keeps the follower while it resolves.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Executor.h"
#include "platform/HttpClient.h"

namespace kst {

class KSTNRedirectFollower;

class RedirectFollowerDelegate {
 public:
  virtual ~RedirectFollowerDelegate() = default;
  virtual void redirectFollower(KSTNRedirectFollower& follower,
                                const std::string& foundDestinationURL) = 0;
  virtual void redirectFollower(KSTNRedirectFollower& follower, const Error& failedWithError) = 0;
};

class KSTNRedirectFollower : public RedirectFollowerDelegate,
                             public std::enable_shared_from_this<KSTNRedirectFollower> {
 public:
  static constexpr const char* kDefaultUserAgent =
      "AppleCoreMedia/1.0.0.9A334 (iPad; U; CPU OS 5_0 like Mac OS X; en_us)";
  static constexpr int kMaxRedirects = 10;
  static constexpr size_t kMaxHTMLBytes = 64 * 1024;
  static constexpr int64_t kConnectTimeoutMs = 15'000;
  static constexpr int64_t kLowSpeedTimeSec = 20;

  // (follower, destination URL); the URL is none when resolving failed (error() tells why).
  using CompletionBlock =
      std::function<void(KSTNRedirectFollower&, const std::optional<std::string>&)>;

  static std::shared_ptr<KSTNRedirectFollower> initWithURL(const std::string& url);
  // An empty agent sends none.
  static std::shared_ptr<KSTNRedirectFollower> initWithURL(const std::string& url,
                                                           const std::string& userAgent);
  ~KSTNRedirectFollower() override;

  void resolveWithDelegate(std::weak_ptr<RedirectFollowerDelegate> delegate, std::any userData,
                           Executor* queue = nullptr);
  void resolveWithBlock(CompletionBlock block, std::any userData, Executor* queue = nullptr);
  // Cancels the transfer; nothing is reported afterwards.
  void closeConnection();

  const std::string& initialURL() const { return initialURL_; }
  const std::optional<std::string>& destinationURL() const { return destinationURL_; }
  const std::optional<std::string>& contentType() const { return contentType_; }
  bool dlnaContentFeatures() const { return dlnaContentFeatures_; }
  const std::optional<std::string>& dlnaContentFeaturesString() const {
    return dlnaContentFeaturesString_;
  }
  bool isDestURLTemporary() const { return isDestURLTemporary_; }
  const std::optional<HttpResponse>& httpResponse() const { return httpResponse_; }
  const std::any& userData() const { return userData_; }
  const std::optional<Error>& error() const { return error_; }

  // Another follower reporting to this one.
  void redirectFollower(KSTNRedirectFollower& follower,
                        const std::string& foundDestinationURL) override;
  void redirectFollower(KSTNRedirectFollower& follower, const Error& failedWithError) override;

  // ---- tests ----
  void setTimeouts(int64_t connectTimeoutMs, int64_t lowSpeedTimeSec);
  void setAllowedDestinations(std::vector<std::string> destinations);

 private:
  KSTNRedirectFollower(std::string url, std::string userAgent);
  void start(Executor& queue);
  void didRedirect(long status, const std::string& location);
  bool didReceiveResponse(const HttpResponse& head);
  void didFinish(std::optional<Error> error);
  void report();
  void fail(const Error& error);

  const std::string initialURL_;
  const std::string userAgent_;
  std::string currentURL_;
  std::weak_ptr<RedirectFollowerDelegate> delegate_;
  CompletionBlock block_;
  std::any userData_;
  std::shared_ptr<HttpStream> connection_;
  std::string payload_;
  bool reported_ = false;
  int64_t connectTimeoutMs_ = kConnectTimeoutMs;
  int64_t lowSpeedTimeSec_ = kLowSpeedTimeSec;
  std::vector<std::string> allowedDestinations_;

  std::optional<std::string> destinationURL_;
  std::optional<std::string> contentType_;
  bool dlnaContentFeatures_ = false;
  std::optional<std::string> dlnaContentFeaturesString_;
  bool isDestURLTemporary_ = false;
  std::optional<HttpResponse> httpResponse_;
  std::optional<Error> error_;
};

}  // namespace kst
