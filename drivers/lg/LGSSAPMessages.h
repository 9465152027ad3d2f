// The SSAP requests the LG device sends and the reading of the TV's answers:
// pure functions, no I/O, so that the answer reading is tested and fuzzed
// without a socket.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kst::ssap {

inline constexpr const char* kRegisterId = "2";
inline constexpr const char* kAppListId = "3";
inline constexpr const char* kLaunchId = "4";
inline constexpr const char* kStorePageId = "5";
inline constexpr const char* kCloseId = "6";
inline constexpr const char* kAppId = "tv.kestrov.lantorra";
inline constexpr const char* kStoreAppId = "com.webos.app.discovery";
inline constexpr const char* kInvalidPinText = "Invalid pin code";
// Answers above this, or nested deeper, are not read.
inline constexpr size_t kMaxAnswerBytes = 4u << 20;
inline constexpr size_t kMaxAnswerDepth = 64;

std::vector<std::string> permissions();
// `displayName`: the application's display name.
nlohmann::json manifest(const std::string& displayName);
// The register object; "client-key" only when a key is given.
nlohmann::json registerRequest(const nlohmann::json& manifest,
                               const std::optional<std::string>& clientKey);
// The templates, byte for byte; the PIN is JSON-escaped (digits stay as they are).
std::string setPinRequest(const std::string& pin);
std::string appListRequest();
std::string storePageRequest(const std::string& receiverAppId);
nlohmann::json launchRequest(const std::string& receiverAppId, const nlohmann::json& params);
nlohmann::json closeRequest(const std::string& receiverAppId);
// Serialised without options; none when it cannot be (invalid UTF-8).
std::optional<std::string> toJSon(const nlohmann::json& object, std::string* error = nullptr);

struct Answer {
  std::optional<std::string> id;  // a string id as it is; a number as its decimal text
  std::optional<std::string> type;
  nlohmann::json payload;  // null when absent
  std::optional<std::string> clientKey;
  std::optional<std::string> errorText;  // payload "errorText"
  std::optional<std::string> error;      // top-level "error"
  double deviceOSReleaseVersion = 0;     // hello; 0 when missing or unreadable
  bool hasReturnValueAndSessionId = false;
  std::optional<std::string> sessionId;
};
// None for anything but a JSON object within the bounds.
std::optional<Answer> readAnswer(std::string_view text);
// A number, or a text read as its leading decimal number ("4.10.0" is 4.1); 0 otherwise.
double readVersion(const nlohmann::json& value);
// Whether `text` contains `id`, compared without regard to ASCII case.
bool containsNoCase(std::string_view text, std::string_view id);

}  // namespace kst::ssap
