// The last transport state, status and position a UPnP renderer reported,
// applied in batches so that a reader never mixes two polling rounds.
//
// Written by the polling task and read by the renderer controller and the
// façade, all on the main queue; the record still guards its snapshot with
// its own recursive lock, so readers on other threads see whole batches.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace kst {

// `KSTNRendererTransportState`
enum KSTNRendererTransportState : int32_t {
  KSTNRendererTransportStatePlaying = 0,
  KSTNRendererTransportStatePaused = 1,
  KSTNRendererTransportStateStopped = 2,
  KSTNRendererTransportStateTransitioning = 3,
  KSTNRendererTransportStateNoMediaPresent = 4,
  KSTNRendererTransportStateBuffering = 5,
};

// `KSTNRendererTransportStatus`
enum KSTNRendererTransportStatus : int32_t {
  KSTNRendererTransportStatusOK = 0,
  KSTNRendererTransportStatusErrorOccurred = 1,
  KSTNRendererTransportStatusMediaEnd = 2,
  KSTNRendererTransportStatusURI = 3,
  KSTNRendererTransportStatusPrepare = 4,
};

// `KSTNRendererTransportActions`: one bit per action name.
using KSTNRendererTransportActions = int32_t;

class KSTNRendererDeviceState {
 public:
  KSTNRendererDeviceState() = default;
  KSTNRendererDeviceState(const KSTNRendererDeviceState&) = delete;
  KSTNRendererDeviceState& operator=(const KSTNRendererDeviceState&) = delete;

  static KSTNRendererTransportState parseTransportState(const std::optional<std::string>& text);
  static KSTNRendererTransportStatus parseTransportStatus(const std::optional<std::string>& text);
  // Exact names only: " Pause" counts for nothing.
  static KSTNRendererTransportActions parseTransportActions(const std::string& text);
  static std::string transportStateString(int32_t state);

  // ---- writing, in a batch ----
  // The didReceive operations throw std::logic_error outside a batch.
  void beginUpdates();
  void didReceiveTransportInfo(const std::optional<std::string>& state,
                               const std::optional<std::string>& status, int64_t speed);
  void didReceivePositionInfo(int64_t track, const std::optional<std::string>& trackURI,
                              const std::string& trackMetadata, double trackDuration,
                              double trackPosition);
  void didReceiveTransportActions(const std::string& actions);
  void endUpdates();
  void abortUpdates();
  bool isUpdating() const { return isUpdating_.load(); }

  // ---- the applied snapshot ----
  int64_t currentTrack() const;
  // None only when a renderer reported none.
  std::optional<std::string> trackURI() const;
  std::string trackMetadata() const;
  double trackDuration() const;
  double trackPosition() const;
  KSTNRendererTransportState transportState() const;
  KSTNRendererTransportStatus transportStatus() const;
  int64_t playbackSpeed() const;
  std::string transportStateString() const;
  // As the renderer sent it; none before the first applied batch.
  std::optional<std::string> transportStatusString() const;
  KSTNRendererTransportActions transportActions() const;

  bool trackURIChanged() const { return trackURIChanged_.load(); }
  bool transportStateChanged() const { return transportStateChanged_.load(); }
  bool transportStatusChanged() const { return transportStatusChanged_.load(); }
  bool isBuffering() const { return isBuffering_.load(); }
  void setIsBuffering(bool value) { isBuffering_ = value; }

 private:
  struct Values {
    int64_t currentTrack = 0;
    std::optional<std::string> trackURI = std::string();
    std::string trackMetadata;
    double trackDuration = 0;
    double trackPosition = 0;
    KSTNRendererTransportState transportState = KSTNRendererTransportStateNoMediaPresent;
    KSTNRendererTransportStatus transportStatus = KSTNRendererTransportStatusOK;
    int64_t playbackSpeed = 0;
    KSTNRendererTransportActions actions = 0;
    std::optional<std::string> stateText;
    std::optional<std::string> statusText;
  };
  void requireBatch() const;

  mutable std::recursive_mutex mutex_;
  std::atomic<bool> isUpdating_{false};
  std::atomic<bool> isBuffering_{false};
  std::atomic<bool> trackURIChanged_{false};
  std::atomic<bool> transportStateChanged_{false};
  std::atomic<bool> transportStatusChanged_{false};
  Values applied_ = initialApplied();
  Values pending_;
  // Play allowed until a batch says otherwise.
  static Values initialApplied() {
    Values v;
    v.actions = 1;
    return v;
  }
};

}  // namespace kst
