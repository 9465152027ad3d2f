/*
 * Checks how an HLS manifest is cut down to the variants and tags worth passing on. The table
 * feeds text straight to the filter and compares the whole result, the next test goes through
 * KSTNHLSPlaylist, and the last one checks the height parser by itself. A kept variant is a tag
 * line plus its URI, so both must stay or go together.
 */
#include "KSTNDLNA/Server/KSVTNHLSManifestFilter.h"

#include <gtest/gtest.h>

#include "KSTNDLNA/Server/KSTNHLSPlaylist.h"

namespace kst {
namespace {

// Two rows hide a rule. After one STREAM-INF a second URI replaces the first, so a.m3u8 goes and
// b.m3u8 stays. In the resolution row ax1 yields no height, so the later 2x639 counts, and 639 <
// 640 drops u3.
TEST(KSVTNHLSManifestFilter, Table) {
  struct Case {
    const char* name;
    // The expected text uses bare LF with no newline after the last line, even for CRLF input, so
    // a new row must be written that way.
    std::string in, out;
  } cases[] = {
      {"variants below 640 lines go with their URIs",
       "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=5000000,RESOLUTION=1920x1080\nhttp://o/1080.m3u8\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=2500000,RESOLUTION=1280x720\nhttp://o/720.m3u8\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360\nhttp://o/360.m3u8\n",
       "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=5000000,RESOLUTION=1920x1080\nhttp://o/1080.m3u8\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=2500000,RESOLUTION=1280x720\nhttp://o/720.m3u8"},
      {"master: other tags, I-frame variants and comments go",
       "#EXTM3U\n# made by hand\n#EXT-X-INDEPENDENT-SEGMENTS\n"
       "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=1,URI=\"i.m3u8\"\n#EXT-X-FOO:1\nhttp://o/ignored\n"
       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\"\n#EXT-X-MEDIA-SEQUENCE:3\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=1\nhttp://o/a.m3u8\nhttp://o/b.m3u8\n",
       "#EXTM3U\n#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\"\n"
       "#EXT-X-MEDIA-SEQUENCE:3\n#EXT-X-STREAM-INF:BANDWIDTH=1\nhttp://o/b.m3u8"},
      {"height 0, malformed and huge resolutions pass",
       "#EXTM3U\n#EXT-X-STREAM-INF:RESOLUTION=10x0\nu0\n#EXT-X-STREAM-INF:RESOLUTION=x300\nu1\n"
       "#EXT-X-STREAM-INF:RESOLUTION=1x99999999999999999999999\nu2\n"
       "#EXT-X-STREAM-INF:RESOLUTION=ax1,RESOLUTION=2x639\nu3\n",
       "#EXTM3U\n#EXT-X-STREAM-INF:RESOLUTION=10x0\nu0\n#EXT-X-STREAM-INF:RESOLUTION=x300\nu1\n"
       "#EXT-X-STREAM-INF:RESOLUTION=1x99999999999999999999999\nu2"},
      {"media playlist keeps every tag, not its comments",
       "#EXTM3U\r\n#EXT-X-TARGETDURATION:6\r\n# note\r\n\r\n#EXTINF:6.0,\r\nhttp://o/s1.ts\r\n"
       "#EXT-X-ENDLIST\r\n",
       "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXTINF:6.0,\nhttp://o/s1.ts\n#EXT-X-ENDLIST"},
      {"URI before any tag is dropped", "seg.ts\n#EXTM3U\n", "#EXTM3U"},
      {"nothing kept", "# only a comment\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KSVTNHLSManifestFilter(c.in).stringValue(), c.out);
  }
}

TEST(KSVTNHLSManifestFilter, PlaylistFilteredString) {
  const std::string base = "http://origin.test/hls/master.m3u8";
  const KSTNHLSPlaylist mixed(
      base,
      "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=5,RESOLUTION=1920x1080\nhi.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=640x360\nlo.m3u8\n");
  EXPECT_EQ(mixed.filteredString(),
            "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=5,RESOLUTION=1920x1080\n"
            "http://origin.test/hls/hi.m3u8");

  // Every variant below 640 lines: served unfiltered rather than empty.
  const KSTNHLSPlaylist small(base,
                              "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=5,RESOLUTION=640x360\na.m3u8\n"
                              "#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=416x234\nb.m3u8\n");
  // Heights 360 and 234 both fail the limit. Comparing with the playlist's own text keeps the
  // check independent of how its URIs are rewritten.
  EXPECT_EQ(small.filteredString(), small.stringRepresentation());
}

TEST(KSVTNHLSManifestFilter, ResolutionHeight) {
  // The number ends at the comma, so a following attribute does not disturb it.
  EXPECT_EQ(resolutionHeight("#EXT-X-STREAM-INF:RESOLUTION=1280x720,X=1"), 720u);
  // A missing height is nullopt rather than 0, and the table shows that a variant without
  // RESOLUTION is kept.
  EXPECT_EQ(resolutionHeight("#EXT-X-STREAM-INF:BANDWIDTH=1"), std::nullopt);
  EXPECT_EQ(resolutionHeight("RESOLUTION=12x"), std::nullopt);
}

}  // namespace
}  // namespace kst
