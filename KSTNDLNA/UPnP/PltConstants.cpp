/*
 * Holds one process-wide user agent string behind a mutex; the getter returns a copy, so a later
 * change leaves earlier callers' strings alone.
 */
#include "KSTNDLNA/UPnP/PltConstants.h"

#include <mutex>

namespace kst::upnp {
namespace {

std::mutex gAgentMutex;
std::string& agent() {
  static std::string value = "Kestrovia";
  return value;
}

}  // namespace

std::string PLT_Constants::GetDefaultUserAgent() {
  std::lock_guard lock(gAgentMutex);
  return agent();
}

void PLT_Constants::SetDefaultUserAgent(std::string_view value) {
  std::lock_guard lock(gAgentMutex);
  agent() = std::string(value);
}

}  // namespace kst::upnp
