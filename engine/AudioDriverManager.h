// The keeper of the virtual audio driver: on Linux a PulseAudio null sink
// whose description is "Kestrovia Audio" and whose sink name is one of the
// driver IDs. Sound capture records the sink's monitor while the default
// output is switched to it; the sink played before is remembered by name in
// the user default "originalAudioDevice" and restored afterwards, also at the
// next launch after a crash.
//
// The driver list ("audiodrivers_KSTN.json") comes from the application-support
// folder (cached copy) or the bundled resources, and is refreshed from a
// download server where the build names one (KST_AUDIO_DRIVER_LIST_URL; empty
// by default: the bundled list serves). Callable from any thread; Pulse calls
// block briefly (local socket), downloads run on the worker pool.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "KSTNCommon/WebLinks.h"

namespace kst {

class Settings;
namespace pulse {
class PulseConnection;
}

class AudioDriverManager {
 public:
  // The sink description every driver version carries.
  static constexpr const char* kDriverDeviceName = "Kestrovia Audio";
  static constexpr const char* kLatestDriverUID = "tv.kestrov.audiodriver_v2_3";

  // The build's KST_AUDIO_DRIVER_LIST_URL.
  static const char* const kDefaultDriverListURL;

  struct Options {
    // Empty: no download.
    std::string driverListURL = kDefaultDriverListURL;
    // The page when the list names none (WebLinks); empty: none.
    std::string driverDownloadPageURL = WebLinks::current().audioDriverPage;
    // The running system's version for the drivers' OS bounds; empty: the kernel release.
    std::string systemVersion;
    // Where the user defaults live; null: the standard suite.
    Settings* settings = nullptr;
    // Load the cached list and start a refresh on creation (as the shared instance does).
    bool loadOnInit = true;
  };

  // A capture device: a driver sink and the monitor source that records it.
  struct CaptureDevice {
    std::string uniqueID;  // the sink name
    std::string monitorSource;
  };

  static AudioDriverManager& sharedInstance();
  explicit AudioDriverManager(Options options);
  // Waits for downloads in flight (their completions use this object).
  ~AudioDriverManager();
  AudioDriverManager(const AudioDriverManager&) = delete;
  AudioDriverManager& operator=(const AudioDriverManager&) = delete;

  // Questions about the installed driver.
  bool isAudioDriverInstalled();
  bool isAudioDeviceKestrovDriver(const std::string& sinkName);
  bool isValidAudioDriverInstalled();
  bool isSystemAudioEnabled();
  bool isGeneratingSilentAudioStream();
  bool isInstalledAudioDriverVersion(int major, int minor);
  std::optional<CaptureDevice> currentAVCaptureDevice();
  // True when a sound server answers (a failed connection is logged once per change).
  bool isSoundServerAvailable();

  // The driver list.
  std::optional<nlohmann::json> validDrivers() const;
  std::optional<nlohmann::json> bestDriver() const;
  // The best driver's page when it is an https URL, else the build's page (may be empty).
  std::string supportPageURLBestAudioDriver() const;
  bool isCurrentOSVersionSince(const std::optional<std::string>& version) const;
  bool isCurrentOSVersionBefore(const std::optional<std::string>& version) const;
  // The comparisons themselves, for a given system version.
  static bool isVersion(const std::string& system, const std::optional<std::string>& bound,
                        bool since);

  // Switching the default output.
  bool configureSystemAudioOutputDevice();
  void restoreSystemAudioOutputDevice();
  void changeAudioDriverToPreviousStart();
  // The remembered sink name; empty when nothing is to be restored.
  std::string getPreviousAudioDriverID() const;
  void switchAudioDriver(const std::string& sinkName);

  // List handling.
  void loadAudioDriversListFromCache();
  void updateAudioDriversListFromServer(std::function<void()> done = nullptr);
  void downloadAudioDriversListWithCompletionBlock(
      std::function<void(std::optional<std::string>)> completion);
  bool writeToCacheWithJsonFileData(const std::optional<std::string>& data);
  static std::optional<nlohmann::json> driversListFromJSONData(
      const std::optional<std::string>& data);
  static bool driverlist(const std::optional<nlohmann::json>& list,
                         const std::optional<nlohmann::json>& isEqualTo);
  std::optional<std::filesystem::path> audioDriversListPath() const;
  std::optional<std::filesystem::path> tmpAudioDriversListPath() const;

  std::optional<nlohmann::json> driversList() const;
  void setDriversList(std::optional<nlohmann::json> list);
  // The sink to restore when capture stops (empty: none).
  std::string originalAudioDevice() const;

 private:
  struct SinkSnapshot;
  // The sinks of the server, or none when no server answers.
  std::optional<std::vector<SinkSnapshot>> sinks();
  pulse::PulseConnection* connection();  // under pulseMutex_
  std::vector<std::string> knownDriverIDs() const;
  void raiseVolume(const SinkSnapshot& sink);
  Settings& settings() const;

  const Options options_;
  std::string systemVersion_;

  mutable std::mutex listMutex_;
  std::optional<nlohmann::json> driversList_;

  std::mutex pulseMutex_;
  std::unique_ptr<pulse::PulseConnection> connection_;
  bool lastConnectFailed_ = false;

  mutable std::mutex deviceMutex_;
  std::string originalAudioDevice_;

  std::mutex downloadMutex_;
  std::condition_variable downloadsDone_;
  int downloadsInFlight_ = 0;
};

}  // namespace kst
