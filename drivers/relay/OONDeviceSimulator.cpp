/*
 * Uses the relay client's connection and sending code in the role of a player. Its own
 * parseReceivedData replaces the finder's, so received messages build no device table here; they
 * only update the stored peer or trigger a property answer.
 */
#include "drivers/relay/OONDeviceSimulator.h"

#include "KSTNCommon/KSTNLog.h"
#include "drivers/relay/OONMessages.h"

namespace kst {

std::shared_ptr<OONDeviceSimulator> OONDeviceSimulator::initWithSession(
    const std::string& sessionID, Config config) {
  std::shared_ptr<OONDeviceSimulator> s(new OONDeviceSimulator(std::move(config)));
  // start() creates the connection that the join message needs, so it has to run first.
  s->start();
  s->connectToDeviceWithSessionID(sessionID);
  return s;
}

std::optional<nlohmann::json> OONDeviceSimulator::peer() const {
  std::lock_guard lock(peerMutex_);
  return peer_;
}

void OONDeviceSimulator::parseReceivedData(const nlohmann::json& object) {
  KSTNLog(this, "we received an instruction " + oon::compact(object));
  if (object.contains("PEER") && object.contains("SESSION_ID")) {
    std::lock_guard lock(peerMutex_);
    peer_ = object["PEER"];
  }
  if (oon::stringValue(object, "contenttype") != "INFOREQUEST") return;
  const auto from = oon::stringValue(object, "peer").value_or("");
  const nlohmann::json properties = {{"manufacturer", "Kestrovia"},
                                     {"modelName", "Relay Simulator"},
                                     {"modelNumber", "1"},
                                     {"uuid", "relay-simulator-0001"},
                                     {"friendlyName", "Relay Simulator"}};
  // The properties travel as JSON text inside "content", which the finder's INFORESPONSE branch
  // parses again.
  sendMesageDict(oon::sendMessage(from, oon::compact(properties), "INFORESPONSE"));
}

}  // namespace kst
