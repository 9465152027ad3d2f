/*
 * Turns bytes captured from a stream into values a test can check. One path splits the app's own
 * framing into fragments in memory; the other runs ffprobe twice on a file, first for the streams
 * and then for the video frame times, and collects both in a DecodedStream. The final check then
 * judges that result.
 */
#include "support/StreamDecode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "support/Commands.h"

namespace kst::test {

// Equal neighbours fail as well, and so does a stream without frames; a single frame passes.
bool DecodedStream::timestampsAdvance() const {
  for (size_t i = 1; i < frameTimes.size(); ++i)
    if (frameTimes[i] <= frameTimes[i - 1]) return false;
  return !frameTimes.empty();
}

std::vector<CMAFFrame> cmafFrames(std::string_view stream, bool scrambled, size_t* consumed) {
  constexpr size_t kHead = 40;
  const uint8_t mask = scrambled ? 0x5B : 0;
  auto byte = [&](size_t at) { return static_cast<uint8_t>(stream[at] ^ mask); };
  // Goes from the highest byte down, so 10 02 00 00 yields 0x0210 = 528.
  auto le = [&](size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | byte(at + size_t(i));
    return v;
  };
  std::vector<CMAFFrame> frames;
  size_t at = 0;
  while (at + kHead <= stream.size()) {
    const bool magic =
        byte(at) == 'K' && byte(at + 1) == 'S' && byte(at + 2) == 'T' && byte(at + 3) == 'R';
    EXPECT_TRUE(magic) << "no frame at " << at;
    if (!magic) break;
    const size_t length = le(at + 4, 4);
    // Leaves at on the start of the cut frame, so consumed tells the caller where to resume once
    // more bytes are there. A whole frame with a 100-byte fragment and 20 bytes of the next give
    // 140.
    if (at + kHead + length > stream.size()) break;
    CMAFFrame f;
    f.startCTS = static_cast<int64_t>(le(at + 8, 8));
    f.duration = static_cast<int64_t>(le(at + 16, 8));
    f.sequenceNumber = static_cast<int64_t>(le(at + 24, 8));
    f.flags = static_cast<int64_t>(le(at + 32, 8));
    f.fragment.resize(length);
    for (size_t i = 0; i < length; ++i) f.fragment[i] = static_cast<char>(byte(at + kHead + i));
    frames.push_back(std::move(f));
    at += kHead + length;
  }
  if (consumed) *consumed = at;
  return frames;
}

DecodedStream decodeStream(const std::filesystem::path& file) {
  DecodedStream d;
  const std::string path = shellQuote(file.string());
  // One line a stream, in ffprobe's order: codec, type, then width and height for video.
  const auto streams = runShell(
      "ffprobe -v error -show_entries stream=codec_type,codec_name,width,height -of "
      "csv=p=0:nk=1 " +
      path + " 2>&1");
  d.output = streams.output;
  // The exit status decides this, while error text merged into the output stays available for
  // failure messages.
  d.read = streams.status == 0;
  std::istringstream lines(streams.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string codec, type, width, height;
    std::getline(fields, codec, ',');
    std::getline(fields, type, ',');
    std::getline(fields, width, ',');
    std::getline(fields, height, ',');
    // Only the first video stream counts, which matches v:0 in the frame query below.
    if (type == "video" && d.videoCodec.empty()) {
      d.videoCodec = codec;
      d.width = std::atoi(width.c_str());
      d.height = std::atoi(height.c_str());
    } else if (type == "audio" && d.audioCodec.empty()) {
      d.audioCodec = codec;
    }
  }
  // Every video frame decoded, with the time the decoder gives it.
  const auto frames = runShell(
      "ffprobe -v error -select_streams v:0 -show_entries frame=best_effort_timestamp_time -of "
      "default=nw=1:nk=1 " +
      path + " 2>/dev/null");
  // Frames without a usable time are left out, so they affect neither the order check nor the
  // duration.
  std::istringstream times(frames.output);
  for (std::string line; std::getline(times, line);)
    if (!line.empty() && line != "N/A") d.frameTimes.push_back(std::strtod(line.c_str(), nullptr));
  return d;
}

// Each check is non-fatal, so one run reports every mismatch. The duration runs from the first to
// the last timestamp: 30 frames at 30 per second give about 0.97 seconds, not 1.
void expectH264AndAac(const DecodedStream& stream, int width, int height, double minSeconds) {
  EXPECT_TRUE(stream.read) << stream.output;
  EXPECT_EQ(stream.videoCodec, "h264") << stream.output;
  EXPECT_EQ(stream.width, width) << stream.output;
  EXPECT_EQ(stream.height, height) << stream.output;
  EXPECT_EQ(stream.audioCodec, "aac") << stream.output;
  EXPECT_GE(stream.seconds(), minSeconds) << stream.frameTimes.size() << " frames";
  EXPECT_TRUE(stream.timestampsAdvance()) << stream.frameTimes.size() << " frames";
}

}  // namespace kst::test
