// Cuts a fragmented-MP4 byte stream into its init segment and fragments, and
// reads the timing of each fragment from its own boxes (mfhd, tfhd, tfdt, trun).
//
// The MP4 muxer writes through a custom output whose writes need not line up
// with box boundaries; this scanner only ever hands out whole boxes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kst {

struct Mp4FragmentInfo {
  int64_t sequenceNumber = 0;
  int64_t baseDecodeTime = 0;  // tfdt of the chosen track
  int64_t duration = 0;        // sum of that track's sample durations in this fragment
  bool startsWithSyncSample = false;
  bool hasTrack = false;
};

// Reads one moof box (whole, header included) for the track `trackId`.
std::optional<Mp4FragmentInfo> parseMoof(std::string_view moof, uint32_t trackId);

class Mp4BoxScanner {
 public:
  // initSegment: ftyp and moov; fragment: moof + mdat (and any boxes between).
  using InitHandler = std::function<void(std::string initSegment)>;
  // The fragment's bytes and where its moof box lies in them.
  using FragmentHandler =
      std::function<void(std::string fragment, size_t moofOffset, size_t moofSize)>;

  Mp4BoxScanner(InitHandler onInit, FragmentHandler onFragment);

  // Adds bytes; whole boxes are handed on at once. False once the stream is
  // malformed (a box larger than the limit or with an impossible size).
  bool append(std::string_view bytes);

  static constexpr uint64_t kMaxBoxBytes = 64u << 20;

 private:
  void handleBox(std::string_view box, std::string_view type);

  InitHandler onInit_;
  FragmentHandler onFragment_;
  std::string pending_;
  std::string init_;
  std::string fragment_;
  size_t moofOffset_ = std::string::npos;
  bool failed_ = false;
};

}  // namespace kst
