// A scripted Roku player for the Roku driver's tests: ECP over HTTP (the
// channel list and the launch requests) and the receiver channel's TCP command
// port, both on an address of the loopback network of the test's own
// (127.x.y.z, so the fixed command port 54321 is never shared with another
// test process).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/LoopbackHttpServer.h"

namespace kst::test {

class ScriptedRoku {
 public:
  // `address`: where ECP and the command port listen (empty: a random 127.x.y.z).
  explicit ScriptedRoku(std::string address = {});
  ~ScriptedRoku();
  ScriptedRoku(const ScriptedRoku&) = delete;
  ScriptedRoku& operator=(const ScriptedRoku&) = delete;

  const std::string& address() const { return address_; }
  // "http://<address>:<port>/", the ECP base a description's location names.
  std::string location() const;
  // The channel list served on GET /query/apps.
  void setApps(int status, std::string body);
  // After `answers` more channel-list answers, every further GET /query/apps
  // waits unanswered, and so unrecorded, until releaseApps() (or destruction).
  void holdAppsAfter(size_t answers);
  void releaseApps();
  // "<apps>…<app id=\"<id>\" …>name</app>…</apps>" listing the store id.
  static std::string appsListing(const std::string& storeID, const std::string& appID);
  // The device description served on GET / (404 while empty).
  void setDescription(std::string xml);
  // A Roku player's description with that UDN ("uuid:…") and friendly name.
  static std::string descriptionXml(const std::string& udn, const std::string& name);
  // The ECP port drops every connection without an answer.
  void setDead(bool dead);
  std::vector<RecordedRequest> requests() const;
  size_t requestCount(const std::string& method, const std::string& pathPrefix) const;

  // ---- the command port (54321) ----
  void listen();
  void stopListening();
  size_t connections() const;
  // Every byte received on the current (latest) connection.
  std::string received() const;
  // Its length: a wait on megabytes checks this, not a copy of them taken
  // under the lock the reads need.
  size_t receivedSize() const;
  // All bytes received on every connection.
  std::string receivedAll() const;
  void send(const std::string& bytes);
  // A player that takes nothing: no read after the one in progress, until resumed.
  void holdReading();
  void resumeReading();
  void closeConnection();

 private:
  struct Channel;
  std::string address_;
  mutable std::mutex mutex_;
  int appsStatus_ = 200;
  std::string appsBody_ = "<apps></apps>";
  std::string description_;
  bool dead_ = false;
  std::optional<size_t> appsAnswersLeft_;  // none: no hold
  std::condition_variable appsReleased_;
  std::unique_ptr<LoopbackHttpServer> ecp_;
  std::unique_ptr<Channel> channel_;
};

}  // namespace kst::test
