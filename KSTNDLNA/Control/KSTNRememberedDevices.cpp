#include "KSTNDLNA/Control/KSTNRememberedDevices.h"

#include <algorithm>
#include <map>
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
    records_ = *stored;
    for (auto& [uuid, value] : stored->items()) order_.push_back(uuid);
  }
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
  while (order_.size() > maxRecords_) {
    // Records by machine (each unknown one its own), the selected TV not counted.
    std::map<std::string, size_t> held;
    std::vector<std::string> machines;
    machines.reserve(order_.size());
    for (const auto& uuid : order_) {
      std::string m = field(records_[uuid], "Machine");
      if (m.empty()) m = "uuid:" + uuid;
      machines.push_back(m);
      if (uuid != selected) ++held[m];
    }
    size_t most = 0;
    for (const auto& [m, n] : held) most = std::max(most, n);
    // The oldest record of the machine holding the most; the selected TV
    // only when nothing else is left.
    auto victim = order_.end();
    for (size_t i = 0; i < order_.size(); ++i) {
      if (order_[i] == selected || held[machines[i]] != most) continue;
      victim = order_.begin() + static_cast<ptrdiff_t>(i);
      break;
    }
    if (victim == order_.end()) victim = order_.begin();
    records_.erase(*victim);
    order_.erase(victim);
  }
}

}  // namespace kst
