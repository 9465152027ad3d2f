/*
 * Controls media playback on a receiver by JSON messages and keeps the latest state it reports.
 * Commands take a request id, build a message and send it either on the channel's own namespace
 * through send, or through the device manager with a namespace and ids of their choice. Incoming
 * messages go to didReceiveTextMessage, which updates the cached media information and status,
 * then tells the delegate. mutex_ guards the cached values and the pending requests; it is
 * released before the delegate is called and before methods that lock it again.
 */
#include "KSTNDLNA/Tessacast/OCMediaControlChannel.h"

#include <cmath>

#include "KSTNDLNA/Tessacast/OCCastFraming.h"
#include "KSTNDLNA/Tessacast/OCDeviceManager.h"

namespace kst {

using cast::BoolValue;
using cast::DoubleValue;
using cast::IntegerValue;
using cast::Member;
using nlohmann::json;

namespace {

// The comparison is exact and case-sensitive. A missing value, one that is not a string and an
// unlisted word give Unknown.
int64_t playerStateFrom(const json* value) {
  if (!value || !value->is_string()) return kOCMediaPlayerStateUnknown;
  const auto& s = value->get_ref<const std::string&>();
  if (s == "IDLE") return kOCMediaPlayerStateIdle;
  if (s == "PLAYING") return kOCMediaPlayerStatePlaying;
  if (s == "PAUSED") return kOCMediaPlayerStatePaused;
  if (s == "BUFFERING") return kOCMediaPlayerStateBuffering;
  return kOCMediaPlayerStateUnknown;
}

// The idle reason only means something while the player is IDLE.
int64_t idleReasonFrom(const json* value) {
  if (!value || !value->is_string()) return kOCMediaPlayerIdleReasonNone;
  const auto& s = value->get_ref<const std::string&>();
  if (s == "FINISHED") return kOCMediaPlayerIdleReasonFinished;
  if (s == "CANCELLED") return kOCMediaPlayerIdleReasonCancelled;
  if (s == "INTERRUPTED") return kOCMediaPlayerIdleReasonInterrupted;
  if (s == "ERROR") return kOCMediaPlayerIdleReasonError;
  return kOCMediaPlayerIdleReasonNone;
}

// An empty result means missing or not a string, which lets the caller keep its old value. An
// empty string counts as present.
std::optional<std::string> textOf(const json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace

OCMediaControlChannel::OCMediaControlChannel() : OCCastChannel(cast::kMediaNamespace) {}

void OCMediaControlChannel::setDelegate(std::weak_ptr<OCMediaControlChannelDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<OCMediaControlChannelDelegate> OCMediaControlChannel::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

// Parses the message, merges its media part into the cached fields, builds a new status, and
// notifies the delegate after unlocking. For messages from the connection this runs on the
// manager's strand, while the getters may be called from other threads.
void OCMediaControlChannel::didReceiveTextMessage(const std::string& message) {
  const auto parsed = cast::ParseJsonObject(message);
  // Text that does not parse to an object, or an empty object, leaves the cached status as it was.
  if (!parsed || parsed->empty()) return;
  const json* root = &*parsed;
  const int64_t requestId = IntegerValue(Member(root, "requestId"));
  const json* type = Member(root, "type");
  const bool isStatus = type && type->is_string() && *type == "MEDIA_STATUS";
  const bool isFailed = type && type->is_string() && *type == "LOAD_FAILED";

  // Any message of the namespace replaces the status, built from the first
  // "status" entry; whatever is absent reads 0, NO or none.
  const json* statuses = Member(root, "status");
  const json* entry =
      statuses && statuses->is_array() && !statuses->empty() ? &(*statuses)[0] : nullptr;
  // entry and media are null when the message has no such part; the lookups below are given these
  // null pointers as they are.
  const json* media = Member(entry, "media");

  std::shared_ptr<const OCMediaStatus> status;
  std::optional<std::string> pendingType;
  {
    std::lock_guard lock(mutex_);
    // The media fields are merged, not reset: what is absent keeps its last value, and a stream
    // type or duration of 0 counts as absent. After a duration of 120.5, a status without media
    // still leaves 120.5. The status fields further down start afresh with each message.
    if (auto id = textOf(Member(media, "contentId"))) contentID_ = std::move(id);
    if (const auto st = IntegerValue(Member(media, "streamType")); st != 0)
      streamType_ = static_cast<int32_t>(st);
    if (auto ct = textOf(Member(media, "contentType"))) contentType_ = std::move(ct);
    if (const json* m = Member(media, "metadata")) metadata_ = *m;
    if (const json* d = Member(media, "duration"); d && !d->is_null() && DoubleValue(d) != 0)
      streamDuration_ = DoubleValue(d);

    // A new object is made for each message instead of changing the old one, so a pointer handed
    // out earlier keeps the values it had.
    mediaInformation_ = std::make_shared<OCMediaInformation>(
        contentID_, streamType_, contentType_, metadata_, streamDuration_, customData_);

    OCMediaStatus::Fields fields;
    fields.streamPosition = static_cast<float>(DoubleValue(Member(entry, "currentTime")));
    fields.playbackRate = static_cast<float>(DoubleValue(Member(entry, "playbackRate")));
    fields.playerState = playerStateFrom(Member(entry, "playerState"));
    if (fields.playerState == kOCMediaPlayerStateIdle)
      fields.idleReason = idleReasonFrom(Member(entry, "idleReason"));
    const json* volume = Member(entry, "volume");
    // The level is kept as a whole number, as receivers' callers have always read it.
    const double level = std::trunc(DoubleValue(Member(volume, "level")));
    // After the truncation 0.75 has become 0 and 1.0 is still 1. A value that is not finite is
    // stored as 0.
    fields.volume = std::isfinite(level) ? static_cast<float>(level) : 0.0f;
    fields.isMuted = BoolValue(Member(volume, "muted"));
    // Later commands send this id as their mediaSessionId, by way of currentSessionID.
    const auto sessionID = static_cast<int32_t>(IntegerValue(Member(entry, "mediaSessionId")));
    mediaStatus_ = std::make_shared<OCMediaStatus>(sessionID, mediaInformation_, fields);
    status = mediaStatus_;

    const json* position = Member(entry, "currentTime");
    // An explicit null keeps the previous position, while a missing currentTime sets it to 0.
    if (!(position && position->is_null())) currentStreamPosition_ = DoubleValue(position);
    supportedMediaCommands_ =
        static_cast<int32_t>(IntegerValue(Member(entry, "supportedMediaCommands")));

    // Entries stay: a second answer to the same LOAD reports it again.
    auto pending = pendingRequests_.find(requestId);
    // Copied out so that it can be used after the lock is released.
    if (pending != pendingRequests_.end()) pendingType = pending->second;
  }

  // The lock has ended here, because a delegate is likely to call getters such as mediaStatus(),
  // which take the same mutex.
  auto d = delegate();
  if (!d) return;
  // An empty pendingType compares unequal to "LOAD", so a status for an unknown request skips the
  // load report. For a LOAD, the delegate hears the session id first, then the status update, then
  // the completed request.
  if (isStatus && pendingType == "LOAD") {
    d->mediaControlChannel(*this, status->mediaSessionID());
  } else if (isFailed && pendingType == "LOAD") {
    d->mediaControlChannel(*this, Error{kLoadFailedDomain, -1, "Failed to load media"});
  }
  // Messages of other types have replaced the cached status as well, but are not announced as an
  // update.
  if (isStatus) {
    d->mediaControlChannelDidUpdateStatus(*this);
    d->mediaControlChannelRequestDidCompleteWithID(*this, requestId);
  }
}

// Gives 0 while there is no status. It locks mutex_, so it must not be called with that mutex
// held.
int64_t OCMediaControlChannel::currentSessionID() const {
  auto status = mediaStatus();
  return status ? status->mediaSessionID() : 0;
}

// A message that WriteJson cannot turn into text is dropped silently; the command that built it
// still returns its id.
void OCMediaControlChannel::send(const json& message) {
  if (auto text = cast::WriteJson(message)) sendTextMessage(*text);
}

// Needed where the namespace or the ids differ from what the channel's own send uses. Without a
// manager, as after removeChannel, the message is dropped.
void OCMediaControlChannel::sendThroughConnection(const json& message, const std::string& ns,
                                                  const std::string& sourceId,
                                                  const std::string& destinationId) {
  auto manager = deviceManager();
  if (!manager) return;
  if (auto text = cast::WriteJson(message))
    manager->sendTextMessage(*text, ns, sourceId, destinationId);
}

// Absent texts become empty strings and null custom data an empty object, so the members are
// present with a fixed type. metadata goes out as an empty object whatever media holds.
json OCMediaControlChannel::dictionaryFromMediaInformation(const OCMediaInformation& media) {
  return json{{"contentId", media.contentID().value_or("")},
              {"streamType", media.streamType()},
              {"contentType", media.contentType().value_or("")},
              {"metadata", json::object()},
              {"streamDuration", media.streamDuration()},
              {"customData", media.customData().is_null() ? json::object() : media.customData()}};
}

int64_t OCMediaControlChannel::loadMedia(const std::shared_ptr<const OCMediaInformation>& media,
                                         bool autoplay, double playPosition, const json&) {
  if (guarded() || !media) return kRefused;
  const int64_t id = generateRequestID();
  // Registered before sending: the answer arrives on another thread and could otherwise come
  // before the entry exists, and the load would not be reported.
  addPendingRequest("LOAD", id);
  send({{"type", "LOAD"},
        {"media", dictionaryFromMediaInformation(*media)},
        {"autoplay", autoplay},
        {"currentTime", playPosition},
        {"requestId", id}});
  return id;
}

// Shared by pause, stop, play and seek. If the two ids drawn are 7 and 8, the caller gets 7 and
// the message carries 8, so a reply that repeats its request id reports 8 to the delegate.
int64_t OCMediaControlChannel::twoIdCommand(const char* type, bool throughConnection,
                                            std::optional<double> position) {
  if (guarded()) return kRefused;
  // The first id answers the caller, the second travels.
  const int64_t answer = generateRequestID();
  const int64_t sent = generateRequestID();
  json message{{"type", type}, {"mediaSessionId", currentSessionID()}, {"requestId", sent}};
  // Given for SEEK alone; the other commands carry no currentTime.
  if (position) message["currentTime"] = *position;
  if (throughConnection)
    sendThroughConnection(message, protocolNamespace(), sourceId(), destinationId());
  else
    send(message);
  return answer;
}

int64_t OCMediaControlChannel::pause() { return twoIdCommand("PAUSE", false, std::nullopt); }
int64_t OCMediaControlChannel::stop() { return twoIdCommand("STOP", false, std::nullopt); }
int64_t OCMediaControlChannel::play() { return twoIdCommand("PLAY", false, std::nullopt); }

int64_t OCMediaControlChannel::playWithCustomData(const json&) {
  if (guarded()) return kRefused;
  return generateRequestID();
}

int64_t OCMediaControlChannel::seekToTimeInterval(double position, int64_t) {
  return twoIdCommand("SEEK", true, position);
}

// Unlike twoIdCommand, it draws one id, which is both sent and returned. It goes through the
// manager because send would use the media namespace.
int64_t OCMediaControlChannel::volumeCommand(const json& volume) {
  if (guarded()) return kRefused;
  const int64_t id = generateRequestID();
  // The receiver's volume, though the media session rides along.
  sendThroughConnection({{"type", "SET_VOLUME"},
                         {"volume", volume},
                         {"requestId", id},
                         {"mediaSessionId", currentSessionID()}},
                        cast::kReceiverNamespace, cast::kDefaultSourceId,
                        cast::kDefaultDestinationId);
  return id;
}

int64_t OCMediaControlChannel::setStreamVolume(float level) {
  // The double braces build an object with one member: a level of 0.5 gives {"level":0.5}.
  return volumeCommand({{"level", level}});
}

int64_t OCMediaControlChannel::setStreamMuted(bool muted) {
  return volumeCommand({{"muted", muted}});
}

// The given status is stored first, so the request carries its session id, or 0 for a null status.
// The lock must end before requestStatus, which reads the id under the same mutex.
int64_t OCMediaControlChannel::requestStatusForID(std::shared_ptr<const OCMediaStatus> status) {
  {
    std::lock_guard lock(mutex_);
    mediaStatus_ = std::move(status);
  }
  return requestStatus();
}

int64_t OCMediaControlChannel::requestStatus() {
  const int64_t id = generateRequestID();
  send({{"type", "GET_STATUS"}, {"requestId", id}, {"mediaSessionId", currentSessionID()}});
  return id;
}

// The key becomes a member name: "kill" with 1 gives {"type":"APP_UPDATE","kill":1} plus the two
// ids. It does not test guarded(); a caller that needs that does so itself.
int64_t OCMediaControlChannel::appUpdate(const char* key, const json& value) {
  const int64_t id = generateRequestID();
  sendThroughConnection({{"type", "APP_UPDATE"},
                         {key, value},
                         {"requestId", id},
                         {"mediaSessionId", currentSessionID()}},
                        cast::kAppStatusNamespace, sourceId(), destinationId());
  return id;
}

int64_t OCMediaControlChannel::sendAppDetails(const std::string& details) {
  if (guarded()) return kRefused;
  // The caller's JSON text travels as a string value.
  return appUpdate("appDetails", details);
}

// Sent even when guarded() is true, as is sendStop, while sendAppDetails is refused then.
void OCMediaControlChannel::sendKill() { appUpdate("kill", 1); }

void OCMediaControlChannel::sendStop() { appUpdate("stop", 1); }

// The position from the last message, not advanced by the time that has passed since.
double OCMediaControlChannel::approximateStreamPosition() const {
  std::lock_guard lock(mutex_);
  return currentStreamPosition_;
}

void OCMediaControlChannel::addPendingRequest(const std::string& type, int64_t requestId) {
  std::lock_guard lock(mutex_);
  pendingRequests_[requestId] = type;
}

// The id alone selects the entry, and an unknown id is ignored. didReceiveTextMessage does not
// remove entries, so a LOAD stays listed until this is called.
void OCMediaControlChannel::removePendingRequest(const std::string&, int64_t requestId) {
  std::lock_guard lock(mutex_);
  pendingRequests_.erase(requestId);
}

std::map<int64_t, std::string> OCMediaControlChannel::pendingRequests() const {
  std::lock_guard lock(mutex_);
  return pendingRequests_;
}

// The status is replaced, not modified, so a caller can go on reading the one it holds without the
// lock.
std::shared_ptr<const OCMediaStatus> OCMediaControlChannel::mediaStatus() const {
  std::lock_guard lock(mutex_);
  return mediaStatus_;
}

std::shared_ptr<const OCMediaInformation> OCMediaControlChannel::mediaInformation() const {
  std::lock_guard lock(mutex_);
  return mediaInformation_;
}

int32_t OCMediaControlChannel::supportedMediaCommands() const {
  std::lock_guard lock(mutex_);
  return supportedMediaCommands_;
}

double OCMediaControlChannel::streamDuration() const {
  std::lock_guard lock(mutex_);
  return streamDuration_;
}

int32_t OCMediaControlChannel::streamType() const {
  std::lock_guard lock(mutex_);
  return streamType_;
}

}  // namespace kst
