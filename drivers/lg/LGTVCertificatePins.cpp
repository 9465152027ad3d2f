/*
 * Keeps one key hash per service UUID in a single JSON object in the settings. Lookups copy the
 * hash out, check compares it, and pin rewrites the whole object, all under one mutex shared by
 * every instance.
 */
#include "drivers/lg/LGTVCertificatePins.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/Settings.h"

namespace kst {

namespace {
// Read-modify-write of the one settings value.
std::mutex pinsMutex;
}  // namespace

LGTVCertificatePins::LGTVCertificatePins(Settings& settings) : settings_(settings) {}

std::optional<std::string> LGTVCertificatePins::pinnedKeySHA256(
    const std::string& serviceUUID) const {
  std::lock_guard lock(pinsMutex);
  auto pins = settings_.object(kSettingsKey);
  if (!pins || !pins->is_object()) return std::nullopt;
  auto it = pins->find(serviceUUID);
  if (it == pins->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

LGTVCertificatePins::Verdict LGTVCertificatePins::check(const std::string& serviceUUID,
                                                        const std::string& sha256) const {
  // Called without holding pinsMutex, because the lookup locks it and std::mutex is not recursive.
  auto pinned = pinnedKeySHA256(serviceUUID);
  if (!pinned) return Verdict::kUnknown;
  return *pinned == sha256 ? Verdict::kMatch : Verdict::kMismatch;
}

void LGTVCertificatePins::pin(const std::string& serviceUUID, const std::string& sha256) {
  // Held from read to write; otherwise two concurrent pins could each store a copy lacking the
  // other's entry.
  std::lock_guard lock(pinsMutex);
  auto pins = settings_.object(kSettingsKey).value_or(nlohmann::json::object());
  if (!pins.is_object()) pins = nlohmann::json::object();
  pins[serviceUUID] = sha256;
  settings_.set(kSettingsKey, pins);
}

}  // namespace kst
