// The live HLS segment window: segments of the live transport stream pulled
// from the host (KestroviaDelegate::readDataSegmentOfDuration), the newest
// kept in a sliding window that "/kestrov_streaming" lists and "/thinstream"
// serves. Dormant unless started.
//
// The grabbing loop runs on its own queue "com.kestrovia.HLSScreenGrabberQueue";
// placements and the HTTP connections' look-ups share the handler's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/SharedBytes.h"

namespace kst {

class SerialQueue;

// One segment of the window.
class KSTNHLSStreamDataContainer {
 public:
  KSTNHLSStreamDataContainer(SharedBytes data, double duration, bool initial);
  static void cleanup() {}

  const std::string& key() const { return key_; }
  const SharedBytes& theData() const { return theData_; }
  double duration() const { return duration_; }
  std::chrono::system_clock::time_point createDate() const { return createDate_; }
  bool initial() const { return initial_; }

 private:
  std::string key_;  // a UUID in its 36-character form
  SharedBytes theData_;
  double duration_;
  std::chrono::system_clock::time_point createDate_;
  bool initial_;
};

class KSTNHLSHandler {
 public:
  // A placement that finds this many held starts trimming the oldest.
  static constexpr size_t kWindowLimit = 30;
  // An empty answer from the host is retried after this long, not at once.
  static constexpr int64_t kEmptySegmentRetryNs = 500 * kNsPerMs;

  static KSTNHLSHandler& defaultHLSHandler();
  explicit KSTNHLSHandler(Clock& clock = Clock::system());
  ~KSTNHLSHandler();
  KSTNHLSHandler(const KSTNHLSHandler&) = delete;
  KSTNHLSHandler& operator=(const KSTNHLSHandler&) = delete;

  void startScreenGrabbing();
  // The loop ends after the segment it waits for, then empties the window.
  void stopScreenGrabbing();

  // 0.5 s while the initial manifest is built, 1.0 s afterwards.
  float durationForThinStream() const;
  // A segment from the host's pull; none when the host does not answer.
  std::optional<std::shared_ptr<KSTNHLSStreamDataContainer>> readStream(double duration);
  void placeStreamData(std::shared_ptr<KSTNHLSStreamDataContainer> segment);

  std::vector<std::string> getKeysForDataSegments() const;
  std::vector<std::pair<std::string, double>> getKeysAndDurationForDataSegments() const;
  std::optional<SharedBytes> streamElementWithKey(const std::string& key) const;
  float durationForElementWithKey(const std::string& key) const;
  // Removes the oldest held segment.
  void deleteElemenWithKey(const std::string& key);
  void initialClear();
  int64_t playlistsequencnumber() const { return playlistSequencNumber_.load(); }
  bool isGrabbing() const { return shouldContinueDataGrabbingForHLS_.load(); }

  // The "/kestrov_streaming" playlist, its URIs under `serverURL`.
  std::string playlistText(const std::string& serverURL);

 private:
  void readNextSegmentForHLS();
  void cleanup();

  std::atomic<bool> shouldContinueDataGrabbingForHLS_{false};
  std::atomic<bool> initialManifest_{true};
  std::atomic<int64_t> playlistSequencNumber_{0};
  mutable std::mutex mutex_;  // the segments
  std::deque<std::shared_ptr<KSTNHLSStreamDataContainer>> dataSegmentArray_;
  std::vector<std::shared_ptr<KSTNHLSStreamDataContainer>> overflowSegments_;
  std::shared_ptr<SerialQueue> serialDispatchQueue_;
};

}  // namespace kst
