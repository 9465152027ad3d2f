// Playing through the receiver app: relaunch, LOAD until "ready", PLAY, the
// transport commands, the heartbeat, the app's status reports and the
// latency model the engine's frame pacing asks.
#include <cmath>
#include <limits>
#include <utility>

#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNLogRedaction.h"
#include "KSTNCommon/KSTNNotifications.h"
#include "KSTNDLNA/Control/Kestrovia.h"
#include "drivers/lg/LGTVWSDevice.h"
#include "drivers/receiverapp/ReceiverAppMessages.h"
#include "drivers/receiverapp/WSServer.h"
#include "platform/MainQueue.h"
#include "platform/Settings.h"

namespace kst {
namespace {

// Drives playback through the receiver app and keeps the timing model used for skipping frames. In
// the usual path playMedia stores the URL and relaunches the app; its "init" message with status
// "none" reaches processMessage, which starts the heartbeat and sends LOAD, and the later "ready"
// triggers play(). LOAD is repeated while shouldPlayOnReady_ stays set. Status messages also
// refresh lastHearingTime_, on which isAlive() and thus the heartbeat depend, and supply the
// position, buffer and stall data behind durationToSkipFrameInNanoSec. mutex_ guards the session
// ids and the alternate host.
constexpr double kNsPerSecond = 1'000'000'000.0;

// Seconds as a status number: none when missing, not a number, negative, not
// finite or too large for nanoseconds.
std::optional<double> statusSeconds(const nlohmann::json& value) {
  if (!value.is_number()) return std::nullopt;
  const double seconds = value.get<double>();
  // Converting a double outside the uint64_t range is undefined behaviour, so such values are
  // refused here, before toNs. The maximum rounds up to 2^64 as a double, which is why equality is
  // refused as well.
  if (!std::isfinite(seconds) || seconds < 0 ||
      seconds * kNsPerSecond >= static_cast<double>(std::numeric_limits<uint64_t>::max()))
    return std::nullopt;
  return seconds;
}

// Drops fractions of a nanosecond: 1.5 becomes 1500000000. The argument must already be finite,
// not negative and within range.
uint64_t toNs(double seconds) { return static_cast<uint64_t>(seconds * kNsPerSecond); }

// An unknown or empty status keeps the current state, so messages that carry only a position or a
// session id do not disturb playback.
int32_t stateForStatus(const std::string& status, int32_t current) {
  if (status == "ready") return LGTVWSDevice::kReady;
  if (status == "playing") return LGTVWSDevice::kPlaying;
  if (status == "paused") return LGTVWSDevice::kPaused;
  if (status == "stopped") return LGTVWSDevice::kStopped;
  if (status == "buffering") return LGTVWSDevice::kBuffering;
  if (status == "finished") return LGTVWSDevice::kFinished;
  if (status == "error") return LGTVWSDevice::kError;
  if (status == "none") return LGTVWSDevice::kNone;
  return current;
}

// A missing key and a value that is not a string both give an empty string, so callers need no
// type checks of their own.
std::string text(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void postProgress(const std::shared_ptr<KSTNRendererDevice>& device, const nlohmann::json& status) {
  Notification n;
  n.name = LGTVWSDevice::kProgressNotification;
  n.object = device;
  for (const auto& [key, value] : status.items()) n.userInfo[key] = value;
  KSTNNotifications::PostNotification(n);
}

}  // namespace

uint64_t LGTVWSDevice::nowNs() const {
  return static_cast<uint64_t>(MainQueue::get().clock().nowNs());
}

std::optional<std::string> LGTVWSDevice::sessionId() const {
  std::lock_guard lock(mutex_);
  return sessionId_;
}

std::optional<std::string> LGTVWSDevice::alternateHost() const {
  std::lock_guard lock(mutex_);
  return alternateHost_;
}

void LGTVWSDevice::setAlternateHost(const std::string& host) {
  std::lock_guard lock(mutex_);
  alternateHost_ = host;
}

// Version 0 counts as unknown and gives false. The comparison is strict, so a version equal to
// kOldWebOSBelow gives false too.
bool LGTVWSDevice::doesSupportCMAF() const {
  const double version = deviceOSReleaseVersion_;
  return version != 0 && version > kOldWebOSBelow;
}

// False means that the server has no connection, the command could not be serialised or the send
// failed.
bool LGTVWSDevice::sendCommand(const nlohmann::json& command) {
  auto& server = WSServer::sharedInstance();
  if (!server.connectionEstablished()) return false;
  const auto text = receiverapp::serialise(command, this);
  return text && server.sendText(*this, *text);
}

bool LGTVWSDevice::sendAppInformationUpdate(const nlohmann::json& information) {
  if (!WSServer::sharedInstance().connectionEstablished()) return false;
  return sendCommand(receiverapp::updateCommand(information));
}

// ---- play requests ----

void LGTVWSDevice::playMedia(const std::string& url, const std::string& contentType) {
  if (conectionState_ != kPaired || installationState_ != kInstalled) return;
  // Kept because the usual path below only relaunches the app; processMessage reads both fields
  // back when the new run reports "init".
  pStringUrl_ = url;
  pType_ = contentType;
  KSTNLog(this, "playMedia " + redactedURL(url));
  if (isRemoteEdition()) {
    // In the remote edition a URL is sent on only if an earlier LOAD lacked one. The exchange
    // clears the mark, so one failed LOAD allows one such retry.
    if (isLoadCalledWithoutUrl_.exchange(false)) {
      startHeartBeatChain();
      playMediaOnReceiverApp(url, contentType);
    }
    return;
  }
  if (isOON_) {
    startHeartBeatChain();
    playMediaOnReceiverApp(url, contentType);
    return;
  }
  std::weak_ptr<LGTVWSDevice> weak = weak_from_this();
  // Relaunching happens whatever the close returned. No LOAD is sent from here: that follows from
  // the app's "init" message.
  closeAppWithCompletion([weak](bool result) {
    auto self = weak.lock();
    if (!self) return;
    KSTNLog(self.get(),
            std::string("closeAppWithCompletion to play media result = ") + (result ? "1" : "0"));
    {
      std::lock_guard lock(self->mutex_);
      self->sessionId_.reset();
    }
    self->launchAppWithCompletion([](bool) {});
  });
}

// Sends the app information and then LOAD, and schedules itself again while no "ready" has come.
// Without a launched app or a server connection it goes back through playMedia, which picks the
// way to start.
void LGTVWSDevice::playMediaOnReceiverApp(const std::optional<std::string>& url,
                                          const std::string& contentType) {
  if (launchState_ == kNotLaunched || !WSServer::sharedInstance().connectionEstablished()) {
    playMedia(url.value_or(""), contentType);
    return;
  }
  sendAppInformationUpdate(receiverapp::appInformationWithScenario(Settings::standard()));
  const auto load = receiverapp::lgLoadCommand(url, doesSupportCMAF(), Kestrovia::HttpServerURL());
  if (!load.contains("url")) {
    KSTNLog(this, "ERROR: Unable to play! Either MediaURL or contentType was nil!!!");
    // Remembered so that a later playMedia with a URL can go through in the remote edition.
    isLoadCalledWithoutUrl_ = true;
    return;
  }
  isLoadCalledWithoutUrl_ = false;
  // Set before LOAD goes out, so that a "ready" reply finds it. processMessage clears it on the
  // first "ready", which also ends the repeats.
  shouldPlayOnReady_ = true;
  sendCommand(load);
  // Repeated until the app is ready; held strongly, like the heartbeat.
  auto self = shared_from_this();
  MainQueue::postAfter(kLoadRepeatNs, [self, url, contentType] {
    if (self->shouldPlayOnReady_) self->playMediaOnReceiverApp(url, contentType);
  });
}

void LGTVWSDevice::play() {
  totalBufferCount_ = 0;
  gotFirstSegment_ = false;
  if (!WSServer::sharedInstance().connectionEstablished()) return;
  // Counts as a stall at the start of play, so buffering within kStallSpacingNs from now leaves
  // the delays alone.
  resetStallsAt(nowNs());
  sendCommand(receiverapp::playCommand());
  if (doesSupportCMAF()) {
    KSTNLog(this, "waiting for first segment for nodata");
    std::weak_ptr<LGTVWSDevice> weak = weak_from_this();
    MainQueue::postAfter(kFirstSegmentWaitNs, [weak] {
      auto self = weak.lock();
      // The flag is set by the app's "Got initial segment" message; if that has not come when the
      // wait ends, a restart is requested through the notification.
      if (self && !self->gotFirstSegment_) KSTNNotifications::Post(kNoDataRestartNotification);
    });
  }
  observeServerStarts();
}

// One observer per device, removed when the device goes: one relaunch per server start.
void LGTVWSDevice::observeServerStarts() {
  if (observingServerStarts_) return;
  observingServerStarts_ = true;
  std::weak_ptr<LGTVWSDevice> weak = weak_from_this();
  KSTNNotifications::RegisterObserver(this, WSServer::kStartedNotification,
                                      [weak](const Notification&) {
                                        if (auto self = weak.lock())
                                          self->sendWebSocketDetailViaAppLaunch();
                                      });
}

void LGTVWSDevice::sendWebSocketDetailViaAppLaunch() {
  KSTNLog(this, "sendWebSocketDetailViaAppLaunch");
  // While this is set, a heartbeat that finds no connection ends quietly and does not declare
  // playback stopped, so it is cleared once the new address is about to be sent.
  sendNewWebSocketDetail_ = false;
  auto& server = WSServer::sharedInstance();
  launchAppWithCompletion(nullptr, {{"newIp", server.ipadress().value_or("")},
                                    {"newPort", std::to_string(server.port())}});
}

void LGTVWSDevice::pauseMedia() { sendCommand(receiverapp::pauseCommand(playbackState_)); }

void LGTVWSDevice::seekMedia(uint64_t position) {
  sendCommand(receiverapp::seekCommand(static_cast<double>(position)));
}

void LGTVWSDevice::stopMedia() {
  KSTNLog(this, "stopMedia");
  sendCommand(receiverapp::stopCommand());
}

// ---- heartbeat ----

bool LGTVWSDevice::isAlive() const {
  const uint64_t last = lastHearingTime_;
  const uint64_t now = nowNs();
  const uint64_t seconds = now > last ? (now - last) / 1'000'000'000 : 0;
  const uint64_t every = std::max<uint64_t>(1, secondsBetweenHeartBeat_);
  const uint64_t missed = last == 0 ? std::numeric_limits<uint64_t>::max() : seconds / every;
  const double version = deviceOSReleaseVersion_;
  const uint64_t allowed =
      version != 0 && version < kOldWebOSBelow ? kOldWebOSMissedBeats : kMissedBeats;
  return missed < allowed;
}

// A new chain replaces any running one: one beat a second however often it starts.
void LGTVWSDevice::startHeartBeatChain() { heartBeat(++heartBeatGeneration_); }

void LGTVWSDevice::sendHeartBeat() { startHeartBeatChain(); }

void LGTVWSDevice::heartBeat(uint64_t generation) {
  // A beat scheduled by a replaced chain carries an older number and drops out here, without
  // sending or scheduling anything.
  if (generation != heartBeatGeneration_) return;
  auto& server = WSServer::sharedInstance();
  const bool alive = isAlive();
  const bool connected = alive && server.connectionEstablished() && launchState_ == kLaunched;
  connectedWithReceiverApp_ = connected;
  if (connected) {
    server.sendText(*this, "heartbeat");
    // The strong reference keeps the device alive while the chain runs. The chain ends when a beat
    // finds the connection gone or its generation replaced.
    auto self = shared_from_this();
    MainQueue::postAfter(static_cast<int64_t>(secondsBetweenHeartBeat_) * kNsPerSec,
                         [self, generation] { self->heartBeat(generation); });
    return;
  }
  if (sendNewWebSocketDetail_) {
    KSTNLog(this, "wait for sending new ws detail");
    return;
  }
  KSTNLog(this, std::string("Can't send heart beat because receiverApp status is ") +
                    (alive ? "alive" : "dead") + " and wsserrver status is " +
                    (server.connectionEstablished() ? "connected" : "disconnected"));
  const int32_t state = playbackState_;
  // Reported only if something was active, so an idle app that falls silent causes no "stopped"
  // notice. Setting kStopped first also keeps a late "stopped" message from looking like a change
  // and closing the app again.
  if (state == kPlaying || state == kBuffering || state == kPaused) {
    playbackState_ = kStopped;
    postProgress(shared_from_this(), {{"status", "stopped"}});
    if (!isRemoteEdition()) closeAppAfter("because of missing heartbeat", false);
  }
}

void LGTVWSDevice::closeAppAfter(const std::string& why, bool clearLaunchSession) {
  std::weak_ptr<LGTVWSDevice> weak = weak_from_this();
  closeAppWithCompletion([weak, why, clearLaunchSession](bool result) {
    auto self = weak.lock();
    if (!self) return;
    KSTNLog(self.get(), "closeAppWithCompletion " + why + " result = " + (result ? "1" : "0"));
    // With clearLaunchSession the ids are dropped only after a successful close; without it the
    // session id is dropped whatever the result.
    if (clearLaunchSession && !result) return;
    std::lock_guard lock(self->mutex_);
    self->sessionId_.reset();
    if (clearLaunchSession) self->curLaunchSessionId_.reset();
  });
}

// ---- status reports ----

void LGTVWSDevice::processMessage(const nlohmann::json& message) {
  if (!message.is_object()) return;
  const uint64_t now = nowNs();
  // Any JSON object counts as a sign of life, whatever it contains.
  lastHearingTime_ = now;
  const std::string msg = text(message, "msg");
  if (msg == "sendHeartBeat") {
    connectedWithReceiverApp_ = true;
    WSServer::sharedInstance().sendText(*this, "heartbeat");
  }
  if (const std::string session = text(message, "sessionId"); !session.empty()) {
    std::lock_guard lock(mutex_);
    // The first id reported after a reset wins; later ones are ignored until a launch or close
    // clears it.
    if (!sessionId_) {
      sessionId_ = session;
      KSTNLog(this, "got new sessionId " + session);
    }
  }
  // Taken before the state is overwritten, because the buffering, closing and logging steps below
  // react to changes and not to repeated reports.
  const int32_t previous = playbackState_;
  const std::string status = text(message, "status");
  int32_t state = stateForStatus(status, previous);
  if (state == kBuffering && previous == kBuffering) state = previous;
  playbackState_ = state;
  // The exchange lets one "ready" start playback per LOAD, even if the app repeats it.
  if (status == "ready" && shouldPlayOnReady_.exchange(false)) play();
  // Only entering the buffering state counts as a stall; further "buffering" reports during the
  // same one do not raise the delays.
  if (status == "buffering" && previous != kBuffering) bufferingStarted(now);
  if (status == "none") {
    connectedWithReceiverApp_ = true;
    // A freshly started app has nothing loaded, so the URL stored by playMedia is sent now.
    if (msg == "init" && !isOON_) {
      KSTNLog(this, "launchAppWithCompletion wsServer.connectionEstablished");
      startHeartBeatChain();
      playMediaOnReceiverApp(pStringUrl_, pType_);
    }
  }
  postProgress(shared_from_this(), message);
  if (state != previous && state == kStopped && !isRemoteEdition())
    closeAppAfter("due to changed self.playbackState", true);
  if (state != previous) KSTNLog(this, "changed to state " + status);
  if (msg == "Got initial segment") gotFirstSegment_ = true;
  const auto position = message.find("position");
  const auto buffer = message.find("buffer");
  // A missing field is passed as JSON null, which statusSeconds turns into no value.
  takeStatusTimes(position == message.end() ? nlohmann::json() : *position,
                  buffer == message.end() ? nlohmann::json() : *buffer, now);
}

// ---- latency model ----

void LGTVWSDevice::takeStatusTimes(const nlohmann::json& position, const nlohmann::json& buffer,
                                   uint64_t now) {
  const auto p = statusSeconds(position);
  const auto b = statusSeconds(buffer);
  // A position of 0 is ignored, so the last real position and its time stay paired.
  if (p && *p != 0) {
    lastKnownPosition_ = toNs(*p);
    lastPositionUpdateTime_ = now;
  }
  // The buffer value is the end of the buffered range, not its length: position 10 and buffer 14.5
  // give a buffer_ of 4.5 s. Both must come from the same message.
  if (p && b && *p != 0 && *b != 0) {
    // A buffer end before the position leaves nothing buffered.
    buffer_ = *b > *p ? toNs(*b - *p) : 0;
    totalBuffer_ = toNs(*b);
  }
}

void LGTVWSDevice::bufferingStarted(uint64_t now) {
  KSTNLogf(this, "minAcceptableDelay = %f, acceptableDelay = %f",
           static_cast<double>(minAcceptableDelay_) / kNsPerSecond,
           static_cast<double>(acceptableDelay_) / kNsPerSecond);
  // Stalls close together count as one; the first of them sets the time that the rest are measured
  // from.
  if (now <= lastStalledTime_ + kStallSpacingNs) return;
  const uint64_t n = totalBufferCount_;
  const uint64_t acceptable = acceptableDelay_;
  // Averages the old minimum with the acceptable delay, which weighs more with each counted stall,
  // then adds a fixed step. With a minimum of 1 s and an acceptable delay of 2 s, n = 0 gives
  // 1.167 s, while n = 1 gives (1 + 4) / 3 + 0.167 = 1.833 s. It uses the acceptable delay from
  // before the increase below.
  const uint64_t min = (minAcceptableDelay_ + 2 * n * acceptable) / (2 * n + 1) + 166'666'666;
  minAcceptableDelay_ = std::min(min, kMaxMinAcceptableDelayNs);
  totalBufferCount_ = n + 1;
  acceptableDelay_ = acceptable + kStallDelayStepNs;
  lastStalledTime_ = now;
  lastDelayModificationTime_ = now;
}

// Restarts the count and the spacing only; delays already raised by earlier stalls stay raised.
void LGTVWSDevice::resetStallsAt(uint64_t now) {
  totalBufferCount_ = 0;
  lastStalledTime_ = now;
  lastDelayModificationTime_ = now;
}

double LGTVWSDevice::playbackAccelerationMarginSec() const {
  return static_cast<double>(acceptableDelay_) / kNsPerSecond;
}

void LGTVWSDevice::setPlaybackAccelerationMarginSec(double seconds) {
  KSTNLogf(this, "Set LG Native acceleration margin to %.2f", seconds);
  KSTNRendererDevice::setPlaybackAccelerationMarginSec(seconds);
  // Negative or non-finite margins reach the base class but leave the delays here unchanged.
  if (!std::isfinite(seconds) || seconds < 0) return;
  const uint64_t delay = toNs(seconds);
  acceptableDelay_ = delay;
  // The minimum restarts at half the margin: 3 s gives an acceptable delay of 3 s and a minimum of
  // 1.5 s. This also discards what earlier stalls had added.
  minAcceptableDelay_ = delay / 2;
}

std::optional<uint64_t> LGTVWSDevice::durationToSkipFrameInNanoSec(
    uint64_t startTimeNs, uint64_t accumulatedSkippedFrameTime, uint32_t fps,
    uint32_t maxKeyFrameInterval) {
  // Versions up to and including kOldWebOSBelow skip nothing. The result here is a number in every
  // case, never nullopt.
  if (!(deviceOSReleaseVersion_ > kOldWebOSBelow)) return 0;
  return durationToSkipFrameInNanoSecForCMAFStream(startTimeNs, accumulatedSkippedFrameTime, fps,
                                                   maxKeyFrameInterval);
}

uint64_t LGTVWSDevice::durationToSkipFrameInNanoSecForCMAFStream(
    uint64_t startTimeNs, uint64_t accumulatedSkippedFrameTime, uint32_t fps,
    uint32_t maxKeyFrameInterval) {
  // Without a frame rate there is no frame length to compute, and the division below would be by
  // zero.
  if (fps == 0) return 0;
  // Signed: a report ahead of the stream time is no delay, not a huge one.
  const long double delaySigned = static_cast<long double>(lastPositionUpdateTime_) -
                                  static_cast<long double>(startTimeNs) -
                                  static_cast<long double>(accumulatedSkippedFrameTime) -
                                  static_cast<long double>(lastKnownPosition_);
  // The delay is how far the position lags behind the time elapsed since the start, less what was
  // already skipped. Start at 100 s, report at 112 s, 1 s skipped and position 8 s give 3 s.
  const uint64_t delay = delaySigned > 0 ? static_cast<uint64_t>(delaySigned) : 0;
  const auto frame = static_cast<uint64_t>(kNsPerSecond / static_cast<double>(fps));
  const uint64_t span = static_cast<uint64_t>(maxKeyFrameInterval) * frame;
  // One key frame interval plus one second must stay buffered after a skip.
  const uint64_t reserve = span + 1'000'000'000;
  const uint64_t buffered = buffer_;
  const uint64_t acceptable = acceptableDelay_;
  // These two tests must come before the subtractions below, which are unsigned and would wrap to
  // huge values.
  if (buffered < reserve) return 0;
  if (delay < acceptable) return 0;
  // Skips no more than the spare buffer, the excess delay or one key frame interval. At 30 fps
  // with an interval of 60, span is 1999999980 ns and reserve 2999999980 ns; with 6 s buffered, 5
  // s delay and 3 s acceptable, the candidates are about 3 s, 2 s and just under 2 s, so span
  // wins, still subject to kMaxSkipNs.
  const uint64_t skip = std::min({buffered - reserve, delay - acceptable, span});
  return static_cast<double>(skip) > static_cast<double>(kMaxSkipNs) ? kMaxSkipNs : skip;
}

}  // namespace kst
