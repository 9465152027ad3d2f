/*
 * Reads and writes single values in the shared settings store, with typed getters and setters.
 * Getters use the caller's fallback when no value is stored, and the setters meet in
 * KSTNUserDefaultsSetValue.
 */
#include "KSTNCommon/KSTNUserDefaults.h"

#include "platform/Settings.h"

namespace kst {

int32_t KSTNUserDefaultsGetInteger(const std::string& key, int32_t fallback) {
  auto& s = Settings::standard();
  // Asking for presence first keeps a stored 0 distinct from a missing key.
  return s.hasStoredValue(key) ? static_cast<int32_t>(s.getInt(key, 0)) : fallback;
}

bool KSTNUserDefaultsGetBool(const std::string& key, bool fallback) {
  auto& s = Settings::standard();
  return s.hasStoredValue(key) ? s.getBool(key, false) : fallback;
}

std::string KSTNUserDefaultsGetString(const std::string& key, const std::string& fallback) {
  auto& s = Settings::standard();
  return s.hasStoredValue(key) ? s.getString(key, fallback) : fallback;
}

bool KSTNUserDefaultsSetInteger(const std::string& key, int32_t value) {
  return KSTNUserDefaultsSetValue(key, value);
}

bool KSTNUserDefaultsSetBool(const std::string& key, bool value) {
  return KSTNUserDefaultsSetValue(key, value);
}

bool KSTNUserDefaultsSetValue(const std::string& key, const nlohmann::json& value) {
  auto& s = Settings::standard();
  s.set(key, value);
  // Synchronizes on every set, so the result reports that step and not just the change in memory.
  return s.synchronize();
}

}  // namespace kst
