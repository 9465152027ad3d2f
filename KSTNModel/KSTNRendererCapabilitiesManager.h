// The renderer capability database: which renderer families the system
// drives, their quirks, and the patterns that map a discovered device to its
// family (its alias).
//
// The list comes, in this order, from the stored resource "RendererCapabilities",
// the cache ("capabilities.plist" in the capability cache folder), an
// application list among the bundled resources ("capabilities.plist"), the
// built-in list (the bundled resource "StandardCapabilities.plist"), and a
// download whose URL is the setting "KSTNCapabilitiesListURL" (the build's
// KST_CAPABILITIES_LIST_URL by default; empty: no download).
//
// Threads: lookups come from the main queue, the HTTP server's connections and
// the UPnP workers; the download completes on a worker thread and applies its
// list there. Applying swaps every table at once under a lock, so a lookup sees
// the old or the new tables, never a mix. The per-family objects handed out
// are immutable and stay valid after a newer list replaced them.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "KSTNModel/KSTNRendererAliases.h"
#include "KSTNModel/KSTNRendererCapabilityList.h"
#include "KSTNModel/KSTNRendererDevice.h"
#include "KSTNModel/KSTNRendererResponseTimeouts.h"
#include "KSTNModel/KSTNRendererSequences.h"
#include "KSTNModel/KSTNRendererWorkarounds.h"

namespace kst {

class KSTNRendererCapabilitiesManager
    : public std::enable_shared_from_this<KSTNRendererCapabilitiesManager> {
 public:
  static constexpr const char* kDownloadURLKey = "KSTNCapabilitiesListURL";
  // The build's KST_CAPABILITIES_LIST_URL: empty (no download, the bundled
  // list serves) unless the maker hosts the list; it decides which TVs we drive.
  static const char* const kDefaultDownloadURL;
  static constexpr const char* kStoredResourceName = "RendererCapabilities";
  static constexpr const char* kBuiltInResourceName = "StandardCapabilities";
  static constexpr const char* kApplicationListName = "capabilities";
  static constexpr const char* kLocalSettingsSwitch = "KSTNLocalUPnPSettings";
  // A capability list is some tens of kilobytes; refuse anything far larger.
  static constexpr size_t kMaxDownloadBytes = 4u << 20;

  using PatternTable =
      std::vector<std::pair<std::string, std::string>>;  // pattern -> alias, in key order
  using ManufacturerPatternTable =
      std::vector<std::pair<std::string, std::map<std::string, std::string>>>;

  // The process's database, made on first use.
  static KSTNRendererCapabilitiesManager& defaultManager();

  // Applies the stored resource "RendererCapabilities" when there is one. The
  // process uses defaultManager(); tests make their own with make_shared.
  KSTNRendererCapabilitiesManager();
  KSTNRendererCapabilitiesManager(const KSTNRendererCapabilitiesManager&) = delete;
  KSTNRendererCapabilitiesManager& operator=(const KSTNRendererCapabilitiesManager&) = delete;

  // ---- loading and refreshing ----
  // Loads the cached, application or built-in list, starts the download, then
  // applies what was loaded; false (logged) when nothing could be loaded.
  bool setDefaultDevicesList();
  bool setDevicesListFromData(std::string_view data);
  bool setDevicesListFromPropertyList(const nlohmann::json& list);
  // A list handed over as base64 text; ignored with the switch
  // "KSTNLocalUPnPSettings". Either way the registry is asked, on the main
  // queue, to offer its unsupported devices again.
  void loadDeviceCapabilities(std::string_view base64Text);
  // The registry (above this library) installs what `loadDeviceCapabilities` asks it to do.
  void setRecheckUnsupportedDevicesHandler(std::function<void()> handler);

  // The built-in list as XML property-list text; empty when the resource is missing.
  static std::string standardCapabilities();

  void loadCapabilitiesPList();
  bool loadCapabilitiesPListFromPath(const std::filesystem::path& path);
  bool parsePlistWithData(std::string_view data);
  bool writeToCachePList(const std::optional<nlohmann::json>& list);
  std::optional<std::filesystem::path> copyInternalCapabilitiesPList();
  bool isDownloadedCapPlistNew(const nlohmann::json& downloaded);
  // Starts the download on a worker thread; `done` (optional, for tests) runs
  // there once the answer has been handled, with whether it was applied.
  void updateCapabilitiesPList(std::function<void(bool applied)> done = nullptr) {
    downloadCapabilitiesPList(std::move(done));
  }
  void downloadCapabilitiesPList(std::function<void(bool applied)> done = nullptr);

  static std::filesystem::path libraryPath();
  static std::filesystem::path libAppSupportPath();
  static std::filesystem::path capListPath();
  static std::filesystem::path tmpCapListPath();

  // ---- per-device answers: keyed by model name, then by the resolved alias ----
  std::shared_ptr<const KSTNRendererCapabilityList> getCapabilitiesForDevice(
      KSTNRendererDevice& device);
  std::shared_ptr<const KSTNRendererSequences> getSequencesForDevice(KSTNRendererDevice& device);
  std::shared_ptr<const KSTNRendererWorkarounds> getWorkaroundsForDevice(
      KSTNRendererDevice& device);
  std::shared_ptr<const KSTNRendererResponseTimeouts> getResponseTimeoutsForDevice(
      KSTNRendererDevice& device);
  std::optional<nlohmann::json> keyValueSettingsForDevice(KSTNRendererDevice& device);

  // The path with the family's extension appended ("photo.png" -> "photo.png.jpg").
  std::string mappedPath(const std::string& path, KSTNRendererDevice& device);
  std::string mappedContentType(const std::string& contentType, KSTNRendererDevice& device);
  bool isContentTypeMapped(const std::string& contentType, KSTNRendererDevice& device);
  // Only for "SharpTV": writes both slots (features none for an unknown
  // type); for every other family both keep what they held.
  void getContentType(std::optional<std::string>& contentType,
                      std::optional<std::string>& contentFeatures,
                      const std::string& forContentType, KSTNRendererDevice& device);

  // ---- alias resolution ----
  // The device's family. Fixed rules on its description fields store their
  // alias in the device as they match; the pattern tables only answer.
  std::optional<std::string> aliasForRendererDevice(KSTNRendererDevice& device) {
    return _aliasForRendererDevice(device);
  }
  std::optional<std::string> _aliasForRendererDevice(KSTNRendererDevice& device);
  // Resolves and stores the alias; false when there is none or the filter lacks it.
  bool isMediaRendererSupported(KSTNRendererDevice& device);
  // The model name the pattern tables are matched against.
  std::optional<std::string> modelNameForRendererDevice(const KSTNRendererDevice& device) const;
  static std::vector<std::string> validAliasses() { return {std::string(aliases::kRoku)}; }
  void setSupportedAliases(std::vector<std::string> aliases);
  std::vector<std::string> supportedAliases() const;
  bool isMediaRendererSupportLimited() const;
  // The registry's line for a device it refuses, also sent to the remote log
  // collector as "UNSUPPORTED_DEVICE".
  static void reportUnsupportedMediaRenderer(const KSTNRendererDevice& device);

  // ---- the current tables ----
  PatternTable aliases() const;
  ManufacturerPatternTable aliasesByManufacturer() const;
  nlohmann::json sequenceDescriptions() const;
  // The list most recently loaded from a file or text.
  std::optional<nlohmann::json> plistDict() const;

 private:
  struct Tables;
  std::shared_ptr<const Tables> tables() const;
  std::optional<std::string> resolvedAlias(KSTNRendererDevice& device);
  // The pattern tables' alias for a normalised model name, from one set of tables.
  std::optional<std::string> aliasFromPatterns(
      const std::string& model, const std::optional<std::string>& manufacturer) const;
  template <class T>
  std::shared_ptr<const T> lookup(
      const std::map<std::string, std::shared_ptr<const T>> Tables::*table,
      KSTNRendererDevice& device);
  void setPlistDict(std::optional<nlohmann::json> list);
  // A list's root dictionary; none (logged) for anything else.
  std::optional<nlohmann::json> parseList(std::string_view data) const;
  void handleDownload(const std::string& body, const std::string& error,
                      const std::function<void(bool)>& done);

  mutable std::mutex mutex_;  // guards the fields below
  std::shared_ptr<const Tables> tables_;
  std::vector<std::string> supportedAliases_;
  std::optional<nlohmann::json> plistDict_;
  std::function<void()> recheckUnsupportedDevices_;

  // Serialises the steps on the cache files between the main queue and the download.
  std::recursive_mutex fileMutex_;
};

}  // namespace kst
