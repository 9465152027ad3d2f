/*
 * Builds an HTTP request from a method name, its parameters and an optional body, streams the
 * answer into memory and hands it to a response parser. A try runs from perform() through
 * performOnURL(), didFinishLoading() and parseResponseData() to doParsing(). A parsed object ends
 * the call in finish(), while a failed transfer or an answer without an object goes to
 * retryOrFinish(), which may start the next try. The result is left in the object for the handler
 * to read, so status and returned object are set before finish(). The call must be owned by a
 * shared_ptr before it is performed, as these steps use shared_from_this().
 */
#include "KSTNCommon/KSTNWebMethodCall.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cassert>

#include "KSTNCommon/KSTNCore.h"
#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNLogRedaction.h"
#include "KSTNCommon/KSTNNetworking.h"
#include "KSTNCommon/KSTNStringUtils.h"
#include "platform/MainQueue.h"

namespace kst {

std::shared_ptr<KSTNWebMethodCall> KSTNWebMethodCall::callForMethodName(
    const std::string& methodName, ParserFactory responseParserClass) {
  auto call = std::make_shared<KSTNWebMethodCall>(methodName);
  call->setResponseParserClass(std::move(responseParserClass));
  return call;
}

KSTNWebMethodCall::KSTNWebMethodCall(std::string methodName) : methodName_(std::move(methodName)) {
  responseData_.reserve(2048);
}

// The transfer holds only a weak pointer, so a call released early gets no finish(); the stream
// and the indicator are ended here instead.
KSTNWebMethodCall::~KSTNWebMethodCall() {
  if (connection_) connection_->cancel();
  hideIndicator();
}

void KSTNWebMethodCall::addParameterWithName(const std::string& name,
                                             const std::optional<std::string>& value) {
  // A missing value is kept as an empty one and goes out as "name=". Repeated names are kept, in
  // the order added.
  parameters_.emplace_back(name, value.value_or(""));
}

std::optional<std::string> KSTNWebMethodCall::getPostBody() const {
  if (!body_) return std::nullopt;
  return "   " + *body_;
}

void KSTNWebMethodCall::setResponseParser(std::unique_ptr<KSTNResponseParser> parser) {
  assert(parser && "KSTNResponseParser can't be nil");
  if (!parser) return;
  // The parser learns the method name before it is stored, so a parser in use has been told its
  // method.
  parser->setMethodName(methodName_);
  responseParser_ = std::move(parser);
}

void KSTNWebMethodCall::setTarget(Handler target, Executor& queue, std::any userInfo) {
  std::lock_guard lock(mutex_);
  target_ = std::move(target);
  // The queue is held by plain pointer and must outlive the call's end report.
  targetQueue_ = &queue;
  if (userInfo.has_value()) userInfo_ = std::move(userInfo);
}

void KSTNWebMethodCall::setCompletionHandlerBlock(Handler block, Executor* queue) {
  if (!queue) return;
  std::lock_guard lock(mutex_);
  handlerBlock_ = std::move(block);
  blockQueue_ = queue;
}

// Only values are escaped; names go out as given, so they must already fit a query. For a=1 and
// b=x&y the result is "a=1&b=x%26y": a bare "&" in a value would start another parameter.
std::string KSTNWebMethodCall::parameterString() const {
  std::string out;
  for (const auto& [name, value] : parameters_) {
    if (!out.empty()) out += "&";
    std::string escaped = legacyURLEscape(value);
    std::string fixed;
    for (char c : escaped) {
      if (c == '?')
        fixed += "%3F";
      else if (c == '&')
        fixed += "%26";
      else
        fixed += c;
    }
    out += name;
    out += '=';
    out += fixed;
  }
  return out;
}

HttpRequest KSTNWebMethodCall::requestWithURL(const std::string& baseURL) const {
  HttpRequest request;
  request.url = baseURL + "/" + methodName_;
  const bool post = httpMethod_ == "POST";
  // Parameters go into the URL for GET, and for a POST whose own body takes the place where they
  // would be. A POST without a body carries them as the form body instead.
  if (!parameters_.empty() && (httpMethod_ == "GET" || (post && body_)))
    request.url += "?" + parameterString();
  request.method = httpMethod_;
  request.timeoutMs = kTimeoutMs;
  request.connectTimeoutMs = kTimeoutMs;
  request.maxResponseBytes = kMaxResponseBytes;
  if (post) {
    request.body = body_ ? *body_ : parameterString();
    // The length counts bytes and is taken after the body has been chosen.
    request.headers.emplace_back("Content-length", std::to_string(request.body.size()));
    request.headers.emplace_back(
        "Content-type", body_ ? "text/plain; charset=utf-8" : "application/x-www-form-urlencoded");
  }
  return request;
}

void KSTNWebMethodCall::perform() {
  // Asked again on each try, so a subclass may answer with another address for a retry.
  const auto url = webServiceURL();
  if (!url) {
    finishWithoutURL();
    return;
  }
  performOnURL(*url);
}

void KSTNWebMethodCall::performWithBackgroundParsing() {
  parseInBackground_ = true;
  perform();
}

void KSTNWebMethodCall::finishWithoutURL() {
  KSTNLogf(this, "WebMethodCall(%s) has no service URL", methodName_.c_str());
  // A missing URL is not retried: the call ends at once as failed, with no object left from an
  // earlier run.
  status_ = kStatusFailed;
  returnedObject_.reset();
  finish();
}

void KSTNWebMethodCall::performOnURL(const std::string& baseURL) {
  KSTNLogf(this, "url %s", redactedURL(baseURL).c_str());
  HttpRequest request = requestWithURL(baseURL);
  url_ = request.url;
  responseData_.clear();
  // Shown once per call, hidden once when it ends (retries included).
  if (!isRetry_ && !indicatorShown_.exchange(true)) KSTNNetworkIndicator::Show();

  // The handlers do not keep the call alive, so its owner must hold it until the end is reported.
  // The bytes gather in a buffer of the handlers' own, which stays valid if the call goes first.
  std::weak_ptr<KSTNWebMethodCall> weak = shared_from_this();
  HttpStreamHandlers handlers;
  auto data = std::make_shared<std::string>();
  auto tooLarge = std::make_shared<bool>(false);
  handlers.onData = [data, tooLarge](const char* bytes, size_t size) {
    // Checked before appending, so the buffer stays within the cap. Were the cap 100 with 90 bytes
    // held, 10 more would fit, while a piece of 11 would be dropped whole and stop the stream.
    if (data->size() + size > kMaxResponseBytes) {
      *tooLarge = true;
      return HttpStreamAction::Stop;
    }
    data->append(bytes, size);
    return HttpStreamAction::Continue;
  };
  handlers.onEnd = [weak, data, tooLarge](std::optional<Error> error) {
    auto self = weak.lock();
    if (!self) return;
    // Stopping the stream is our own doing, so its cause replaces whatever error the stream
    // reports.
    if (*tooLarge)
      error = Error{HttpClient::kErrorDomain, HttpClient::kErrorBodyTooLarge,
                    "response body exceeds the size cap"};
    self->responseData_ = std::move(*data);
    self->didFinishLoading(std::move(error));
  };
  // Held while the stream starts, so that cancel() and didFinishLoading() find connection_ already
  // set. The end handler must therefore not run inside stream(), as it takes this mutex too.
  std::lock_guard lock(mutex_);
  connection_ =
      HttpClient::stream(KSTNNetworking::networkContext(), std::move(request), std::move(handlers));
}

// Sorts HTTP client errors by code: 56 gives kStatusNoConnection, an unlisted code kStatusFailed.
// Errors of another domain are not looked at by code, since the same number may mean something
// else there.
int32_t KSTNWebMethodCall::statusForError(const Error& error) {
  if (error.domain != HttpClient::kErrorDomain) return kStatusFailed;
  switch (error.code) {
    case HttpClient::kErrorTimedOut:
      return kStatusTimedOut;
    case 5:   // CURLE_COULDNT_RESOLVE_PROXY
    case 6:   // CURLE_COULDNT_RESOLVE_HOST: not connected
    case 7:   // CURLE_COULDNT_CONNECT: resource unavailable
    case 52:  // CURLE_GOT_NOTHING
    case 55:  // CURLE_SEND_ERROR
    case 56:  // CURLE_RECV_ERROR: connection lost
      return kStatusNoConnection;
    default:
      return kStatusFailed;
  }
}

// Network thread.
void KSTNWebMethodCall::didFinishLoading(std::optional<Error> error) {
  {
    std::lock_guard lock(mutex_);
    connection_.reset();
  }
  if (error) {
    KSTNLogf(this, "WebMethodCall(%s) failed with error: %s", methodName_.c_str(),
             error->message.c_str());
    status_ = statusForError(*error);
    returnedObject_.reset();
    responseData_.clear();
    retryOrFinish();
    return;
  }
  // Moved out first, so that parsing on a worker does not share the buffer that the next try
  // fills.
  std::string data = std::move(responseData_);
  responseData_.clear();
  parseResponseData(std::move(data));
}

void KSTNWebMethodCall::parseResponseData(std::string data) {
  // Assumed until doParsing() gets an object; an empty answer, no parser and a parse without a
  // result all leave this status.
  status_ = kStatusBadResponse;
  // The factory runs only when no parser is set, so the parser made here also serves the retries.
  if (!responseParser_ && responseParserClass_) setResponseParser(responseParserClass_());
  if (parseInBackground_) {
    auto self = shared_from_this();
    WorkerPool::post([self, data = std::move(data)] { self->doParsing(data); });
  } else {
    doParsing(data);
  }
}

void KSTNWebMethodCall::doParsing(const std::string& data) {
  if (!data.empty() && responseParser_) {
    responseParser_->parseResponseData(data);
    std::any object = responseParser_->parsedResponseObject();
    if (object.has_value()) {
      status_ = kStatusSuccess;
      returnedObject_ = std::move(object);
      finish();
      return;
    }
  }
  auto self = shared_from_this();
  // Parsing may have run on a worker; posting brings the retry counters and the next transfer back
  // to the network context.
  boost::asio::post(KSTNNetworking::networkContext(), [self] { self->retryOrFinish(); });
}

void KSTNWebMethodCall::retryOrFinish() {
  // retryCount_ counts the extra tries: with 2, tryNumber_ goes 0, 1, 2 and up to three transfers
  // are made; with the default 0 there is one.
  if (tryNumber_ >= retryCount_) {
    finish();
    return;
  }
  KSTNLog(this, "WebMethodCall: retrying");
  ++tryNumber_;
  isRetry_ = true;
  perform();
}

// A retry by hand leaves tryNumber_ alone. After finish() has emptied the handlers, a caller who
// wants to hear of the new round must set one again first.
void KSTNWebMethodCall::retry() {
  isRetry_ = true;
  perform();
}

// The handlers are moved out under the lock, so a second finish() finds none and reports nothing.
// A target with a queue takes precedence and the block is then dropped. The posted work holds the
// call, which thus lives until its handler has run.
void KSTNWebMethodCall::finish() {
  Handler target, block;
  Executor *targetQueue = nullptr, *blockQueue = nullptr;
  {
    std::lock_guard lock(mutex_);
    target = std::move(target_);
    targetQueue = targetQueue_;
    block = std::move(handlerBlock_);
    blockQueue = blockQueue_;
    target_ = nullptr;
    handlerBlock_ = nullptr;
  }
  hideIndicator();
  auto self = shared_from_this();
  if (target && targetQueue)
    targetQueue->post([self, target] { target(*self); });
  else if (block && blockQueue)
    blockQueue->post([self, block] { block(*self); });
}

void KSTNWebMethodCall::hideIndicator() {
  // The exchange lets one caller through, so finish(), cancel() and the destructor together hide
  // the indicator once for each time it was shown.
  if (indicatorShown_.exchange(false)) KSTNNetworkIndicator::Hide();
}

void KSTNWebMethodCall::cancel() {
  std::shared_ptr<HttpStream> connection;
  {
    std::lock_guard lock(mutex_);
    target_ = nullptr;
    connection = std::move(connection_);
  }
  // Cancelled outside the mutex, since the end handler takes the same mutex and could otherwise
  // deadlock with this call.
  if (connection) connection->cancel();
  hideIndicator();
}

}  // namespace kst
