/*
 * Pulls segments from the host one at a time on a serial queue and keeps them in a bounded deque,
 * from which playlists and look-ups by key are answered. Each pass schedules the next; a pass that
 * finds shouldContinueDataGrabbingForHLS_ false empties the window and schedules nothing. Pulls
 * ask for half a second until a playlist request finds such a short segment newest, which ends the
 * initial phase. mutex_ guards the segments, while the flags and the sequence number are atomics.
 */
#include "KSTNDLNA/Server/KSTNHLSHandler.h"

#include <algorithm>

#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KestroviaDelegate.h"
#include "platform/EventLoop.h"
#include "platform/SecureRandom.h"
#include "platform/StringFormat.h"

namespace kst {

KSTNHLSStreamDataContainer::KSTNHLSStreamDataContainer(SharedBytes data, double duration,
                                                       bool initial)
    : key_(secureRandomUUID()),
      theData_(std::move(data)),
      duration_(duration),
      createDate_(std::chrono::system_clock::now()),
      initial_(initial) {}

KSTNHLSHandler& KSTNHLSHandler::defaultHLSHandler() {
  static KSTNHLSHandler handler;
  return handler;
}

KSTNHLSHandler::KSTNHLSHandler(Clock& clock)
    : serialDispatchQueue_(
          std::make_shared<SerialQueue>("com.kestrovia.HLSScreenGrabberQueue", clock)) {}

// Queued tasks hold a bare `this`, so the queue is stopped here, before the members they use are
// destroyed.
KSTNHLSHandler::~KSTNHLSHandler() {
  shouldContinueDataGrabbingForHLS_ = false;
  serialDispatchQueue_->stop();
}

void KSTNHLSHandler::startScreenGrabbing() {
  {
    std::lock_guard lock(mutex_);
    dataSegmentArray_.clear();
    overflowSegments_.clear();
  }
  // Numbering restarts with the emptied window: its front segment is number 0 again.
  playlistSequencNumber_ = 0;
  shouldContinueDataGrabbingForHLS_ = true;
  serialDispatchQueue_->post([this] { readNextSegmentForHLS(); });
}

void KSTNHLSHandler::stopScreenGrabbing() { shouldContinueDataGrabbingForHLS_ = false; }

float KSTNHLSHandler::durationForThinStream() const { return initialManifest_ ? 0.5f : 1.0f; }

// No delegate and no answer both give nullopt, which ends the loop in readNextSegmentForHLS(). An
// answer of zero bytes still gives a container, which that method takes as a reason to retry.
std::optional<std::shared_ptr<KSTNHLSStreamDataContainer>> KSTNHLSHandler::readStream(
    double duration) {
  auto delegate = libraryDelegate();
  if (!delegate) return std::nullopt;
  auto data = delegate->readDataSegmentOfDuration(duration);
  if (!data) return std::nullopt;
  return std::make_shared<KSTNHLSStreamDataContainer>(std::move(*data), duration,
                                                      initialManifest_.load());
}

// One pass per task, so a stop is seen between segments and the queue stays
// free for its own shutdown.
void KSTNHLSHandler::readNextSegmentForHLS() {
  if (!shouldContinueDataGrabbingForHLS_) return cleanup();
  auto segment = readStream(durationForThinStream());
  if (!segment) {
    KSTNLog(this, "The host gives no HLS segments; the live window stops");
    // Cleared here too, so isGrabbing() also turns false when the host ends the loop.
    shouldContinueDataGrabbingForHLS_ = false;
    return cleanup();
  }
  if ((*segment)->theData().empty()) {
    // Nothing yet (no session): ask again a little later rather than spin.
    serialDispatchQueue_->postAfter(kEmptySegmentRetryNs, [this] { readNextSegmentForHLS(); });
    return;
  }
  placeStreamData(std::move(*segment));
  serialDispatchQueue_->post([this] { readNextSegmentForHLS(); });
}

void KSTNHLSHandler::cleanup() {
  std::lock_guard lock(mutex_);
  dataSegmentArray_.clear();
  overflowSegments_.clear();
}

void KSTNHLSHandler::placeStreamData(std::shared_ptr<KSTNHLSStreamDataContainer> segment) {
  if (!segment) return;
  std::lock_guard lock(mutex_);
  if (segment->initial()) {
    // Capped too: a start-up phase that never ends must not grow for ever.
    dataSegmentArray_.push_back(std::move(segment));
    while (dataSegmentArray_.size() > kWindowLimit) {
      dataSegmentArray_.pop_front();
      ++playlistSequencNumber_;
    }
    return;
  }
  if (dataSegmentArray_.size() < kWindowLimit) dataSegmentArray_.push_back(std::move(segment));
  // Each pop raises the number by one, which keeps it the media sequence number of the front
  // segment. With 29 held and number 5, the push makes 30, one pop brings it back to 29 and the
  // number becomes 6.
  while (dataSegmentArray_.size() >= kWindowLimit) {
    dataSegmentArray_.pop_front();
    ++playlistSequencNumber_;
  }
}

std::vector<std::string> KSTNHLSHandler::getKeysForDataSegments() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> keys;
  for (const auto& s : dataSegmentArray_) keys.push_back(s->key());
  return keys;
}

std::vector<std::pair<std::string, double>> KSTNHLSHandler::getKeysAndDurationForDataSegments()
    const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, double>> out;
  for (const auto& s : dataSegmentArray_) out.emplace_back(s->key(), s->duration());
  return out;
}

// A key listed in an earlier playlist gives nothing once its segment has slid out of the window.
std::optional<SharedBytes> KSTNHLSHandler::streamElementWithKey(const std::string& key) const {
  std::lock_guard lock(mutex_);
  for (const auto& s : dataSegmentArray_)
    if (s->key() == key) return s->theData();
  return std::nullopt;
}

float KSTNHLSHandler::durationForElementWithKey(const std::string& key) const {
  std::lock_guard lock(mutex_);
  for (const auto& s : dataSegmentArray_)
    if (s->key() == key) return static_cast<float>(s->duration());
  return 0;
}

void KSTNHLSHandler::deleteElemenWithKey(const std::string& key) {
  (void)key;  // the oldest goes, whatever the key
  std::lock_guard lock(mutex_);
  if (!dataSegmentArray_.empty()) dataSegmentArray_.pop_front();
}

void KSTNHLSHandler::initialClear() {
  // The exchange lets one caller through, so the host is told once even when several connections
  // ask for the playlist together.
  if (!initialManifest_.exchange(false)) return;
  if (auto delegate = libraryDelegate()) delegate->HLSInitialClear();
}

std::string KSTNHLSHandler::playlistText(const std::string& serverURL) {
  KSTNLog(this, "Chromecast: Received playlist request");
  const std::string head = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:";
  const auto keys = getKeysForDataSegments();
  // `head` stops just before the target duration's number, so both branches supply it: 0 here,
  // with an end mark because there is nothing to list, and 1 below.
  if (keys.empty()) return head + "0\n#EXT-X-ENDLIST";
  // This changes later pulls and informs the host, but removes nothing from the window: the short
  // segments are still listed below.
  if (durationForElementWithKey(keys.back()) < 1.0f) initialClear();
  std::string body = strprintf("%s1\n#EXT-X-MEDIA-SEQUENCE:%d", head.c_str(),
                               static_cast<int>(playlistSequencNumber_.load()));
  for (const auto& key : keys)
    body += strprintf("\n#EXTINF:%.02f,\n%s/thinstream/%s", durationForElementWithKey(key),
                      serverURL.c_str(), key.c_str());
  KSTNLog(this, "Chromecast: Playlist returned");
  return body;
}

}  // namespace kst
