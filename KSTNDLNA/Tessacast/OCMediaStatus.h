// A receiver's media status as one received message gave it. Immutable once
// the media channel has built it; a newer message makes a new object.
#pragma once

#include <cstdint>
#include <memory>

#include "KSTNDLNA/Tessacast/OCMediaInformation.h"

namespace kst {

// OCMediaPlayerState
enum : int64_t {
  kOCMediaPlayerStateUnknown = 0,
  kOCMediaPlayerStateIdle = 1,
  kOCMediaPlayerStatePlaying = 2,
  kOCMediaPlayerStatePaused = 3,
  kOCMediaPlayerStateBuffering = 4,
};

// OCMediaPlayerIdleReason: why an IDLE player stopped ("idleReason").
enum : int64_t {
  kOCMediaPlayerIdleReasonNone = 0,
  kOCMediaPlayerIdleReasonFinished = 1,
  kOCMediaPlayerIdleReasonCancelled = 2,
  kOCMediaPlayerIdleReasonInterrupted = 3,
  kOCMediaPlayerIdleReasonError = 4,
};

// Since its members are const, a status can be neither assigned nor changed: an update swaps the
// shared pointer, and a reader keeps a consistent snapshot for as long as it holds its own.
class OCMediaStatus {
 public:
  // Filled by name while still mutable, then copied whole into the const f_; a field left unset
  // keeps its default.
  struct Fields {
    int64_t playerState = kOCMediaPlayerStateUnknown;
    int64_t idleReason = kOCMediaPlayerIdleReasonNone;
    float playbackRate = 0;
    double streamPosition = 0;
    float volume = 0;
    bool isMuted = false;
  };

  OCMediaStatus(int64_t sessionID, std::shared_ptr<const OCMediaInformation> mediaInformation,
                Fields fields)
      : mediaSessionID_(sessionID), mediaInformation_(std::move(mediaInformation)), f_(fields) {}
  // Leaves the fields at their defaults: state unknown, no idle reason, and rate, position and
  // volume 0, unmuted.
  OCMediaStatus(int64_t sessionID, std::shared_ptr<const OCMediaInformation> mediaInformation)
      : OCMediaStatus(sessionID, std::move(mediaInformation), Fields()) {}

  int64_t mediaSessionID() const { return mediaSessionID_; }
  int64_t playerState() const { return f_.playerState; }
  int64_t idleReason() const { return f_.idleReason; }
  float playbackRate() const { return f_.playbackRate; }
  // The reference lives only as long as this status, so copy the pointer to keep the information
  // after a newer status replaces it.
  const std::shared_ptr<const OCMediaInformation>& mediaInformation() const {
    return mediaInformation_;
  }
  // Fixed at construction; it does not advance during playback.
  double streamPosition() const { return f_.streamPosition; }
  float volume() const { return f_.volume; }
  bool isMuted() const { return f_.isMuted; }
  bool isMediaCommandSupported(int64_t) const { return true; }

 private:
  const int64_t mediaSessionID_;
  const std::shared_ptr<const OCMediaInformation> mediaInformation_;
  const Fields f_;
};

}  // namespace kst
