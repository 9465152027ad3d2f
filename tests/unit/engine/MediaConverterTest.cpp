/*
 * Puts MediaConverter to work on small media files that ffmpeg makes on the spot and checks its
 * answers, its log lines and its output files. fixture() makes an input once and keeps it by name;
 * a test then picks a TV with setCurrentDevice(), because what counts as supported depends on the
 * current device, and calls the file check, the remux or the transcode. Results are read back by
 * ffprobe and by a full ffmpeg decode. Inputs are shared by the whole process, while the output
 * folder is fresh for a test, so leftovers in it come from that test's own calls.
 */
#include "engine/MediaConverter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "KSTNDLNA/Control/Kestrovia_DevicesAndMedia.h"
#include "engine/DMRManager.h"
#include "support/Commands.h"
#include "support/LoopbackHttpServer.h"
#include "support/RecordingBackend.h"
#include "support/TestEnvironment.h"
#include "unit/KSTNModel/LogCapture.h"

namespace kst {
namespace {

namespace fs = std::filesystem;
using Facade = Kestrovia_DevicesAndMedia;
using nlohmann::json;

// A renderer whose system version a test can set; an empty value stands for a TV that reports
// none.
struct TestTV : KSTNRendererDevice {
  std::optional<double> version;
  std::optional<double> getDeviceOSVersion() const override { return version; }
};

// The alias is what tells the kinds of TV apart in these tests. A capability goes into the
// friendly name as well as the product field, so tv("SamsungTV", "UHD_SCREEN") differs from
// tv("SamsungTV") in both places.
std::shared_ptr<KSTNRendererDevice> tv(const std::string& alias, const std::string& cap = "",
                                       std::optional<double> webOS = std::nullopt) {
  auto d = std::make_shared<TestTV>();
  d->setFriendlyName(alias + " " + cap);
  d->setHost("127.0.0.1");
  d->setAlias(alias);
  if (!cap.empty()) d->setProductCap(cap);
  d->version = webOS;
  return d;
}

using Registry = test::RecordingBackend;

// Test media made by ffmpeg once per test process: 2 s of testsrc and sine.
const fs::path& fixtureDir() {
  static const fs::path dir = test::freshDirectory("media-fixtures");
  return dir;
}

std::string q(const std::string& s) { return test::shellQuote(s); }

// `name` (its extension picks the container) made from `args`, which may use
// the inputs $V (picture) and $A (sound).
std::string fixture(const std::string& name, const std::string& args,
                    const std::string& video = "testsrc=size=176x144:rate=25:duration=2",
                    const std::string& audio = "sine=frequency=440:sample_rate=48000:duration=2") {
  // Fixtures are cached for the process and the lock is held while ffmpeg runs, so a file is made
  // once even if two threads ask.
  static std::mutex mutex;
  static std::map<std::string, std::string> made;
  std::lock_guard lock(mutex);
  // The name alone is the key: on a second call the other arguments are ignored and the first
  // caller's file comes back. A new recipe needs a new name.
  if (auto it = made.find(name); it != made.end()) return it->second;
  const std::string path = (fixtureDir() / name).string();
  std::string command = args;
  auto replace = [&](const std::string& key, const std::string& value) {
    // Searches from the start until no key is left, so $V may appear twice, but a value holding
    // its own key would loop forever.
    for (size_t at; (at = command.find(key)) != std::string::npos;)
      command.replace(at, key.size(), value);
  };
  // A $V or $A becomes one more input, numbered in order: $V $A $A gives inputs 0, 1 and 2 for
  // -map.
  replace("$V", "-f lavfi -i " + q(video));
  replace("$A", "-f lavfi -i " + q(audio));
  auto r = test::runShell("ffmpeg -nostdin -v error -y " + command + " " + q(path) + " 2>&1");
  // A failure is reported but the path is kept all the same, so later callers do not run a broken
  // command again. ASSERT is not possible in a function that returns a value.
  EXPECT_EQ(r.status, 0) << name << ": " << r.output;
  made[name] = path;
  return path;
}

// 25 fps for 2 s: 50 pictures, the last at 1.96 s, and no sound.
std::string h264Video() {
  return fixture("h264.mp4", "$V -c:v libx264 -preset ultrafast -pix_fmt yuv420p");
}
std::string h264Aac() {
  return fixture("h264_aac.mkv", "$V $A -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac");
}

// -show_data is what makes ffprobe print the extradata that expectSilentTrack() reads. Messages
// are dropped to keep the JSON parseable, and a failed run gives an empty object.
json probe(const std::string& path) {
  auto r = test::runCommand({"ffprobe", "-v", "error", "-of", "json", "-show_streams",
                             "-show_packets", "-show_data", path},
                            test::Stderr::kDiscard);
  EXPECT_EQ(r.status, 0) << path;
  return r.status == 0 ? json::parse(r.output) : json::object();
}

// What ffmpeg complains about while decoding the whole file; empty when clean.
std::string decodeErrors(const std::string& path) {
  return test::runShell("ffmpeg -nostdin -v error -i " + q(path) + " -f null - 2>&1").output;
}

// ffprobe writes some numbers as JSON strings and others as numbers; both are taken.
int64_t toInt(const json& v) {
  return v.is_string() ? std::stoll(v.get<std::string>()) : v.get<int64_t>();
}

class MediaConverterTest : public test::MainQueueTest {
 protected:
  // The base comes up first and goes down last, so the recording backend is in place just within
  // its lifetime.
  void SetUp() override {
    MainQueueTest::SetUp();
    Facade::setBackend(registry_);
    av_log_set_level(AV_LOG_ERROR);
  }
  void TearDown() override {
    Facade::setBackend(nullptr);
    MainQueueTest::TearDown();
  }

  // The values start out opposite to a refusal: flags true and duration -7. A flag that comes back
  // false was written by checkFile(), and a duration still at -7 was left alone.
  struct Check {
    bool isVideoFile = true, isSupported = true, is4KContent = true, hasAudioStream = true;
    int64_t duration = -7;
  };
  Check check(const std::string& path) {
    Check c;
    converter_.checkFile(path, c.isVideoFile, c.isSupported, c.duration, c.is4KContent,
                         c.hasAudioStream);
    return c;
  }
  std::string output(const std::string& name = "out.mp4") { return (outDir_ / name).string(); }
  // Names in the output folder: the remux leaves no temporary file behind.
  std::vector<std::string> outputFolder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(outDir_)) names.push_back(e.path().filename());
    return names;
  }

  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
  DMRManager manager_{{}, true};
  // Holds a pointer to manager_, so it is declared after it and destroyed before it.
  MediaConverter converter_{&manager_};
  fs::path outDir_ = test::freshDirectory("remux-out");
};

// The stream type and codec id have to agree: H.264 on an audio stream or AAC on a video stream
// maps to none.
TEST_F(MediaConverterTest, DeviceCodecNumbersFollowTheStreamKind) {
  struct Row {
    AVMediaType type;
    AVCodecID id;
    DeviceCodec codec;
  } rows[] = {
      {AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H263, kDeviceCodecH263},
      {AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_VP6, kDeviceCodecVP6},
      {AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_VP6F, kDeviceCodecVP6},
      {AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_VP6A, kDeviceCodecVP6},
      {AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_VC1, kDeviceCodecVC1},
      {AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_RV40, kDeviceCodecRV40},
      {AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_PRORES, kDeviceCodecNone},
      {AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_AAC, kDeviceCodecNone},
      {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_H264, kDeviceCodecNone},
      {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_COOK, kDeviceCodecCOOK},
      {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AMR_NB, kDeviceCodecAMR},
      {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AMR_WB, kDeviceCodecAMR},
      {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_PCM_S16LE, kDeviceCodecPCM},
      {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_PCM_VIDC, kDeviceCodecPCM},
      {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_PCM_SGA, kDeviceCodecNone},
      {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_OPUS, kDeviceCodecNone},
      {AVMEDIA_TYPE_SUBTITLE, AV_CODEC_ID_H264, kDeviceCodecNone},
      {AVMEDIA_TYPE_ATTACHMENT, AV_CODEC_ID_AAC, kDeviceCodecNone},
  };
  for (const auto& r : rows)
    EXPECT_EQ(deviceCodecFor(r.type, r.id), r.codec) << avcodec_get_name(r.id);
  // PCM_VIDC counts as PCM and PCM_SGA does not, so the accepted ids end between them. Pinning the
  // distance from the first PCM id makes a change in FFmpeg's numbering show here.
  EXPECT_EQ(AV_CODEC_ID_PCM_VIDC - AV_CODEC_ID_PCM_S16LE, 35);
}

// Codecs Debian's ffmpeg cannot encode: a stream described in memory.
TEST_F(MediaConverterTest, RowsWithoutAnEncoderAreAnsweredOnTheMappingAlone) {
  // Owns the streams as well: those made by avformat_new_stream() are freed with the context, so
  // stream() can hand out plain pointers.
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> ctx(avformat_alloc_context(),
                                                                   avformat_free_context);
  auto stream = [&](AVMediaType type, AVCodecID id) {
    AVStream* st = avformat_new_stream(ctx.get(), nullptr);
    st->codecpar->codec_type = type;
    st->codecpar->codec_id = id;
    // A modest picture size and frame rate, so that the codec decides the answer and not a size or
    // speed limit.
    if (type == AVMEDIA_TYPE_VIDEO) {
      st->codecpar->width = 640;
      st->codecpar->height = 360;
      st->r_frame_rate = AVRational{25, 1};
    }
    return st;
  };
  auto samsung = tv("SamsungTV"), lg = tv("LGTVNative", "", 4.0), cast = tv("CAST");
  // The line is what follows "isStreamSupported: " in the log. The VP6 variants share one name
  // there, and the subtitle row shows a stream of another kind logged with zeros and refused.
  struct Row {
    AVMediaType type;
    AVCodecID id;
    std::shared_ptr<KSTNRendererDevice> device;
    bool yes;
    const char* line;
  } rows[] = {
      {AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_VP6F, samsung, true, "Video stream codec is VP6"},
      {AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_VP6A, lg, false, "Video stream codec is VP6"},
      {AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_VC1, samsung, true, "Video stream codec is VC1"},
      {AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_VC1, cast, false, "Video stream codec is VC1"},
      {AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_RV40, lg, true, "Video stream codec is RV40"},
      {AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_RV40, samsung, false, "Video stream codec is RV40"},
      {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_COOK, lg, true, "Audio stream codec is COOK"},
      {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AMR_WB, lg, false, "Audio stream codec is AMR"},
      {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AMR_NB, samsung, false, "Audio stream codec is AMR"},
      {AVMEDIA_TYPE_SUBTITLE, AV_CODEC_ID_SUBRIP, samsung, false,
       "codec = 0, videoFPS = 0.00, height = 0"},
  };
  for (const auto& r : rows) {
    // A new capture per row, so a line logged for an earlier row cannot satisfy this one.
    test::LogCapture log;
    manager_.setCurrentDevice(r.device);
    EXPECT_EQ(isStreamSupported(stream(r.type, r.id), &manager_), r.yes)
        << avcodec_get_name(r.id) << " on " << *r.device->alias();
    EXPECT_TRUE(log.contains(std::string("isStreamSupported: ") + r.line)) << log.text();
  }
}

// One file per codec row that Debian's ffmpeg encodes, checked on a TV that
// plays it and on one that does not.
TEST_F(MediaConverterTest, EachEncodableCodecRowIsCheckedFromARealFile) {
  const std::string v = "$V -c:v ";
  // Audio rows come with H.264 video that their TVs play, so the sound codec is what decides.
  const std::string av = "$V $A -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a ";
  auto samsung = tv("SamsungTV"), lgOld = tv("LGDLNATV"), lg = tv("LGTVNative", "", 4.0),
       cast = tv("CAST");
  struct Row {
    std::string name, args, line;
    // The second device is null for codecs with no refusing TV in this table, and the second half
    // of the loop is then skipped.
    std::shared_ptr<KSTNRendererDevice> plays, refuses;
    bool mp4Holds = true;  // whether FFmpeg's MP4 muxer takes the codec
  } rows[] = {
      {"h263.mkv", v + "h263", "Video stream codec is H.263", samsung, cast, false},
      {"h264.mkv", v + "libx264 -preset ultrafast -pix_fmt yuv420p", "Video stream codec is H.264",
       cast, nullptr},
      {"hevc.mkv", v + "libx265 -preset ultrafast -x265-params log-level=error",
       "Video stream codec is H.265", samsung, lgOld},
      {"mpeg1.mpg", v + "mpeg1video", "Video stream codec is MPEG1", lg, cast},
      {"mpeg2.ts", v + "mpeg2video", "Video stream codec is MPEG2", samsung, cast},
      {"mpeg4.avi", v + "mpeg4", "Video stream codec is MPEG4", samsung, tv("ARCELIK")},
      {"vp8.webm", v + "libvpx -deadline realtime", "Video stream codec is VP8", lgOld, lg, false},
      {"vp9.webm", v + "libvpx-vp9 -deadline realtime -cpu-used 8", "Video stream codec is VP9",
       samsung, cast},
      {"msmpeg4v3.avi", v + "msmpeg4", "Video stream codec is MSMPEG4V3", lgOld, samsung, false},
      {"aac.mkv", av + "aac", "Audio stream codec is AAC", cast, nullptr},
      {"mp3.mkv", av + "libmp3lame", "Audio stream codec is MP3", cast, nullptr},
      {"ac3.mkv", av + "ac3", "Audio stream codec is AC3", samsung, cast},
      {"mp2.mkv", av + "mp2", "Audio stream codec is MP2", lg, cast},
      {"pcm.mkv", av + "pcm_s16le", "Audio stream codec is PCM", samsung, cast, false},
      {"vorbis.mkv", av + "libvorbis", "Audio stream codec is Vorbis", lg, cast},
      {"wmav1.mkv", av + "wmav1", "Audio stream codec is WMAV1", samsung, cast, false},
      {"wmav2.mkv", av + "wmav2", "Audio stream codec is WMAV2", lg, cast, false},
      {"dts.mkv", av + "dca -strict -2", "Audio stream codec is DTS", lg, samsung},
      {"flac.mkv", av + "flac", "Audio stream codec is FLAC", lg, samsung, false},
      {"speex.mkv", av + "libspeex -ar 16000", "Audio stream codec is Speex", lg, samsung, false},
  };
  for (const auto& r : rows) {
    const std::string path = fixture(r.name, r.args);
    test::LogCapture log;
    manager_.setCurrentDevice(r.plays);
    Check c = check(path);
    EXPECT_TRUE(c.isVideoFile && c.isSupported) << r.name << "\n" << log.text();
    EXPECT_TRUE(log.contains("isStreamSupported: " + r.line)) << r.name;
    const std::string out = output(r.name + ".mp4");
    // A codec the MP4 muxer cannot hold fails at the header and leaves nothing.
    EXPECT_EQ(converter_.remuxFileAtPath(path, out), r.mp4Holds) << r.name << "\n" << log.text();
    if (r.mp4Holds) {
      EXPECT_EQ(decodeErrors(out), "") << r.name;
    } else {
      EXPECT_TRUE(log.contains("FFmpeg ERROR: Error occurred when opening the output file"));
      EXPECT_FALSE(fs::exists(out));
    }
    if (!r.refuses) continue;
    manager_.setCurrentDevice(r.refuses);
    c = check(path);
    // isVideoFile tells what the file holds and stays true; support alone changes with the TV. For
    // the audio rows a refused sound track is enough to make the file unsupported.
    EXPECT_TRUE(c.isVideoFile && !c.isSupported) << r.name << " on " << *r.refuses->alias();
  }
}

// Looks at how picture height, frame rate, codec and sound combine into one answer. A height of
// 1080 is still HD and 1081 already counts as 4K, which then needs a TV that takes it.
TEST_F(MediaConverterTest, CheckTableOverTestTVs) {
  const std::string x264 = "-c:v libx264 -preset ultrafast -pix_fmt yuv420p";
  const std::string hd = fixture("1080.mp4", "$V " + x264, "testsrc=size=1920x1080:rate=25:d=2");
  // 4:4:4 lets x264 take an odd height.
  const std::string tall = fixture("1081.mp4", "$V -c:v libx264 -preset ultrafast -pix_fmt yuv444p",
                                   "testsrc=size=1920x1081:rate=25:d=2");
  const std::string fast =
      fixture("1080p60.mp4", "$V " + x264, "testsrc=size=1920x1080:rate=60:d=2");
  const std::string hevc = fixture("hevc_aac.mp4",
                                   "$V $A -c:v libx265 -preset ultrafast "
                                   "-x265-params log-level=error -c:a aac");
  // Three inputs, mapped one by one, because ffmpeg would by default keep a single audio stream.
  // DTS comes first so that a later playable track has to rescue the file.
  const std::string twoAudio = fixture("dts_then_aac.mkv", "$V $A $A -map 0 -map 1 -map 2 " + x264 +
                                                               " -c:a:0 dca -strict -2 -c:a:1 aac");
  const std::string ac3 = fixture("h264_ac3.mkv", "$V $A " + x264 + " -c:a ac3");
  const std::string audioOnly = fixture("audio_only.m4a", "$A -c:a aac");
  const std::string srt = (fixtureDir() / "sub.srt").string();
  std::ofstream(srt) << "1\n00:00:00,000 --> 00:00:01,000\nHello\n";
  const std::string subtitled =
      fixture("subtitled.mkv", "$V $A -i " + q(srt) + " " + x264 + " -c:a aac -c:s srt");

  const int64_t twoSeconds = 2'000'000;
  struct Row {
    const char* what;
    std::string path;
    std::shared_ptr<KSTNRendererDevice> device;
    bool isVideoFile, isSupported, is4K, hasAudio;
    // True where the video stream passes for the TV, even if the 4K check then turns the file
    // down, as in "1081 lines". When the stream itself is refused, or there is none, the duration
    // stays at -7.
    bool durationWritten;
    // Each must be in the log. In the subtitle row, codec 2 is the H.264 stream and 13 the AAC
    // one.
    std::vector<std::string> lines;
  } rows[] = {
      {"1080 lines",
       hd,
       tv("SamsungTV"),
       true,
       true,
       false,
       false,
       true,
       {"Video stream is supported. Width: 1920, height: 1080, duration: 2000000",
        "isVideoFile = YES, isSupported = 1, isVideoSupported = 1, hasAudioStream = 0, "
        "isAudioSupported = 0"}},
      {"1081 lines",
       tall,
       tv("SamsungTV"),
       true,
       false,
       true,
       false,
       true,
       {"  This Samsung TV does not support 4K content"}},
      {"1081 lines on UHD",
       tall,
       tv("SamsungTV", "UHD_SCREEN"),
       true,
       true,
       true,
       false,
       true,
       {"height: 1081"}},
      {"1081 lines on LG webOS",
       tall,
       tv("LGTVNative", "", 4.0),
       true,
       false,
       true,
       false,
       true,
       {"  This Samsung TV does not support 4K content"}},
      {"1081 lines on LG",
       tall,
       tv("LGDLNATV"),
       true,
       false,
       true,
       false,
       false,
       {"Video stream is NOT supported"}},
      {"60 fps on a 2013 Samsung",
       fast,
       tv("SamsungTV", "Y2013"),
       true,
       false,
       false,
       false,
       false,
       {"videoFPS = 60.00, height = 1080"}},
      {"60 fps on Samsung", fast, tv("SamsungTV"), true, true, false, false, true, {}},
      {"HEVC on LG webOS", hevc, tv("LGTVNative", "", 3.5), true, true, false, true, true, {}},
      {"HEVC on LG", hevc, tv("LGDLNATV"), true, false, false, true, false, {}},
      {"HEVC on Cast", hevc, tv("CAST"), true, false, false, true, false, {}},
      {"first audio unsupported",
       twoAudio,
       tv("SamsungTV"),
       true,
       true,
       false,
       true,
       true,
       {"Audio stream is NOT supported", "Audio stream is supported"}},
      {"AC-3 on Cast",
       ac3,
       tv("CAST"),
       true,
       false,
       false,
       true,
       true,
       {"isVideoSupported = 1, hasAudioStream = 1, isAudioSupported = 0"}},
      {"audio only",
       audioOnly,
       tv("SamsungTV"),
       false,
       true,
       false,
       true,
       false,
       {"isVideoFile = NO, isSupported = 1, isAudioSupported = 1"}},
      {"subtitle",
       subtitled,
       tv("SamsungTV"),
       true,
       true,
       false,
       true,
       true,
       {"isStreamSupported: codec = 2", "isStreamSupported: codec = 13"}},
  };
  for (const auto& r : rows) {
    manager_.setCurrentDevice(r.device);
    test::LogCapture log;
    const Check c = check(r.path);
    EXPECT_EQ(c.isVideoFile, r.isVideoFile) << r.what;
    EXPECT_EQ(c.isSupported, r.isSupported) << r.what << "\n" << log.text();
    EXPECT_EQ(c.is4KContent, r.is4K) << r.what;
    EXPECT_EQ(c.hasAudioStream, r.hasAudio) << r.what;
    // The duration is in microseconds and may be 0.1 s off, since packets need not end exactly at
    // 2 s.
    if (r.durationWritten)
      EXPECT_NEAR(static_cast<double>(c.duration), twoSeconds, 100'000) << r.what;
    else
      EXPECT_EQ(c.duration, -7) << r.what;
    for (const auto& line : r.lines) EXPECT_TRUE(log.contains(line)) << r.what << ": " << line;
    EXPECT_TRUE(log.contains("A comma separated list of short names for the format: \""));
  }
  // The subtitle stream is skipped, not asked about.
  test::LogCapture log;
  check(subtitled);
  const std::string text = log.text();
  size_t asked = 0;
  // Counts the matches by stepping one character past the start of the last one. Two are left for
  // three streams: picture and sound.
  for (size_t at = 0; (at = text.find("isStreamSupported: codec =", at)) != std::string::npos; ++at)
    ++asked;
  EXPECT_EQ(asked, 2u);
}

// The silent track of a remuxed file: AAC-LC 44.1 kHz stereo with its
// configuration, 1024-sample packets on stream `index`, ending at the first
// multiple of 1024 at or after the last video time.
void expectSilentTrack(const json& info, int index) {
  const auto& streams = info["streams"];
  ASSERT_GT(streams.size(), static_cast<size_t>(index));
  const json& a = streams[index];
  EXPECT_EQ(a["codec_name"], "aac");
  EXPECT_EQ(a["profile"], "LC");
  EXPECT_EQ(a["sample_rate"], "44100");
  EXPECT_EQ(a["channels"], 2);
  // Two bytes, 12 10 in hex: object type 2 (AAC-LC) in five bits, rate index 4 (44,100 Hz) in four
  // and channel setup 2 in four.
  EXPECT_EQ(a["extradata_size"], 2);
  EXPECT_NE(a["extradata"].get<std::string>().find("1210"), std::string::npos) << a["extradata"];
  double lastVideo = 0;
  int64_t audioEnd = 0;
  size_t audioPackets = 0;
  for (const auto& p : info["packets"]) {
    if (p["codec_type"] == "video") {
      // Takes the maximum, because packets come in decode order and the last one need not be the
      // last shown.
      lastVideo = std::max(lastVideo, std::stod(p["pts_time"].get<std::string>()));
    } else {
      // Anything that is not video must be on the silent track, so source sound left in the file
      // fails here.
      EXPECT_EQ(p["stream_index"], index);
      EXPECT_EQ(toInt(p["duration"]), 1024);
      // The expected start follows from the packet count, so a gap, an overlap or a nonzero start
      // shows.
      EXPECT_EQ(toInt(p["pts"]), static_cast<int64_t>(audioPackets) * 1024);
      audioEnd = toInt(p["pts"]) + 1024;
      ++audioPackets;
    }
  }
  ASSERT_GT(audioPackets, 0u);
  // For a last picture at 1.96 s: 86,436 samples, which rounds up to 85 packets, so the track ends
  // at 87,040.
  const auto lastVideoSamples = static_cast<int64_t>(std::llround(lastVideo * 44100));
  EXPECT_EQ(audioEnd, (lastVideoSamples + 1023) / 1024 * 1024) << "last video " << lastVideo;
}

void expectSilence(const std::string& path) {
  // volumedetect prints at info level, so there is no -v error here. -91.0 dB is what it reports
  // when the samples are zero.
  auto r = test::runShell("ffmpeg -nostdin -i " + q(path) +
                          " -map 0:a -af volumedetect -f null - 2>&1 | grep max_volume");
  EXPECT_NE(r.output.find("max_volume: -91.0 dB"), std::string::npos) << r.output;
}

TEST_F(MediaConverterTest, VideoOnlyFileGetsASilentTrackAndProgressRunsToOne) {
  manager_.setCurrentDevice(tv("SamsungTV"));
  std::vector<double> seen;
  auto sub = converter_.currentProgress.observe([&](double v, double) { seen.push_back(v); });
  test::LogCapture log;
  ASSERT_TRUE(converter_.remuxFileAtPath(h264Video(), output())) << log.text();
  EXPECT_FALSE(converter_.isConvertingMedia());
  const json info = probe(output());
  ASSERT_EQ(info["streams"].size(), 2u);
  EXPECT_EQ(info["streams"][0]["codec_name"], "h264");
  expectSilentTrack(info, 1);
  EXPECT_EQ(decodeErrors(output()), "");
  expectSilence(output());
  EXPECT_TRUE(log.contains("Remuxing media of duration 2000000 microseconds, average FPS 25"));

  // Progress starts at 0, does not fall, ends at 1 and has real values in between: the middle
  // entry must be above 0, which rules out a lone jump at the end. At least three values are
  // needed for that.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front(), 0.0);
  EXPECT_EQ(seen.back(), 1.0);
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GE(seen[i], seen[i - 1]);
    EXPECT_LE(seen[i], 1.0);
  }
  EXPECT_GT(seen[seen.size() / 2], 0.0);
  EXPECT_EQ(outputFolder(), std::vector<std::string>{"out.mp4"});
}

TEST_F(MediaConverterTest, RemuxedFilesReadBackWhole) {
  manager_.setCurrentDevice(tv("SamsungTV", "UHD_SCREEN"));
  const std::string x264 = "-c:v libx264 -preset ultrafast -pix_fmt yuv420p";
  const std::string twoVideos = fixture("two_videos.mkv", "$V $V -map 0 -map 1 " + x264);
  const std::string rotated =
      fixture("rotated.mp4", "-i " + q(h264Video()) + " -c copy -metadata:s:v:0 rotate=90");
  const std::string withAc3Sound = fixture("h264_ac3.mkv", "$V $A " + x264 + " -c:a ac3");
  const std::string mpeg2 = fixture("mpeg2.ts", "$V -c:v mpeg2video");

  {  // two videos, no sound: the silent track comes third
    ASSERT_TRUE(converter_.remuxFileAtPath(twoVideos, output("two.mp4")));
    const json info = probe(output("two.mp4"));
    ASSERT_EQ(info["streams"].size(), 3u);
    EXPECT_EQ(info["streams"][0]["codec_type"], "video");
    EXPECT_EQ(info["streams"][1]["codec_type"], "video");
    expectSilentTrack(info, 2);
    EXPECT_EQ(decodeErrors(output("two.mp4")), "");
  }
  {  // the rotation survives as the display matrix
    ASSERT_TRUE(converter_.remuxFileAtPath(rotated, output("rotated.mp4")));
    const json info = probe(output("rotated.mp4"));
    const json& v = info["streams"][0];
    ASSERT_TRUE(v.contains("side_data_list")) << v.dump();
    EXPECT_EQ(v["side_data_list"][0]["side_data_type"], "Display Matrix");
    // Just the size of the angle counts, since its sign depends on the direction of rotation the
    // tool uses.
    EXPECT_EQ(std::abs(v["side_data_list"][0]["rotation"].get<int>()), 90);
    EXPECT_EQ(decodeErrors(output("rotated.mp4")), "");
  }
  {  // a sound the TV plays is copied and no silent track is added
    ASSERT_TRUE(converter_.remuxFileAtPath(withAc3Sound, output("sound.mp4")));
    const json info = probe(output("sound.mp4"));
    ASSERT_EQ(info["streams"].size(), 2u);
    EXPECT_EQ(info["streams"][1]["codec_name"], "ac3");
    EXPECT_EQ(info["streams"][1]["sample_rate"], "48000");
    EXPECT_EQ(decodeErrors(output("sound.mp4")), "");
  }
  {  // MPEG-2 in a transport stream
    ASSERT_TRUE(converter_.remuxFileAtPath(mpeg2, output("mpeg2.mp4")));
    const json info = probe(output("mpeg2.mp4"));
    EXPECT_EQ(info["streams"][0]["codec_name"], "mpeg2video");
    expectSilentTrack(info, 1);
    EXPECT_EQ(decodeErrors(output("mpeg2.mp4")), "");
  }
  {  // a transport stream cut on a packet boundary reads as a shorter one
    std::ifstream whole(mpeg2, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(whole)), {});
    const std::string cut = (fixtureDir() / "mpeg2_cut.ts").string();
    // Integer division rounds down to whole 188-byte packets: 100,000 bytes give 50,000, then 265
    // packets, then 49,820 bytes.
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2 / 188 * 188);
    ASSERT_TRUE(converter_.remuxFileAtPath(cut, output("cut.mp4")));
    const json info = probe(output("cut.mp4"));
    EXPECT_EQ(info["streams"][0]["codec_name"], "mpeg2video");
    // The track length follows the shorter video. There is no decode check here, because the cut
    // can fall inside a picture.
    expectSilentTrack(info, 1);
  }
  {  // sound the TV cannot play is replaced by silence
    // This changes the current TV for what follows, so it comes last. AC-3 was copied for the
    // Samsung above; the same file now gets silence.
    manager_.setCurrentDevice(tv("CAST"));
    ASSERT_TRUE(converter_.remuxFileAtPath(withAc3Sound, output("cast.mp4")));
    const json info = probe(output("cast.mp4"));
    ASSERT_EQ(info["streams"].size(), 2u);
    expectSilentTrack(info, 1);
    EXPECT_EQ(decodeErrors(output("cast.mp4")), "");
    expectSilence(output("cast.mp4"));
  }
}

// Two helper threads meet through one mutex: the worker stops inside its progress callback until
// the other thread has set the abort, so the abort lands in the middle of a remux and not before
// or after it.
TEST_F(MediaConverterTest, AbortFromAnotherThreadLeavesNoFile) {
  manager_.setCurrentDevice(tv("SamsungTV"));
  std::mutex mutex;
  std::condition_variable cv;
  bool started = false, aborted = false;
  // The converting thread waits, on its first progress step, until the abort is set.
  auto sub = converter_.currentProgress.observe([&](double v, double) {
    // The 0 reported at the start passes; waiting there would set the abort before copying had
    // made progress.
    if (v <= 0) return;
    std::unique_lock lock(mutex);
    started = true;
    cv.notify_all();
    // The wait gives up the lock so the aborter can go on. Once aborted is true, later progress
    // steps run straight through, such as the final 1.0.
    cv.wait(lock, [&] { return aborted; });
  });
  std::thread aborter([&] {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return started; });
    // Set before aborted, so the worker meets the abort as soon as its callback returns.
    converter_.abortOperation.set(true);
    aborted = true;
    cv.notify_all();
  });
  test::LogCapture log;
  // Starts as true, so false below has to come from the remux. It is read after join().
  bool result = true;
  std::thread worker([&] { result = converter_.remuxFileAtPath(h264Video(), output()); });
  worker.join();
  aborter.join();
  EXPECT_FALSE(result);
  EXPECT_TRUE(log.contains("Remuxing aborted"));
  // An abort ends at 1, unlike the failure to open the output file, which leaves 0.
  EXPECT_EQ(converter_.currentProgress.get(), 1.0);
  EXPECT_TRUE(converter_.abortOperation.get());  // left for the caller to read
  EXPECT_TRUE(outputFolder().empty());
}

TEST_F(MediaConverterTest, UnwritableOutputFolderFailsEarly) {
  manager_.setCurrentDevice(tv("SamsungTV"));
  // The folder "missing" does not exist and is not created, so the output cannot be opened.
  const std::string target = (outDir_ / "missing" / "out.mp4").string();
  test::LogCapture log;
  EXPECT_FALSE(converter_.remuxFileAtPath(h264Video(), target));
  EXPECT_TRUE(log.contains("FFmpeg ERROR: Could not open the output file " + target));
  EXPECT_EQ(converter_.currentProgress.get(), 0.0);
  EXPECT_FALSE(converter_.isConvertingMedia());
}

TEST_F(MediaConverterTest, TheSourceIsNeverWrittenOver) {
  manager_.setCurrentDevice(tv("SamsungTV"));
  const std::string source = (outDir_ / "mine.mp4").string();
  fs::copy_file(h264Video(), source);
  const auto size = fs::file_size(source);
  // Source and target are one path. The size and the folder listing show that the file kept its
  // length and no temporary one stayed.
  EXPECT_FALSE(converter_.remuxFileAtPath(source, source));
  EXPECT_EQ(fs::file_size(source), size);
  EXPECT_EQ(outputFolder(), std::vector<std::string>{"mine.mp4"});
  // An existing output stays as it was when the remux fails.
  std::ofstream(output()) << "keep";
  EXPECT_FALSE(converter_.remuxFileAtPath(outDir_ / "nothing.mp4", output()));
  EXPECT_EQ(fs::file_size(output()), 4u);
}

std::string writeBytes(const std::string& name, const std::string& bytes) {
  const std::string path = (fixtureDir() / name).string();
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before its path is returned.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

std::string firstHalfOf(const std::string& source, const std::string& name) {
  std::ifstream in(source, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  return writeBytes(name, bytes.substr(0, bytes.size() / 2));
}

TEST_F(MediaConverterTest, BadInputGetsAClearErrorAndLeavesNothing) {
  manager_.setCurrentDevice(tv("SamsungTV"));
  // Opening a FIFO for reading normally blocks until a writer comes, and there is none, so a plain
  // open would hang the test.
  const std::string fifo = (fixtureDir() / "fifo").string();
  ::mkfifo(fifo.c_str(), 0600);
  const std::string x264 = "-c:v libx264 -preset ultrafast -pix_fmt yuv420p";
  // ffmpeg writes the MP4 index last unless +faststart moves it to the front. The first half of
  // this file therefore has no index, while the half of the next one opens but lacks media data.
  const std::string moovAtEnd = fixture("moov_at_end.mp4", "$V $A " + x264 + " -c:a aac");
  const std::string faststart =
      fixture("faststart.mp4", "$V $A " + x264 + " -c:a aac -movflags +faststart");
  std::mt19937 random(35);
  std::string noise(100, '\0');
  for (auto& c : noise) c = static_cast<char>(random());
  const std::string huge =
      fixture("8192.mp4", "$V " + x264 + " -frames:v 1", "testsrc=size=8192x8192:rate=1:d=1");

  test::LoopbackHttpServer server;
  // Both lists name a playable local file and an address on the loopback server. A reader that
  // followed them would leave a request there, and the end of the test expects none.
  const std::string playlist = writeBytes(
      "list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n" + h264Video() +
                       "\n#EXTINF:2,\n" + server.baseURL() + "/secret.ts\n#EXT-X-ENDLIST\n");
  const std::string concat =
      writeBytes("list.ffconcat", "ffconcat version 1.0\nfile '" + h264Video() + "'\nfile '" +
                                      server.baseURL() + "/secret.mp4'\n");

  const std::string couldNotOpen = "FFmpeg ERROR: Could not open the input file";
  const std::string probeFailed = "FFmpeg ERROR: Failed to retrieve input stream information";
  struct Row {
    const char* what;
    std::string path;
    std::vector<std::string> lines;  // any of them
    bool checkedSupported = false;
  } rows[] = {
      {"missing path", (fixtureDir() / "nothing-here.mp4").string(), {couldNotOpen}},
      {"a folder", fixtureDir().string(), {couldNotOpen}},
      {"a FIFO", fifo, {couldNotOpen}},
      {"/dev/zero", "/dev/zero", {couldNotOpen}},
      {"cut before its index",
       firstHalfOf(moovAtEnd, "moov_at_end_half.mp4"),
       {couldNotOpen, probeFailed}},
      {"100 random bytes", writeBytes("noise.bin", noise), {couldNotOpen, probeFailed}},
      {"cut inside its media data",
       firstHalfOf(faststart, "faststart_half.mp4"),
       {"FFmpeg ERROR: The input file is incomplete"},
       true},
      {"audio only",
       fixture("audio_only.m4a", "$A -c:a aac"),
       {"FFmpeg ERROR: No supported video stream"},
       true},
      {"video the TV cannot play",
       fixture("vp9.webm", "$V -c:v libvpx-vp9 -deadline realtime"),
       {"FFmpeg ERROR: No supported video stream"}},
      {"8192x8192", huge, {"FFmpeg ERROR: No supported video stream"}},
      {"a playlist", playlist, {couldNotOpen}},
      {"a list file", concat, {couldNotOpen}},
  };
  manager_.setCurrentDevice(tv("SamsungTV"));
  for (const auto& r : rows) {
    // This row needs a TV without VP9; the loop puts the Samsung back at its end.
    if (std::string(r.what) == "video the TV cannot play") manager_.setCurrentDevice(tv("CAST"));
    test::LogCapture log;
    EXPECT_FALSE(converter_.remuxFileAtPath(r.path, output())) << r.what;
    bool logged = false;
    for (const auto& line : r.lines) logged = logged || log.contains(line);
    EXPECT_TRUE(logged) << r.what << "\n" << log.text();
    EXPECT_TRUE(outputFolder().empty()) << r.what;
    EXPECT_FALSE(converter_.isConvertingMedia());
    // Input that cannot be opened must fail the plain check too, with the flags cleared and the
    // duration untouched.
    if (r.lines[0] == couldNotOpen) {
      const Check c = check(r.path);
      EXPECT_FALSE(c.isVideoFile || c.isSupported || c.is4KContent || c.hasAudioStream) << r.what;
      EXPECT_EQ(c.duration, -7);
    }
    manager_.setCurrentDevice(tv("SamsungTV"));
  }
  // The huge picture is seen as too large without being decoded.
  manager_.setCurrentDevice(tv("SamsungTV", "UHD_SCREEN"));
  test::LogCapture log;
  // The TV takes 4K, so the refusal comes from the overall size limit.
  const Check c = check(huge);
  EXPECT_TRUE(c.isVideoFile && c.is4KContent && !c.isSupported);
  EXPECT_TRUE(log.contains("isStreamSupported: Video of 8192x8192 is larger than any TV plays"))
      << log.text();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(MediaConverterTest, SecondConversionWaitsForTheFirst) {
  manager_.setCurrentDevice(tv("SamsungTV"));
  std::mutex mutex;
  std::vector<double> seen;
  // Conversions report from their own threads, so the list is guarded; after the joins it is read
  // without the lock.
  auto sub = converter_.currentProgress.observe([&](double v, double) {
    std::lock_guard lock(mutex);
    seen.push_back(v);
  });
  std::vector<std::thread> threads;
  std::atomic<int> succeeded{0};
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&, i] {
      if (converter_.remuxFileAtPath(h264Aac(), output("p" + std::to_string(i) + ".mp4")))
        ++succeeded;
    });
  // A check runs beside the conversions.
  EXPECT_TRUE(check(h264Aac()).isSupported);
  for (auto& t : threads) t.join();
  EXPECT_EQ(succeeded, 3);
  // Three runs one after another: each rises from 0 to 1 before the next starts.
  int runs = 0;
  for (size_t i = 0; i < seen.size(); ++i) {
    // A zero that opens the list or follows a 1 starts a run. With 0, 0.5, 1, 0, 0.5, 1 that makes
    // two; had the runs overlapped, a drop such as 0.5 to 0 would fail the comparison below.
    if (seen[i] == 0.0 && (i == 0 || seen[i - 1] == 1.0)) {
      ++runs;
      continue;
    }
    ASSERT_GT(i, 0u);
    EXPECT_GE(seen[i], seen[i - 1]) << "at " << i;
  }
  EXPECT_EQ(runs, 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(decodeErrors(output("p" + std::to_string(i) + ".mp4")), "");
}

TEST_F(MediaConverterTest, TranscodeTurnsMPEG2AndMP2IntoH264AndAAC) {
  const std::string source = fixture("mpeg2_mp2.mpg", "$V $A -c:v mpeg2video -c:a mp2");
  std::vector<double> seen;
  auto sub = converter_.currentProgress.observe([&](double v, double) { seen.push_back(v); });
  test::LogCapture log;
  ASSERT_TRUE(converter_.transcodeFileAtPath(source, output())) << log.text();
  EXPECT_TRUE(log.contains("Transcoding media of duration"));
  const json info = probe(output());
  ASSERT_EQ(info["streams"].size(), 2u);
  EXPECT_EQ(info["streams"][0]["codec_name"], "h264");
  // "profile high" is x264's ceiling; "preset ultrafast" uses no High tool
  // (no CABAC, no 8x8 transform), so the stream says Constrained Baseline.
  EXPECT_EQ(info["streams"][0]["profile"], "Constrained Baseline");
  EXPECT_EQ(info["streams"][1]["codec_name"], "aac");
  // The source's rate is kept, not the 44,100 Hz of the silent track.
  EXPECT_EQ(info["streams"][1]["sample_rate"], "48000");
  size_t videoPackets = 0;
  // Adds 1 for a video packet and 0 otherwise; 2 s at 25 fps make 50.
  for (const auto& p : info["packets"]) videoPackets += p["codec_type"] == "video";
  EXPECT_EQ(videoPackets, 50u);  // every frame, the encoder drained
  EXPECT_EQ(decodeErrors(output()), "");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 1.0);
  EXPECT_EQ(outputFolder(), std::vector<std::string>{"out.mp4"});

  // The same input rules: a list file is refused.
  const std::string list = (fixtureDir() / "transcode.ffconcat").string();
  // The list points to a file that was just transcoded, so the refusal is due to the list format
  // and not the content.
  std::ofstream(list) << "ffconcat version 1.0\nfile '" << source << "'\n";
  EXPECT_FALSE(converter_.transcodeFileAtPath(list, output("list.mp4")));
  EXPECT_FALSE(fs::exists(output("list.mp4")));
  // The first run left 1 behind, so 0 shows that the refused call reset it.
  EXPECT_EQ(converter_.currentProgress.get(), 0.0);
}

}  // namespace
}  // namespace kst
