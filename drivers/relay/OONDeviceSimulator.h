// A relay client that plays a TV player, for trying the protocol without a
// TV: it joins a session, keeps the first "PEER" it sees as its peer and
// answers every INFOREQUEST with fixed test properties. Nothing creates it.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "drivers/relay/OONFinder.h"

namespace kst {

class OONDeviceSimulator : public OONFinder {
 public:
  static std::shared_ptr<OONDeviceSimulator> initWithSession(const std::string& sessionID,
                                                             Config config);
  void parseReceivedData(const nlohmann::json& object) override;
  std::optional<nlohmann::json> peer() const;

 private:
  using OONFinder::OONFinder;
  mutable std::mutex peerMutex_;
  std::optional<nlohmann::json> peer_;
};

}  // namespace kst
