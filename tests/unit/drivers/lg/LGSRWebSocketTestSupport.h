// What the LG WebSocket client tests share: a delegate that writes down every
// callback, and a fixture that runs the main queue while real peers answer.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "LGTestCertificates.h"
#include "drivers/lg/LGSRWebSocket.h"
#include "support/TestEnvironment.h"

namespace kst::test {

// Every callback as one line, on the main queue (the test thread).
class RecordingDelegate : public LGSRWebSocketDelegate {
 public:
  void webSocketDidReceiveMessage(LGSRWebSocket&, const LGSRMessage& message) override {
    if (auto* text = std::get_if<0>(&message)) {
      events.push_back(text->size() <= 64 ? "text:" + *text
                                          : "text-bytes:" + std::to_string(text->size()));
      texts.push_back(*text);
    } else {
      events.push_back("binary:" + std::to_string(std::get<1>(message).size()));
    }
    all.push_back(events.back());
  }
  void webSocketDidOpen(LGSRWebSocket&) override {
    events.push_back("open");
    all.push_back("open");
  }
  void webSocketDidFailWithError(LGSRWebSocket&, const Error& error) override {
    events.push_back("fail:" + error.domain + ":" + std::to_string(error.code) + ":" +
                     error.message);
    all.push_back(events.back());
  }
  void webSocketDidClose(LGSRWebSocket&, int code, const std::optional<std::string>& reason,
                         bool wasClean) override {
    events.push_back("close:" + std::to_string(code) + ":" + reason.value_or("nil") + ":" +
                     (wasClean ? "1" : "0"));
    all.push_back(events.back());
  }
  void webSocketDidGetCertificates(LGSRWebSocket&,
                                   const std::optional<std::vector<std::string>>& list) override {
    certificateReports.push_back(list);
    all.push_back("certificates");
  }
  void webSocketDidGetPeerKeySHA256(LGSRWebSocket&, const std::string& sha256) override {
    fingerprints.push_back(sha256);
    all.push_back("sha256");
  }

  std::vector<std::string> events;  // messages, open, fail and close
  std::vector<std::string> all;     // everything, in order
  std::vector<std::string> texts;
  std::vector<std::optional<std::vector<std::string>>> certificateReports;
  std::vector<std::string> fingerprints;
};

// The report of the close with which settle() ends a client still open.
inline constexpr const char* kClosedBySettle = "close:1000:nil:0";

class LGSRWebSocketFixture : public MainQueueTest {
 protected:
  std::shared_ptr<LGSRWebSocket> openClient(
      const std::string& url, std::optional<std::vector<std::string>> protocols = std::nullopt,
      std::optional<std::string> expectedSHA256 = std::nullopt) {
    delegate_ = std::make_shared<RecordingDelegate>();
    auto client = LGSRWebSocket::create(LGSRURLRequest{url, {}}, std::move(protocols));
    client->setDelegate(delegate_);
    client->setExpectedPeerKeySHA256(std::move(expectedSHA256));
    client->open();
    return client;
  }
  bool waitForEvents(size_t count, int realMs = 20000) {
    return runUntil([&] { return delegate_->events.size() >= count; }, realMs);
  }
  // Closes the client, lets it go and waits until nothing of it is left, so
  // that every callback it was going to make has been made (a client still
  // open ends with the report of this close).
  void settle(std::shared_ptr<LGSRWebSocket>& client) {
    std::weak_ptr<LGSRWebSocket> weak = client;
    client->close();
    client.reset();
    EXPECT_TRUE(runUntil([&] { return weak.expired(); }, 20000)) << "the client never went";
    drain();
  }

  std::shared_ptr<RecordingDelegate> delegate_;
};

// The events of a run: those given, and the close report of the settle when
// none of them ended the connection.
inline std::vector<std::string> endedBySettleUnlessReported(std::vector<std::string> events) {
  for (const auto& e : events)
    if (e.rfind("fail:", 0) == 0 || e.rfind("close:", 0) == 0) return events;
  events.emplace_back(kClosedBySettle);
  return events;
}

}  // namespace kst::test
