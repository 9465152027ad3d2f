// The messages between the computer and the companion receiver apps, apart
// from any socket: the envelope an app sends, the playback-state codes, the
// decision for the current device, and the commands the drivers send. Pure
// functions; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "KSTNCommon/KSTNLog.h"
#include "drivers/receiverapp/ReceiverAppDevice.h"

namespace kst {

class Settings;

namespace receiverapp {

inline constexpr const char* kPing = "__ping__";
inline constexpr const char* kPong = "__pong__";
inline constexpr const char* kHeartbeat = "heartbeat";
// Bounds of outside input: a larger message closes the connection (1009);
// deeper JSON is not parsed; logged app texts are cut.
inline constexpr size_t kMaxMessageBytes = 64 * 1024;
inline constexpr size_t kMaxJSONDepth = 32;
inline constexpr size_t kMaxLoggedTextBytes = 1024;

// Playback-state codes kept by the Samsung and LG devices.
enum ReceiverAppStatus : int32_t {
  kStatusNone = 0,
  kStatusReady = 1,
  kStatusPlaying = 2,
  kStatusBuffering = 3,
  kStatusPaused = 4,
  kStatusFinished = 5,
  kStatusStopped = 6,
  kStatusError = 7,
};
// The code of a "status" text; none for a text outside the table.
std::optional<int32_t> statusCode(std::string_view status);
// The text of a code; none outside 0-7.
std::optional<std::string> statusName(int32_t code);

// An app's message. A text that is not a JSON object (or nests deeper than
// kMaxJSONDepth) counts as an object without keys; keys of the wrong type count
// as absent.
struct Envelope {
  bool isObject = false;
  std::optional<std::string> uuid, host;
  std::optional<nlohmann::json> message;  // an object
  nlohmann::json inner() const { return message ? *message : nlohmann::json(); }
};
Envelope parseEnvelope(std::string_view text);

// A claimed "uuid" or "host" that is an IPv4/IPv6 literal holds only when the
// message came from that address; any other text holds.
bool claimHolds(const std::string& claim, std::string_view from);
bool isIPLiteral(std::string_view text);

// The current type-5 device as routing sees it.
struct CurrentDevice {
  std::optional<std::string> uuid, host, alternateHost;
  std::optional<ReceiverAppFamily> family;  // none: not a receiver-app device
};
enum class CurrentRoute {
  kDeliver,           // matched, "message" present
  kNoContent,         // matched, no "message"
  kLearnAndDeliver,   // LG: "uuid" becomes the alternate host, then delivered
  kDeliverAlternate,  // LG: from the alternate host
  kLogOnly,           // not matched
};
CurrentRoute routeToCurrent(const Envelope& envelope, const CurrentDevice& device,
                            std::string_view from);

// ---- commands ----
nlohmann::json instruction(const char* name);  // {"instruction": name}
nlohmann::json playCommand();
nlohmann::json stopCommand();
// The pause operation toggles: after "paused" it resumes.
nlohmann::json pauseCommand(int32_t playbackState);
// Whole seconds, toward zero; a NaN or negative position is 0.
nlohmann::json seekCommand(double positionSec);
// Adds "instruction": "UPDATE" to the app information.
nlohmann::json updateCommand(nlohmann::json appInformation);
nlohmann::json fireTVPlayCommand(const std::string& uri);

// The streaming server's CMAF route: base URL + "/spiegel" (+ "?chunked=true").
std::string spiegelURL(const std::string& httpServerURL, bool chunked);
// Samsung LOAD. The screen (the live stream's URL, or our server's live route
// serving it; with no server URL, a live route carrying a context ID) for an
// app that plays CMAF goes to the chunked CMAF route (the URL stays when the
// server has no URL); a file or playlist stays as it is, whatever its name.
nlohmann::json samsungLoadCommand(const std::string& url, bool appIsCMAF,
                                  const std::optional<std::string>& httpServerURL,
                                  const std::optional<nlohmann::json>& orientation,
                                  const std::optional<nlohmann::json>& aspectRatio);
// LG LOAD; no URL counts as the screen, as Samsung's LOAD tells it.
nlohmann::json lgLoadCommand(const std::optional<std::string>& url, bool takesCMAF,
                             const std::optional<std::string>& httpServerURL);

// App information from the user defaults, per sender.
nlohmann::json samsungAppInformation(const Settings& defaults);
// "deviceType", "orientation" (as stored) and "ABTestScenario" (0 when unset):
// the LG device before LOAD and the server for a current Fire TV device.
nlohmann::json appInformationWithScenario(const Settings& defaults);

// Compact JSON; none (logged "Got an error: %@") when it cannot be serialised.
std::optional<std::string> serialise(const nlohmann::json& command, const LogSender& sender);

// An app's text cut for a log line.
std::string forLog(std::string_view text);

}  // namespace receiverapp
}  // namespace kst
