/*
 * Checks how an HLS playlist text is turned into items, header values and a verdict on its
 * validity, and how it is written out again. The tests hand a base URL and a text to the
 * KSTNHLSPlaylist constructor and read the result through its accessors, with no separate parse
 * call and no network. A table covers media playlists and rejected input; the later tests take
 * numbering, variants, attribute lists, equality, output and the caps one by one. The only state
 * they share is the two constants below.
 */
#include "KSTNDLNA/Server/KSTNHLSPlaylist.h"

#include <gtest/gtest.h>

namespace kst {
namespace {

// Relative URIs resolve against the folder of this URL: "seg100.ts" lands in /live/stream/,
// "../seg.ts" in /live/, and "/abs/a.ts" at the root of the host.
const std::string kBase = "http://origin.test/live/stream/index.m3u8";

// Other tests cut and extend this text, so its shape matters: the first line must stay the 8
// characters of "#EXTM3U\n", and the last must end in a newline so that a tag can be appended.
const std::string kSevenLines =
    "#EXTM3U\n"
    "#EXT-X-TARGETDURATION:6\n"
    "#EXT-X-MEDIA-SEQUENCE:100\n"
    "#EXTINF:6.0,\n"
    "seg100.ts\n"
    "#EXTINF:6.0,\n"
    "seg101.ts\n";

std::vector<std::string> urls(const KSTNHLSPlaylist& p) {
  std::vector<std::string> out;
  for (const auto& item : p.items()) out.push_back(item.URL);
  return out;
}

TEST(KSTNHLSPlaylist, Table) {
  struct Case {
    const char* name;
    std::optional<std::string> url;
    std::string text;
    // These are independent: a text that breaks off at a bad tag is invalid, yet still counts as a
    // stream playlist and keeps the segment read before it.
    bool valid, endlist, stream;
    std::vector<std::string> urls;
    // 0 where the text has no media sequence tag.
    int64_t mediaSequence;
    // Expected to be non-zero only for ended playlists: the same two 6 s segments give 0 while
    // live and 12 once the end tag follows.
    double totalDuration;
  } cases[] = {
      {"media playlist",
       kBase,
       kSevenLines,
       true,
       false,
       true,
       {"http://origin.test/live/stream/seg100.ts", "http://origin.test/live/stream/seg101.ts"},
       100,
       0},
      {"ended media playlist",
       kBase,
       kSevenLines + "#EXT-X-ENDLIST\n",
       true,
       true,
       true,
       {"http://origin.test/live/stream/seg100.ts", "http://origin.test/live/stream/seg101.ts"},
       100,
       12},
      {"CRLF and leading blanks",
       kBase,
       "#EXTM3U\r\n  #EXTINF:2.5,\r\n\r\n  /abs/a.ts\r\n#EXT-X-ENDLIST\r\n",
       true,
       true,
       true,
       {"http://origin.test/abs/a.ts"},
       0,
       2.5},
      {"first line a comment",
       kBase,
       "# hello\n#EXTM3U\n#EXTINF:1,\na.ts\n",
       false,
       false,
       false,
       {},
       0,
       0},
      {"empty tag name stops parsing",
       kBase,
       "#EXTM3U\n#EXTINF:1,\na.ts\n#EXT:1\nb.ts\n",
       false,
       false,
       true,
       {"http://origin.test/live/stream/a.ts"},
       0,
       0},
      {"not UTF-8", kBase, "#EXTM3U\n#EXTINF:1,\n\xff\xfe.ts\n", false, false, false, {}, 0, 0},
      {"unsafe and broken URIs are skipped",
       kBase,
       "#EXTM3U\n#EXTINF:1,\nfile:///etc/passwd\n#EXTINF:1,\nhttp://[bad\n#EXTINF:1,\n"
       "javascript:alert(1)\n#EXTINF:1,\nhttps://cdn.test/ok.ts\n",
       true,
       false,
       true,
       {"https://cdn.test/ok.ts"},
       0,
       0},
      {"relative URI without a base",
       std::nullopt,
       "#EXTM3U\n#EXTINF:1,\na.ts\n",
       true,
       false,
       false,
       {},
       0,
       0},
      {"over the size cap",
       kBase,
       "#EXTM3U\n" + std::string(KSTNHLSPlaylist::kMaxBytes, '#'),
       false,
       false,
       false,
       {},
       0,
       0},
      {"hostile media sequence",
       kBase,
       "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:9223372036854775807\n"
       "#EXTINF:1,\na.ts\n",
       true,
       false,
       true,
       {"http://origin.test/live/stream/a.ts"},
       INT64_MAX,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const KSTNHLSPlaylist p(c.url, c.text);
    EXPECT_EQ(p.isValid(), c.valid);
    EXPECT_EQ(p.isEndlist(), c.endlist);
    EXPECT_EQ(p.isStreamPlaylist(), c.stream);
    EXPECT_EQ(urls(p), c.urls);
    EXPECT_EQ(p.mediaSequence(), c.mediaSequence);
    EXPECT_DOUBLE_EQ(p.totalDuration(), c.totalDuration);
    // The first number is found exactly when there is at least one item. With a sequence of
    // INT64_MAX and one segment, a range check computing first + count would overflow.
    EXPECT_EQ(p.containsSequenceNumber(c.mediaSequence), !c.urls.empty());
  }
}

TEST(KSTNHLSPlaylist, SequenceNumbersAndHeaderValues) {
  // substr(8) drops the header line of kSevenLines, since the text in front already brings its
  // own.
  const KSTNHLSPlaylist p(
      kBase, "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-PLAYLIST-TYPE:VOD\n" + kSevenLines.substr(8));
  EXPECT_EQ(p.targetDuration(), 6);
  EXPECT_EQ(p.protocolVersion(), 3);
  EXPECT_EQ(p.type(), KSTNHLSPlaylist::kTypeVOD);
  EXPECT_FALSE(p.containsSequenceNumber(99));
  EXPECT_TRUE(p.containsSequenceNumber(100));
  EXPECT_TRUE(p.containsSequenceNumber(101));
  // Two segments starting at 100 cover 100 and 101, so 102 is the first number past the end.
  EXPECT_FALSE(p.containsSequenceNumber(102));
  EXPECT_EQ(p.mediaSegmentURLWithSequenceNumber(101), "http://origin.test/live/stream/seg101.ts");
  EXPECT_EQ(p.mediaSegmentWithSequenceNumber(102), nullptr);
  EXPECT_EQ(p.items()[0].description(), "segment");
  EXPECT_FLOAT_EQ(static_cast<float>(p.items()[0].duration), 6.0f);
  // The blank before EVENT must not keep the type from being recognised.
  EXPECT_EQ(KSTNHLSPlaylist(kBase, "#EXTM3U\n#EXT-X-PLAYLIST-TYPE: EVENT\n").type(),
            KSTNHLSPlaylist::kTypeEvent);
}

TEST(KSTNHLSPlaylist, DiscontinuityMarksTheBreakAndKeepsNumbering) {
  const KSTNHLSPlaylist p(kBase,
                          "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:7\n#EXTINF:2,\na.ts\n#EXTINF:2,\nb.ts\n"
                          "#EXT-X-DISCONTINUITY\n#EXTINF:2,\nc.ts\n");
  // The tag takes no number of its own: a, b and c are 7, 8 and 9. Only the segment after the tag
  // carries the mark, not the one before it.
  ASSERT_EQ(p.items().size(), 3u);
  EXPECT_FALSE(p.items()[1].discontinuity);
  EXPECT_TRUE(p.items()[2].discontinuity);
  EXPECT_EQ(p.mediaSegmentURLWithSequenceNumber(9), "http://origin.test/live/stream/c.ts");
}

TEST(KSTNHLSPlaylist, MasterVariantsSortedByBandwidth) {
  const KSTNHLSPlaylist p(kBase,
                          "#EXTM3U\n"
                          "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=1280x720\nmid.m3u8\n"
                          "#EXT-X-STREAM-INF:BANDWIDTH=200000\nlow.m3u8\n"
                          "#EXT-X-STREAM-INF:CODECS=\"avc1.4d401f,mp4a.40.2\",BANDWIDTH=1400000\n"
                          "high.m3u8\n");
  EXPECT_TRUE(p.isValid());
  EXPECT_FALSE(p.isStreamPlaylist());
  ASSERT_EQ(p.items().size(), 3u);
  // The text lists 800000, 200000, 1400000; the items come out in ascending order, each still
  // paired with its own URI.
  EXPECT_EQ(p.items()[0].bandwidth, 200000);
  EXPECT_EQ(p.items()[1].bandwidth, 800000);
  EXPECT_EQ(p.items()[2].bandwidth, 1400000);  // quoted CODECS with a comma before it
  EXPECT_EQ(p.items()[2].URL, "http://origin.test/live/stream/high.m3u8");
  EXPECT_EQ(p.items()[0].description(), "playlist");
  EXPECT_DOUBLE_EQ(p.totalDuration(), 0);
}

TEST(KSTNHLSPlaylist, AttributeLists) {
  using List = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string text;
    // Pairs in text order. Quotes are stripped and a comma inside them does not split; blanks
    // around names and values go. An unclosed quote or a piece without "=" loses that piece but
    // keeps the pairs before it.
    List attributes;
  } cases[] = {
      {"BANDWIDTH=1,CODECS=\"a,b\",RESOLUTION=2x3",
       {{"BANDWIDTH", "1"}, {"CODECS", "a,b"}, {"RESOLUTION", "2x3"}}},
      {" A = 1 , B=\"\"", {{"A", "1"}, {"B", ""}}},
      {"A=1,B=\"open", {{"A", "1"}}},
      {"A=1,noequals", {{"A", "1"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseAttributeList(c.text), c.attributes) << c.text;
}

TEST(KSTNHLSPlaylist, EqualityIgnoresSegmentNames) {
  const KSTNHLSPlaylist a(kBase, kSevenLines);
  std::string other = kSevenLines;
  // Only a segment's name changes here; durations, count and numbering stay the same. An extra
  // segment or another base URL does break equality, as the two checks at the end show.
  other.replace(other.find("seg100"), 6, "xyz999");
  EXPECT_TRUE(a.isEqualToPlaylist(KSTNHLSPlaylist(kBase, other)));
  EXPECT_FALSE(a.isEqualToPlaylist(KSTNHLSPlaylist(kBase, kSevenLines + "#EXTINF:6,\nc.ts\n")));
  EXPECT_FALSE(a.isEqualToPlaylist(KSTNHLSPlaylist("http://other.test/x.m3u8", kSevenLines)));
}

TEST(KSTNHLSPlaylist, ReEmittedTextCarriesAbsoluteURIsAndComments) {
  const KSTNHLSPlaylist p(kBase, "#EXTM3U\n# a comment\n#EXTINF:6.0,\n../seg.ts\n");
  // The comment line and the "6.0" come back as written; only the URI is replaced by its resolved
  // form.
  EXPECT_EQ(p.stringRepresentation(),
            "#EXTM3U\n# a comment\n#EXTINF:6.0,\nhttp://origin.test/live/seg.ts\n");
}

TEST(KSTNHLSPlaylist, ItemAndLineCaps) {
  std::string many = "#EXTM3U\n";
  // "<=" makes this one URI more than kMaxItems. The excess makes the playlist invalid, but the
  // items up to the cap are kept.
  for (size_t i = 0; i <= KSTNHLSPlaylist::kMaxItems; ++i) many += "s.ts\n";
  const KSTNHLSPlaylist tooMany(kBase, many);
  EXPECT_FALSE(tooMany.isValid());
  EXPECT_EQ(tooMany.items().size(), KSTNHLSPlaylist::kMaxItems);

  // The header plus kMaxLines blank lines is one line over the cap.
  const KSTNHLSPlaylist tooLong(kBase, "#EXTM3U\n" + std::string(KSTNHLSPlaylist::kMaxLines, '\n'));
  EXPECT_FALSE(tooLong.isValid());
}

}  // namespace
}  // namespace kst
