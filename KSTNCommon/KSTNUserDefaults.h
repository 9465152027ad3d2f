// Free functions over the standard user defaults.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace kst {

int32_t KSTNUserDefaultsGetInteger(const std::string& key, int32_t fallback);
bool KSTNUserDefaultsGetBool(const std::string& key, bool fallback);
std::string KSTNUserDefaultsGetString(const std::string& key, const std::string& fallback);
// Each stores, writes the defaults to disk and answers whether that write succeeded.
bool KSTNUserDefaultsSetInteger(const std::string& key, int32_t value);
bool KSTNUserDefaultsSetBool(const std::string& key, bool value);
bool KSTNUserDefaultsSetValue(const std::string& key, const nlohmann::json& value);

}  // namespace kst
