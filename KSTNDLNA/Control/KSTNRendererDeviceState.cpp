/*
 * Turns a renderer's text answers into enum values and a bit mask, and keeps them in two copies:
 * writers fill pending_, readers get applied_. A writer calls beginUpdates(), then one or more
 * didReceive methods, then endUpdates(), which works out what changed and publishes pending_ as a
 * whole. abortUpdates() closes the batch without publishing. One mutex guards both copies, while
 * the batch flag is atomic so that it can be tested without the lock.
 */
#include "KSTNDLNA/Control/KSTNRendererDeviceState.h"

#include <stdexcept>

namespace kst {

// The match is exact and case-sensitive. Absent and unknown texts both give NoMediaPresent, and no
// text gives Buffering.
KSTNRendererTransportState KSTNRendererDeviceState::parseTransportState(
    const std::optional<std::string>& text) {
  if (!text) return KSTNRendererTransportStateNoMediaPresent;
  if (*text == "PLAYING") return KSTNRendererTransportStatePlaying;
  if (*text == "PAUSED_PLAYBACK") return KSTNRendererTransportStatePaused;
  if (*text == "STOPPED") return KSTNRendererTransportStateStopped;
  if (*text == "TRANSITIONING") return KSTNRendererTransportStateTransitioning;
  return KSTNRendererTransportStateNoMediaPresent;
}

// An absent or unknown status counts as OK, so only the exact word ERROR_OCCURRED reports an
// error.
KSTNRendererTransportStatus KSTNRendererDeviceState::parseTransportStatus(
    const std::optional<std::string>& text) {
  if (!text) return KSTNRendererTransportStatusOK;
  if (*text == "ERROR_OCCURRED") return KSTNRendererTransportStatusErrorOccurred;
  if (*text == "STATUS_MEDIA_END") return KSTNRendererTransportStatusMediaEnd;
  if (*text == "URI") return KSTNRendererTransportStatusURI;
  if (*text == "PREPARE") return KSTNRendererTransportStatusPrepare;
  return KSTNRendererTransportStatusOK;
}

// Splits at commas and sets one bit per known name, so order and repeats do not matter.
// "Play,Stop" gives 1 | 4 = 5, while unknown names and an empty text add nothing.
KSTNRendererTransportActions KSTNRendererDeviceState::parseTransportActions(
    const std::string& text) {
  KSTNRendererTransportActions bits = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    // The last piece ends at the text's end. Left at npos, comma + 1 would wrap to 0 and the loop
    // would never finish.
    if (comma == std::string::npos) comma = text.size();
    const std::string piece = text.substr(start, comma - start);
    if (piece == "Play") bits |= 1;
    if (piece == "Pause") bits |= 2;
    if (piece == "Stop") bits |= 4;
    if (piece == "Seek") bits |= 8;
    if (piece == "Previous") bits |= 16;
    if (piece == "Next") bits |= 32;
    start = comma + 1;
  }
  return bits;
}

// These are not the words parseTransportState() reads: Paused gives "PAUSED", which would parse as
// NoMediaPresent. A number outside the enum gives "None".
std::string KSTNRendererDeviceState::transportStateString(int32_t state) {
  switch (state) {
    case KSTNRendererTransportStatePlaying:
      return "PLAYING";
    case KSTNRendererTransportStatePaused:
      return "PAUSED";
    case KSTNRendererTransportStateStopped:
      return "STOPPED";
    case KSTNRendererTransportStateTransitioning:
      return "TRANSITIONING";
    case KSTNRendererTransportStateNoMediaPresent:
      return "NOMEDIAPRESENT";
    case KSTNRendererTransportStateBuffering:
      return "BUFFERING";
    default:
      return "None";
  }
}

void KSTNRendererDeviceState::requireBatch() const {
  // A caller's programming error: nothing is stored.
  if (!isUpdating_)
    throw std::logic_error("You must use the beginUpdates method before updating data");
}

void KSTNRendererDeviceState::beginUpdates() {
  std::lock_guard lock(mutex_);
  isUpdating_ = true;
}

void KSTNRendererDeviceState::didReceiveTransportInfo(const std::optional<std::string>& state,
                                                      const std::optional<std::string>& status,
                                                      int64_t speed) {
  requireBatch();
  std::lock_guard lock(mutex_);
  pending_.transportState = parseTransportState(state);
  pending_.transportStatus = parseTransportStatus(status);
  // The raw texts are kept too, because parsing folds every unknown word into one value.
  pending_.stateText = state;
  pending_.statusText = status;
  pending_.playbackSpeed = speed;
}

void KSTNRendererDeviceState::didReceivePositionInfo(int64_t track,
                                                     const std::optional<std::string>& trackURI,
                                                     const std::string& trackMetadata,
                                                     double trackDuration, double trackPosition) {
  requireBatch();
  std::lock_guard lock(mutex_);
  pending_.currentTrack = track;
  pending_.trackURI = trackURI;
  pending_.trackMetadata = trackMetadata;
  pending_.trackDuration = trackDuration;
  pending_.trackPosition = trackPosition;
}

void KSTNRendererDeviceState::didReceiveTransportActions(const std::string& actions) {
  requireBatch();
  std::lock_guard lock(mutex_);
  pending_.actions = parseTransportActions(actions);
}

void KSTNRendererDeviceState::endUpdates() {
  std::lock_guard lock(mutex_);
  // A URI of none never equals anything, itself included.
  trackURIChanged_ =
      !applied_.trackURI || !pending_.trackURI || *applied_.trackURI != *pending_.trackURI;
  // Both comparisons must come before the copy below, which makes the two sides equal. With
  // Stopped applied and Playing pending the flag becomes true; a following batch that reports
  // Playing again sets it back to false.
  transportStateChanged_ = applied_.transportState != pending_.transportState;
  transportStatusChanged_ = applied_.transportStatus != pending_.transportStatus;
  // Pending values stay: a later batch of only one group keeps the other.
  applied_ = pending_;
  isUpdating_ = false;
}

// Leaves applied_ and the changed flags as the last committed batch set them.
void KSTNRendererDeviceState::abortUpdates() {
  std::lock_guard lock(mutex_);
  isUpdating_ = false;
}

// Each generated getter returns a copy made under the lock, so a returned string stays valid when
// a later batch replaces applied_.
#define KST_READ(type, name, field)            \
  type KSTNRendererDeviceState::name() const { \
    std::lock_guard lock(mutex_);              \
    return applied_.field;                     \
  }
KST_READ(int64_t, currentTrack, currentTrack)
KST_READ(std::optional<std::string>, trackURI, trackURI)
KST_READ(std::string, trackMetadata, trackMetadata)
KST_READ(double, trackDuration, trackDuration)
KST_READ(double, trackPosition, trackPosition)
KST_READ(KSTNRendererTransportState, transportState, transportState)
KST_READ(KSTNRendererTransportStatus, transportStatus, transportStatus)
KST_READ(int64_t, playbackSpeed, playbackSpeed)
KST_READ(std::optional<std::string>, transportStatusString, statusText)
KST_READ(KSTNRendererTransportActions, transportActions, actions)
#undef KST_READ

std::string KSTNRendererDeviceState::transportStateString() const {
  return transportStateString(transportState());
}

}  // namespace kst
