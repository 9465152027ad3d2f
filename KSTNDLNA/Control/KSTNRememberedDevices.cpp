#include "KSTNDLNA/Control/KSTNRememberedDevices.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <map>
#include <set>
#include <utility>

#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNStringUtils.h"
#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "KSTNDLNA/UPnP/DeviceAdmission.h"
#include "KSTNDLNA/UPnP/NPT_HttpUrl.h"
#include "platform/Settings.h"

namespace kst {

namespace {

// A record's text field; empty when absent.
std::string field(const nlohmann::json& entry, const char* key) {
  const auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<std::string> KSTNRememberedDevices::selectedUUID() {
  const auto stored =
      Settings::standard().object(KSTNMediaControllerWrapper::kLastSelectedDeviceUUIDKey);
  if (!stored || !stored->is_string()) return std::nullopt;
  return stored->get<std::string>();
}

KSTNRememberedDevices::KSTNRememberedDevices(std::string settingsKey, size_t maxRecords,
                                             MachineOf machineOf, IsSelected isSelected)
    : settingsKey_(std::move(settingsKey)),
      maxRecords_(maxRecords),
      machineOf_(std::move(machineOf)),
      isSelected_(std::move(isSelected)) {
  if (!isSelected_) isSelected_ = [](const std::string& uuid) { return selectedUUID() == uuid; };
  auto& settings = Settings::standard();
  settings.registerDefaults({{settingsKey_, nlohmann::json::object()}});
  if (auto stored = settings.object(settingsKey_); stored && stored->is_object()) {
    records_ = std::move(*stored);
    for (auto& [uuid, value] : records_.items()) order_.push_back(uuid);
  }
  // Whatever the settings hold, the list is read within its bound, and a
  // machine counts only where it is one of its record's location (a record
  // with another is one without a machine, mended when the TV proves it).
  size_t ignored = 0;
  for (auto& [uuid, entry] : records_.items()) {
    if (!entry.is_object() || !entry.contains("Machine")) continue;
    const auto machine = entry.find("Machine");
    if (machine->is_string() && upnp::UUIDHolders::isRememberedMachine(machine->get<std::string>(),
                                                                       field(entry, "Location")))
      continue;
    entry.erase("Machine");
    ++ignored;
  }
  if (ignored > 0)
    KSTNLog(this, "the \"Machine\" of " + std::to_string(ignored) + " remembered device(s) in " +
                      settingsKey_ + " names no machine of its location; read as not known");
  trim();
}

bool KSTNRememberedDevices::remember(const std::string& uuid, const std::string& location,
                                     const std::optional<std::string>& modelName,
                                     const std::optional<std::string>& friendlyName) {
  if (uuid.empty() || location.empty()) return false;
  const auto value = [](const std::optional<std::string>& s) -> nlohmann::json {
    return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
  };
  const auto machineAt = [this](const std::string& ip) {
    std::string machine = machineOf_ ? machineOf_(ip) : std::string();
    if (machine == upnp::DeviceAdmission::kUnknownMachine) machine.clear();
    return machine;
  };
  const std::string host = upnp::NPT_HttpUrl(location).GetHost();
  std::string machine = machineAt(host);
  nlohmann::json entry = {{"Location", location},
                          {"ModelName", value(modelName)},
                          {"FriendlyName", value(friendlyName)}};
  if (auto old = records_.find(uuid); old != records_.end() && old->is_object()) {
    // The machine that proved the UUID keeps its record: another machine's
    // copy, listed while the TV was silent, never replaces it.
    std::string known = field(*old, "Machine");
    // Remembered before machines were: its location's address stands for it.
    if (known.empty()) {
      const std::string at = field(*old, "Location");
      if (!at.empty()) known = machineAt(upnp::NPT_HttpUrl(at).GetHost());
    }
    if (!known.empty() && known != machine && known != host) {
      KSTNLog(this, "a copy of remembered device " + escapeControlCharacters(uuid) + " at " +
                        escapeControlCharacters(location) + " is not remembered (" + settingsKey_ +
                        ")");
      return false;
    }
    // Its address where its link-layer address is not known now.
    if (machine.empty() || (machine == host && known.rfind("ll:", 0) == 0)) machine = known;
  }
  if (!machine.empty()) entry["Machine"] = machine;
  if (records_.contains(uuid) && records_[uuid] == entry) return false;
  std::erase(order_, uuid);
  order_.push_back(uuid);
  records_[uuid] = std::move(entry);
  trim();
  store();
  return true;
}

void KSTNRememberedDevices::store() const { Settings::standard().set(settingsKey_, records_); }

std::vector<KSTNRememberedDevices::Holder> KSTNRememberedDevices::holders() const {
  std::vector<Holder> out;
  for (const auto& uuid : order_) {
    const auto it = records_.find(uuid);
    if (it == records_.end() || !it->is_object()) continue;
    std::string location = field(*it, "Location");
    if (location.empty()) continue;
    out.push_back({uuid, field(*it, "Machine"), std::move(location)});
  }
  return out;
}

void KSTNRememberedDevices::trim() {
  if (order_.size() <= maxRecords_) return;
  std::optional<std::string> selected;
  for (const auto& uuid : order_)
    if (isSelected_(uuid)) selected = uuid;
  // Records by machine (each unknown one its own), oldest first, the
  // selected TV not counted; machines by how many they hold, then by their
  // oldest record.
  std::map<std::string, std::deque<size_t>> ofMachine;
  for (size_t i = 0; i < order_.size(); ++i) {
    if (order_[i] == selected) continue;
    std::string m = field(records_[order_[i]], "Machine");
    if (m.empty()) m = "uuid:" + order_[i];
    ofMachine[std::move(m)].push_back(i);
  }
  const auto rank = [](const std::deque<size_t>& held) {
    return std::pair<size_t, ptrdiff_t>(held.size(), -static_cast<ptrdiff_t>(held.front()));
  };
  std::set<std::pair<std::pair<size_t, ptrdiff_t>, std::string>> machines;
  for (const auto& [m, held] : ofMachine) machines.emplace(rank(held), m);
  std::vector<bool> gone(order_.size(), false);
  size_t excess = order_.size() - maxRecords_;
  // The oldest record of the machine holding the most; the selected TV only
  // when nothing else is left.
  for (; excess > 0 && !machines.empty(); --excess) {
    const auto most = std::prev(machines.end());
    auto& held = ofMachine[most->second];
    gone[held.front()] = true;
    held.pop_front();
    const std::string m = most->second;
    machines.erase(most);
    if (!held.empty()) machines.emplace(rank(held), m);
  }
  for (size_t i = 0; excess > 0 && i < order_.size(); ++i)
    if (!gone[i]) {
      gone[i] = true;
      --excess;
    }
  std::vector<std::string> kept;
  kept.reserve(maxRecords_);
  for (size_t i = 0; i < order_.size(); ++i) {
    if (gone[i])
      records_.erase(order_[i]);
    else
      kept.push_back(std::move(order_[i]));
  }
  order_ = std::move(kept);
}

}  // namespace kst
