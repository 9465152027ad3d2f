// What the code does differently for each TV family, one row per alias: the
// one place a family's rules are written. Control/, the engine and the app
// (QML through its models) read these rows, never an alias literal; an alias
// no row names gets the defaults (an ordinary DLNA renderer).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "KSTNModel/KSTNRendererAliases.h"

namespace kst::family {

// When the file player offers play/pause.
enum class Pausing : uint8_t {
  kAlways,
  kNever,        // the TV takes no pause: its remote stops the file
  kWhenStopped,  // only to start again; no pause while it plays
};

// Which file containers the TV's own player opens, so no remux is needed.
enum class Containers : uint8_t {
  kMP4,      // MP4 only
  kSamsung,  // MP4 and the common containers
  kLG,       // the common containers and DivX, RMVB, TP
};

// The families' driver keys (KSTNFamilyDrivers registers one driver per key).
namespace keys {
inline constexpr std::string_view kCast = "cast";
inline constexpr std::string_view kSamsung = "samsung";
inline constexpr std::string_view kLG = "lg";
inline constexpr std::string_view kRoku = "roku";
inline constexpr std::string_view kFireTV = "firetv";
inline constexpr std::string_view kRelay = "relay";
}  // namespace keys

struct Traits {
  std::string_view alias = {};
  // The maker's page for a TV we find but do not drive; empty: none.
  std::string_view brandPage = {};
  // The family whose driver plays a TV of this alias through its own protocol,
  // whatever its renderer type; empty: the type decides (driverKey).
  std::string_view driver = {};
  Pausing pausing = Pausing::kAlways;
  // The seek bar works while a file plays or is paused.
  bool seekBar = true;
  // A seek is sent to the TV (some show a bar yet ignore a seek).
  bool seeks = true;
  // While a file plays the user is told to stop it with the TV's remote.
  bool stopsByRemote = false;
  Containers containers = Containers::kMP4;
  // A second face of the TV (its Cast receiver) shares the host and goes with it.
  bool twin = false;
  // A Stopped report means the TV restarts its player: the panel may close again.
  bool restartsPlayer = false;
  // The live stream starts fresh for each connection the TV opens.
  bool freshStreamPerConnection = false;
  // The live stream's first action is sent at once, not after the usual delay.
  bool liveAtOnce = false;
  // A file always goes SetURI then Play, whatever the sequence tables say.
  bool setURIThenPlay = false;
  // A Cast receiver: after a stop it needs a moment before the next file.
  bool castReceiver = false;
  // Its own player takes HLS as it is: neither proxied nor rewritten.
  bool ownHLSPlayer = false;
};

// The row of `alias`; the defaults for an alias no row names, or none.
const Traits& of(std::string_view alias);
const Traits& of(const std::optional<std::string>& alias);
inline const Traits& of(const std::string& alias) { return of(std::string_view(alias)); }
inline const Traits& of(const char* alias) { return of(std::string_view(alias)); }

// The key of the driver that plays a device of this alias and renderer type
// (KSTNMediaRendererType); empty for a plain UPnP renderer.
std::string_view driverKey(const std::optional<std::string>& alias, int32_t mrType);

// Every row, for the tests and the brand-page lookup.
std::span<const Traits> all();

// Aliases of the families the streaming server proxies (matched as a part of
// the alias in any case, so a relay alias such as "OONSamsung" counts).
bool needsProxyByName(std::string_view alias);

}  // namespace kst::family
