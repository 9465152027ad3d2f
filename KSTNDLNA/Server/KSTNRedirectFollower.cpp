/*
 * Asks for a media URL over a streaming HTTP request and turns the transfer's events into a single
 * outcome, a destination URL or an error. The HTTP handlers run on the network thread, where they
 * choose at once whether to read on, and post the rest to the caller's queue, so the follower's
 * own state changes there. Redirects update the current URL. The final head ends the work at once,
 * except for HTML, whose body is collected until the stream ends or the cap is met. reported_ is
 * never reset: events after the first outcome are dropped, and one follower serves one resolve.
 */
#include "KSTNDLNA/Server/KSTNRedirectFollower.h"

#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNLogRedaction.h"
#include "KSTNCommon/KSTNNetworking.h"
#include "KSTNCommon/KSTNStringUtils.h"
#include "platform/MainQueue.h"

namespace kst {

std::shared_ptr<KSTNRedirectFollower> KSTNRedirectFollower::initWithURL(const std::string& url) {
  return initWithURL(url, kDefaultUserAgent);
}

// The constructor is private, so each follower starts out owned by a shared_ptr. start(), report()
// and fail() need that, because they call shared_from_this().
std::shared_ptr<KSTNRedirectFollower> KSTNRedirectFollower::initWithURL(
    const std::string& url, const std::string& userAgent) {
  return std::shared_ptr<KSTNRedirectFollower>(new KSTNRedirectFollower(url, userAgent));
}

// currentURL_ is copied from initialURL_ because url has already been moved from. This relies on
// initialURL_ being declared before currentURL_ in the class.
KSTNRedirectFollower::KSTNRedirectFollower(std::string url, std::string userAgent)
    : initialURL_(std::move(url)), userAgent_(std::move(userAgent)), currentURL_(initialURL_) {}

KSTNRedirectFollower::~KSTNRedirectFollower() { closeConnection(); }

// start() copies these values into the request, so a change made after resolving has begun does
// not reach the running transfer.
void KSTNRedirectFollower::setTimeouts(int64_t connectTimeoutMs, int64_t lowSpeedTimeSec) {
  connectTimeoutMs_ = connectTimeoutMs;
  lowSpeedTimeSec_ = lowSpeedTimeSec;
}

void KSTNRedirectFollower::setAllowedDestinations(std::vector<std::string> destinations) {
  allowedDestinations_ = std::move(destinations);
}

void KSTNRedirectFollower::resolveWithDelegate(std::weak_ptr<RedirectFollowerDelegate> delegate,
                                               std::any userData, Executor* queue) {
  delegate_ = std::move(delegate);
  userData_ = std::move(userData);
  start(queue ? *queue : MainQueue::get());
}

// Dropping the delegate leaves the block as the one receiver of the outcome. The block must be
// stored before start(), since events may be posted as soon as the stream exists.
void KSTNRedirectFollower::resolveWithBlock(CompletionBlock block, std::any userData,
                                            Executor* queue) {
  block_ = std::move(block);
  delegate_.reset();
  userData_ = std::move(userData);
  start(queue ? *queue : MainQueue::get());
}

// A second call finds no connection and does nothing, so the outcome paths and the destructor can
// all call it.
void KSTNRedirectFollower::closeConnection() {
  if (connection_) connection_->cancel();
  connection_.reset();
}

void KSTNRedirectFollower::start(Executor& queue) {
  HttpRequest request;
  request.url = initialURL_;
  request.headers = {{"getcontentFeatures.dlna.org", "1"},
                     {"transferMode.dlna.org", "Streaming"},
                     {"proxied", "YES"}};
  if (!userAgent_.empty()) request.headers.emplace_back("User-Agent", userAgent_);
  request.maxRedirects = kMaxRedirects;
  request.connectTimeoutMs = connectTimeoutMs_;
  request.timeoutMs = 0;
  request.lowSpeedTimeSec = lowSpeedTimeSec_;
  request.restrictDestinations = true;
  request.allowedDestinations = allowedDestinations_;

  // Every event goes to the caller's queue in arrival order; a follower
  // released meanwhile hears nothing.
  std::weak_ptr<KSTNRedirectFollower> weak = shared_from_this();
  // The handlers keep a plain pointer to the queue, so the queue must outlive the transfer. They
  // hold the follower weakly, because it owns the connection and a strong reference could keep
  // both alive.
  Executor* target = &queue;
  HttpStreamHandlers handlers;
  handlers.onRedirect = [weak, target](long status, const std::string& location) {
    target->post([weak, status, location] {
      if (auto self = weak.lock()) self->didRedirect(status, location);
    });
  };
  handlers.onHead = [weak, target](const HttpResponse& head) {
    // The action has to be returned on this thread, before didReceiveResponse() has run on the
    // queue. Both places therefore make the same "text/html" prefix test and must be changed
    // together.
    const auto type = head.header("content-type");
    const bool html = type && type->rfind("text/html", 0) == 0;
    target->post([weak, head] {
      if (auto self = weak.lock()) self->didReceiveResponse(head);
    });
    // Media bodies are never downloaded.
    return html ? HttpStreamAction::Continue : HttpStreamAction::Stop;
  };
  // Counts body bytes on the network side, apart from payload_, which belongs to the queue.
  auto received = std::make_shared<size_t>(0);
  handlers.onData = [weak, target, received](const char* data, size_t size) {
    // The inner min keeps the unsigned subtraction from wrapping below zero. With 60000 bytes
    // already read and a chunk of 10000, room is 65536 - 60000 = 5536, so 5536 bytes are taken and
    // the cap is reached.
    const size_t room = kMaxHTMLBytes - std::min(*received, kMaxHTMLBytes);
    const size_t take = std::min(room, size);
    *received += take;
    target->post([weak, text = std::string(data, take)] {
      if (auto self = weak.lock()) self->payload_ += text;
    });
    if (*received < kMaxHTMLBytes) return HttpStreamAction::Continue;
    // The cap: what was read is all there is to log.
    target->post([weak] {
      if (auto self = weak.lock()) self->didFinish(std::nullopt);
    });
    return HttpStreamAction::Stop;
  };
  handlers.onEnd = [weak, target](std::optional<Error> error) {
    target->post([weak, error] {
      if (auto self = weak.lock()) self->didFinish(error);
    });
  };
  connection_ =
      HttpClient::stream(KSTNNetworking::networkContext(), std::move(request), std::move(handlers));
}

void KSTNRedirectFollower::didRedirect(long status, const std::string& location) {
  if (reported_) return;
  // Logged before currentURL_ is overwritten, as it still names the URL that sent the redirect.
  KSTNLogf(this, "%s : following redirection to %s (%s) -> %s", redactedURL(currentURL_).c_str(),
           redactedURL(location).c_str(), "GET", redactedURL(location).c_str());
  KSTNLogf(this, "respons code = %ld", status);
  // Each hop overwrites the flag, so the last redirect decides: a 302 followed by a 301 leaves it
  // false.
  isDestURLTemporary_ = status == 307 || status == 302;
  currentURL_ = location;
}

bool KSTNRedirectFollower::didReceiveResponse(const HttpResponse& head) {
  if (reported_) return false;
  KSTNLogf(this, "%s : found destination URL: %s", redactedURL(initialURL_).c_str(),
           redactedURL(head.effectiveUrl).c_str());
  KSTNLogf(this, "respons code = %ld", head.status);
  destinationURL_ = head.effectiveUrl;
  httpResponse_ = head;
  // Cleared first, so that a header absent from this head reads as absent. If a header is
  // repeated, the loop keeps its last value.
  contentType_.reset();
  dlnaContentFeatures_ = false;
  dlnaContentFeaturesString_.reset();
  for (const auto& [name, value] : head.headers) {
    if (equalsIgnoringCase(name, "content-type")) contentType_ = value;
    if (equalsIgnoringCase(name, "contentFeatures.dlna.org")) {
      dlnaContentFeatures_ = true;
      dlnaContentFeaturesString_ = value;
    }
  }
  // A missing content type counts as media and is reported at once. For HTML the report waits for
  // didFinish().
  if (!contentType_ || contentType_->rfind("text/html", 0) != 0) {
    report();
    closeConnection();
    return false;
  }
  return true;
}

// Reached at the end of the stream, on an error, or when the HTML cap is met. For media the
// outcome is normally out by then, and the first check ends the call.
void KSTNRedirectFollower::didFinish(std::optional<Error> error) {
  if (reported_) return;
  if (error) {
    fail(*error);
    return;
  }
  KSTNLogf(this, "redirect follower payload:\n%s", payload_.c_str());
  payload_.clear();
  report();
  closeConnection();
}

void KSTNRedirectFollower::report() {
  if (reported_) return;
  reported_ = true;
  // Without a final head, the target of the last redirect stands in, or the initial URL if there
  // was none.
  const std::string destination = destinationURL_.value_or(currentURL_);
  auto self = shared_from_this();  // a delegate may drop its last reference
  if (block_) {
    // Moved to a local and cleared before the call, so the member no longer holds the block while
    // it runs, and what it captured is released when this scope ends.
    auto block = std::move(block_);
    block_ = nullptr;
    block(*this, destination);
  } else if (auto delegate = delegate_.lock()) {
    delegate->redirectFollower(*this, destination);
  }
}

void KSTNRedirectFollower::fail(const Error& error) {
  if (reported_) return;
  reported_ = true;
  // Set before the callback, because the block receives only an empty URL and has to read the
  // reason from error().
  error_ = error;
  KSTNLogf(this, "URL Connection failed: %s ", error.describe().c_str());
  auto self = shared_from_this();
  closeConnection();
  // The block form hears of failure too: its caller must not wait forever.
  if (block_) {
    auto block = std::move(block_);
    block_ = nullptr;
    block(*this, std::nullopt);
  } else if (auto delegate = delegate_.lock()) {
    delegate->redirectFollower(*this, error);
  }
}

void KSTNRedirectFollower::redirectFollower(KSTNRedirectFollower& follower,
                                            const std::string& foundDestinationURL) {
  contentType_ = follower.contentType();
  dlnaContentFeatures_ = follower.dlnaContentFeatures();
  dlnaContentFeaturesString_ = follower.dlnaContentFeaturesString();
  destinationURL_ = foundDestinationURL;
  KSTNLogf(this, "found destination URL: %s", redactedURL(foundDestinationURL).c_str());
  // Read before report(), which empties block_; afterwards a follower with a block would look like
  // one without.
  const bool hadBlock = static_cast<bool>(block_);
  report();
  // As the chained form always did: the delegate is told once more.
  if (!hadBlock)
    if (auto delegate = delegate_.lock()) delegate->redirectFollower(*this, foundDestinationURL);
}

void KSTNRedirectFollower::redirectFollower(KSTNRedirectFollower& follower,
                                            const Error& failedWithError) {
  (void)follower;
  if (auto delegate = delegate_.lock()) delegate->redirectFollower(*this, failedWithError);
}

}  // namespace kst
