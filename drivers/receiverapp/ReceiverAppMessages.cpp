/*
 * Turns the text of a receiver app into an Envelope, decides what the current device does with it,
 * and builds the JSON commands that go back. Incoming text goes through parseEnvelope, whose
 * result routeToCurrent weighs against the sender's address. Outgoing commands stay JSON values
 * until serialise makes text of them. The two LOAD builders share isScreen to tell the mirrored
 * screen from a file. No state is kept between calls, and malformed app text ends in absent fields
 * rather than an exception.
 */
#include "drivers/receiverapp/ReceiverAppMessages.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include "KSTNCommon/KSTNStringUtils.h"
#include "KSTNDLNA/Server/LiveStream.h"
#include "platform/JsonDepth.h"
#include "platform/Settings.h"

namespace kst::receiverapp {
namespace {

// The index is the code, so the order must match ReceiverAppStatus: "paused" at index 4 is
// kStatusPaused. A name inserted in the middle would shift the codes after it.
constexpr std::array<const char*, 8> kStatusNames = {"none",   "ready",    "playing", "buffering",
                                                     "paused", "finished", "stopped", "error"};

std::optional<std::string> stringAt(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  // The type is tested first because get<std::string>() throws on any other type; {"uuid": 5} thus
  // reads as no uuid.
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// A path of one of the live routes carrying a context ID ("/mirror/<id>",
// "/mirror/ws/<id>"): lower-case letters and digits only.
bool isLiveRouteWithID(std::string_view path) {
  // The WebSocket route comes first: the first route that fits decides, and "ws/<id>" taken as the
  // ID of the shorter route would fail on its slash.
  for (const std::string_view route : {LiveStream::kWebSocketRoute, LiveStream::kTSRoute}) {
    if (!hasPrefix(path, route) || path.size() == route.size()) continue;
    for (const char c : path.substr(route.size()))
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
  }
  return false;
}

// The screen as a TV's app is handed it: the live stream's own URL, or a live
// route on our own host (the library's server or a session's, on any port;
// with no server known, a live route carrying a context ID on any host). A file or
// playlist is never the screen, whatever its name holds.
bool isScreen(const std::string& url, const std::optional<std::string>& httpServerURL) {
  if (LiveStream::isLiveStream(url)) return true;
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return false;
  const std::string_view path = parsed->encoded_path();
  // With no server there is no host to compare, so the path alone must prove itself by its ID.
  if (!httpServerURL) return isLiveRouteWithID(path);
  const auto server = boost::urls::parse_uri(*httpServerURL);
  // Only the hosts are compared, which lets any port through; a server URL that does not parse
  // matches nothing.
  if (!server || server->host_address() != parsed->host_address()) return false;
  // What our servers would answer with the live stream.
  return LiveStream::isTSRequest(path) || LiveStream::isWebSocketRequest(path);
}

}  // namespace

std::optional<int32_t> statusCode(std::string_view status) {
  for (size_t i = 0; i < kStatusNames.size(); ++i)
    if (status == kStatusNames[i]) return static_cast<int32_t>(i);
  return std::nullopt;
}

std::optional<std::string> statusName(int32_t code) {
  // The range is tested while the code is still signed; a negative one cast to size_t would become
  // a huge index.
  if (code < 0 || code >= static_cast<int32_t>(kStatusNames.size())) return std::nullopt;
  return kStatusNames[static_cast<size_t>(code)];
}

Envelope parseEnvelope(std::string_view text) {
  Envelope envelope;
  // Both bounds are tested on the raw text, before the parser spends memory or stack on it.
  if (text.size() > kMaxMessageBytes || !jsonDepthWithin(text, kMaxJSONDepth)) return envelope;
  // With exceptions off, a syntax error gives a discarded value, which is_object() turns away like
  // an array or a number.
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return envelope;
  envelope.isObject = true;
  envelope.uuid = stringAt(json, "uuid");
  envelope.host = stringAt(json, "host");
  // A "message" of another type stays absent, so a matched device gets kNoContent for it.
  if (auto it = json.find("message"); it != json.end() && it->is_object()) envelope.message = *it;
  return envelope;
}

bool isIPLiteral(std::string_view text) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(text), ec);
  return !ec;
}

bool claimHolds(const std::string& claim, std::string_view from) {
  boost::system::error_code ec;
  const auto claimed = boost::asio::ip::make_address(claim, ec);
  if (ec) return true;
  const auto sender = boost::asio::ip::make_address(std::string(from), ec);
  // Parsed addresses are compared, not texts, so two spellings of one IPv6 address agree. A sender
  // that does not parse fails an address claim.
  return !ec && claimed == sender;
}

CurrentRoute routeToCurrent(const Envelope& envelope, const CurrentDevice& device,
                            std::string_view from) {
  const auto& uuid = envelope.uuid;
  const bool claimed = uuid && claimHolds(*uuid, from);
  // The uuid is known to be present here, so a device field that is absent cannot match it. The
  // envelope's host plays no part in routing.
  if (claimed && (uuid == device.uuid || uuid == device.host))
    return envelope.message ? CurrentRoute::kDeliver : CurrentRoute::kNoContent;
  if (device.family == ReceiverAppFamily::kLG && claimed) {
    const auto inner = envelope.inner();
    // Without a message inner() is null, and is_object() stops the test before any key is looked
    // up.
    const bool init = inner.is_object() && stringAt(inner, "status") == "none" &&
                      stringAt(inner, "msg") == "init";
    // Learning happens only while no alternate host is set; a later "init" from another uuid falls
    // through to kLogOnly. Nothing is stored here, so the caller has to keep the uuid as the
    // alternate host.
    if (!device.alternateHost && init) return CurrentRoute::kLearnAndDeliver;
    if (device.alternateHost == uuid) return CurrentRoute::kDeliverAlternate;
  }
  return CurrentRoute::kLogOnly;
}

nlohmann::json instruction(const char* name) { return {{"instruction", name}}; }
nlohmann::json playCommand() { return instruction("PLAY"); }
nlohmann::json stopCommand() { return instruction("STOP"); }

nlohmann::json pauseCommand(int32_t playbackState) {
  return instruction(playbackState == kStatusPaused ? "PLAY" : "PAUSE");
}

nlohmann::json seekCommand(double positionSec) {
  int64_t seconds = 0;
  // NaN fails this comparison too and stays at 0. Otherwise 12.9 gives 12, and 1e12 is cut to
  // 2147483647.
  if (positionSec > 0) {
    // Past int64 the cast is undefined; no media is that long.
    constexpr double kMax = static_cast<double>(std::numeric_limits<int32_t>::max());
    seconds = static_cast<int64_t>(std::trunc(std::min(positionSec, kMax)));
  }
  return {{"instruction", "SEEK"}, {"position", seconds}};
}

nlohmann::json updateCommand(nlohmann::json appInformation) {
  // Setting a string key on an array or a number would throw, so anything but an object is
  // replaced by an empty one.
  if (!appInformation.is_object()) appInformation = nlohmann::json::object();
  appInformation["instruction"] = "UPDATE";
  return appInformation;
}

nlohmann::json fireTVPlayCommand(const std::string& uri) {
  return {{"command", "PLAY"}, {"uri", uri}};
}

std::string spiegelURL(const std::string& httpServerURL, bool chunked) {
  return LiveStream::cmafURL(httpServerURL, "", chunked);
}

nlohmann::json samsungLoadCommand(const std::string& url, bool appIsCMAF,
                                  const std::optional<std::string>& httpServerURL,
                                  const std::optional<nlohmann::json>& orientation,
                                  const std::optional<nlohmann::json>& aspectRatio) {
  std::string loadURL = url;
  if (appIsCMAF && httpServerURL && isScreen(url, httpServerURL))
    loadURL = spiegelURL(*httpServerURL, true);
  nlohmann::json command = {{"instruction", "LOAD"},
                            {"url", loadURL},
                            {"type", contains(url, "m3u8") ? "application/vnd.apple.mpegurl"
                                                           : "video/vnd.dlna.mpeg-tts"}};
  // The two values travel together: if either is missing, neither is sent.
  if (orientation && aspectRatio) {
    command["orientation"] = *orientation;
    command["aspectRatio"] = *aspectRatio;
  }
  return command;
}

nlohmann::json lgLoadCommand(const std::optional<std::string>& url, bool takesCMAF,
                             const std::optional<std::string>& httpServerURL) {
  nlohmann::json command = {{"instruction", "LOAD"}};
  // The test for an absent URL must stay first, since it guards the dereference.
  const bool mirroring = !url || isScreen(*url, httpServerURL);
  // The CMAF route replaces the URL that was passed in. Without CMAF or a server, the screen keeps
  // its own URL with type "TS", or has no "url" key if none was given.
  if (mirroring && takesCMAF && httpServerURL) {
    command["url"] = spiegelURL(*httpServerURL, false);
    command["type"] = "video/mp4";
    return command;
  }
  if (url) command["url"] = *url;
  command["type"] = mirroring ? "TS" : "file";
  return command;
}

nlohmann::json samsungAppInformation(const Settings& defaults) {
  nlohmann::json information = nlohmann::json::object();
  // A key with no stored object is left out rather than sent as null.
  for (const char* key : {"deviceType", "orientation", "aspectRatio"})
    if (auto value = defaults.object(key)) information[key] = *value;
  return information;
}

nlohmann::json appInformationWithScenario(const Settings& defaults) {
  nlohmann::json information = nlohmann::json::object();
  for (const char* key : {"deviceType", "orientation"})
    if (auto value = defaults.object(key)) information[key] = *value;
  information["ABTestScenario"] = defaults.getInt("ABTestScenario", 0);
  return information;
}

std::optional<std::string> serialise(const nlohmann::json& command, const LogSender& sender) {
  try {
    // dump() throws on a string that is not valid UTF-8, which a URL or a stored setting could
    // bring in.
    return command.dump();
  } catch (const nlohmann::json::exception& e) {
    KSTNLog(sender, std::string("Got an error: ") + e.what());
    return std::nullopt;
  }
}

std::string forLog(std::string_view text) {
  // The bound counts bytes and leaves out the ellipsis, so a cut text is slightly longer than
  // kMaxLoggedTextBytes.
  if (text.size() <= kMaxLoggedTextBytes) return std::string(text);
  return std::string(text.substr(0, kMaxLoggedTextBytes)) + "…";
}

}  // namespace kst::receiverapp
