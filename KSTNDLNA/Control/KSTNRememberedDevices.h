// The TVs a search remembers across runs, each under its UUID with its
// location, its names and the machine that proved the UUID ("Machine":
// "ll:<link-layer address>", or the address of a routed host), kept in the
// settings under the owner's key ("KnownUPnPDevices", "KnownWebOSDevices").
// At the next start the owner hands each record's machine to its search as
// the UUID's holder.
//
// The machine that proved the UUID keeps its record: another machine's copy
// (listed while the TV was silent) never replaces it, and the TV itself at a
// new address of its link-layer address moves it. The list is shared by
// machine: past its bound the oldest record of the machine remembered for the
// most goes, the selected TV last, so one machine's devices cannot push
// another machine's out. The stored list is read within the same bound, and
// a stored machine that is not one of its record's location
// (UUIDHolders::isRememberedMachine) is read as not known.
//
// Not thread-safe: its owner calls it from one queue.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kst {

class KSTNRememberedDevices {
 public:
  // The machine of an address ("ll:…" or the address); DeviceAdmission's
  // kUnknownMachine or empty when not known.
  using MachineOf = std::function<std::string(std::string_view ip)>;
  // Whether a record is of the selected TV (kept past the bound, last).
  using IsSelected = std::function<bool(const std::string& uuid)>;

  struct Holder {
    std::string uuid, machine, location;  // machine empty when not known
  };

  // The registry's "LastSelectedDeviceUUID", when one is stored.
  static std::optional<std::string> selectedUUID();

  // Reads the list stored under `settingsKey` (an object by UUID). Without
  // `isSelected`, the selected TV is the one of selectedUUID().
  KSTNRememberedDevices(std::string settingsKey, size_t maxRecords, MachineOf machineOf,
                        IsSelected isSelected = {});

  // Remembers the device `uuid` at `location` (both needed) and stores the
  // list when it changed; false when nothing changed (a copy from another
  // machine, or the same record).
  bool remember(const std::string& uuid, const std::string& location,
                const std::optional<std::string>& modelName,
                const std::optional<std::string>& friendlyName);
  // Writes the list to the settings.
  void store() const;
  // The records, by UUID.
  const nlohmann::json& records() const { return records_; }
  // Each record that names a location, with its machine, oldest first.
  std::vector<Holder> holders() const;

 private:
  void trim();

  const std::string settingsKey_;
  const size_t maxRecords_;
  MachineOf machineOf_;
  IsSelected isSelected_;
  nlohmann::json records_ = nlohmann::json::object();
  std::vector<std::string> order_;  // oldest first
};

}  // namespace kst
