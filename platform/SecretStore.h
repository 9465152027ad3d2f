// Secrets (pairing and client keys) by name: in the Secret Service through
// libsecret when one answers on the session bus, else in a JSON file of mode
// 0600 in a folder of mode 0700 (the data folder's "Secrets/secrets.json"), written
// atomically. Values are never logged.
//
// Safe from any thread; calls may wait on the session bus, so keep them off
// paths where a short stall matters.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace kst {

class SecretStore {
 public:
  // The schema of our items; each carries the attribute "key" = the name.
  static constexpr const char* kSchemaName = "tv.kestrov.Kestrovia.Secret";
  static constexpr const char* kFallbackFolderName = "Secrets";
  static constexpr const char* kFallbackFileName = "secrets.json";

  // The process's store (its fallback below paths::libraryDirectory()).
  static SecretStore& standard();

  // `trySecretService` false: only the file (tests of the fallback).
  explicit SecretStore(std::filesystem::path fallbackFile, bool trySecretService = true);

  std::optional<std::string> get(const std::string& name);
  bool set(const std::string& name, const std::string& value);
  bool remove(const std::string& name);

  const std::filesystem::path& fallbackFile() const { return fallbackFile_; }

 private:
  bool secretServiceWanted() const;
  std::optional<std::string> fileGet(const std::string& name);
  bool fileSet(const std::string& name, const std::optional<std::string>& value);

  const std::filesystem::path fallbackFile_;
  const bool trySecretService_;
  std::mutex mutex_;  // the fallback file
};

}  // namespace kst
