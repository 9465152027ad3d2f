#include "KSTNDLNA/Control/Kestrovia_DevicesAndMedia.h"
#include "KSTNModel/KSTNRendererAliases.h"
#include "platform/MainQueue.h"

#include <algorithm>
#include <map>

namespace kst {
namespace {

std::mutex gBackendMutex;
std::shared_ptr<Kestrovia_DevicesAndMedia::Backend> gBackend;

}  // namespace

Kestrovia_DevicesAndMedia& Kestrovia_DevicesAndMedia::sharedInstance() {
  static auto* instance = new Kestrovia_DevicesAndMedia;  // lives for the process
  return *instance;
}

void Kestrovia_DevicesAndMedia::setBackend(std::shared_ptr<Backend> backend) {
  std::lock_guard lock(gBackendMutex);
  gBackend = std::move(backend);
}

std::shared_ptr<Kestrovia_DevicesAndMedia::Backend> Kestrovia_DevicesAndMedia::backend() {
  std::lock_guard lock(gBackendMutex);
  return gBackend;
}

int32_t Kestrovia_DevicesAndMedia::transportStateForRendererState(int32_t rendererState) {
  // Renderer states 0 … 5 (playing, paused, stopped, transitioning, no media, buffering).
  return rendererState >= 0 && rendererState <= 5 ? rendererState + 1 : 0;
}

void Kestrovia_DevicesAndMedia::copyState(int32_t rendererState) {
  const int32_t state = transportStateForRendererState(rendererState);
  MainQueue::post([state] { sharedInstance().transportState.set(state); });
}

void Kestrovia_DevicesAndMedia::playMedia(const std::string& url, const DevicePtr& device,
                                          bool fromExtension) {
  sharedInstance().playbackCompleted.set(false);
  if (device) device->setPlaybackURL(url);
  if (auto b = backend()) b->playMedia(url, device, fromExtension);
}

void Kestrovia_DevicesAndMedia::stopMediaOnDevice(const DevicePtr& device) {
  if (auto b = backend()) b->stopMediaOnDevice(device);
}

std::vector<Kestrovia_DevicesAndMedia::DevicePtr>
Kestrovia_DevicesAndMedia::detectedMediaRenderersForAliases(
    const std::vector<std::string>& aliases) {
  auto b = backend();
  if (!b) return {};
  auto rank = [&](const DevicePtr& d) -> size_t {
    const auto alias = d ? d->alias() : std::nullopt;
    if (!alias) return aliases.size();
    return size_t(std::find(aliases.begin(), aliases.end(), *alias) - aliases.begin());
  };
  std::vector<DevicePtr> out;
  std::map<std::string, size_t> byHost;  // host -> index in out
  for (const auto& d : b->knownDevices()) {
    const size_t r = rank(d);
    if (r >= aliases.size()) continue;
    const std::string host = d->host().value_or("");
    auto it = byHost.find(host);
    if (it == byHost.end()) {
      byHost.emplace(host, out.size());
      out.push_back(d);
    } else if (r < rank(out[it->second])) {
      out[it->second] = d;
    }
  }
  return out;
}

bool Kestrovia_DevicesAndMedia::doesSupportCMAF(const DevicePtr& device) {
  if (!device) return false;
  if (device->mrType() == KSTNMediaRendererTypeCast || device->alias() == aliases::kOONCMAFLG)
    return true;
  if (auto b = backend())
    if (auto own = b->receiverAppSupportsCMAF(device)) return *own;
  return false;
}

bool Kestrovia_DevicesAndMedia::isRokuWithLimitedAccess(const DevicePtr& device) {
  auto b = backend();
  return b && device && b->isRokuWithLimitedAccess(device);
}

void Kestrovia_DevicesAndMedia::installRokuPlayerOnDevice(const DevicePtr& device) {
  if (auto b = backend(); b && device) b->installRokuPlayerOnDevice(device);
}

}  // namespace kst
