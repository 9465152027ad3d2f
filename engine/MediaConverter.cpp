/*
 * Checks local media files against what the connected TV can play, takes a thumbnail from them,
 * and rewrites them by copying packets or by re-encoding. Each conversion holds conversionMutex_
 * from start to end, so the progress and abort state belongs to one run at a time. The path is the
 * same for both: probe the input, lay out the output streams, open a temporary file, write the
 * header, let pumpPackets feed a per-packet handler, then finishOutput. A file appears under the
 * final name only after its trailer is written and closed, so a failed or aborted run leaves no
 * half file there.
 */
#include "engine/MediaConverter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <vector>

#include "KSTNCommon/KSTNLog.h"
#include "engine/DMRManager.h"
#include "engine/FFmpegHandles.h"

namespace kst {
namespace {

// One raw AAC-LC frame (a single channel-pair element of zeros) that decodes
// to 1024 samples of stereo silence.
constexpr uint8_t kSilentAACFrame[] = {0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C};
// AudioSpecificConfig: object type 2 (AAC-LC), frequency index 4 (44.1 kHz),
// channel configuration 2.
constexpr uint8_t kSilentAACConfig[] = {0x12, 0x10};
// These two must agree with the bytes of kSilentAACConfig and kSilentAACFrame. One frame lasts
// 1024 / 44100 s, about 23.2 ms.
constexpr int kSilentSampleRate = 44100;
constexpr int kSilentFrameSamples = 1024;

// Nearest, halves away from zero; the unset timestamp passes unchanged.
constexpr auto kRescaleRounding = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);

using InputContext = AVInputContextPtr;
using OutputContext = AVFileOutputContextPtr;
using PacketPtr = AVPacketPtr;
using CodecContext = AVCodecContextPtr;
using FilterGraph = AVFilterGraphPtr;
using FramePtr = AVFramePtr;

// Demuxers that read the one file they are given. Playlist and list
// demuxers (hls, concat, …) are left out: they open other files or URLs.
constexpr const char* kSingleFileDemuxers =
    "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,mpegts,mpeg,flv,live_flv,asf,rm,ogg,wav,w64,"
    "mp3,aac,ac3,eac3,dts,flac,amr,h261,h263,h264,hevc,m4v,mpegvideo,ivf,nut,mxf,wtv,dv";

// The two failures are kept apart because checkFile and the remux log a different line for each;
// thumbnails and transcoding treat them alike.
enum class InputOpenResult { kOpened, kOpenFailed, kProbeFailed };

// Opens and probes a local media file. Only regular files: a FIFO or a
// device would block the thread for ever.
InputOpenResult openMediaInput(const std::string& path, InputContext& input) {
  // stat follows symbolic links, so a link to a regular file passes.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return InputOpenResult::kOpenFailed;
  AVDictionary* options = nullptr;
  // Together the two lists confine libavformat to the file protocol and to the demuxers named
  // above; content that is recognised as some other format makes the open fail.
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  av_dict_set(&options, "format_whitelist", kSingleFileDemuxers, 0);
  AVFormatContext* raw = nullptr;
  // "file:" keeps a colon in the name from being read as a protocol.
  const int opened = avformat_open_input(&raw, ("file:" + path).c_str(), nullptr, &options);
  // The open call leaves the entries it did not use in the dictionary, so it is freed on success
  // and on failure alike.
  av_dict_free(&options);
  // On failure avformat_open_input has already freed its context, so there is nothing for `input`
  // to own yet.
  if (opened < 0) return InputOpenResult::kOpenFailed;
  // Ownership passes before probing, so the context is closed with `input` even when the probe
  // fails.
  input.reset(raw);

  // Probing decodes a few frames; a picture larger than any TV shows is not decoded.
  std::vector<AVDictionary*> streamOptions(raw->nb_streams, nullptr);
  // The product is taken in 64 bits, so large limits cannot overflow an int.
  const std::string maxPixels = std::to_string(int64_t{kMaxVideoWidth} * kMaxVideoHeight);
  // avformat_find_stream_info wants one dictionary for each stream known at the call. Streams it
  // discovers while probing have none, which is why the vector's own size, not nb_streams, governs
  // the loops here.
  for (auto& o : streamOptions) av_dict_set(&o, "max_pixels", maxPixels.c_str(), 0);
  const int probed = avformat_find_stream_info(raw, streamOptions.data());
  for (auto& o : streamOptions) av_dict_free(&o);
  return probed < 0 ? InputOpenResult::kProbeFailed : InputOpenResult::kOpened;
}

// The opened decoder of a stream; null when there is none for its codec.
CodecContext openDecoder(const AVStream* st) {
  // Finds, fills and opens in the order FFmpeg needs: the parameters, extradata included, must be
  // in the context before avcodec_open2. A failure at any step gives null, and the handle frees
  // what was allocated.
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) return nullptr;
  CodecContext decoder(avcodec_alloc_context3(codec));
  if (!decoder || avcodec_parameters_to_context(decoder.get(), st->codecpar) < 0) return nullptr;
  // Tells the decoder the unit of the packet timestamps, which it needs when it has to adjust
  // times itself, for instance after trimming samples.
  decoder->pkt_timebase = st->time_base;
  if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return nullptr;
  return decoder;
}

// An unknown rate is 0/0 in FFmpeg. Callers test here before av_q2d, which would divide by that
// zero.
bool hasFrameRate(AVRational r) { return r.num > 0 && r.den > 0; }

// Divides as doubles, so 24000/1001 gives 23.976 and not 23. A zero denominator is answered by
// hand with what floating-point division would give: NaN for 0/0, a signed infinity otherwise.
float realBaseFrameRate(const AVStream* st) {
  const AVRational r = st->r_frame_rate;
  if (r.den == 0)
    return r.num == 0 ? std::numeric_limits<float>::quiet_NaN()
                      : std::copysign(std::numeric_limits<float>::infinity(), r.num);
  return static_cast<float>(static_cast<double>(r.num) / r.den);
}

// Names are for the log alone; null means no name, and isStreamSupported then leaves the line out.
const char* videoCodecName(DeviceCodec c) {
  switch (c) {
    case kDeviceCodecH263:
      return "H.263";
    case kDeviceCodecH264:
      return "H.264";
    case kDeviceCodecH265:
      return "H.265";
    case kDeviceCodecMPEG1:
      return "MPEG1";
    case kDeviceCodecMPEG2:
      return "MPEG2";
    case kDeviceCodecMPEG4:
      return "MPEG4";
    case kDeviceCodecVP6:
      return "VP6";
    case kDeviceCodecVP8:
      return "VP8";
    case kDeviceCodecVP9:
      return "VP9";
    case kDeviceCodecVC1:
      return "VC1";
    case kDeviceCodecMSMPEG4V3:
      return "MSMPEG4V3";
    case kDeviceCodecRV40:
      return "RV40";
    default:
      return nullptr;
  }
}

const char* audioCodecName(DeviceCodec c) {
  switch (c) {
    case kDeviceCodecAAC:
      return "AAC";
    case kDeviceCodecMP3:
      return "MP3";
    case kDeviceCodecAC3:
      return "AC3";
    case kDeviceCodecMP2:
      return "MP2";
    case kDeviceCodecPCM:
      return "PCM";
    case kDeviceCodecVorbis:
      return "Vorbis";
    case kDeviceCodecWMAV1:
      return "WMAV1";
    case kDeviceCodecWMAV2:
      return "WMAV2";
    case kDeviceCodecDTS:
      return "DTS";
    case kDeviceCodecFLAC:
      return "FLAC";
    case kDeviceCodecSpeex:
      return "Speex";
    case kDeviceCodecCOOK:
      return "COOK";
    case kDeviceCodecAMR:
      return "AMR";
    default:
      return nullptr;
  }
}

// The output file of one conversion, written under a temporary name beside
// the final one and renamed into place only when whole.
class OutputFile {
 public:
  // Every early return of a conversion relies on this to remove the temporary file. After a
  // successful commit the path is empty and nothing is deleted.
  ~OutputFile() { discard(); }

  // Creates the temporary file; false when the folder takes no new file.
  bool create(const std::string& finalPath) {
    finalPath_ = finalPath;
    const std::filesystem::path p(finalPath);
    // The temporary file sits in the destination folder so that the rename stays within one file
    // system. For "/v/film.mp4" the pattern is "/v/.film.mp4.XXXXXX". The odd ending does no harm:
    // the container format is chosen from the final path, not from this one.
    std::string pattern = (p.parent_path() / ("." + p.filename().string() + ".XXXXXX")).string();
    // mkstemp writes the chosen name into `pattern` and creates the file with mode 0600, hence the
    // fchmod that lets other users read it. The descriptor is closed because the muxer opens the
    // file again by its path.
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return false;
    ::fchmod(fd, 0644);
    ::close(fd);
    tempPath_ = pattern;
    return true;
  }
  const std::string& tempPath() const { return tempPath_; }

  // Moves the finished file into place.
  bool commit() {
    // No temporary file means the format does its own output (AVFMT_NOFILE), so there is nothing
    // to move and that counts as success.
    if (tempPath_.empty()) return true;
    // rename replaces a file already at the final path in one step. If it fails, tempPath_ stays
    // set so that discard can still delete the file.
    if (::rename(tempPath_.c_str(), finalPath_.c_str()) != 0) return false;
    tempPath_.clear();
    return true;
  }
  // May be called repeatedly: clearing the path makes later calls, including the destructor's, do
  // nothing.
  void discard() {
    if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
    tempPath_.clear();
  }

 private:
  std::string finalPath_;
  std::string tempPath_;
};

// Whether writing `output` would replace the file at `input`.
bool sameFile(const std::string& input, const std::string& output) {
  // Compares the files themselves, not their paths, so a hard or symbolic link to the input is
  // caught too. An error, such as an output that does not exist yet, counts as a different file.
  std::error_code ec;
  return std::filesystem::equivalent(input, output, ec) && !ec;
}

// Opens the temporary file that `out` writes until it is whole; false when
// the folder takes no file or the output would replace the input.
bool openOutputFile(AVFormatContext* out, const std::string& inputPath,
                    const std::string& finalPath, OutputFile& file) {
  // Such formats open no AVIOContext. `file` stays empty, and commit and discard then have nothing
  // to do.
  if (out->oformat->flags & AVFMT_NOFILE) return true;
  // The order matters: the input is compared before anything is created, and the temporary file
  // must exist before its path is opened.
  return !sameFile(inputPath, finalPath) && file.create(finalPath) &&
         avio_open(&out->pb, ("file:" + file.tempPath()).c_str(), AVIO_FLAG_WRITE) >= 0;
}

// Whether the packet loop met the real end of the input: a packet cut short
// by the end of the file, or a failing read, means the file is not whole and
// a copy of it would stop early on the TV.
bool inputEndedWhole(const MediaConverter* self, int readResult, bool lastPacketCorrupt) {
  // Both conditions are needed: a read error ends the loop with another code, while a file cut off
  // inside a packet can still end with AVERROR_EOF and shows only in the flag of its last packet.
  if (readResult == AVERROR_EOF && !lastPacketCorrupt) return true;
  KSTNLog(self, "FFmpeg ERROR: The input file is incomplete");
  return false;
}

// Writes the trailer and moves the file into place when `result` holds;
// otherwise, or when that fails, nothing is left at `finalPath`.
bool finishOutput(const MediaConverter* self, OutputContext& output, OutputFile& file, bool result,
                  const std::string& finalPath) {
  AVFormatContext* out = output.get();
  // The trailer goes first, since an MP4 keeps its index there by default. Closing flushes what is
  // still buffered, so a full disk may show up only here; its result is therefore checked before
  // the file is renamed.
  if (result && (av_write_trailer(out) < 0 || (out->pb && avio_closep(&out->pb) < 0))) {
    KSTNLog(self, "FFmpeg ERROR: Could not finish the output file " + finalPath);
    result = false;
  }
  // The muxer is freed before the file is renamed or deleted, so nothing can write to it
  // afterwards.
  output.reset();
  if (result && !file.commit()) {
    KSTNLog(self, "FFmpeg ERROR: Could not finish the output file " + finalPath);
    result = false;
  }
  // Removes the temporary file after a failure, and does nothing after a commit.
  file.discard();
  return result;
}

}  // namespace

// Maps FFmpeg's codec ids to the device's smaller set. Several ids may share one value, as the VP6
// and AMR forms do, and PCM is matched as a range. Ids not listed, and media types other than
// video and audio, give kDeviceCodecNone.
DeviceCodec deviceCodecFor(AVMediaType type, AVCodecID id) {
  if (type == AVMEDIA_TYPE_VIDEO) {
    switch (id) {
      case AV_CODEC_ID_H263:
        return kDeviceCodecH263;
      case AV_CODEC_ID_H264:
        return kDeviceCodecH264;
      case AV_CODEC_ID_HEVC:
        return kDeviceCodecH265;
      case AV_CODEC_ID_MPEG1VIDEO:
        return kDeviceCodecMPEG1;
      case AV_CODEC_ID_MPEG2VIDEO:
        return kDeviceCodecMPEG2;
      case AV_CODEC_ID_MPEG4:
        return kDeviceCodecMPEG4;
      case AV_CODEC_ID_VP6:
      case AV_CODEC_ID_VP6F:
      case AV_CODEC_ID_VP6A:
        return kDeviceCodecVP6;
      case AV_CODEC_ID_VP8:
        return kDeviceCodecVP8;
      case AV_CODEC_ID_VP9:
        return kDeviceCodecVP9;
      case AV_CODEC_ID_VC1:
        return kDeviceCodecVC1;
      case AV_CODEC_ID_MSMPEG4V3:
        return kDeviceCodecMSMPEG4V3;
      case AV_CODEC_ID_RV40:
        return kDeviceCodecRV40;
      default:
        return kDeviceCodecNone;
    }
  }
  if (type == AVMEDIA_TYPE_AUDIO) {
    // FFmpeg's PCM block; AV_CODEC_ID_PCM_SGA, after it, is not one a TV knows.
    if (id >= AV_CODEC_ID_PCM_S16LE && id <= AV_CODEC_ID_PCM_VIDC) return kDeviceCodecPCM;
    switch (id) {
      case AV_CODEC_ID_AAC:
        return kDeviceCodecAAC;
      case AV_CODEC_ID_MP3:
        return kDeviceCodecMP3;
      case AV_CODEC_ID_AC3:
        return kDeviceCodecAC3;
      case AV_CODEC_ID_MP2:
        return kDeviceCodecMP2;
      case AV_CODEC_ID_VORBIS:
        return kDeviceCodecVorbis;
      case AV_CODEC_ID_WMAV1:
        return kDeviceCodecWMAV1;
      case AV_CODEC_ID_WMAV2:
        return kDeviceCodecWMAV2;
      case AV_CODEC_ID_DTS:
        return kDeviceCodecDTS;
      case AV_CODEC_ID_FLAC:
        return kDeviceCodecFLAC;
      case AV_CODEC_ID_SPEEX:
        return kDeviceCodecSpeex;
      case AV_CODEC_ID_COOK:
        return kDeviceCodecCOOK;
      case AV_CODEC_ID_AMR_NB:
      case AV_CODEC_ID_AMR_WB:
        return kDeviceCodecAMR;
      default:
        return kDeviceCodecNone;
    }
  }
  return kDeviceCodecNone;
}

// Asks the device manager about one stream's codec, frame rate and height; a null manager means
// the shared one. Streams that are neither video nor audio go to it as kDeviceCodecNone with rate
// 0. checkFile and the remux both decide through this function, so a change here alters the
// verdict and the set of copied streams together.
bool isStreamSupported(const AVStream* stream, const DMRManager* manager) {
  const AVCodecParameters* par = stream->codecpar;
  DeviceCodec codec = kDeviceCodecNone;
  float fps = 0;
  if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
    codec = deviceCodecFor(par->codec_type, par->codec_id);
    if (const char* name = videoCodecName(codec))
      KSTNLogf(nullptr, "isStreamSupported: Video stream codec is %s", name);
    fps = realBaseFrameRate(stream);
  } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
    codec = deviceCodecFor(par->codec_type, par->codec_id);
    if (const char* name = audioCodecName(codec))
      KSTNLogf(nullptr, "isStreamSupported: Audio stream codec is %s", name);
  }
  KSTNLogf(nullptr, "isStreamSupported: codec = %d, videoFPS = %.2f, height = %d", codec, fps,
           par->height);
  // Bounds each side by itself, while the max_pixels limit in openMediaInput bounds only the area:
  // a very wide but low picture passes there and is refused here.
  if (par->codec_type == AVMEDIA_TYPE_VIDEO &&
      (par->width > kMaxVideoWidth || par->height > kMaxVideoHeight)) {
    KSTNLogf(nullptr, "isStreamSupported: Video of %dx%d is larger than any TV plays", par->width,
             par->height);
    return false;
  }
  const DMRManager& m = manager ? *manager : DMRManager::sharedInstance();
  return m.doesCurrentDeviceSupportCodec(codec, fps, par->height);
}

// Built on the first call; C++ makes the initialisation of a function's static variable safe
// against concurrent first calls.
MediaConverter& MediaConverter::sharedInstance() {
  static MediaConverter instance;
  return instance;
}

MediaConverter::MediaConverter(const DMRManager* manager) : manager_(manager) {}

// The shared manager is looked up on each call and not stored, so manager_ stays null for a
// converter built without its own.
const DMRManager& MediaConverter::manager() const {
  return manager_ ? *manager_ : DMRManager::sharedInstance();
}

void MediaConverter::checkFile(const std::string& path, bool& isVideoFile, bool& isSupported,
                               int64_t& duration, bool& is4KContent, bool& hasAudioStream) {
  // The flags are cleared before the file is opened, so a file that fails to open reads as
  // unsupported. `duration` is not touched here: it is written only when a supported video stream
  // is met, in microseconds, and otherwise keeps the caller's value.
  hasAudioStream = false;
  is4KContent = false;
  isSupported = false;
  isVideoFile = false;

  InputContext input;
  switch (openMediaInput(path, input)) {
    case InputOpenResult::kOpened:
      break;
    case InputOpenResult::kOpenFailed:
      KSTNLogf(this, "FFmpeg ERROR: Could not open the input file \"%s\"", path.c_str());
      return;
    case InputOpenResult::kProbeFailed:
      KSTNLog(this, "FFmpeg ERROR: Failed to retrieve input stream information");
      return;
  }
  AVFormatContext* ctx = input.get();

  bool videoSupported = false;
  bool audioSupported = false;
  // One supported audio stream is enough for audioSupported, whatever the others are.
  // hasAudioStream is set by unsupported ones too, and the verdict below depends on that
  // difference.
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    const AVStream* st = ctx->streams[i];
    const AVCodecParameters* par = st->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
      hasAudioStream = true;
      if (isStreamSupported(st, &manager())) {
        audioSupported = true;
        KSTNLog(this, "Check video file: Audio stream is supported");
      } else {
        KSTNLog(this, "Check video file: Audio stream is NOT supported");
      }
    } else if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
      isVideoFile = true;
      // Set from the height alone, before the support test, so it also holds for a 4K stream the
      // TV cannot play.
      if (par->height > 1080) is4KContent = true;
      if (isStreamSupported(st, &manager())) {
        duration = ctx->duration;
        KSTNLogf(this,
                 "Check video file: Video stream is supported. Width: %d, height: %d, "
                 "duration: %lld",
                 par->width, par->height, static_cast<long long>(duration));
        videoSupported = true;
        // Codec support is not enough above 1080 lines. A 3840x2160 stream whose codec is accepted
        // still clears videoSupported when the device has no 4K support; 1920x1080 never reaches
        // that question.
        if (par->height >= 1081 && !manager().doesCurrentDeviceSupport4KResolution()) {
          videoSupported = false;
          KSTNLog(this, "  This Samsung TV does not support 4K content");
        }
      } else {
        KSTNLog(this, "Check video file: Video stream is NOT supported");
      }
    }
  }

  if (!isVideoFile) {
    isSupported = audioSupported;
    KSTNLogf(this, "Check video file:  isVideoFile = NO, isSupported = %d, isAudioSupported = %d",
             isSupported, isSupported);
  } else {
    // A video without sound passes on its picture alone. With sound, at least one audio stream
    // must be playable as well: supported H.264 beside nothing but unsupported audio gives false.
    isSupported = videoSupported && (audioSupported || !hasAudioStream);
    KSTNLogf(this,
             "Check video file:  isVideoFile = YES, isSupported = %d, isVideoSupported = %d, "
             "hasAudioStream = %d, isAudioSupported = %d",
             isSupported, videoSupported, hasAudioStream, audioSupported);
  }

  const AVInputFormat* format = ctx->iformat;
  // The descriptive fields of a demuxer may be null, and a null pointer must not reach %s.
  auto orEmpty = [](const char* s) { return s ? s : ""; };
  KSTNLogf(this, "A comma separated list of short names for the format: \"%s\"",
           orEmpty(format->name));
  KSTNLogf(this,
           "Descriptive name for the format, meant to be more human-readable than name: \"%s\"",
           orEmpty(format->long_name));
  KSTNLogf(this, "Comma-separated list of mime types: \"%s\"", orEmpty(format->mime_type));
  const AVDictionaryEntry* tag = nullptr;
  // Handing the previous entry back makes av_dict_get continue after it; null ends the loop.
  while ((tag = av_dict_get(ctx->metadata, "", tag, AV_DICT_IGNORE_SUFFIX)))
    KSTNLogf(this, "%s=%s\n", tag->key, tag->value);
}

MediaConverter::Thumbnail MediaConverter::thumbnailOfFile(const std::string& path, int maxWidth,
                                                          int maxHeight) {
  // Every failure returns this default-made value. The fields are filled in together at the very
  // end, so a caller never gets a size without its pixels.
  Thumbnail out;
  if (maxWidth <= 0 || maxHeight <= 0) return out;
  InputContext input;
  if (openMediaInput(path, input) != InputOpenResult::kOpened) return out;
  AVFormatContext* ctx = input.get();
  const int index = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) return out;
  const AVCodecParameters* par = ctx->streams[index]->codecpar;
  // Tests the size the container declares before a decoder is opened; the decoded frame may
  // differ, so its own size is tested again below.
  if (par->width <= 0 || par->height <= 0 || par->width > kMaxVideoWidth ||
      par->height > kMaxVideoHeight)
    return out;
  CodecContext decoder = openDecoder(ctx->streams[index]);
  if (!decoder) return out;

  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  if (!packet || !frame) return out;
  // A picture comes within the first few hundred packets of any file worth showing.
  bool decoded = false;
  // The limit counts packets of all streams, so it also bounds the reading of a file whose video
  // starts late or never decodes.
  for (int read = 0; read < 500 && !decoded; ++read) {
    const int got = av_read_frame(ctx, packet.get());
    const bool ended = got < 0;
    if (!ended && packet->stream_index != index) {
      av_packet_unref(packet.get());
      continue;
    }
    // At the end of input a null packet drains the decoder, which may still hold the only picture
    // of a very short file. The send result is not needed: after a damaged packet no frame comes
    // out and the loop tries the next.
    avcodec_send_packet(decoder.get(), ended ? nullptr : packet.get());
    av_packet_unref(packet.get());
    decoded = avcodec_receive_frame(decoder.get(), frame.get()) == 0;
    if (ended) break;
  }
  if (!decoded || frame->width <= 0 || frame->height <= 0) return out;

  // The smallest ratio keeps the picture's shape inside both limits, and 1.0 stops small pictures
  // from being enlarged. 1920x1080 into 480x480 compares 1.0, 0.25 and 0.44, giving 480x270. Very
  // flat pictures can round down to 0 lines, hence the minimum of 1.
  const double scale = std::min({1.0, static_cast<double>(maxWidth) / frame->width,
                                 static_cast<double>(maxHeight) / frame->height});
  const int width = std::max(1, static_cast<int>(frame->width * scale));
  const int height = std::max(1, static_cast<int>(frame->height * scale));
  SwsContextPtr sws(sws_getContext(frame->width, frame->height,
                                   static_cast<AVPixelFormat>(frame->format), width, height,
                                   AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr));
  if (!sws) return out;
  // Rows are packed without padding, three bytes a pixel: at 480x270 the stride is 1440 bytes and
  // the buffer 388,800. The cast comes first so that the whole product is computed as size_t.
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  uint8_t* planes[4] = {rgb.data(), nullptr, nullptr, nullptr};
  int strides[4] = {width * 3, 0, 0, 0};
  // sws_scale returns the number of rows it wrote; fewer than asked means the picture is
  // incomplete.
  if (sws_scale(sws.get(), frame->data, frame->linesize, 0, frame->height, planes, strides) !=
      height)
    return out;
  out.width = width;
  out.height = height;
  out.rgb = std::move(rgb);
  return out;
}

// Appends an AAC stereo track described by the constants at the top. avformat_new_stream can only
// add at the end, so atIndex must equal the current stream count; anything else gives null. The
// stream belongs to `output`, also when a later step here fails.
AVStream* MediaConverter::addSilentAudioStreamTo(AVFormatContext* output, int atIndex) {
  if (!output || atIndex != static_cast<int>(output->nb_streams)) return nullptr;
  AVStream* st = avformat_new_stream(output, nullptr);
  if (!st) return nullptr;
  AVCodecParameters* par = st->codecpar;
  par->codec_type = AVMEDIA_TYPE_AUDIO;
  par->codec_id = AV_CODEC_ID_AAC;
  par->format = AV_SAMPLE_FMT_FLTP;
  par->sample_rate = kSilentSampleRate;
  const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  if (av_channel_layout_copy(&par->ch_layout, &stereo) < 0) return nullptr;
  // The decoder configuration, so the MP4 esds carries an AudioSpecificConfig.
  par->frame_size = kSilentFrameSamples;
  // The muxer context frees extradata itself, so it must come from FFmpeg's allocator, with the
  // zeroed padding its readers may run into.
  par->extradata =
      static_cast<uint8_t*>(av_mallocz(sizeof kSilentAACConfig + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!par->extradata) return nullptr;
  std::memcpy(par->extradata, kSilentAACConfig, sizeof kSilentAACConfig);
  par->extradata_size = sizeof kSilentAACConfig;
  // One tick is one sample, so each silent frame advances the clock by 1024.
  st->time_base = AVRational{1, kSilentSampleRate};
  return st;
}

// Called with conversionMutex_ held. It clears the abort flag, so an abort requested before the
// conversion starts has no effect on it. lastProgress_ must go back to 0 or reportProgress would
// reject the new run's values.
void MediaConverter::beginConversion() {
  isConvertingMedia_ = true;
  abortOperation.set(false);
  lastProgress_ = 0;
  currentProgress.set(0.0);
}

// Sets the progress directly, past the rising-only rule of reportProgress, since an early failure
// takes it back to 0. The final value is published before isConvertingMedia_ drops.
void MediaConverter::endConversion(double progress) {
  lastProgress_ = progress;
  currentProgress.set(progress);
  isConvertingMedia_ = false;
}

void MediaConverter::reportProgress(double value) {
  value = std::min(value, 1.0);
  // Progress never moves backwards. Written as a negation so that NaN, which fails every
  // comparison, is rejected too. A count beyond the estimate, such as 3010 of 3000 frames, has
  // already been cut to 1.0.
  if (!(value >= lastProgress_)) return;
  lastProgress_ = value;
  currentProgress.set(value);
}

// The read loop of both conversions. `handle` writes or drops each packet; the loop owns the
// packet and empties it after every call. True means the input was read to a proper end: a failed
// handler, an abort, a read error or a cut-off last packet gives false, and finishOutput then
// discards the file.
bool MediaConverter::pumpPackets(AVFormatContext* in, AVPacket* packet, double frameTotal,
                                 const char* abortLine, const PacketHandler& handle) {
  uint64_t counted = 0;
  bool lastPacketCorrupt = false;
  int readResult;
  while ((readResult = av_read_frame(in, packet)) >= 0) {
    // Overwritten by each packet, skipped ones included, so at the end it describes the last one.
    // Damage in the middle of a file does not fail the conversion.
    lastPacketCorrupt = packet->flags & AV_PKT_FLAG_CORRUPT;
    const auto index = static_cast<unsigned>(packet->stream_index);
    // Streams found only while reading (TS, FLV) were not checked: dropped.
    const AVStream* stream = index < in->nb_streams ? in->streams[index] : nullptr;
    const PacketOutcome outcome = stream ? handle(packet, stream) : PacketOutcome::kSkipped;
    av_packet_unref(packet);
    if (outcome == PacketOutcome::kFailed) return false;
    // Skipped packets count for neither progress nor the abort test below.
    if (outcome == PacketOutcome::kSkipped) continue;
    // Only streams with a known average rate are counted, which normally leaves audio out. At 25
    // fps and 120 s the total is 3000, so the 1500th counted packet reports 0.5. A total of 0 or
    // less means the length is unknown and no progress is shown.
    if (frameTotal > 0 && hasFrameRate(stream->avg_frame_rate))
      reportProgress(static_cast<double>(++counted) / frameTotal);
    if (abortOperation.get()) {
      KSTNLog(this, abortLine);
      return false;
    }
  }
  return inputEndedWhole(this, readResult, lastPacketCorrupt);
}

// Long on purpose: the steps of one remux share their FFmpeg handles and each
// failure leaves through the same clean-up; the step order is the log's order.
bool MediaConverter::remuxFileAtPath(const std::string& path, const std::string& toMP4AtPath) {
  // Taken before beginConversion, so a second caller waits here and cannot reset the progress or
  // abort flag of the running conversion. Declared first, it is released last, after the handles
  // below are gone.
  std::lock_guard conversion(conversionMutex_);
  beginConversion();
  // For failures before the packet loop: it logs, puts the progress back to 0 and returns false.
  // The handles and the temporary file clean themselves up on return.
  auto earlyFailure = [&](const std::string& message) {
    KSTNLog(this, message);
    endConversion(0);
    return false;
  };

  PacketPtr packet(av_packet_alloc());
  PacketPtr silent(av_packet_alloc());
  if (!packet || !silent) return earlyFailure("FFmpeg ERROR: Could not allocate AVPacket");

  InputContext input;
  switch (openMediaInput(path, input)) {
    case InputOpenResult::kOpened:
      break;
    case InputOpenResult::kOpenFailed:
      return earlyFailure("FFmpeg ERROR: Could not open the input file \"" + path + "\"");
    case InputOpenResult::kProbeFailed:
      return earlyFailure("FFmpeg ERROR: Failed to retrieve input stream information");
  }
  AVFormatContext* in = input.get();
  av_dump_format(in, 0, path.c_str(), 0);

  OutputContext output;
  {
    AVFormatContext* raw = nullptr;
    // FFmpeg picks the container from the extension of the output path, so an unknown extension
    // fails here.
    if (avformat_alloc_output_context2(&raw, nullptr, nullptr, toMP4AtPath.c_str()) < 0 || !raw)
      return earlyFailure("FFmpeg ERROR: Could not create output context");
    output.reset(raw);
  }
  AVFormatContext* out = output.get();

  // Input index to output index, -1 for a dropped stream. If the middle one of three streams is
  // refused, the map is {0, -1, 1}.
  std::vector<int> streamMap(in->nb_streams, -1);
  int copied = 0;
  bool hasAudio = false;
  bool hasVideo = false;
  double frameRateEstimate = 0;
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    AVStream* ist = in->streams[i];
    if (!isStreamSupported(ist, &manager())) continue;
    AVStream* ost = avformat_new_stream(out, nullptr);
    if (!ost) return earlyFailure("FFmpeg ERROR: Failed allocating output stream");
    if (avcodec_parameters_copy(ost->codecpar, ist->codecpar) < 0)
      return earlyFailure(
          "FFmpeg ERROR: Failed to copy context from input to output stream codec context");
    if (ist->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) hasAudio = true;
    if (ist->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) hasVideo = true;
    av_dict_copy(&ost->metadata, ist->metadata, 0);
    // Data such as the rotation of a phone video is held beside the codec parameters and is not
    // copied with them; without this loop the picture could play turned on its side.
    for (int s = 0; s < ist->nb_side_data; ++s) {
      const AVPacketSideData& sd = ist->side_data[s];
      uint8_t* bytes = av_stream_new_side_data(ost, sd.type, sd.size);
      if (!bytes) return earlyFailure("FFmpeg ERROR: Failed allocating output stream");
      std::memcpy(bytes, sd.data, sd.size);
    }
    streamMap[i] = copied++;
    // The copied tag belongs to the input's container. Zero lets the muxer choose its own; a
    // foreign tag can make it refuse the header.
    ost->codecpar->codec_tag = 0;
    if (hasFrameRate(ist->avg_frame_rate))
      frameRateEstimate = std::max(frameRateEstimate, av_q2d(ist->avg_frame_rate));
  }
  // A file of sound alone, or of a picture the TV cannot show, would become
  // a silent file with nothing to watch.
  if (!hasVideo) return earlyFailure("FFmpeg ERROR: No supported video stream");

  AVStream* silentTrack = nullptr;
  // hasAudio counts accepted streams only, so a file whose sound the TV cannot play also gets the
  // silent track in its place. `copied` equals the output's stream count here, as
  // addSilentAudioStreamTo demands.
  if (!hasAudio) {
    silentTrack = addSilentAudioStreamTo(out, copied);
    if (!silentTrack)
      return earlyFailure("FFmpeg ERROR: Failed adding the silent AAC audio output stream");
  }
  av_dump_format(out, 0, toMP4AtPath.c_str(), 1);

  // Declared after `output`, so on an early return the temporary file is unlinked first, while the
  // muxer may still have it open, which POSIX allows.
  OutputFile file;
  if (!openOutputFile(out, path, toMP4AtPath, file))
    return earlyFailure("FFmpeg ERROR: Could not open the output file " + toMP4AtPath);
  // Writing the header may change the time bases of the output streams, so the packet code below
  // reads them from the streams afterwards.
  if (avformat_write_header(out, nullptr) < 0)
    return earlyFailure("FFmpeg ERROR: Error occurred when opening the output file");

  KSTNLogf(this, "Remuxing media of duration %lld microseconds, average FPS %f",
           static_cast<long long>(in->duration), frameRateEstimate);
  // Duration is in microseconds: 120,000,000 at 25 fps gives 3000 frames. An unknown duration is a
  // large negative number, and pumpPackets then reports nothing.
  const double frameTotal =
      frameRateEstimate > 0 ? static_cast<double>(in->duration) / 1e6 * frameRateEstimate : 0;
  int64_t silentClock = 0;

  // Writes the silent track up to the video's time, so both end together.
  auto writeSilenceUntil = [&](int64_t videoPts, const AVStream* ost) {
    // Compares the silence written so far with the video time in the video's units. With a video
    // time base of 1/90000 and videoPts 3600 (40 ms), frames go out at 0 and at 2090; the next
    // would start at 4180, so the loop stops after two.
    while (av_rescale_q_rnd(silentClock, silentTrack->time_base, ost->time_base, kRescaleRounding) <
           videoPts) {
      // A fresh packet each round, because av_interleaved_write_frame takes over the data and
      // leaves the packet blank.
      if (av_new_packet(silent.get(), sizeof kSilentAACFrame) < 0) return false;
      std::memcpy(silent->data, kSilentAACFrame, sizeof kSilentAACFrame);
      silent->flags |= AV_PKT_FLAG_KEY;
      silent->duration = kSilentFrameSamples;
      silent->pos = -1;
      silent->stream_index = silentTrack->index;
      // Audio frames are not reordered, so both times are equal. They are in samples, the unit the
      // silent track was given.
      silent->pts = silent->dts = silentClock;
      silentClock += kSilentFrameSamples;
      if (av_interleaved_write_frame(out, silent.get()) < 0) return false;
    }
    return true;
  };

  bool result = pumpPackets(
      in, packet.get(), frameTotal, "Remuxing aborted", [&](AVPacket* pkt, const AVStream* ist) {
        const auto inIndex = static_cast<size_t>(pkt->stream_index);
        const int outIndex = inIndex < streamMap.size() ? streamMap[inIndex] : -1;
        // Drops packets of refused streams and of any stream found after the map was made. While a
        // silent track is being written, packets other than video are dropped too.
        if (outIndex < 0 || (silentTrack && ist->codecpar->codec_type != AVMEDIA_TYPE_VIDEO))
          return PacketOutcome::kSkipped;
        pkt->stream_index = outIndex;
        const AVStream* ost = out->streams[outIndex];
        // kRescaleRounding lets a missing timestamp through as missing; plain rescaling would turn
        // it into a meaningless number.
        pkt->pts = av_rescale_q_rnd(pkt->pts, ist->time_base, ost->time_base, kRescaleRounding);
        pkt->dts = av_rescale_q_rnd(pkt->dts, ist->time_base, ost->time_base, kRescaleRounding);
        pkt->duration = av_rescale_q(pkt->duration, ist->time_base, ost->time_base);
        // The byte position refers to the input file and means nothing in the output.
        pkt->pos = -1;
        // Saved before the write, which blanks the packet and its timestamps with it.
        const int64_t videoPts = pkt->pts;
        if (av_interleaved_write_frame(out, pkt) < 0 ||
            (silentTrack && videoPts != AV_NOPTS_VALUE && videoPts > 0 &&
             !writeSilenceUntil(videoPts, ost))) {
          KSTNLog(this, "FFmpeg ERROR: Error muxing packet");
          return PacketOutcome::kFailed;
        }
        return PacketOutcome::kCounted;
      });

  result = finishOutput(this, output, file, result, toMP4AtPath);
  // Reports 1.0 however the packet loop ended; success is told by the return value alone.
  endConversion(1.0);
  return result;
}

namespace {

// One re-encoded stream of a transcode: decoder, a filter graph that changes
// nothing, and the encoder.
struct TranscodedStream {
  // Null when the stream is neither video nor audio; its packets are then copied, and the other
  // members stay empty too.
  CodecContext decoder;
  CodecContext encoder;
  FilterGraph graph;
  AVFilterContext* source = nullptr;  // owned by graph
  AVFilterContext* sink = nullptr;    // owned by graph
};

// Builds "buffer -> null -> buffersink" (or the audio forms) that hands the
// encoder frames in its own format.
bool initFilters(TranscodedStream& t, const AVStream* ist) {
  // Needs both codecs opened, since it reads the decoder's output format and the encoder's chosen
  // one. The encoder's frame size matters as well: MP3 frames of 1152 samples, for instance, must
  // leave the sink regrouped into the 1024 that AAC takes.
  t.graph.reset(avfilter_graph_alloc());
  if (!t.graph) return false;
  const AVCodecContext* dec = t.decoder.get();
  const AVCodecContext* enc = t.encoder.get();
  const bool video = dec->codec_type == AVMEDIA_TYPE_VIDEO;
  char args[512];
  if (video) {
    // The source uses the stream's time base because decoded frames carry their times in it. A
    // zero denominator in the pixel shape is raised to 1, which turns 0/0 into 0/1, FFmpeg's form
    // for unknown.
    std::snprintf(args, sizeof args,
                  "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d", dec->width,
                  dec->height, dec->pix_fmt, ist->time_base.num, ist->time_base.den,
                  dec->sample_aspect_ratio.num, std::max(dec->sample_aspect_ratio.den, 1));
  } else {
    char layout[128] = {};
    av_channel_layout_describe(&dec->ch_layout, layout, sizeof layout);
    std::snprintf(args, sizeof args,
                  "time_base=%d/%d:sample_rate=%d:sample_fmt=%s:channel_layout=%s",
                  ist->time_base.num, ist->time_base.den, dec->sample_rate,
                  av_get_sample_fmt_name(dec->sample_fmt), layout);
  }
  if (avfilter_graph_create_filter(&t.source, avfilter_get_by_name(video ? "buffer" : "abuffer"),
                                   "in", args, nullptr, t.graph.get()) < 0 ||
      avfilter_graph_create_filter(&t.sink,
                                   avfilter_get_by_name(video ? "buffersink" : "abuffersink"),
                                   "out", nullptr, nullptr, t.graph.get()) < 0)
    return false;
  if (video) {
    // A list of one format leaves the graph no choice: where the decoder delivers another,
    // libavfilter inserts a converter by itself. This must be set before avfilter_graph_config,
    // which settles the formats.
    if (av_opt_set_bin(t.sink, "pix_fmts", reinterpret_cast<const uint8_t*>(&enc->pix_fmt),
                       sizeof enc->pix_fmt, AV_OPT_SEARCH_CHILDREN) < 0)
      return false;
  } else {
    char layout[128] = {};
    av_channel_layout_describe(&enc->ch_layout, layout, sizeof layout);
    // Sample format, channel layout and rate are each pinned to the encoder's value in the same
    // way, so a resampler is inserted where they differ.
    if (av_opt_set_bin(t.sink, "sample_fmts", reinterpret_cast<const uint8_t*>(&enc->sample_fmt),
                       sizeof enc->sample_fmt, AV_OPT_SEARCH_CHILDREN) < 0 ||
        av_opt_set(t.sink, "ch_layouts", layout, AV_OPT_SEARCH_CHILDREN) < 0 ||
        av_opt_set_bin(t.sink, "sample_rates", reinterpret_cast<const uint8_t*>(&enc->sample_rate),
                       sizeof enc->sample_rate, AV_OPT_SEARCH_CHILDREN) < 0)
      return false;
  }
  AVFilterContext* pass = nullptr;
  if (avfilter_graph_create_filter(&pass, avfilter_get_by_name(video ? "null" : "anull"), "pass",
                                   nullptr, nullptr, t.graph.get()) < 0 ||
      avfilter_link(t.source, 0, pass, 0) < 0 || avfilter_link(pass, 0, t.sink, 0) < 0 ||
      avfilter_graph_config(t.graph.get(), nullptr) < 0)
    return false;
  // The AAC encoder takes whole frames of its own size.
  if (!video && !(enc->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE))
    av_buffersink_set_frame_size(t.sink, enc->frame_size);
  return true;
}

// Opens the decoder and the encoder of a stream that is re-encoded.
bool openCodecs(TranscodedStream& t, AVStream* ist, const AVFormatContext* out) {
  // The decoder comes first because the encoder takes its size or sample rate from it.
  t.decoder = openDecoder(ist);
  if (!t.decoder) return false;

  const AVCodecContext* dec = t.decoder.get();
  const bool video = dec->codec_type == AVMEDIA_TYPE_VIDEO;
  const AVCodec* encoder = avcodec_find_encoder(video ? AV_CODEC_ID_H264 : AV_CODEC_ID_AAC);
  if (!encoder) return false;
  t.encoder.reset(avcodec_alloc_context3(encoder));
  AVCodecContext* enc = t.encoder.get();
  if (!enc) return false;
  AVDictionary* options = nullptr;
  if (video) {
    enc->width = dec->width;
    enc->height = dec->height;
    enc->sample_aspect_ratio = dec->sample_aspect_ratio;
    // Takes the first format the encoder lists; an encoder without a list is given the decoder's
    // format.
    enc->pix_fmt = encoder->pix_fmts ? encoder->pix_fmts[0] : dec->pix_fmt;
    // Frames keep the input stream's clock; a decoder's own time base is not
    // set by every decoder.
    enc->time_base = ist->time_base;
    enc->framerate = av_guess_frame_rate(nullptr, ist, nullptr);
    // "ultrafast" trades a larger file for speed.
    av_dict_set(&options, "profile", "high", 0);
    av_dict_set(&options, "preset", "ultrafast", 0);
  } else {
    enc->sample_rate = dec->sample_rate;
    if (av_channel_layout_copy(&enc->ch_layout, &dec->ch_layout) < 0) return false;
    enc->sample_fmt = encoder->sample_fmts ? encoder->sample_fmts[0] : dec->sample_fmt;
    // One tick per sample, so audio timestamps count samples exactly.
    enc->time_base = AVRational{1, dec->sample_rate};
  }
  // Containers such as MP4 keep the codec headers in the file header and not in the stream. The
  // flag must be set before the encoder opens, so that its extradata exists when
  // transcodeFileAtPath copies the parameters.
  if (out->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  const int opened = avcodec_open2(enc, encoder, &options);
  av_dict_free(&options);
  return opened >= 0;
}

}  // namespace

// Long on purpose, as the remux: shared handles, one clean-up, steps in log order.
bool MediaConverter::transcodeFileAtPath(const std::string& path, const std::string& toMP4AtPath) {
  std::lock_guard conversion(conversionMutex_);
  beginConversion();
  auto earlyFailure = [&](const std::string& message) {
    KSTNLog(this, message);
    endConversion(0);
    return false;
  };

  PacketPtr packet(av_packet_alloc());
  PacketPtr encoded(av_packet_alloc());
  FramePtr decodedFrame(av_frame_alloc());
  FramePtr filtered(av_frame_alloc());
  if (!packet || !encoded || !decodedFrame || !filtered)
    return earlyFailure("FFmpeg ERROR: Could not allocate AVPacket");

  const std::string couldNotOpenInput =
      "FFmpeg ERROR: Could not open the input file \"" + path + "\"";
  const std::string couldNotOpenOutput =
      "FFmpeg ERROR: Could not open the output file \"" + toMP4AtPath + "\"";
  InputContext input;
  if (openMediaInput(path, input) != InputOpenResult::kOpened)
    return earlyFailure(couldNotOpenInput);
  AVFormatContext* in = input.get();
  OutputContext output;
  {
    AVFormatContext* raw = nullptr;
    if (avformat_alloc_output_context2(&raw, nullptr, nullptr, toMP4AtPath.c_str()) < 0 || !raw)
      return earlyFailure(couldNotOpenOutput);
    output.reset(raw);
  }
  AVFormatContext* out = output.get();

  // Every input stream gets an output stream in the same order, so one index serves the input, the
  // output and this vector, and no map is needed as in the remux.
  std::vector<TranscodedStream> streams(in->nb_streams);
  double frameRateEstimate = 0;
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    AVStream* ist = in->streams[i];
    AVStream* ost = avformat_new_stream(out, nullptr);
    if (!ost) return earlyFailure(couldNotOpenOutput);
    const AVMediaType type = ist->codecpar->codec_type;
    if (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) {
      TranscodedStream& t = streams[i];
      // The order is fixed: the opened encoder holds the extradata and time base that the output
      // stream takes over, and the filters need both codecs.
      if (!openCodecs(t, ist, out)) return earlyFailure("FFmpeg ERROR: Decoding failed");
      if (avcodec_parameters_from_context(ost->codecpar, t.encoder.get()) < 0)
        return earlyFailure(couldNotOpenOutput);
      // A wish only: the header may replace it, and encodeAndWrite therefore converts from the
      // encoder's time base to the stream's final one.
      ost->time_base = t.encoder->time_base;
      if (!initFilters(t, ist))
        return earlyFailure("FFmpeg ERROR: Failed to initialize the filters");
    } else {
      if (avcodec_parameters_copy(ost->codecpar, ist->codecpar) < 0)
        return earlyFailure(couldNotOpenOutput);
      ost->codecpar->codec_tag = 0;
      ost->time_base = ist->time_base;
    }
    if (hasFrameRate(ist->avg_frame_rate))
      frameRateEstimate = std::max(frameRateEstimate, av_q2d(ist->avg_frame_rate));
  }

  OutputFile file;
  if (!openOutputFile(out, path, toMP4AtPath, file)) return earlyFailure(couldNotOpenOutput);
  if (avformat_write_header(out, nullptr) < 0) return earlyFailure(couldNotOpenOutput);

  KSTNLogf(this, "Transcoding media of duration %lld microseconds, average FPS %f",
           static_cast<long long>(in->duration), frameRateEstimate);
  const double frameTotal =
      frameRateEstimate > 0 ? static_cast<double>(in->duration) / 1e6 * frameRateEstimate : 0;

  // Encodes one frame (null drains) and writes what comes out.
  auto encodeAndWrite = [&](unsigned index, AVFrame* frame) {
    AVCodecContext* enc = streams[index].encoder.get();
    int r = avcodec_send_frame(enc, frame);
    // AVERROR_EOF says the encoder was already told to drain, which is no failure.
    if (r < 0 && r != AVERROR_EOF) return false;
    // One frame may yield no packet, while the encoder looks ahead, or several. The loop empties
    // the encoder each time, so it is ready for the next frame.
    while ((r = avcodec_receive_packet(enc, encoded.get())) >= 0) {
      encoded->stream_index = static_cast<int>(index);
      av_packet_rescale_ts(encoded.get(), enc->time_base, out->streams[index]->time_base);
      if (av_interleaved_write_frame(out, encoded.get()) < 0) {
        KSTNLog(this, "FFmpeg ERROR: Failed to write a transcoded frame");
        return false;
      }
    }
    // Wanting more input and being fully drained are the two normal ends; any other code is an
    // error.
    return r == AVERROR(EAGAIN) || r == AVERROR_EOF;
  };
  // Pushes one decoded frame (null drains) through the filters to the encoder.
  auto filterAndEncode = [&](unsigned index, AVFrame* frame) {
    TranscodedStream& t = streams[index];
    // Without flags the source takes over the frame's data and leaves `frame` blank, so the unref
    // in `decode` finds nothing more to release.
    if (av_buffersrc_add_frame_flags(t.source, frame, 0) < 0) return false;
    for (;;) {
      const int r = av_buffersink_get_frame(t.sink, filtered.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) return false;
      // The graph and the encoder may count in different units: 135000 at 1/90000 is 1.5 s and
      // becomes 72000 for a 48 kHz encoder.
      filtered->pts =
          av_rescale_q(filtered->pts, av_buffersink_get_time_base(t.sink), t.encoder->time_base);
      // A decoded frame still carries its old picture type, and the encoder would take that as an
      // order to use the same type again.
      filtered->pict_type = AV_PICTURE_TYPE_NONE;
      const bool written = encodeAndWrite(index, filtered.get());
      av_frame_unref(filtered.get());
      if (!written) return false;
    }
  };
  // Feeds a packet (null drains) to a decoder and passes on its frames.
  auto decode = [&](unsigned index, const AVPacket* pkt) {
    AVCodecContext* dec = streams[index].decoder.get();
    int r = avcodec_send_packet(dec, pkt);
    if (r < 0 && r != AVERROR_EOF) return false;
    while ((r = avcodec_receive_frame(dec, decodedFrame.get())) >= 0) {
      // Some containers give no presentation time for a frame; the decoder's best estimate fills
      // the gap, and the filters and the encoder rely on pts.
      decodedFrame->pts = decodedFrame->best_effort_timestamp;
      const bool passed = filterAndEncode(index, decodedFrame.get());
      av_frame_unref(decodedFrame.get());
      if (!passed) return false;
    }
    return r == AVERROR(EAGAIN) || r == AVERROR_EOF;
  };

  bool result = pumpPackets(
      in, packet.get(), frameTotal, "Transcoding aborted", [&](AVPacket* pkt, const AVStream* ist) {
        const auto index = static_cast<unsigned>(pkt->stream_index);
        if (index >= streams.size()) return PacketOutcome::kSkipped;
        // Streams with a decoder take the path decode, filterAndEncode, encodeAndWrite; the others
        // have their packets rescaled and copied below.
        if (streams[index].decoder) {
          if (decode(index, pkt)) return PacketOutcome::kCounted;
          KSTNLog(this, "FFmpeg ERROR: Decoding failed");
          return PacketOutcome::kFailed;
        }
        av_packet_rescale_ts(pkt, ist->time_base, out->streams[index]->time_base);
        pkt->pos = -1;
        if (av_interleaved_write_frame(out, pkt) >= 0) return PacketOutcome::kCounted;
        KSTNLog(this, "FFmpeg ERROR: Failed to write a remuxed frame");
        return PacketOutcome::kFailed;
      });
  // Empties each pipeline from its front: the decoder's last frames must pass the filters before
  // those are closed, and the filters' last frames must reach the encoder before it is drained. It
  // comes before the trailer, and is skipped after a failure or an abort because the file is
  // discarded anyway.
  for (unsigned i = 0; result && i < streams.size(); ++i) {
    if (!streams[i].decoder) continue;
    if (!decode(i, nullptr)) {
      KSTNLog(this, "FFmpeg ERROR: Decoding failed");
      result = false;
    } else if (!filterAndEncode(i, nullptr)) {
      KSTNLog(this, "FFmpeg ERROR: Flushing filter failed");
      result = false;
    } else if ((streams[i].encoder->codec->capabilities & AV_CODEC_CAP_DELAY) &&
               !encodeAndWrite(i, nullptr)) {
      KSTNLog(this, "FFmpeg ERROR: Flushing encoder failed");
      result = false;
    }
  }

  result = finishOutput(this, output, file, result, toMP4AtPath);
  endConversion(1.0);
  return result;
}

}  // namespace kst
