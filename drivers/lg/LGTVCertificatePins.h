// Trust on first use for webOS TVs: the SHA-256 of each TV's certificate key,
// one per webOS service UUID, kept in the settings under "LGTVCertificatePins"
// (a digest of a public key is no secret). The LG driver pins the key it
// first meets and hands the pinned one to every later client, which refuses a
// TV whose key changed.
//
// Safe from any thread (the settings store is).
#pragma once

#include <optional>
#include <string>

namespace kst {

class Settings;

class LGTVCertificatePins {
 public:
  static constexpr const char* kSettingsKey = "LGTVCertificatePins";

  enum class Verdict { kUnknown, kMatch, kMismatch };

  explicit LGTVCertificatePins(Settings& settings);

  Verdict check(const std::string& serviceUUID, const std::string& sha256) const;
  std::optional<std::string> pinnedKeySHA256(const std::string& serviceUUID) const;
  void pin(const std::string& serviceUUID, const std::string& sha256);

 private:
  Settings& settings_;
};

}  // namespace kst
