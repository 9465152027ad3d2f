// The address-publishing call through which a Samsung or Fire TV receiver app
// learns where the receiver-app server listens: GET <endpoint>/write with the
// query keys uuid, ip and port in that order, each value percent-encoded.
//
// The endpoints are settings, empty by default (then nothing is sent and the
// skip is logged); only https endpoints are used, with certificate
// verification on. The request runs on the WorkerPool, never on the main
// queue; the completion is posted to the MainQueue.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kst {

class ReceiverAppPublisher {
 public:
  static constexpr const char* kEndpointKey = "receiverAppPublishEndpoint";
  // The sibling brand's service, for a receiver-app id that contains "Tovelin".
  static constexpr const char* kTovelinEndpointKey = "receiverAppPublishEndpointTovelin";
  static constexpr int64_t kDefaultTimeoutMs = 10'000;

  struct Request {
    std::string tvAddress;
    std::string appId;  // the receiver-app identifier
    std::string ip;     // the server's ipadress
    int32_t port = 0;   // the server's port
    // Fire TV: uuid is always "<address>_<appId>"; Samsung: only for a Tovelin app.
    bool appIdInUUID = false;
    // Put before each log line ("FireTVDevice : " for the Fire TV device).
    std::string logPrefix;
    int64_t timeoutMs = kDefaultTimeoutMs;
    std::string caFile;  // tests: their own certificate authority
  };

  static bool isTovelin(const std::string& appId);
  static std::string publishUUID(const Request& request);
  // "<endpoint>/write?uuid=…&ip=…&port=…"
  static std::string publishURL(const std::string& endpoint, const std::string& uuid,
                                const std::string& ip, int32_t port);

  // Completion (main queue): true when the answer contains "OK".
  static void publishSenderInfo(const Request& request,
                                const std::function<void(bool)>& completion);
};

}  // namespace kst
