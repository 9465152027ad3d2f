// Where a reader may join a live transport stream: the offsets of the packets
// that begin a video key frame, and the newest PAT, PMT and SDT packets, so a
// new reader can start with the tables and a picture it can decode instead of
// at the live edge mid-frame or at an old backlog.
//
// Fed the stream's bytes in order, each run starting on a packet: 188-byte
// packets, or 192-byte units (4 bytes, then a packet). Not thread-safe: its
// owner locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "platform/SharedBytes.h"

namespace kst {

class LiveTSIndex {
 public:
  // Key-frame offsets kept; older ones are of no use to a joining reader.
  static constexpr size_t kMaxKeyFrames = 16;

  // `bytes` begin at stream offset `at`; `unitSize` is 188 or 192.
  void scan(const SharedBytes& bytes, uint64_t at, size_t unitSize);
  // Forgets key frames before `offset` and moves the rest down by it
  // (the owner dropped that many bytes from the front of its buffer).
  void dropBefore(uint64_t offset);
  void clear();

  // The offset of the newest key frame, when one is known.
  std::optional<uint64_t> newestKeyFrame() const;
  // The offset of the oldest key frame kept that is video frame `frame` or
  // later (frames counted from 0 as their PES begin); none when none is.
  std::optional<uint64_t> keyFrameFrom(uint64_t frame) const;
  // Video frames begun so far; the number the next one gets.
  uint64_t videoFrameCount() const { return videoFrames_; }
  // The PMT named the video stream, so its frames are counted.
  bool knowsVideo() const { return videoPid_.has_value(); }
  // SDT, PAT and PMT units as last seen, joined, for a reader that starts at
  // the key frame at `keyFrame`: each carries the continuity counter of the
  // last packet of its PID before that key frame, so the stream's next one
  // follows on. Empty until PAT and PMT were seen.
  SharedBytes tablesFor(uint64_t keyFrame) const;

 private:
  void scanPacket(const SharedBytes& unit, const uint8_t* p, uint64_t offset);
  bool startsKeyFrame(const uint8_t* payload, size_t length) const;

  // Continuity counters of the tables' PIDs (SDT, PAT, PMT); -1: none seen yet.
  using TableCounters = std::array<int8_t, 3>;
  struct KeyFrame {
    uint64_t offset;
    uint64_t frame;
    TableCounters tableCounters;
  };
  void noteTableCounter(size_t table, const uint8_t* p);
  std::deque<KeyFrame> keyFrames_;
  uint64_t videoFrames_ = 0;
  SharedBytes pat_, pmt_, sdt_;
  TableCounters tableCounters_{-1, -1, -1};
  std::optional<uint16_t> pmtPid_;
  std::optional<uint16_t> videoPid_;
};

}  // namespace kst
