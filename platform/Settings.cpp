/*
 * Holds each suite's settings in memory as two JSON objects, stored values and defaults, and saves
 * only the stored ones. A change marks the state dirty and posts one delayed job to a shared
 * queue; further changes ride along until that job runs. Pending changes are also written on
 * request, on destruction and, for named suites, at process exit. One mutex per state guards both
 * the values and the file write, so readers wait while a write runs.
 */
#include "platform/Settings.h"

#include <map>
#include <mutex>

#include "platform/EventLoop.h"
#include "platform/Paths.h"

namespace kst {
namespace {

SerialQueue& writeQueue() {
  static auto* q = new SerialQueue("kst-settings");  // lives for the process
  return *q;
}

}  // namespace

// Held by shared_ptr apart from Settings, so that a delayed job can tell whether it still exists.
struct Settings::State {
  std::filesystem::path file;
  int64_t writeDelayNs;
  mutable std::mutex mutex;
  nlohmann::json stored = nlohmann::json::object();
  nlohmann::json defaults = nlohmann::json::object();
  bool dirty = false;
  bool writeScheduled = false;
  size_t writes = 0;

  // Under mutex.
  bool writeLocked() {
    dirty = false;
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    bool ok = paths::writeFileAtomically(file, stored.dump(2));
    ++writes;
    // Marked dirty again so that the next change or synchronize() tries the write once more.
    if (!ok) dirty = true;
    return ok;
  }
};

// Under the state's mutex.
void Settings::scheduleWriteLocked(const std::shared_ptr<State>& state) {
  state->dirty = true;
  if (state->writeScheduled) return;
  state->writeScheduled = true;
  // A weak pointer keeps a waiting job from prolonging the state's life. If the Settings is gone,
  // its destructor has already tried to write what was pending.
  std::weak_ptr<State> weak = state;
  writeQueue().postAfter(state->writeDelayNs, [weak] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(s->mutex);
    s->writeScheduled = false;
    // Clean here when synchronize() wrote the changes before the delay ran out.
    if (s->dirty) s->writeLocked();
  });
}

Settings& Settings::standard() { return suite("settings"); }

namespace {

std::mutex gSuitesMutex;
auto* gSuites = new std::map<std::string, std::unique_ptr<Settings>>;  // lives for the process

// Suites live for the process: what is still pending is written at exit.
void synchronizeSuitesAtExit() {
  std::lock_guard lock(gSuitesMutex);
  for (auto& [name, settings] : *gSuites) settings->synchronize();
}

}  // namespace

Settings& Settings::suite(const std::string& name) {
  // The static initializer registers the exit handler once, however many suites are opened.
  static const int registered = std::atexit(synchronizeSuitesAtExit);
  (void)registered;
  std::lock_guard lock(gSuitesMutex);
  auto& s = (*gSuites)[name];
  // The map owns suites through pointers, so references handed out stay valid as it grows.
  if (!s) s = std::make_unique<Settings>(paths::settingsDirectory() / (name + ".json"));
  return *s;
}

Settings::Settings(std::filesystem::path file, int64_t writeDelayNs)
    : state_(std::make_shared<State>()) {
  state_->file = std::move(file);
  state_->writeDelayNs = writeDelayNs;
  // A file that is absent or holds no JSON object leaves the suite empty.
  if (auto bytes = paths::readFile(state_->file, 16u << 20)) {
    auto parsed = nlohmann::json::parse(*bytes, nullptr, false);
    if (parsed.is_object()) state_->stored = std::move(parsed);
  }
}

Settings::~Settings() { synchronize(); }

void Settings::registerDefaults(const nlohmann::json& defaults) {
  if (!defaults.is_object()) return;
  std::lock_guard lock(state_->mutex);
  // Merged key by key: a later registration replaces equal keys and keeps the others.
  for (const auto& [k, v] : defaults.items()) state_->defaults[k] = v;
}

std::optional<nlohmann::json> Settings::object(const std::string& key) const {
  std::lock_guard lock(state_->mutex);
  // A stored null counts as stored and hides the default, so the typed getters then answer with
  // their fallback.
  if (auto it = state_->stored.find(key); it != state_->stored.end()) return *it;
  if (auto it = state_->defaults.find(key); it != state_->defaults.end()) return *it;
  return std::nullopt;
}

bool Settings::hasStoredValue(const std::string& key) const {
  std::lock_guard lock(state_->mutex);
  return state_->stored.contains(key);
}

bool Settings::getBool(const std::string& key, bool fallback) const {
  auto v = object(key);
  if (!v) return fallback;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    // Other text, "TRUE" included, reads as false and not as the fallback.
    return s == "YES" || s == "yes" || s == "true" || s == "1";
  }
  return fallback;
}

int64_t Settings::getInt(const std::string& key, int64_t fallback) const {
  auto v = object(key);
  if (!v) return fallback;
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_number()) return v->get<int64_t>();
  // Reads leading digits: "42px" gives 42, and text without a number gives 0, not the fallback.
  if (v->is_string()) return std::strtoll(v->get_ref<const std::string&>().c_str(), nullptr, 10);
  return fallback;
}

double Settings::getDouble(const std::string& key, double fallback) const {
  auto v = object(key);
  if (!v) return fallback;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) return std::strtod(v->get_ref<const std::string&>().c_str(), nullptr);
  return fallback;
}

std::string Settings::getString(const std::string& key, const std::string& fallback) const {
  auto v = object(key);
  if (!v) return fallback;
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_integer()) return std::to_string(v->get<int64_t>());
  // Fractions come out as JSON text, such as "1.5"; booleans take the fallback.
  if (v->is_number()) return v->dump();
  return fallback;
}

void Settings::set(const std::string& key, nlohmann::json value) {
  std::lock_guard lock(state_->mutex);
  state_->stored[key] = std::move(value);
  scheduleWriteLocked(state_);
}

void Settings::remove(const std::string& key) {
  std::lock_guard lock(state_->mutex);
  // No write is scheduled for a key that was not stored. A registered default still answers after
  // the removal.
  if (state_->stored.erase(key) == 0) return;
  scheduleWriteLocked(state_);
}

bool Settings::synchronize() {
  std::lock_guard lock(state_->mutex);
  if (!state_->dirty) return true;
  return state_->writeLocked();
}

const std::filesystem::path& Settings::file() const { return state_->file; }

size_t Settings::fileWriteCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->writes;
}

}  // namespace kst
