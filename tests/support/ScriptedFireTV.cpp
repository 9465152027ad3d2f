/*
 * Serves a device description and an app's state over a loopback HTTP server, from values the test
 * can change while it runs. The handler built in the constructor picks each reply under mutex_,
 * which the setters also take. A POST starts a count of later state requests, which can flip the
 * state to running.
 */
#include "tests/support/ScriptedFireTV.h"

namespace kst::test {

ScriptedFireTV::ScriptedFireTV(const std::string& address) {
  http_ = std::make_unique<LoopbackHttpServer>(
      [this](const RecordedRequest& r) -> CannedResponse {
        std::lock_guard lock(mutex_);
        if (dead_) {
          CannedResponse drop;
          drop.closeWithoutAnswer = true;
          return drop;
        }
        if (r.method == "GET" && r.target == "/dd.xml" && !description_.empty())
          return CannedResponse(
              200, {{"Content-Type", "text/xml"}, {"Application-URL", applicationURL()}},
              description_);
        if (r.target.rfind("/apps/", 0) != 0) return CannedResponse(404);
        if (r.method == "POST") {
          getsSinceLaunch_ = 0;
          return CannedResponse(201);
        }
        // With setLaunchGets(2), the first GET after a POST counts 1 and still gets the old state;
        // the second counts 2 and already gets running. A negative value on either side stops the
        // counting.
        if (getsSinceLaunch_ >= 0 && launchGets_ >= 0 && ++getsSinceLaunch_ >= launchGets_)
          state_ = "<service><state>running</state></service>";
        return CannedResponse(200, {{"Content-Type", "text/xml"}}, state_);
      },
      ServerOptions{.address = address});
}

std::string ScriptedFireTV::location() const { return http_->baseURL() + "/dd.xml"; }

std::string ScriptedFireTV::applicationURL() const { return http_->baseURL() + "/apps/"; }

void ScriptedFireTV::setAppState(std::string body) {
  std::lock_guard lock(mutex_);
  state_ = std::move(body);
  // Ends a launch count in progress, which would otherwise overwrite the new state.
  getsSinceLaunch_ = -1;
}

void ScriptedFireTV::setLaunchGets(int n) {
  std::lock_guard lock(mutex_);
  launchGets_ = n;
}

void ScriptedFireTV::setDescription(std::string xml) {
  std::lock_guard lock(mutex_);
  description_ = std::move(xml);
}

void ScriptedFireTV::setDead(bool dead) {
  std::lock_guard lock(mutex_);
  dead_ = dead;
}

size_t ScriptedFireTV::requestCount(const std::string& method) const {
  size_t n = 0;
  for (const auto& r : http_->requests())
    if (r.method == method && r.target.rfind("/apps/", 0) == 0) ++n;
  return n;
}

}  // namespace kst::test
