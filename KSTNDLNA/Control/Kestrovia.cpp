/*
 * Gives the app static calls that each forward to the one KestroviaPrivate instance and keep no
 * state here.
 */
#include "KSTNDLNA/Control/Kestrovia.h"

#include "KSTNDLNA/Control/KestroviaPrivate.h"

namespace kst {
namespace {

// The instance is fetched anew for each call. The first call builds it, which also registers its
// notification observers, and that can happen before any start.
KestroviaPrivate& core() { return KestroviaPrivate::sharedInstance(); }

}  // namespace

void Kestrovia::startWithDelegate(std::weak_ptr<KestroviaDelegate> delegate,
                                  std::shared_ptr<FeatureProtocol> features) {
  core().startWithDelegate(std::move(delegate), std::move(features));
}

void Kestrovia::startWithDocumentRoot(const std::string& documentRoot,
                                      std::weak_ptr<KestroviaDelegate> delegate,
                                      std::shared_ptr<FeatureProtocol> features) {
  core().startWithDocumentRoot(documentRoot, std::move(delegate), std::move(features));
}

void Kestrovia::startWithDelegateAndAppName(std::weak_ptr<KestroviaDelegate> delegate,
                                            const std::string& name,
                                            std::shared_ptr<FeatureProtocol> features) {
  core().startWithDelegateAndAppName(std::move(delegate), name, std::move(features));
}

void Kestrovia::startWithDelegateChromecastAppID(std::weak_ptr<KestroviaDelegate> delegate,
                                                 const std::string& id,
                                                 std::shared_ptr<FeatureProtocol> features) {
  core().startWithDelegateChromecastAppID(std::move(delegate), id, std::move(features));
}

void Kestrovia::startWithDelegateRokuChannelID(std::weak_ptr<KestroviaDelegate> delegate,
                                               const std::string& id,
                                               std::shared_ptr<FeatureProtocol> features) {
  core().startWithDelegateRokuChannelID(std::move(delegate), id, std::move(features));
}

// Asked of the service manager at each call, so the answer can change while the library runs.
std::optional<std::string> Kestrovia::HttpServerURL() { return core().httpServerUrl(); }
int Kestrovia::status() { return core().status(); }
// A strong pointer, so the delegate stays alive while the caller holds it; null when there is
// none.
std::shared_ptr<KestroviaDelegate> Kestrovia::delegate() { return core().delegate(); }
std::shared_ptr<FeatureProtocol> Kestrovia::features() { return core().features(); }
// Reloading goes through the media controller wrapper, while loading below asks the service
// manager for a scan.
void Kestrovia::reloadDevices() { core().reloadDevices(); }
void Kestrovia::loadDevices() { core().loadDevices(); }
void Kestrovia::refreshServices() { core().refreshServices(); }
void Kestrovia::enterBackground() { core().enterBackground(); }
void Kestrovia::setExtension(bool extension) { core().setExtension(extension); }
bool Kestrovia::isExtension() { return core().getExtension(); }
// The UPnP search reads this at each pass, and only in extension mode, where the UUID replaces the
// general targets.
void Kestrovia::setPreferredDeviceUUID(const std::string& uuid) {
  core().setPreferredDeviceUUID(uuid);
}
// Nothing happens unless the features given at start support OON.
void Kestrovia::connectToOONSession(const std::string& sessionID) {
  core().connectToOONSession(sessionID);
}

}  // namespace kst
