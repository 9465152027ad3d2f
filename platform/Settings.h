// User defaults: typed values with registered defaults, in named suites,
// persisted as JSON under $XDG_CONFIG_HOME/kestrovia/.
//
// Writes are coalesced: a change schedules one file write a short delay later
// on the settings queue, so a burst of changes costs one write. synchronize()
// writes at once. Safe from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/Clock.h"

namespace kst {

class Settings {
 public:
  // The standard suite ("settings.json").
  static Settings& standard();
  // A named suite ("<name>.json"), one object per name for the process.
  static Settings& suite(const std::string& name);

  explicit Settings(std::filesystem::path file, int64_t writeDelayNs = 200 * kNsPerMs);
  ~Settings();
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // Values answered for keys that hold nothing stored. Not persisted.
  void registerDefaults(const nlohmann::json& defaults);

  // The stored value, else the registered default, else none.
  std::optional<nlohmann::json> object(const std::string& key) const;
  // True when a value is stored (defaults do not count).
  bool hasStoredValue(const std::string& key) const;

  bool getBool(const std::string& key, bool fallback = false) const;
  int64_t getInt(const std::string& key, int64_t fallback = 0) const;
  double getDouble(const std::string& key, double fallback = 0) const;
  std::string getString(const std::string& key, const std::string& fallback = {}) const;

  void set(const std::string& key, nlohmann::json value);
  void remove(const std::string& key);

  // Writes pending changes now; false when the write failed.
  bool synchronize();

  const std::filesystem::path& file() const;
  // How many times the file has been written (for tests of the coalescing).
  size_t fileWriteCount() const;

 private:
  struct State;
  static void scheduleWriteLocked(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

}  // namespace kst
