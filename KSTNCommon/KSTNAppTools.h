// Utilities of the application side: logging on the application's behalf,
// the application's name and support folder, the system description, and
// free helpers (fit-and-centre, base64 of bytes, host-clock time values).
// Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kst {

struct KSTNRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const KSTNRect&) const = default;
};

// Seconds and microseconds (kept in 0 … 999,999).
struct KSTNTimeValue {
  int64_t seconds = 0;
  int32_t microseconds = 0;
  bool operator==(const KSTNTimeValue&) const = default;
};

// `rect`'s size fitted into `box` keeping its aspect ratio (grown only with
// allowUpscale), centred in the box. A rectangle or box without area gives
// an empty rectangle at the box's centre.
KSTNRect fitAndCenterRect(bool allowUpscale, const KSTNRect& rect, const KSTNRect& box);

// Standard base64 (RFC 4648, "=" padding, no line breaks); none for no bytes.
std::optional<std::string> base64EncodeBytes(const void* bytes, size_t length);

// Host time is CLOCK_MONOTONIC in nanoseconds: the timebase is 1/1.
uint64_t hostTimeToNanoseconds(uint64_t hostTime);
KSTNTimeValue hostTimeToTimeValue(uint64_t hostTime);
// Adds and normalises in place; returns the updated value.
KSTNTimeValue& timeValueAddMicroseconds(KSTNTimeValue& value, int64_t microseconds);
int64_t timeValueDifferenceMicroseconds(const KSTNTimeValue& a, const KSTNTimeValue& b);

class KSTNAppTools {
 public:
  static void log(const std::string& message);
  // The host's bundle name when set and not empty, else "Kestrovia".
  static std::string applicationName();
  static KSTNRect fitAndCenter(const KSTNRect& rect, const KSTNRect& inBox, bool allowUpscale) {
    return fitAndCenterRect(allowUpscale, rect, inBox);
  }
  // The system's name and version in three numbers (AppDelegate::macOSVersion).
  static std::optional<std::string> macOSVersion();
  static std::optional<std::string> systemProfileInfo();
  static std::optional<std::filesystem::path> applicationSupportDirectory();

  // The host application's name, as its bundle would give it (none: no bundle).
  static void setBundleName(std::optional<std::string> name);
  static std::optional<std::string> bundleName();
};

}  // namespace kst
