// What FFmpeg makes of a stream a TV-side peer received: ffprobe reads its
// streams and decodes every video frame, so a road's test judges the stream
// with a decoder nobody here wrote.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kst::test {

struct DecodedStream {
  bool read = false;   // ffprobe opened the file and found its streams
  std::string output;  // what ffprobe said, for a failure's message
  std::string videoCodec, audioCodec;
  int width = 0, height = 0;
  // The decoded video frames' timestamps, in seconds, in decoding order.
  std::vector<double> frameTimes;

  double seconds() const { return frameTimes.empty() ? 0 : frameTimes.back() - frameTimes.front(); }
  // Each decoded frame's timestamp is later than the one before.
  bool timestampsAdvance() const;
};

// One CMAF frame as the receiver apps and the relay get them: "KSTR", the
// fragment's length (u32), startCTS, duration, sequence number and flags
// (s64, all little-endian), then the fragment.
struct CMAFFrame {
  int64_t startCTS = 0, duration = 0, sequenceNumber = 0, flags = 0;
  std::string fragment;
};
// The whole frames at the start of `stream`; "/spiegel" scrambles every byte
// (XOR 0x5B), the relay does not. A frame cut short by the end of what was
// read ends the list; a frame without its magic fails the test and ends it.
// `consumed`: the bytes the frames took.
std::vector<CMAFFrame> cmafFrames(std::string_view stream, bool scrambled,
                                  size_t* consumed = nullptr);

// Reads and decodes `file` (a transport stream or fragmented MP4).
DecodedStream decodeStream(const std::filesystem::path& file);

// Fails the test unless the stream holds H.264 of width x height and AAC, with
// at least minSeconds of decoded frames whose timestamps advance.
void expectH264AndAac(const DecodedStream& stream, int width, int height, double minSeconds);

}  // namespace kst::test
