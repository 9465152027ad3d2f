// The M3U8 playlist parser over downloaded bytes, with and without a base URL,
// and the look-ups the stream reader makes on what it read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "KSTNDLNA/Server/KSTNHLSPlaylist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto base : {std::optional<std::string>("http://origin.test/a/b/index.m3u8"),
                    std::optional<std::string>()}) {
    const kst::KSTNHLSPlaylist playlist(base, text);
    const int64_t first = playlist.mediaSequence();
    for (int64_t n : {first, first + 1, INT64_MAX, INT64_MIN, int64_t{0}})
      (void)playlist.mediaSegmentURLWithSequenceNumber(n);
    (void)playlist.isStreamPlaylist();
    (void)playlist.isEqualToPlaylist(playlist);
  }
  (void)kst::parseAttributeList(text);
  return 0;
}
