/*
 * Checks how media fragments are framed, scrambled and served, from single bytes up to a stream
 * that ffmpeg can decode. A FragmentDelegate stands in for the fragment source: a response pulls
 * from it, wraps the fragment with makeCMAFFrame(), and hands the scrambled frame out in reads.
 * The first tests call the response directly, while the SpiegelTest cases go through a running
 * server with curl. For those, sampleFragments() cuts a generated MP4 into fragments and
 * parseFrames() turns the received bytes back into fragments to compare.
 */
#include "KSTNDLNA/Server/KSTNCMAFResponse.h"

#include <thread>

#include "ServerTestSupport.h"

namespace kst::test {
namespace {

TEST(CMAFFrame, GoldenBytes) {
  CMAFFragment f;
  f.data = "moof";
  f.startCTS = 0x0102030405060708;
  f.duration = -2;
  f.sequenceNumber = 7;
  f.flags = CMAFFragment::kInitSegmentFlag | CMAFFragment::kKeyFrameFlag;
  // The explicit lengths are needed because the fields contain zero bytes, at which a plain
  // literal would end. The head adds up to 4 + 4 + 4 * 8 = 40 bytes.
  const std::string expected =
      std::string("KSTR")                                   // magic
      + std::string("\x04\x00\x00\x00", 4)                  // fragment length, u32 LE
      + std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8)  // startCTS, s64 LE
      + std::string("\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8)  // duration -2
      + std::string("\x07\x00\x00\x00\x00\x00\x00\x00", 8)  // sequenceNumber
      + std::string("\x05\x00\x00\x00\x00\x00\x00\x00", 8)  // flags: init + key frame
      + "moof";
  const std::string frame = makeCMAFFrame(f);
  EXPECT_EQ(frame, expected);
  ASSERT_EQ(frame.size(), kCMAFFrameHeadLength + 4);

  // Scrambled with the constant byte, head included; scrambling twice gives the frame back.
  const std::string scrambled = DataToXOR(frame);
  ASSERT_EQ(scrambled.size(), frame.size());
  EXPECT_EQ(static_cast<uint8_t>(scrambled[0]), static_cast<uint8_t>('K' ^ kCMAFScrambleByte));
  EXPECT_EQ(static_cast<uint8_t>(scrambled[4]), static_cast<uint8_t>(0x04 ^ kCMAFScrambleByte));
  // Byte 5 of the frame is zero, so XOR leaves the scramble byte itself.
  EXPECT_EQ(static_cast<uint8_t>(scrambled[5]), kCMAFScrambleByte);
  EXPECT_EQ(DataToXOR(scrambled), frame);
}

// Hands out fragments from a list; from the second on, the completion runs on
// another thread, as the muxer's does. When the list is empty the completion
// is kept, as the engine keeps it until the next fragment, or, with `filler`,
// answered with an empty fragment so that a reader that left notices.
class FragmentDelegate : public KestroviaDelegate {
 public:
  explicit FragmentDelegate(std::vector<CMAFFragment> fragments, bool filler = false)
      : fragments_(std::move(fragments)), filler_(filler) {}
  // The threads must be joined before the vector goes: destroying a std::thread that is still
  // joinable ends the process.
  ~FragmentDelegate() override {
    for (auto& t : threads_) t.join();
  }
  // Counts the pull even when no fragment is left, and returns true in each case. The first
  // fragment and the filler are answered on the caller's thread with mutex_ held, so such a
  // completion must not call back into this delegate.
  bool readCMAFFragmentsOfMaxLength(uint64_t maxLength,
                                    CMAFFragmentCompletion completion) override {
    (void)maxLength;
    std::lock_guard lock(mutex_);
    ++pulls_;
    if (next_ >= fragments_.size()) {
      if (filler_)
        completion(CMAFFragment{});
      else
        kept_ = std::move(completion);
      return true;
    }
    CMAFFragment f = fragments_[next_++];
    // next_ has already moved on, so 1 means that the first fragment is being handed out.
    if (next_ == 1) {
      completion(std::move(f));
    } else {
      threads_.emplace_back([completion = std::move(completion), f = std::move(f)]() mutable {
        completion(std::move(f));
      });
    }
    return true;
  }
  int pulls() {
    std::lock_guard lock(mutex_);
    return pulls_;
  }

 private:
  std::mutex mutex_;
  std::vector<CMAFFragment> fragments_;
  const bool filler_;
  size_t next_ = 0;
  int pulls_ = 0;
  CMAFFragmentCompletion kept_;
  std::vector<std::thread> threads_;
};

// The frame is 40 + 10000 = 10040 bytes, so reads of 4096 return 4096, 4096 and 1848. The first
// call returns nothing because it only starts the pull; the delegate answers within that call, and
// the frame is there for the next one.
TEST(CMAFResponse, ALongFrameIsHandedOutInReadsBeforeTheNextPull) {
  CMAFFragment f;
  f.data = std::string(10000, 'f');
  f.sequenceNumber = 1;
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked);
    auto delegateCopy = std::make_shared<FragmentDelegate>(std::vector<CMAFFragment>{f});
    setLibraryDelegate(delegateCopy);
    auto response =
        std::make_shared<KSTNCMAFResponse>(std::weak_ptr<KSTNHTTPConnection>(), chunked);
    EXPECT_FALSE(response->readDataOfLength(4096).has_value());  // pulls; the frame is now pending
    std::string body;
    for (size_t want : {4096u, 4096u}) {
      auto part = response->readDataOfLength(want);
      ASSERT_TRUE(part.has_value());
      EXPECT_EQ(part->size(), want);
      EXPECT_FALSE(response->isDone());
      body += stringView(*part);
    }
    auto last = response->readDataOfLength(4096);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->size(), 10040u - 8192u);
    body += stringView(*last);
    // Without chunked the response ends with its one frame; with it, more frames may follow.
    // Either way, the read that empties the frame must not pull the next one yet.
    EXPECT_EQ(response->isDone(), !chunked);
    EXPECT_EQ(delegateCopy->pulls(), 1);
    EXPECT_EQ(DataToXOR(body), makeCMAFFrame(f));
  }
  setLibraryDelegate({});
}

// With no delegate set, a read gives no data, yet the response does not count as finished.
TEST(CMAFResponse, NoPullWithoutTheDelegatesAnswer) {
  setLibraryDelegate({});
  KSTNCMAFResponse response({}, true);
  EXPECT_FALSE(response.readDataOfLength(4096).has_value());
  EXPECT_FALSE(response.isDone());
}

// Real fragments: fragmented MP4 made with ffmpeg, cut at its top-level boxes
// into the init segment (ftyp + moov) and one fragment per moof + mdat.
std::vector<CMAFFragment> sampleFragments() {
  const auto file = freshDirectory("cmaf") / "sample.mp4";
  // With 25 frames a second and -g 25 there is a key frame at least once a second, and
  // frag_keyframe starts a new fragment at each. empty_moov puts a moov without samples in front,
  // which serves as the init segment.
  runShell(
      "ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440 -t "
      "4 "
      "-c:v libx264 -preset ultrafast -g 25 -c:a aac "
      "-movflags frag_keyframe+empty_moov+default_base_moof -f mp4 " +
      shellQuote(file.string()) + " 2>&1");
  const std::string mp4 = readFileBytes(file);
  std::vector<CMAFFragment> out;
  CMAFFragment current;
  int64_t sequence = 0;
  for (size_t at = 0; at + 8 <= mp4.size();) {
    uint64_t size = 0;
    // A box starts with its size as a big-endian 32-bit number that includes the 8 bytes of size
    // and type: 00 00 00 1C means 28 bytes in all.
    for (int i = 0; i < 4; ++i) size = size << 8 | static_cast<uint8_t>(mp4[at + i]);
    const std::string type = mp4.substr(at + 4, 4);
    // A size below 8 cannot cover the box's own header, and a size of 0 would keep the loop in
    // place.
    if (size < 8 || at + size > mp4.size()) break;
    const std::string box = mp4.substr(at, size);
    at += size;
    if (type == "ftyp") {
      current.data = box;
    } else if (type == "moov") {
      current.data += box;
      current.flags = CMAFFragment::kInitSegmentFlag;
      current.sequenceNumber = sequence++;
      out.push_back(current);
      current = {};
    } else if (type == "moof") {
      current.data = box;
    } else if (type == "mdat") {
      current.data += box;
      current.flags = CMAFFragment::kKeyFrameFlag;
      current.sequenceNumber = sequence;
      // Times are made up from the sequence number, not read from the boxes: fragment 1 starts at
      // 0, fragment 2 at 12800. The init segment took number 0.
      current.startCTS = 512 * 25 * (sequence - 1);
      current.duration = 512 * 25;
      ++sequence;
      out.push_back(current);
      current = {};
    }
  }
  return out;
}

// Unscrambles a run of frames into their fragments.
std::vector<CMAFFragment> parseFrames(const std::string& scrambled) {
  const std::string bytes = DataToXOR(scrambled);
  std::vector<CMAFFragment> out;
  // Reads n bytes, lowest first. The cast to uint8_t comes before widening, or a byte such as 0xFE
  // could be sign-extended and spoil the higher bits.
  auto le = [&](size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
      v |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
    return v;
  };
  for (size_t at = 0; at + kCMAFFrameHeadLength <= bytes.size();) {
    if (bytes.substr(at, 4) != "KSTR") break;
    CMAFFragment f;
    const size_t length = le(at + 4, 4);
    f.startCTS = static_cast<int64_t>(le(at + 8, 8));
    f.duration = static_cast<int64_t>(le(at + 16, 8));
    f.sequenceNumber = static_cast<int64_t>(le(at + 24, 8));
    f.flags = static_cast<int64_t>(le(at + 32, 8));
    f.data = bytes.substr(at + kCMAFFrameHeadLength, length);
    // substr() stops at the end of the input, so a shorter result means a frame that was cut off;
    // it is left out and the frames before it are returned.
    if (f.data.size() != length) break;
    out.push_back(f);
    at += kCMAFFrameHeadLength + length;
  }
  return out;
}

// Adds nothing to ServerTest but a suite name; the tests use its environment_, base_ and server_.
class SpiegelTest : public ServerTest {};

TEST_F(SpiegelTest, OneFramePerRequestWithoutChunked) {
  const auto fragments = sampleFragments();
  ASSERT_GE(fragments.size(), 3u);
  auto delegate = std::make_shared<FragmentDelegate>(fragments);  // the library holds it weakly
  setLibraryDelegate(delegate);
  environment_->setAlias("OONCMAFLG", 5, "127.0.0.1");

  auto r = curl("-D - " + base_ + "/spiegel");
  const size_t bodyAt = r.output.find("\r\n\r\n") + 4;
  // The head gives neither a Content-Length nor a Transfer-Encoding, so the client learns where
  // the body ends from the connection closing.
  EXPECT_EQ(blankDate(r.output.substr(0, bodyAt)),
            "HTTP/1.1 200 OK\r\n"
            "Access-Control-Allow-Origin: *\r\n"
            "Accept-Ranges: bytes\r\n"
            "transferMode.dlna.org: Streaming\r\n"
            "Connection: Keep-Alive\r\n"
            "Date: *\r\n\r\n");
  const std::string body = r.output.substr(bodyAt);
  EXPECT_EQ(body.size(),
            kCMAFFrameHeadLength + fragments[0].data.size());  // and then the connection closed
  auto frames = parseFrames(body);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data, fragments[0].data);
  EXPECT_EQ(frames[0].flags, CMAFFragment::kInitSegmentFlag);

  // The next request gets the next fragment, handed over from another thread.
  frames = parseFrames(curl(base_ + "/spiegel").output);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].sequenceNumber, fragments[1].sequenceNumber);
  EXPECT_EQ(frames[0].startCTS, fragments[1].startCTS);
  EXPECT_EQ(frames[0].duration, fragments[1].duration);
  EXPECT_EQ(frames[0].flags, CMAFFragment::kKeyFrameFlag);
}

TEST_F(SpiegelTest, ChunkedGivesFramesBackToBackThatDecode) {
  const auto fragments = sampleFragments();
  ASSERT_GE(fragments.size(), 3u);
  auto delegate = std::make_shared<FragmentDelegate>(
      fragments, /*filler=*/true);  // the library holds it weakly
  setLibraryDelegate(delegate);
  environment_->setAlias("SamsungTV", 5, "127.0.0.1");
  size_t total = 0;
  for (const auto& f : fragments) total += kCMAFFrameHeadLength + f.data.size();

  // The stream has no end of its own, so head takes exactly the expected bytes and then closes the
  // pipe, which makes curl stop. -N keeps curl from holding output back.
  const auto r =
      runShell("curl -s -N -D /dev/stderr " + shellQuote(base_ + "/spiegel?chunked=true") +
               " 2>/dev/null | head -c " + std::to_string(total));
  ASSERT_EQ(r.output.size(), total);
  const auto frames = parseFrames(r.output);
  ASSERT_EQ(frames.size(), fragments.size());
  std::string mp4;
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].data, fragments[i].data);
    EXPECT_EQ(frames[i].sequenceNumber, fragments[i].sequenceNumber);
    // The init segment followed by the fragments in order is again a playable MP4.
    mp4 += frames[i].data;
  }
  const auto file = freshDirectory("unscrambled") / "joined.mp4";
  paths::writeFileAtomically(file, mp4);
  auto decode =
      runShell("ffmpeg -nostdin -v error -i " + shellQuote(file.string()) + " -f null - 2>&1");
  EXPECT_EQ(decode.status, 0);
  // At this log level ffmpeg prints errors only, and it can exit with 0 despite damaged frames, so
  // the output must be empty as well.
  EXPECT_EQ(decode.output, "");

  // Not HTTP-chunked.
  RawClient client(server_->port());
  // Asks again over a raw socket because the curl run above discarded the response head.
  client.send("GET /spiegel?chunked=true HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.readHead().find("Transfer-Encoding"), std::string::npos);
}

}  // namespace
}  // namespace kst::test
