/*
 * Tells a web service where the receiver-app server listens, with one GET request per call. The
 * app id picks the endpoint setting and may also become part of the uuid; the endpoint must pass
 * two checks before a URL is built and handed to HttpClient. Both early returns and the response
 * callback end in finish, so the caller hears of a skip the same way as of a failed request.
 */
#include "drivers/receiverapp/ReceiverAppPublisher.h"

#include <algorithm>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNLogRedaction.h"
#include "drivers/receiverapp/ReceiverAppMessages.h"
#include "platform/HttpClient.h"
#include "platform/MainQueue.h"
#include "platform/Settings.h"

namespace kst {
namespace {

// Everything outside the unreserved set is escaped, so a value cannot break the query apart: "a&b"
// becomes "a%26b".
std::string encoded(const std::string& value) {
  return boost::urls::encode(value, boost::urls::unreserved_chars);
}

void log(const std::string& line) { KSTNLog(LogSender::forClass("ReceiverAppPublisher"), line); }

void finish(const std::function<void(bool)>& completion, bool published) {
  // An empty completion is allowed. Posting it, even for an early refusal, keeps it from running
  // inside the caller's own call.
  if (completion) MainQueue::post([completion, published] { completion(published); });
}

}  // namespace

bool ReceiverAppPublisher::isTovelin(const std::string& appId) {
  return appId.find("Tovelin") != std::string::npos;
}

std::string ReceiverAppPublisher::publishUUID(const Request& request) {
  if (request.appIdInUUID || isTovelin(request.appId))
    return request.tvAddress + "_" + request.appId;
  return request.tvAddress;
}

std::string ReceiverAppPublisher::publishURL(const std::string& endpoint, const std::string& uuid,
                                             const std::string& ip, int32_t port) {
  std::string base = endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The trailing slashes are gone by now, so an endpoint ending in "/" does not yield "//write".
  return base + "/write?uuid=" + encoded(uuid) + "&ip=" + encoded(ip) +
         "&port=" + std::to_string(port);
}

void ReceiverAppPublisher::publishSenderInfo(const Request& request,
                                             const std::function<void(bool)>& completion) {
  const char* key = isTovelin(request.appId) ? kTovelinEndpointKey : kEndpointKey;
  const std::string endpoint = Settings::standard().getString(key, "");
  if (endpoint.empty()) {
    log(request.logPrefix + "no address-publishing endpoint in \"" + key + "\": not published");
    return finish(completion, false);
  }
  if (endpoint.rfind("https://", 0) != 0) {
    log(request.logPrefix + "the address-publishing endpoint is not https: not published");
    return finish(completion, false);
  }
  HttpRequest http;
  http.url = publishURL(endpoint, publishUUID(request), request.ip, request.port);
  http.timeoutMs = request.timeoutMs;
  // Connecting may not take longer than the whole request.
  http.connectTimeoutMs = std::min<int64_t>(http.connectTimeoutMs, request.timeoutMs);
  // Whole seconds, at least one: 10000 ms gives 10, while 500 ms would divide down to 0.
  http.lowSpeedTimeSec = std::max<int64_t>(1, request.timeoutMs / 1000);
  http.maxResponseBytes = 64 * 1024;
  // The https check saw only this endpoint; a redirect could lead to one it never tested.
  http.followRedirects = false;
  http.caFile = request.caFile;
  log(request.logPrefix + "publish url : " + redactedURL(http.url));
  // The callback captures copies, because request is a reference that may be gone when the answer
  // comes.
  HttpClient::performAsync(
      std::move(http), [prefix = request.logPrefix, completion](Result<HttpResponse> result) {
        std::string answer;
        bool published = false;
        if (result) {
          // Only the logged text is cut; "OK" is looked for in the whole body.
          answer = receiverapp::forLog(result->body);
          // A server error is no publication, whatever its text says.
          published = result->isSuccess() && result->body.find("OK") != std::string::npos;
          if (!result->isSuccess())
            answer = "HTTP " + std::to_string(result->status) + " " + answer;
        } else {
          answer = result.error().message;
        }
        log(prefix + "publishSenderInfo  result " + answer + " ");
        if (!published) log(prefix + "the receiver-app server's address was not published");
        finish(completion, published);
      });
}

}  // namespace kst
