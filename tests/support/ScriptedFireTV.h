// A scripted Fire TV's DIAL server for the Fire TV driver's tests: the device
// description and the application URL on a LoopbackHttpServer. GET on
// "<appUrl><app>" answers the app's state ("running", "stopped" or any body);
// POST launches it (201) and, after `launchGets` more GETs, it runs.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/LoopbackHttpServer.h"

namespace kst::test {

class ScriptedFireTV {
 public:
  explicit ScriptedFireTV(const std::string& address = "127.0.0.1");

  // "http://<address>:<port>/dd.xml".
  std::string location() const;
  // "http://<address>:<port>/apps/".
  std::string applicationURL() const;
  // The body of GET on the app's URL (the app's state).
  void setAppState(std::string body);
  // After a POST, the state reads "running" from the n-th following GET on.
  void setLaunchGets(int n);
  // The description served on GET /dd.xml (404 while empty).
  void setDescription(std::string xml);
  // Every connection is closed without an answer.
  void setDead(bool dead);
  size_t requestCount(const std::string& method) const;
  std::vector<RecordedRequest> requests() const { return http_->requests(); }

 private:
  mutable std::mutex mutex_;
  std::string state_ = "<service><state>stopped</state></service>";
  std::string description_;
  int launchGets_ = -1;
  int getsSinceLaunch_ = -1;
  bool dead_ = false;
  std::unique_ptr<LoopbackHttpServer> http_;
};

}  // namespace kst::test
