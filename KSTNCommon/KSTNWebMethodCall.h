// An HTTP call of a named method of a web service: parameters, GET or POST,
// answered in XML that a response parser turns into objects. The transfer
// runs on the library's network thread; the end is reported once, to the
// target on its queue or to the completion block on its queue.
//
// Nothing in the library issues calls; hosts of the library may.
#pragma once

#include <any>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KSTNCommon/KSTNElementParser.h"
#include "platform/Executor.h"
#include "platform/HttpClient.h"

namespace kst {

class KSTNWebMethodCall : public std::enable_shared_from_this<KSTNWebMethodCall> {
 public:
  enum Status : int32_t {
    kStatusSuccess = 0,
    kStatusTimedOut = 1,
    kStatusNoConnection = 2,
    kStatusBadResponse = 3,
    kStatusFailed = 4,
  };
  static constexpr int64_t kTimeoutMs = 15'000;
  static constexpr size_t kMaxResponseBytes = KSTNElementParser::kMaxInputBytes;

  using ParserFactory = std::function<std::unique_ptr<KSTNResponseParser>()>;
  using Handler = std::function<void(KSTNWebMethodCall&)>;

  static std::shared_ptr<KSTNWebMethodCall> callForMethodName(const std::string& methodName,
                                                              ParserFactory responseParserClass);
  explicit KSTNWebMethodCall(std::string methodName);
  virtual ~KSTNWebMethodCall();

  // The base class knows no service.
  virtual std::optional<std::string> webServiceURL() const { return std::nullopt; }

  void addParameterWithName(const std::string& name, const std::optional<std::string>& value);
  void setHTTPMethod(const std::string& method) { httpMethod_ = method; }
  void setPostBody(std::optional<std::string> body) { body_ = std::move(body); }
  // "   " and the body, or none.
  std::optional<std::string> getPostBody() const;
  void setResponseParser(std::unique_ptr<KSTNResponseParser> parser);
  void setResponseParserClass(ParserFactory factory) { responseParserClass_ = std::move(factory); }
  // The end is reported to `target` on `queue`.
  void setTarget(Handler target, Executor& queue, std::any userInfo = {});
  // Ignored without a queue.
  void setCompletionHandlerBlock(Handler block, Executor* queue);

  std::string parameterString() const;
  HttpRequest requestWithURL(const std::string& baseURL) const;

  virtual void perform();
  void performWithBackgroundParsing();
  void performOnURL(const std::string& baseURL);
  void retry();
  // Any thread: forget the target, stop the transfer.
  void cancel();

  const std::string& methodName() const { return methodName_; }
  int32_t status() const { return status_; }
  const std::any& returnedObject() const { return returnedObject_; }
  const std::any& userInfo() const { return userInfo_; }
  bool alertUser() const { return alertUser_; }
  void setAlertUser(bool v) { alertUser_ = v; }
  void setRetryCount(int64_t n) { retryCount_ = n; }
  // The status a transfer failure maps to.
  static int32_t statusForError(const Error& error);

 protected:
  void finishWithoutURL();

 private:
  void didFinishLoading(std::optional<Error> error);
  void parseResponseData(std::string data);
  void doParsing(const std::string& data);
  void retryOrFinish();
  void finish();
  void hideIndicator();

  ParserFactory responseParserClass_;
  std::unique_ptr<KSTNResponseParser> responseParser_;
  std::string responseData_;
  std::string methodName_;
  std::vector<std::pair<std::string, std::string>> parameters_;
  std::string httpMethod_ = "GET";
  std::optional<std::string> body_;
  std::string url_;
  std::shared_ptr<HttpStream> connection_;
  Executor* targetQueue_ = nullptr;
  Handler target_;
  Executor* blockQueue_ = nullptr;
  Handler handlerBlock_;
  int64_t retryCount_ = 0;
  int64_t tryNumber_ = 0;
  bool alertUser_ = true;
  std::any returnedObject_;
  std::any userInfo_;
  std::atomic<int32_t> status_{kStatusSuccess};
  bool parseInBackground_ = false;
  bool isRetry_ = false;
  std::atomic<bool> indicatorShown_{false};
  std::mutex mutex_;  // target, block and connection against cancel()
};

}  // namespace kst
