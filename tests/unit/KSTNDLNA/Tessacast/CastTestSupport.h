// What the Cast sender's tests share: a network thread for the connections,
// recording delegates and channels, and a connection to a scripted peer.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KSTNDLNA/Tessacast/OCDeviceManager.h"
#include "KSTNDLNA/Tessacast/OCMediaControlChannel.h"
#include "support/CastPeers.h"
#include "support/NetworkThread.h"

namespace kst::test {

class RecordingDelegate : public OCDeviceManagerDelegate {
 public:
  // The connection runs on the network thread while the test reads from its own, so the callbacks
  // and both readers take the same mutex.
  void deviceManagerDidConnect(OCDeviceManager&) override {
    std::lock_guard lock(mutex);
    ++connects;
  }
  // The optional is stored even when it is empty, so the length of the list counts the calls, and
  // an entry without a value is a failure that came with no error.
  void deviceManager(OCDeviceManager&, const std::optional<Error>& error) override {
    std::lock_guard lock(mutex);
    failures.push_back(error);
  }
  void deviceManagerDidDisconnectWithError(OCDeviceManager&, const std::optional<Error>&) override {
    std::lock_guard lock(mutex);
    ++disconnects;
  }
  int connectCount() {
    std::lock_guard lock(mutex);
    return connects;
  }
  // Returns a copy made under the lock, so the caller can walk it while further failures arrive.
  std::vector<std::optional<Error>> failureList() {
    std::lock_guard lock(mutex);
    return failures;
  }

  std::mutex mutex;
  int connects = 0;
  int disconnects = 0;
  // In order of arrival. A test that reads a field directly, such as disconnects, has to hold the
  // mutex itself.
  std::vector<std::optional<Error>> failures;
};

class RecordingChannel : public OCCastChannel {
 public:
  explicit RecordingChannel(std::string ns) : OCCastChannel(std::move(ns)) {}
  void didReceiveTextMessage(const std::string& message) override {
    std::lock_guard lock(mutex_);
    texts_.push_back(message);
  }
  void didConnect() override { ++connects; }
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  // Atomic because a test reads it directly, without the mutex that covers texts_.
  std::atomic<int> connects{0};

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

class RecordingMediaDelegate : public OCMediaControlChannelDelegate {
 public:
  // The second parameter alone tells the two overloads apart: a session id goes to loads, an Error
  // to loadErrors.
  void mediaControlChannel(OCMediaControlChannel&, int64_t sessionID) override {
    std::lock_guard lock(mutex);
    loads.push_back(sessionID);
  }
  void mediaControlChannel(OCMediaControlChannel&, const Error& error) override {
    std::lock_guard lock(mutex);
    loadErrors.push_back(error);
  }
  void mediaControlChannelDidUpdateStatus(OCMediaControlChannel&) override {
    std::lock_guard lock(mutex);
    ++statusUpdates;
  }
  void mediaControlChannelRequestDidCompleteWithID(OCMediaControlChannel&, int64_t id) override {
    std::lock_guard lock(mutex);
    completed.push_back(id);
  }
  // Runs f with the mutex held, so several fields can be read as one consistent state. The auto
  // return type drops references, so the result is a copy made before the lock is released. f must
  // not call read again: the mutex is not recursive.
  template <class F>
  auto read(F f) {
    std::lock_guard lock(mutex);
    return f();
  }

  std::mutex mutex;
  std::vector<int64_t> loads;
  std::vector<Error> loadErrors;
  int statusUpdates = 0;
  std::vector<int64_t> completed;
};

// A connection to the scripted peer with its first two frames (PING, CONNECT) read.
struct PeerSession {
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  // Declared after the delegate and before the connection, so members go in the order connection,
  // manager, delegate.
  std::shared_ptr<OCDeviceManager> manager;
  std::unique_ptr<CastTlsPeer::Connection> connection;
};

// With readGreeting false the two frames stay unread, for a test that wants to look at them
// itself.
inline PeerSession ConnectToPeer(CastTlsPeer& peer, NetworkThread& network,
                                 bool readGreeting = true) {
  PeerSession s;
  s.manager = OCDeviceManager::create(std::make_shared<OCDevice>("127.0.0.1", peer.port()),
                                      "tv.kestrov.test", network.io());
  // Set before connect, so the did-connect callback cannot come before there is a delegate to
  // count it.
  s.manager->setDelegate(s.delegate);
  s.manager->connect();
  s.connection = peer.accept();
  // The session goes back with a null connection, which the caller has to check. ADD_FAILURE is
  // used because the ASSERT macros need a function returning void.
  if (!s.connection) {
    ADD_FAILURE() << "the sender did not connect";
    return s;
  }
  if (readGreeting) {
    auto ping = s.connection->readFrame();
    auto connect = s.connection->readFrame();
    // The pointer-like test comes first, so a frame that never came is a failed expectation and
    // not a bad dereference.
    EXPECT_TRUE(ping && ping->ns == cast::kHeartbeatNamespace);
    EXPECT_TRUE(connect && connect->ns == cast::kConnectionNamespace);
  }
  // The callback arrives on another thread, possibly after the frames were read, so the count is
  // waited for.
  EXPECT_TRUE(WaitFor([&] { return s.delegate->connectCount() == 1; }));
  return s;
}

// Matches a receiver event: a message of `type` on namespace `ns`.
inline std::function<bool(const nlohmann::json&)> CastMessageOn(const std::string& ns,
                                                                const std::string& type) {
  // Captures copies of both strings, so the matcher may outlive the arguments it was made from.
  return [ns, type](const nlohmann::json& e) {
    if (e.value("event", "") != "message" || e.value("namespace", "") != ns) return false;
    // With exceptions off, unreadable text gives a discarded value, which is not an object, so
    // such an event just doesn't match.
    auto payload = nlohmann::json::parse(e.value("data", ""), nullptr, false);
    return payload.is_object() && payload.value("type", "") == type;
  };
}

// The payloads of the messages of that type on that namespace the receiver
// got so far, each with its "_source" and "_destination" ids added.
inline std::vector<nlohmann::json> SentTo(const CastReceiverProcess& receiver,
                                          const std::string& ns, const std::string& type) {
  std::vector<nlohmann::json> out;
  for (const auto& e : receiver.events())
    if (CastMessageOn(ns, type)(e)) {
      // The matcher has already parsed this text as an object, so the throwing form of parse is
      // fine here.
      auto p = nlohmann::json::parse(e["data"].get<std::string>());
      p["_source"] = e["sourceId"];
      p["_destination"] = e["destinationId"];
      out.push_back(p);
    }
  return out;
}

// Returns null after recording the failure, so a test must check the pointer before it uses the
// peer.
inline std::unique_ptr<CastTlsPeer> MakePeer() {
  auto certificate = MakeSelfSignedCertificate("peer");
  if (!certificate) {
    ADD_FAILURE() << "openssl req -x509 failed";
    return nullptr;
  }
  std::string error;
  auto peer = CastTlsPeer::create(*certificate, &error);
  if (!peer) ADD_FAILURE() << error;
  return peer;
}

}  // namespace kst::test
